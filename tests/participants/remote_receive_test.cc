// A subscriber on one connection receives what a publishing participant on another
// connection publishes through the loopback media server's relay: video access units with
// the published NAL units, Opus decoded to PCM in continuous 10 ms blocks.

#include <opus.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "media/bitstream/h2645_nal_unit.h"
#include "participants/remote_fixture.h"
#include "session/frame_source.h"
#include "signalling/wire/media_params.h"
#include "support/bitstream_fixtures.h"

namespace vexqorm {
namespace remotetest {
namespace {

using Bytes = std::vector<uint8_t>;

void AddUnit(Bytes& frame, const uint8_t* unit, size_t size) {
    const uint8_t start[] = {0, 0, 0, 1};
    frame.insert(frame.end(), start, start + 4);
    frame.insert(frame.end(), unit, unit + size);
}

// A coded slice of `size` bytes after its header; the filler never forms a start code.
void AddSlice(Bytes& frame, const Bytes& header, size_t size, uint8_t seed) {
    Bytes unit = header;
    for (size_t i = 0; i < size; ++i) {
        unit.push_back(static_cast<uint8_t>(0x10 + (seed + i) % 0xE0));
    }
    AddUnit(frame, unit.data(), unit.size());
}

// `second` switches to the second set of parameter sets (a new picture size).
Bytes Frame(int codec, bool key, uint8_t seed, bool second = false) {
    Bytes frame;
    if (codec == brix::kRtcpAppVideoCodecH264) {
        if (key && !second) {
            AddUnit(frame, vextest::kH264Sps640x360High, vextest::kH264Sps640x360HighSize);
            AddUnit(frame, vextest::kH264Pps640x360High, vextest::kH264Pps640x360HighSize);
        } else if (key) {
            AddUnit(frame, vextest::kH264Sps1920x1080Main, vextest::kH264Sps1920x1080MainSize);
            AddUnit(frame, vextest::kH264Pps1920x1080Main, vextest::kH264Pps1920x1080MainSize);
        }
        AddSlice(frame, {static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88}, key ? 4000 : 900, seed);
    } else {
        if (key && !second) {
            AddUnit(frame, vextest::kH265Vps1280x720Main, vextest::kH265Vps1280x720MainSize);
            AddUnit(frame, vextest::kH265Sps1280x720Main, vextest::kH265Sps1280x720MainSize);
            AddUnit(frame, vextest::kH265Pps1280x720Main, vextest::kH265Pps1280x720MainSize);
        } else if (key) {
            AddUnit(frame, vextest::kH265Vps426x240Main, vextest::kH265Vps426x240MainSize);
            AddUnit(frame, vextest::kH265Sps426x240Main, vextest::kH265Sps426x240MainSize);
            AddUnit(frame, vextest::kH265Pps426x240Main, vextest::kH265Pps426x240MainSize);
        }
        AddSlice(frame, {static_cast<uint8_t>(key ? 0x26 : 0x02), 0x01, 0xAF}, key ? 4000 : 900,
                 seed);
    }
    return frame;
}

// 20 ms Opus packets of a 440 Hz tone, 48 kHz mono (the publisher's default description).
class OpusSource {
public:
    OpusSource() {
        int error = 0;
        mEncoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    }
    ~OpusSource() { opus_encoder_destroy(mEncoder); }
    Bytes Next() {
        int16_t pcm[960];
        for (int i = 0; i < 960; ++i) {
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (mSample++) / 48000.0));
        }
        uint8_t out[1500];
        const int n = opus_encode(mEncoder, pcm, 960, out, sizeof(out));
        return Bytes(out, out + (n > 0 ? n : 0));
    }

private:
    OpusEncoder* mEncoder = nullptr;
    int64_t mSample = 0;
};

// The publishing connection: its own context, store and session controller.
class Publisher {
public:
    explicit Publisher(uint16_t port) {
        mStore.CreateTablesFor(0);
        mStore.CreateTablesFor(1);
        mCtx.SetUserData(&mStore);
        mController = std::make_unique<SessionController>(&mCtx, true);
        const std::string p = std::to_string(port);
        mController->StartSession("rtmp://sfu.example/live/pub", "127.0.0.1", p.c_str());
    }
    ~Publisher() {
        mController->StopSession();
        mController.reset();
        mCtx.StopMessageOutput();
    }
    bool Connected() { return mController->GetConnState() == QormTransport::kConnConnected; }
    void Start(const std::string& url, int videoCodec) {
        mController->RemoveLocalParticipant();
        LocalParticipantConfig config;
        config.mAudioCodec = brix::kRtcpAppAudioCodecOpus;
        config.mVideoCodec = videoCodec;
        config.mPaddingEnable = 0;
        mController->AddLocalParticipant(url.c_str(), &mSource, config);
        mController->Publish(true, true);
        mController->BroadcastConnState(QormTransport::kConnConnected);
    }
    void Video(int codec, const Bytes& bytes, bool key, int64_t pts) {
        Plexa::StreamFrameVideo* frame =
            codec == brix::kRtcpAppVideoCodecH264
                ? static_cast<Plexa::StreamFrameVideo*>(new Plexa::StreamFrameH264())
                : new Plexa::StreamFrameHEVC();
        frame->SetBits(bytes.data(), static_cast<int>(bytes.size()), false);
        frame->SetFlag(key ? static_cast<uint32_t>(Plexa::kVideoFlagKey) : 0u);
        frame->SetPts(pts);
        frame->SetDts(pts);
        mSource.SendFrame(frame);
    }
    void Audio(const Bytes& bytes, int64_t pts) {
        auto* frame = new Plexa::StreamFrameOpus();
        frame->CopyFrame(bytes.data(), static_cast<int>(bytes.size()));
        frame->SetPts(pts);
        mSource.SendFrame(frame);
    }

private:
    EngineServiceContext mCtx{"publisher"};
    Plexa::DatabaseManager mStore;
    FrameSource mSource;
    std::unique_ptr<SessionController> mController;
};

class RemoteReceiveTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        testsfu::Script pub;
        pub.echo_ssrcs = true;
        pub.playconfig = "audioRedNum=0";
        mSfu.SetScript(testsfu::kPub, pub);
    }

    bool Published(const std::string& url) {
        size_t tracks = 0;
        for (const auto& s : mSfu.Streams()) {
            tracks += s.url == url ? 1 : 0;
        }
        return tracks == 2;
    }
};

