/*
 * Tests how decoded or received frames and subscription results are handed over, above all who
 * owns what. FrameSource takes ownership of a frame passed to SendFrame, shows it to the one
 * registered observer, if there is one, and deletes it. Removing an observer blocks while a
 * delivery to it is running, so the observer may be destroyed afterwards. FrameSink is checked for
 * callbacks that can be left out, and the result structs for their defaults and for parameter set
 * buffers that are copied, not shared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "media/frames/stream_frame.h"
#include "session/frame_sink.h"
#include "session/frame_source.h"
#include "session/sub_result.h"
#include "signalling/wire/media_params.h"
#include "support/recording_sink.h"

namespace {

using vexqorm::FrameSource;
using vexqorm::VideoSubResult;

// Bounds each wait on a gate, so a thread that never arrives gives a failed test instead of a
// hang.
constexpr std::chrono::milliseconds kDeadline(10000);

// A frame that counts its deletions.
class CountedFrame : public Plexa::StreamFrameAac {
public:
    // The counter is touched in the destructor, so it must outlive the frame, also when another
    // thread deletes it.
    explicit CountedFrame(std::atomic<int>* deleted) : mDeleted(deleted) {}
    ~CountedFrame() override { mDeleted->fetch_add(1); }

private:
    std::atomic<int>* mDeleted;
};

// Notes the format of each delivered frame, not the pointer, since the frame is deleted after
// delivery. With mEntered set, OnFrame opens that gate and then stays inside until mRelease opens
// or the deadline passes; mRelease must then be set too.
class RecordingObserver : public FrameSource::Observer {
public:
    void OnFrame(Plexa::StreamFrameBase* frame) override {
        mFormats.push_back(frame->GetFormat());
        if (mEntered != nullptr) {
            mEntered->Open();
            mRelease->Wait(kDeadline);
        }
    }

    std::vector<Plexa::StreamFormat> mFormats;
    vextest::Gate* mEntered = nullptr;
    vextest::Gate* mRelease = nullptr;
};

TEST(FrameSourceTest, DeliversToTheObserverAndDeletesEveryFrame) {
    FrameSource source;
    std::atomic<int> deleted{0};
    source.SendFrame(new CountedFrame(&deleted));
    EXPECT_EQ(1, deleted.load());

    RecordingObserver first;
    RecordingObserver second;
    source.RegisterObserver(&first);
    source.SendFrame(new CountedFrame(&deleted));
    source.RegisterObserver(&second);
    source.SendFrame(new CountedFrame(&deleted));
    source.SendFrame(nullptr);
    // Only the registered observer can take itself off: the replaced one changes nothing.
    source.DeregisterObserver(&first);
    source.SendFrame(new CountedFrame(&deleted));
    source.DeregisterObserver(&second);
    source.SendFrame(new CountedFrame(&deleted));

    // Five real frames were sent: one before any observer, one to the first, two to the second and
    // one after its removal. The null frame adds to no count.
    EXPECT_EQ(5, deleted.load());
    EXPECT_EQ(1u, first.mFormats.size());
    EXPECT_EQ(2u, second.mFormats.size());
    EXPECT_EQ(Plexa::kStreamFormatAac, first.mFormats[0]);
}

TEST(FrameSourceTest, DeregisterWaitsForTheDeliveryInProgress) {
    FrameSource source;
    vextest::Gate entered;
    vextest::Gate release;
    RecordingObserver observer;
    observer.mEntered = &entered;
    observer.mRelease = &release;
    source.RegisterObserver(&observer);

    std::atomic<int> deleted{0};
    std::thread writer([&] { source.SendFrame(new CountedFrame(&deleted)); });
    // From here the writer is known to be inside OnFrame, so the removal started next meets a
    // delivery in progress.
    ASSERT_TRUE(entered.Wait(kDeadline));
    std::atomic<bool> deregistered{false};
    std::thread remover([&] {
        source.DeregisterObserver(&observer);
        deregistered = true;
    });
    // While OnFrame runs the removal cannot finish; once it returns, the removal does.
    EXPECT_FALSE(deregistered.load());
    release.Open();
    writer.join();
    remover.join();
    EXPECT_TRUE(deregistered.load());
    EXPECT_EQ(1, deleted.load());
    // A frame sent after the removal is still deleted but no longer reaches the observer, whose
    // count stays at 1.
    source.SendFrame(new CountedFrame(&deleted));
    EXPECT_EQ(1u, observer.mFormats.size());
}

TEST(FrameSinkTest, DefaultsDoNothing) {
    // Overriding nothing, this compiles only as long as each callback in FrameSink has a default
    // body.
    struct Sink : vexqorm::FrameSink {};
    Sink sink;
    Plexa::StreamFrameH264 video;
    Plexa::StreamFramePcm pcm;
    vexqorm::AudioSubResult audio;
    VideoSubResult videoResult;
    sink.onVideoFrame(10, video);
    sink.onPcmFrame(10, pcm);
    sink.onSubResult(10, audio, videoResult);
    sink.onFirstPacketReceived(10, 1, 5);
    EXPECT_EQ(-1, sink.getPcmFrameCount(10));
}

TEST(SubResultTest, Defaults) {
    vexqorm::AudioSubResult a;
    EXPECT_FALSE(a.mHaveAudio);
    EXPECT_TRUE(a.mMsid.empty());
    EXPECT_EQ(0u, a.mSsrc);
    EXPECT_EQ(1u, a.mPayloadType);
    EXPECT_EQ(2, a.mCodec);
    EXPECT_EQ(48000, a.mSampleRate);
    EXPECT_EQ(1, a.mChannels);
    EXPECT_EQ(48000, a.mRtpRate);

    VideoSubResult v;
    EXPECT_FALSE(v.mHaveVideo);
    EXPECT_EQ(0, v.mParamSetsLen);
    EXPECT_EQ(nullptr, v.mParamSets);
    EXPECT_EQ(960, v.mWidth);
    EXPECT_EQ(540, v.mHeight);
    EXPECT_EQ(66, v.mProfile);
    EXPECT_EQ(51, v.mLevel);
}

std::vector<uint8_t> Bytes(const VideoSubResult& v) {
    return std::vector<uint8_t>(v.mParamSets, v.mParamSets + v.mParamSetsLen);
}

TEST(SubResultTest, CopySpsPpsWritesAnnexB) {
    const uint8_t vps[3] = {0x40, 0x01, 0x0c};
    const uint8_t sps[10] = {0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint8_t pps[4] = {0x68, 0xee, 0x3c, 0x80};
    VideoSubResult v;
    v.CopySpsPps(nullptr, 0, sps, 10, pps, 4);
    std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67, 1, 2, 3,    4,    5,    6,
                                     7, 8, 9, 0, 0,    0, 1, 0x68, 0xee, 0x3c, 0x80};
    // Each set gets a 4-byte start code: 4 + 10 for the SPS and 4 + 4 for the PPS make 22. A
    // 3-byte VPS goes in front and adds 7, giving 29 below.
    ASSERT_EQ(22, v.mParamSetsLen);
    EXPECT_EQ(expected, Bytes(v));

    // A VPS given without a length counts as none.
    v.CopySpsPps(vps, 0, sps, 10, pps, 4);
    EXPECT_EQ(expected, Bytes(v));

    v.CopySpsPps(vps, 3, sps, 10, pps, 4);
    ASSERT_EQ(29, v.mParamSetsLen);
    std::vector<uint8_t> withVps = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
    withVps.insert(withVps.end(), expected.begin(), expected.end());
    EXPECT_EQ(withVps, Bytes(v));

    // Without an SPS or a PPS the buffer stays as it was.
    v.CopySpsPps(nullptr, 0, sps, 10, pps, 0);
    v.CopySpsPps(nullptr, 0, nullptr, 10, pps, 4);
    v.CopySpsPps(nullptr, 0, sps, 0, pps, 4);
    EXPECT_EQ(withVps, Bytes(v));
}

TEST(SubResultTest, CopiesOwnTheirBuffer) {
    const uint8_t sps[2] = {0x67, 0x42};
    const uint8_t pps[2] = {0x68, 0xce};
    VideoSubResult a;
    a.mHaveVideo = true;
    a.mMsid = "cam";
    a.mSsrc = 7;
    a.mCodec = brix::kRtcpAppAudioCodecAAC;
    a.mWidth = 1280;
    a.CopySpsPps(nullptr, 0, sps, 2, pps, 2);

    VideoSubResult b(a);
    ASSERT_EQ(a.mParamSetsLen, b.mParamSetsLen);
    // Equal bytes at different addresses: with a shared buffer, both destructors would free the
    // same memory.
    EXPECT_NE(a.mParamSets, b.mParamSets);
    EXPECT_EQ(Bytes(a), Bytes(b));
    EXPECT_EQ("cam", b.mMsid);
    EXPECT_EQ(1280, b.mWidth);

    VideoSubResult c;
    c = a;
    EXPECT_NE(a.mParamSets, c.mParamSets);
    EXPECT_EQ(Bytes(a), Bytes(c));
    // Self-assignment through a reference. An assignment that freed its own buffer before copying
    // would lose the bytes compared below.
    const VideoSubResult& self = c;
    c = self;
    EXPECT_EQ(Bytes(a), Bytes(c));

    // An empty source leaves the target without a buffer.
    VideoSubResult empty;
    c = empty;
    EXPECT_EQ(0, c.mParamSetsLen);
    EXPECT_EQ(nullptr, c.mParamSets);

    // Realloc sets the length along with the buffer, and 0 releases the buffer and leaves a null
    // pointer.
    a.Realloc(5);
    EXPECT_EQ(5, a.mParamSetsLen);
    EXPECT_NE(nullptr, a.mParamSets);
    a.Realloc(0);
    EXPECT_EQ(0, a.mParamSetsLen);
    EXPECT_EQ(nullptr, a.mParamSets);
}

}  // namespace