TEST_F(RemoteReceiveTest, PublishedVideoAndAudioArriveIntactThroughTheRelay) {
    struct Case {
        const char* name;
        int codec;
        int format;
        // Picture size of the parameter sets the third key frame brings.
        int width;
        int height;
    };
    const Case cases[] = {
        {"h264", brix::kRtcpAppVideoCodecH264, Plexa::kStreamFormatH264, 1920, 1080},
        {"h265", brix::kRtcpAppVideoCodecH265, Plexa::kStreamFormatHEVC, 426, 240}};
    Publisher publisher(mSfu.port());
    ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }));
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("rtmp://sfu.example/live/") + c.name;
        publisher.Start(url, c.codec);
        ASSERT_TRUE(WaitUntil([&] { return Published(url); }));
        const uint32_t uid = AddRemote(url.c_str());
        mController->Subscribe(uid, true, true);
        mController->BroadcastConnState(QormTransport::kConnConnected);
        ASSERT_TRUE(mFrames.Wait([&] {
            for (const auto& r : mFrames.mSubResults) {
                if (r.uid == uid && r.audio.mHaveAudio && r.video.mHaveVideo) return true;
            }
            return false;
        }));

        // Two seconds of media at its own pace: 25 video frames a second (a key frame every
        // 20, the third with new parameter sets), 50 Opus packets a second.
        OpusSource opus;
        std::vector<Bytes> sent;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
            publisher.Audio(opus.Next(), 1000 + 20 * i);
            if (i % 2 == 0) {
                const int n = i / 2;
                const bool key = n % 20 == 0;
                sent.push_back(Frame(c.codec, key, static_cast<uint8_t>(n), n >= 40));
                publisher.Video(c.codec, sent.back(), key, 1000 + 40 * n);
            }
        }
        auto videoOf = [&] {
            std::vector<RecordingFrameSink::Video> out;
            for (const auto& v : mFrames.mVideo) {
                if (v.uid == uid) out.push_back(v);
            }
            return out;
        };
        auto pcmOf = [&] {
            size_t n = 0;
            for (uint32_t who : mFrames.mPcmUids) n += who == uid ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(mFrames.Wait(
            [&] {
                const auto v = videoOf();
                return v.size() >= 45 && pcmOf() >= 100;
            },
            20s));
        std::lock_guard<std::mutex> g(mFrames.mLock);
        // Frames given up by the jitter buffer (flag 2) are left out: on a loaded machine the
        // loopback socket may drop a packet that no resend brings in time.
        std::vector<RecordingFrameSink::Video> video;
        for (const auto& v : videoOf()) {
            if ((v.flag & Plexa::kVideoFlagIncomplete) == 0) video.push_back(v);
        }
        ASSERT_FALSE(video.empty());
        // Every delivered access unit is byte for byte one published unit, in publishing order,
        // from a key frame on.
        size_t next = 0;
        for (size_t i = 0; i < video.size(); ++i) {
            while (next < sent.size() && sent[next] != video[i].bytes) ++next;
            ASSERT_LT(next, sent.size()) << "frame " << i << " differs from what was published";
            EXPECT_EQ(video[i].format, c.format);
            ++next;
        }
        size_t firstKey = 0;
        while (firstKey < video.size() && (video[firstKey].flag & Plexa::kVideoFlagKey) == 0) {
            ++firstKey;
        }
        ASSERT_LT(firstKey, video.size());
        EXPECT_NE(video[firstKey].flag & Plexa::kVideoFlagParamSets, 0u);
        // Only the key frame with new parameter sets reports a change (the first one may too,
        // when the subscription's description carried none); the description follows it.
        const Bytes changed = Frame(c.codec, true, 40, true);
        bool sawChange = false;
        for (size_t i = firstKey + 1; i < video.size(); ++i) {
            const bool isChange = video[i].bytes == changed;
            sawChange = sawChange || isChange;
            EXPECT_EQ((video[i].flag & Plexa::kVideoFlagParamSetsChanged) != 0, isChange) << i;
        }
        EXPECT_TRUE(sawChange);
        bool described = false;
        for (const auto& r : mFrames.mSubResults) {
            described = described ||
                        (r.uid == uid && r.video.mWidth == c.width && r.video.mHeight == c.height);
        }
        EXPECT_TRUE(described);
        // PCM in 10 ms blocks of 48 kHz without a missing block: a block follows the one
        // before by less than two blocks, never goes back (the playout engine's stretching
        // and concealment while its buffer fills move a block by a few ms, or repeat one).
        int64_t lastPts = -1;
        for (size_t i = 0; i < mFrames.mPcmUids.size(); ++i) {
            if (mFrames.mPcmUids[i] != uid) continue;
            EXPECT_EQ(mFrames.mPcmSamples[i], 480);
            if (lastPts >= 0) {
                EXPECT_GE(mFrames.mPcmPts[i] - lastPts, 0) << i;
                EXPECT_LT(mFrames.mPcmPts[i] - lastPts, 20) << i;
            }
            lastPts = mFrames.mPcmPts[i];
        }
        size_t firsts[2] = {0, 0};
        for (const auto& f : mFrames.mFirst) {
            if (f.uid == uid) ++firsts[f.kind];
        }
        EXPECT_EQ(firsts[0], 1u);
        EXPECT_EQ(firsts[1], 1u);
    }
}

}  // namespace
}  // namespace remotetest
}  // namespace vexqorm
