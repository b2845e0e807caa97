#include "base/store_handle.h"
#include "receive/video_jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "arrival_per_decrypt.h"
#include "base/database.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "mutex_takes.h"
#include "osal/osal.h"
#include "session/aes_key_manager.h"
#include "session/av_sync.h"
#include "session/keys_test_packets.h"
#include "session/packet_statistics.h"
#include "support/recording_sink.h"
#include "support/rtp_packet_builders.h"
#include "support/test_cipher.h"

namespace {

using Plexa::StoreHandle;
using Plexa::StreamFrameVideo;
using Plexa::VideoJitterBuffer;
using vextest::Bytes;
using vextest::PacketiseOptions;
using vextest::PacketList;
using vextest::RtpFields;
using vextest::VideoCodec;

constexpr uint32_t kUid = 10;
// The unwrapped timestamps start one wrap up; with synchronisation off pts = (uts - 2^32) / 90.
constexpr uint64_t kBaseTs = 1ull << 32;
constexpr uint64_t kFrameTicks = 3000;

std::vector<Plexa::VideoPopRecord> gPops;
void RecordPop(const Plexa::VideoPopRecord& r) { gPops.push_back(r); }

class FakeAudioDelay : public Plexa::AudioPlayoutDelay {
public:
    void SetMinimumPlayoutDelay(int32_t ms) override { mPushed.push_back(ms); }
    int32_t GetTargetDelayMs() override { return mTarget; }

    std::vector<int32_t> mPushed;
    int32_t mTarget = 0;
};

struct Sent {
    Bytes annexB;
    PacketList packets;
};

class VjbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_create(&mStore, 0);
        db_create(&mStore, kUid);
        mCtx.SetUserData(&mStore);
        mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &mSink);
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mSink, false, false, false,
                        vexqorm::EngineService::kLogDetail);
        mVjb.Config(true, 500, "live");
    }
    void TearDown() override {
        VideoJitterBuffer::SetPopObserver(nullptr);
        OS_ResetTickCountForTest();
        Plexa::AesKeyManager::GetInstance()->ClearKey(&mCtx);
        Plexa::AesDec::SetFunc(nullptr, nullptr, nullptr, nullptr);
    }

    // 30 fps at exactly 3000 ticks a frame, or with mWholeMsFps, that rate from capture times
    // in whole ms, as hosts that count in ms send it: frame lengths then vary by 90 ticks.
    uint64_t TimestampOf(int index) const {
        const auto i = static_cast<uint64_t>(index);
        return kBaseTs + (mWholeMsFps == 0 ? i * kFrameTicks : i * 1000 / mWholeMsFps * 90);
    }
    // Frame `index` of the stream with the next sequence numbers.
    Sent MakeFrame(int index, bool key, size_t bytes = 2500, RtpFields fields = RtpFields(),
                   VideoCodec codec = VideoCodec::kH264,
                   const PacketiseOptions& options = PacketiseOptions()) {
        Sent s;
        s.annexB = codec == VideoCodec::kH264
                       ? vextest::MakeH264AccessUnit(key, bytes, static_cast<uint32_t>(index))
                       : vextest::MakeHevcAccessUnit(key, bytes, static_cast<uint32_t>(index));
        fields.seq = mNextSeq;
        fields.ts = TimestampOf(index);
        s.packets = vextest::PacketiseFrame(codec, s.annexB, fields, options);
        mNextSeq += s.packets.size();
        return s;
    }
    void Feed(const Sent& s, int skip = -1) {
        for (size_t i = 0; i < s.packets.size(); ++i) {
            if (static_cast<int>(i) != skip) {
                mVjb.QueueOneRtpPacket(s.packets[i].get(), OS_GetTickCount());
            }
        }
    }
    // As the participant does: a pass, the cipher outside it, and a pass for what it decrypted.
    std::unique_ptr<StreamFrameVideo> Pop() {
        int64_t buffered = -1;
        std::unique_ptr<StreamFrameVideo> f(mVjb.Process(buffered));
        if (f == nullptr && mVjb.DecryptQueued()) {
            f.reset(mVjb.Process(buffered));
        }
        return f;
    }
    static Bytes Bits(const StreamFrameVideo& f) { return Bytes(f.Bits(), f.Bits() + f.mSize); }
    void ExpectPops(const Sent& s, uint32_t flags) {
        std::unique_ptr<StreamFrameVideo> f = Pop();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Bits(*f), s.annexB);
        EXPECT_EQ(f->GetFlag(), flags);
    }
    // Six complete frames leave the start phase.
    void PassStartPhase() {
        for (int i = 0; i < 6; ++i) {
            Sent s = MakeFrame(mNextIndex++, i == 0, 300);
            Feed(s);
            ExpectPops(s, i == 0 ? 5 : 0);
        }
    }
    void SetState(uint32_t uid, const char* key, int64_t value) {
        StoreHandle(&mStore, uid, StoreHandle::kState).Set(key, value);
    }
    std::string Query(uint32_t uid, bool state, const char* key) {
        return StoreHandle(&mStore, uid, state ? StoreHandle::kState : StoreHandle::kCounters)
            .GetString(key);
    }
    bool Logged(const std::string& part) { return mSink.HasLog(part); }

    vextest::RecordingSink mSink;
    Plexa::DatabaseManager mStore;
    vexqorm::EngineServiceContext mCtx{"vjb"};
    AVSync mSync{nullptr, nullptr, false};
    VideoJitterBuffer mVjb{&mSync, &mCtx, kUid};
    uint64_t mNextSeq = 1;
    int mNextIndex = 0;
    uint64_t mWholeMsFps = 0;
};

TEST_F(VjbTest, FirstFrameNeedsOnlyDataThenFramesNeedTheirPredecessor) {
    Sent f0 = MakeFrame(0, true);
    Sent f1 = MakeFrame(1, false);
    Sent f2 = MakeFrame(2, false);
    Feed(f0);
    std::unique_ptr<StreamFrameVideo> out = Pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bits(*out), f0.annexB);
    EXPECT_EQ(out->GetFlag(), 5u);
    EXPECT_EQ(out->GetPts(), 0);
    EXPECT_EQ(out->GetReserved(), kBaseTs);
    EXPECT_FALSE(mVjb.NeedSendPLI());

    Feed(f2);
    EXPECT_EQ(Pop(), nullptr);
    Feed(f1);
    ExpectPops(f1, 0);
    ExpectPops(f2, 0);
    EXPECT_EQ(mVjb.GetLastOutputMaxSeq(), f2.packets.back()->GetUnwrappedSeqnr());
    EXPECT_EQ(Pop(), nullptr);
}

TEST_F(VjbTest, FirstFrameWithoutKeyIsStillDelivered) {
    Sent f0 = MakeFrame(0, false);
    Feed(f0);
    ExpectPops(f0, 0);
    EXPECT_FALSE(mVjb.NeedSendPLI());
    EXPECT_TRUE(Logged("First vframe is not key frame!"));
    EXPECT_EQ(Query(kUid, false, "video_keyframe_count"), "");
}

TEST_F(VjbTest, StartPhaseIsBoundedByTheMaximumDelay) {
    Sent f0 = MakeFrame(0, true);
    Sent f1 = MakeFrame(1, false);
    Sent f2 = MakeFrame(2, false);
    Feed(f0);
    ExpectPops(f0, 5);
    Feed(f1, 1);
    Feed(f2);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(250);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(251);
    std::unique_ptr<StreamFrameVideo> broken = Pop();
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->GetFlag(), static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
    EXPECT_TRUE(mVjb.NeedSendPLI());
    EXPECT_TRUE(Logged("PopOneFrame invalid frame"));
    // The frame after it follows the lost one's end, so it is complete again.
    ExpectPops(f2, 0);
    EXPECT_TRUE(mVjb.NeedSendPLI());
    Sent key = MakeFrame(3, true);
    Feed(key);
    ExpectPops(key, 5);
    EXPECT_FALSE(mVjb.NeedSendPLI());
}

TEST_F(VjbTest, FrameListIsBoundedInCountAndArrivalSpan) {
    // First packets only: none of these frames can complete, and no wait has ended yet.
    const int extra = 25;
    const int total = static_cast<int>(VideoJitterBuffer::kMaxQueuedFrames) + extra;
    // Arrivals far ahead of the engine clock, so no wait ends however slowly this runs.
    const int64_t now = OS_GetTickCount() + 3600 * 1000;
    for (int i = 0; i < total; ++i) {
        Sent s = MakeFrame(mNextIndex++, i == 0);
        mVjb.QueueOneRtpPacket(s.packets[0].get(), now);
    }
    int released = 0;
    while (std::unique_ptr<StreamFrameVideo> f = Pop()) {
        EXPECT_EQ(f->GetFlag() & Plexa::kVideoFlagIncomplete,
                  static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
        ++released;
    }
    EXPECT_EQ(extra, released);
    EXPECT_TRUE(mVjb.NeedSendPLI());
    EXPECT_TRUE(Logged("frames queued, release the oldest"));

    // A frame that arrives more than the span after the oldest pushes that one out.
    Sent late = MakeFrame(mNextIndex++, false);
    mVjb.QueueOneRtpPacket(late.packets[0].get(), now + VideoJitterBuffer::kMaxQueuedSpanMs + 1);
    released = 0;
    while (std::unique_ptr<StreamFrameVideo> f = Pop()) {
        ++released;
    }
    EXPECT_EQ(static_cast<int>(VideoJitterBuffer::kMaxQueuedFrames), released);
}

TEST_F(VjbTest, ModeZeroWaitsForTheFrameTimeout) {
    mVjb.SetPopMode(Plexa::kPopFrameModeTimeout);
    PassStartPhase();
    SetState(kUid, "video_jitter_output", 1000000);
    Sent s = MakeFrame(mNextIndex++, false, 300);
    Feed(s);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(250);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(250);
    ExpectPops(s, 0);
}

TEST_F(VjbTest, NonDynamicTimeoutIsTheArrivalSpan) {
    // A maximum delay of 0 or below keeps 500 ms: frames do not all time out at once.
    for (int64_t configured : {int64_t{300}, int64_t{0}, int64_t{-1}}) {
        SCOPED_TRACE(configured);
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(false, configured, "live");
        vjb.SetPopMode(Plexa::kPopFrameModeTimeout);
        const int64_t span = configured > 0 ? configured : 500;
        const int64_t t0 = OS_GetTickCount();
        int64_t buffered = 0;
        for (int i = 0; i < 6; ++i) {
            Sent s = MakeFrame(mNextIndex++, i == 0, 200);
            for (const auto& p : s.packets) {
                vjb.QueueOneRtpPacket(p.get(), t0);
            }
            delete vjb.Process(buffered);
        }
        Sent a = MakeFrame(mNextIndex++, false, 200);
        Sent b = MakeFrame(mNextIndex++, false, 200);
        Sent c = MakeFrame(mNextIndex++, false, 200);
        vjb.QueueOneRtpPacket(a.packets[0].get(), t0);
        vjb.QueueOneRtpPacket(b.packets[0].get(), t0 + span);
        EXPECT_EQ(vjb.Process(buffered), nullptr);
        vjb.QueueOneRtpPacket(c.packets[0].get(), t0 + span + 1);
        std::unique_ptr<StreamFrameVideo> out(vjb.Process(buffered));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Bits(*out), a.annexB);
    }
}

TEST_F(VjbTest, ModeOnePopsFramesDueAgainstTheAudioPosition) {
    PassStartPhase();
    Sent s = MakeFrame(mNextIndex++, false, 300);
    const int64_t dts = static_cast<int64_t>(s.packets[0]->GetUnwrappedTs() - kBaseTs) / 90;
    Feed(s);
    // No audio position yet: only the timeout releases.
    EXPECT_EQ(Pop(), nullptr);
    SetState(kUid, "video_jitter_output", dts - 50);
    EXPECT_EQ(Pop(), nullptr);
    SetState(kUid, "video_jitter_output", dts - 49);
    ExpectPops(s, 0);

    Sent late = MakeFrame(mNextIndex++, false, 300);
    Feed(late);
    SetState(kUid, "video_jitter_output", 0);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(500);
    ExpectPops(late, 0);
}

TEST_F(VjbTest, UnknownModePopsNothing) {
    mVjb.SetPopMode(static_cast<Plexa::PopFrameMode>(5));
    PassStartPhase();
    Feed(MakeFrame(mNextIndex++, false, 300));
    OS_AdvanceTickCountForTest(5000);
    EXPECT_EQ(Pop(), nullptr);
    EXPECT_TRUE(Logged("UnKnown POP_FRAME_MODE 5"));
}

TEST_F(VjbTest, BufferedDurationSpansTheDecodingTimes) {
    struct Case {
        const char* name;
        std::vector<int> ticks;
        std::vector<int> cts;
        int64_t expected;
    };
    const Case cases[] = {
        {"40 ms apart", {0, 3600}, {-1, -1}, 40},
        {"single frame", {0}, {-1}, 33},
        {"identical decoding times", {0, 3600}, {-1, 40}, 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            RtpFields f;
            f.seq = mNextSeq += 5;
            f.ts = kBaseTs + static_cast<uint64_t>(c.ticks[i]);
            f.cts = c.cts[i];
            // No marker: the frames stay.
            auto p = vextest::MakeReceivedPacket(
                VideoCodec::kH264, vextest::BuildRtp(f, {0x41, 1, 2, 3}), f.seq, f.ts);
            vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
        }
        int64_t buffered = -1;
        EXPECT_EQ(vjb.Process(buffered), nullptr);
        EXPECT_EQ(buffered, c.expected);
    }
}

TEST_F(VjbTest, LatePacketsAndOvertakenFrames) {
    PacketiseOptions singles;
    singles.aggregateParamSets = false;
    Sent f0 = MakeFrame(0, true, 500, RtpFields(), VideoCodec::kH264, singles);
    ASSERT_EQ(f0.packets.size(), 3u);
    // SPS and PPS arrive, the slice is late: the frame times out with the parameter sets.
    Feed(f0, 2);
    OS_AdvanceTickCountForTest(501);
    std::unique_ptr<StreamFrameVideo> head = Pop();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->GetFlag(), static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
    EXPECT_TRUE(mVjb.NeedSendPLI());
    EXPECT_EQ(mVjb.GetLastOutputMaxSeq(), 2u);
    // A packet of the output frame at or below the output end is too late.
    mVjb.QueueOneRtpPacket(f0.packets[1].get(), OS_GetTickCount());
    EXPECT_EQ(Pop(), nullptr);
    EXPECT_TRUE(Logged("too late rtpPkt"));
    // The late slice lies above it: a new frame of the old timestamp, output as usual.
    mVjb.QueueOneRtpPacket(f0.packets[2].get(), OS_GetTickCount());
    std::unique_ptr<StreamFrameVideo> tail = Pop();
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(Bits(*tail), vextest::JoinAnnexB({vextest::SplitAnnexB(f0.annexB)[2]}));
    EXPECT_EQ(tail->GetPts(), 0);

    // Frame a holds 4 and 7, frame b 5: a leaves first and b is overtaken.
    auto packet = [](uint64_t seq, int index, bool marker) {
        RtpFields f;
        f.seq = seq;
        f.ts = kBaseTs + static_cast<uint64_t>(index) * kFrameTicks;
        f.marker = marker;
        return vextest::MakeReceivedPacket(VideoCodec::kH264,
                                           vextest::BuildRtp(f, {0x41, 7, 7, 7, 7}), seq, f.ts);
    };
    mVjb.QueueOneRtpPacket(packet(4, 1, false).get(), OS_GetTickCount());
    mVjb.QueueOneRtpPacket(packet(5, 2, false).get(), OS_GetTickCount());
    mVjb.QueueOneRtpPacket(packet(7, 1, true).get(), OS_GetTickCount());
    OS_AdvanceTickCountForTest(501);
    ASSERT_NE(Pop(), nullptr);
    EXPECT_EQ(mVjb.GetLastOutputMaxSeq(), 7u);
    EXPECT_EQ(Pop(), nullptr);
    EXPECT_TRUE(Logged("drop frame seq 5 mLastOutputFrameSeq 7"));
    int64_t buffered = -1;
    EXPECT_EQ(mVjb.Process(buffered), nullptr);
    EXPECT_EQ(buffered, -1);
}

// A new publisher taking over the SSRC numbers from its own start, below the last output,
// with timestamps of its own. Its run of packets restarts the stream once it has come alone
// for 500 ms (at least 10 packets): the old stream's waiting frame comes out first, the new
// frames follow within 2 s, and a resend of the old stream still in flight after the restart
// stays "too late".
TEST_F(VjbTest, NewPublisherUnderTheSsrcRestartsTheStreamBehindTheWaitingFrame) {
    struct Case {
        const char* name;
        uint64_t restartBehind;  // sequence numbers below the last output
        int64_t spacingMs;       // between the new stream's frames
    };
    // The new stream's key frame is two packets, every later frame one.
    const Case cases[] = {
        {"far", 1000, 33},
        {"near, 500 ms of packets", 20, 33},
        {"near, 10 packets", 600, 150},
    };
    // The new publisher's timestamps lie far from the old one's.
    const int kNewIndexBase = 100000;
    const int kNewFrames = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        auto feed = [&](const Sent& s) {
            for (const auto& p : s.packets) {
                vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
            }
        };
        std::vector<std::unique_ptr<StreamFrameVideo>> out;
        auto drain = [&] {
            int64_t buffered = 0;
            while (std::unique_ptr<StreamFrameVideo> f{vjb.Process(buffered)}) {
                out.push_back(std::move(f));
            }
        };
        mNextSeq = 5000;
        for (int i = 0; i < 8; ++i) {
            feed(MakeFrame(i, i == 0, 300));
            // From the seventh on a frame leaves by its wait: no audio position is set.
            OS_AdvanceTickCountForTest(i < 6 ? 33 : 501);
            drain();
            ASSERT_EQ(out.size(), static_cast<size_t>(i + 1));
        }
        // One complete frame of the old stream waits when the new publisher takes over.
        const Sent waiting = MakeFrame(8, false, 300);
        feed(waiting);
        const uint64_t oldTop = mNextSeq - 1;
        const uint64_t lastOutput = vjb.GetLastOutputMaxSeq();
        ASSERT_EQ(lastOutput, waiting.packets.front()->GetUnwrappedSeqnr() - 1);
        const size_t oldOut = out.size();

        mNextSeq = lastOutput - c.restartBehind;
        const int64_t takeoverAt = OS_GetTickCount();
        int64_t firstNewOutAt = -1;
        std::vector<Bytes> sent;
        bool staleSent = false;
        for (int i = 0; i < kNewFrames; ++i) {
            const Sent s = MakeFrame(kNewIndexBase + i, i == 0, 300);
            sent.push_back(s.annexB);
            feed(s);
            drain();
            if (firstNewOutAt < 0 && out.size() > oldOut + 1) {
                firstNewOutAt = OS_GetTickCount();
            }
            if (firstNewOutAt >= 0 && !staleSent) {
                // The old stream's last packet, sent again, arrives after the restart.
                RtpFields resend;
                resend.seq = oldTop;
                resend.ts = waiting.packets.back()->GetUnwrappedTs();
                resend.marker = true;
                vjb.QueueOneRtpPacket(
                    vextest::MakeReceivedPacket(VideoCodec::kH264,
                                                vextest::BuildRtp(resend, {0x41, 7, 7, 7, 7}),
                                                resend.seq, resend.ts)
                        .get(),
                    OS_GetTickCount());
                staleSent = true;
            }
            OS_AdvanceTickCountForTest(c.spacingMs);
        }
        for (int i = 0; i < 20 && out.size() < oldOut + 1 + sent.size(); ++i) {
            OS_AdvanceTickCountForTest(100);
            drain();
        }
        EXPECT_TRUE(staleSent);
        ASSERT_GE(firstNewOutAt, 0);
        EXPECT_LE(firstNewOutAt - takeoverAt, 2000);
        ASSERT_GT(out.size(), oldOut);
        EXPECT_TRUE(Bits(*out[oldOut]) == waiting.annexB) << "the waiting frame is not next";
        std::vector<Bytes> played;
        for (size_t i = oldOut + 1; i < out.size(); ++i) {
            played.push_back(Bits(*out[i]));
        }
        EXPECT_EQ(played.size(), sent.size());
        EXPECT_TRUE(played == sent) << "the new stream does not come out frame by frame";
    }
    EXPECT_TRUE(Logged("VJB: stream restarted"));
}

// A new publisher taking over below the last output, on a path that loses or swaps packets
// as it did the old stream's: the receive statistics asked for the old stream's lost numbers,
// some of which the new stream reuses. Both encode with the same group of pictures, in decode
// order. The new frames play within 2 s of the takeover; from its first frame out, every frame
// whose packets all came comes out whole, in decode order, once.
TEST_F(VjbTest, NewPublisherTakesOverOnAPathThatLosesOrSwapsPackets) {
    struct Gop {
        const char* name;
        // After the key frame, the display places of each group's frames in decode order.
        std::vector<int> order;
        uint64_t wholeMsFps;  // 0: 30 fps, frames arriving 33 ms apart
    };
    const Gop gops[] = {
        {"no B pictures", {1}, 0},
        {"1 B picture", {2, 1}, 0},
        {"2 B pictures", {3, 1, 2}, 0},
        {"3 B pictures", {4, 1, 2, 3}, 0},
        {"a pyramid of 8", {8, 4, 2, 1, 3, 6, 5, 7}, 0},
        // The deepest reordering, its groups shorter than the half second, and frames a
        // little shorter and longer than the mean.
        {"16 B pictures at 60 fps, timestamps in whole ms",
         {17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         60},
    };
    struct Path {
        const char* name;
        int every;  // one packet in this many is lost, or swapped with the next; 0: neither
        bool swap;
    };
    const Path paths[] = {
        {"clean", 0, false},
        {"1 lost in 8", 8, false},
        {"1 lost in 12", 12, false},
        {"1 lost in 16", 16, false},
        {"a pair swapped in 8", 8, true},
        {"a pair swapped in 16", 16, true},
    };
    const uint64_t behinds[] = {100, 1000, 30000};
    // Packets per frame; 0: from 1 to 20, changing by frame.
    const int sizes[] = {1, 20, 0};
    const int kNewIndexBase = 100000;
    const int kNewFrames = 90;
    PacketiseOptions options;
    options.maxPayload = 100;
    auto takeOver = [&](const Path& path, uint64_t behind, int size, const Gop& gop) {
        mWholeMsFps = gop.wholeMsFps;
        // The arrival gap after the frame decoded at `place`.
        auto gapAfter = [&](int place) {
            const auto at = [&](int p) { return static_cast<int64_t>(p * 1000 / gop.wholeMsFps); };
            return gop.wholeMsFps == 0 ? int64_t{33} : at(place + 1) - at(place);
        };
        const uint64_t newBaseTs = TimestampOf(kNewIndexBase);
        // The display index of the frame decoded at `place`.
        auto display = [&](int place) {
            if (place == 0) {
                return 0;
            }
            const int group = static_cast<int>(gop.order.size());
            return (place - 1) / group * group +
                   gop.order[static_cast<size_t>((place - 1) % group)];
        };
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        Plexa::PacketStatistcs stats(&mCtx, 600);
        vjb.SetReceiveStatistics(&stats);
        std::vector<std::unique_ptr<StreamFrameVideo>> out;
        auto drain = [&] {
            int64_t buffered = 0;
            while (std::unique_ptr<StreamFrameVideo> f{vjb.Process(buffered)}) {
                out.push_back(std::move(f));
            }
        };
        // As the subscriber does: the statistics first, then the buffer.
        std::map<uint64_t, size_t> arrived;  // packets by timestamp
        auto receive = [&](const Plexa::StreamFrameVideoRtpPacket& p) {
            uint64_t useq = 0;
            uint64_t uts = 0;
            ASSERT_TRUE(stats.onOneRtpPacket(p.GetBuffer(), static_cast<size_t>(p.GetLength()),
                                             &useq, &uts, OS_GetTickCount()));
            ASSERT_EQ(useq, p.GetUnwrappedSeqnr());
            ASSERT_EQ(uts, p.GetUnwrappedTs());
            ++arrived[uts];
            vjb.QueueOneRtpPacket(&p, OS_GetTickCount());
        };
        int sentOnPath = 0;
        const Plexa::StreamFrameVideoRtpPacket* swapped = nullptr;
        auto send = [&](const Plexa::StreamFrameVideoRtpPacket& p) {
            const bool hit = path.every != 0 && ++sentOnPath % path.every == 0;
            if (hit && path.swap) {
                swapped = &p;
                return;
            }
            if (!hit) {
                receive(p);
            }
            if (swapped != nullptr) {
                receive(*swapped);
                swapped = nullptr;
            }
        };
        // A NACK pass, trimmed to the output first; no resend comes.
        auto nack = [&] {
            stats.SetWindowMinSeq(vjb.GetLastOutputMaxSeq());
            for (uint16_t seq : stats.GetNackList()) {
                stats.update_nack_time(seq, OS_GetTickCount(), 20, 500);
            }
        };
        std::vector<Sent> keep;
        auto sendFrame = [&](int index, bool key) {
            const int packets = size != 0 ? size : 1 + (index * 7) % 20;
            keep.push_back(MakeFrame(index, key, 98 * static_cast<size_t>(packets) - 20,
                                     RtpFields(), VideoCodec::kH264, options));
            for (const auto& p : keep.back().packets) {
                send(*p);
            }
            nack();
            drain();
        };
        // The old stream plays 60 frames at least (2 s at 30 fps). The new one starts one wrap up
        // and, within a thousand, on numbers the old one lost and asked for.
        mNextSeq = (uint64_t{1} << 16) + 40000;
        const uint64_t oldFirst = mNextSeq;
        const uint64_t oldPackets = behind <= 1000 ? behind + 300 : 300;
        for (int i = 0; i < 60 || mNextSeq - oldFirst < oldPackets; ++i) {
            sendFrame(display(i), i == 0);
            OS_AdvanceTickCountForTest(gapAfter(i));
        }
        if (swapped != nullptr) {
            receive(*swapped);
            swapped = nullptr;
        }
        ASSERT_GT(out.size(), 6u);
        const size_t oldOut = out.size();
        const uint64_t lastOutput = vjb.GetLastOutputMaxSeq();
        mNextSeq = lastOutput - behind;
        const size_t newFirst = keep.size();
        const int64_t takeoverAt = OS_GetTickCount();
        int64_t firstNewOutAt = -1;
        auto newOut = [&] {
            return std::any_of(out.begin() + static_cast<std::ptrdiff_t>(oldOut), out.end(),
                               [&](const std::unique_ptr<StreamFrameVideo>& f) {
                                   return f->GetReserved() >= newBaseTs;
                               });
        };
        for (int i = 0; i < kNewFrames; ++i) {
            sendFrame(kNewIndexBase + display(i), i == 0);
            if (firstNewOutAt < 0 && newOut()) {
                firstNewOutAt = OS_GetTickCount();
            }
            OS_AdvanceTickCountForTest(gapAfter(i));
        }
        for (int i = 0; i < 30; ++i) {
            OS_AdvanceTickCountForTest(100);
            drain();
        }
        ASSERT_GE(firstNewOutAt, 0) << "the new stream never played";
        EXPECT_LE(firstNewOutAt - takeoverAt, 2000);
        std::map<uint64_t, size_t> placeOf;  // the new frames' decode places by timestamp
        for (size_t k = newFirst; k < keep.size(); ++k) {
            placeOf[keep[k].packets.front()->GetUnwrappedTs()] = k - newFirst;
        }
        std::vector<const StreamFrameVideo*> played;
        for (size_t i = oldOut; i < out.size(); ++i) {
            if (out[i]->GetReserved() >= newBaseTs) {
                played.push_back(out[i].get());
            }
        }
        ASSERT_FALSE(played.empty());
        // Unless the new numbers pass the old output position within the half second (100
        // below, several packets a frame), the run holds the new stream from its first frame.
        if (behind >= 1000 || size == 1) {
            EXPECT_EQ(played.front()->GetReserved(), newBaseTs) << "its first frames were lost";
        }
        std::vector<size_t> places;
        for (const StreamFrameVideo* f : played) {
            ASSERT_EQ(placeOf.count(f->GetReserved()), 1u) << "a frame that was never sent";
            places.push_back(placeOf[f->GetReserved()]);
        }
        size_t next = 0;
        for (size_t k = newFirst + places.front(); k < keep.size(); ++k) {
            const Sent& s = keep[k];
            const size_t place = k - newFirst;
            while (next < places.size() && places[next] < place) {
                ++next;
            }
            if (arrived[s.packets.front()->GetUnwrappedTs()] != s.packets.size()) {
                continue;
            }
            ASSERT_LT(next, places.size()) << "frame " << place << " never came";
            ASSERT_EQ(places[next], place) << "frame " << place << " never came";
            EXPECT_TRUE(Bits(*played[next]) == s.annexB) << "frame " << place << " is not whole";
        }
        for (size_t i = 1; i < places.size(); ++i) {
            EXPECT_GT(places[i], places[i - 1]) << "out of decode order";
        }
    };
    for (const Gop& gop : gops) {
        for (const Path& path : paths) {
            for (uint64_t behind : behinds) {
                for (int size : sizes) {
                    SCOPED_TRACE(std::string(gop.name) + ", " + path.name + ", " +
                                 std::to_string(behind) + " below, packets per frame " +
                                 std::to_string(size));
                    takeOver(path, behind, size, gop);
                }
            }
        }
    }
}

// Late resends of the stream being played never restart it: the resend of a lost packet of a
// key frame of more than 600 packets, after the frame went out incomplete, while the next
// frame waits complete; and the resends of 12 packets of one frame of a 1 fps stream, 60 ms
// apart, with nothing else for 660 ms. The waiting or next frame comes out whole.
TEST_F(VjbTest, LateResendsOfThePlayedStreamNeverRestartIt) {
    struct Case {
        const char* name;
        size_t bytes;         // of the frame that loses packets
        size_t maxPayload;    // its packet size
        size_t firstLost;     // index of its first lost packet
        size_t lost;          // consecutive packets lost
        int64_t nextAtMs;     // arrival of the next frame, after the first one's
        int64_t resendAtMs;   // of the first resend
        int64_t resendGapMs;  // between resends
    };
    const Case cases[] = {
        {"key frame of 700 packets", 70000, 100, 3, 1, 33, 510, 0},
        {"1 fps, 12 packets lost", 30000, 1200, 4, 12, 1300, 520, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        const size_t restarts = mSink.CountLogs("VJB: stream restarted");
        mNextSeq = 5000;
        std::vector<std::unique_ptr<StreamFrameVideo>> out;
        auto drain = [&] {
            int64_t buffered = 0;
            while (std::unique_ptr<StreamFrameVideo> f{vjb.Process(buffered)}) {
                out.push_back(std::move(f));
            }
        };
        auto queue = [&](const Plexa::StreamFrameVideoRtpPacket& p) {
            vjb.QueueOneRtpPacket(&p, OS_GetTickCount());
        };
        int index = 0;
        for (; index < 6; ++index) {
            for (const auto& p : MakeFrame(index, index == 0, 300).packets) {
                queue(*p);
            }
            drain();
        }
        ASSERT_EQ(out.size(), 6u);
        PacketiseOptions options;
        options.maxPayload = c.maxPayload;
        const Sent broken =
            MakeFrame(index++, true, c.bytes, RtpFields(), VideoCodec::kH264, options);
        ASSERT_GE(broken.packets.size(), c.firstLost + c.lost + 1);
        const Sent next = MakeFrame(index++, false, 300);
        const int64_t start = OS_GetTickCount();
        auto advanceTo = [&](int64_t ms) {
            OS_AdvanceTickCountForTest(start + ms - OS_GetTickCount());
            drain();
        };
        for (size_t i = 0; i < broken.packets.size(); ++i) {
            if (i < c.firstLost || i >= c.firstLost + c.lost) {
                queue(*broken.packets[i]);
            }
        }
        bool nextFed = false;
        auto feedNextBy = [&](int64_t ms) {
            if (!nextFed && c.nextAtMs <= ms) {
                advanceTo(c.nextAtMs);
                for (const auto& p : next.packets) {
                    queue(*p);
                }
                nextFed = true;
            }
        };
        feedNextBy(c.resendAtMs);
        advanceTo(c.resendAtMs);
        ASSERT_EQ(out.size(), 7u);
        EXPECT_EQ(out[6]->GetFlag(), static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
        const uint64_t outputEnd = vjb.GetLastOutputMaxSeq();
        EXPECT_GT(outputEnd - broken.packets[c.firstLost]->GetUnwrappedSeqnr(),
                  c.lost == 1 ? VideoJitterBuffer::kRestartSeqDistance : 0);
        for (size_t k = 0; k < c.lost; ++k) {
            const int64_t at = c.resendAtMs + static_cast<int64_t>(k) * c.resendGapMs;
            feedNextBy(at);
            advanceTo(at);
            queue(*broken.packets[c.firstLost + k]);
            drain();
            EXPECT_EQ(out.size(), 7u) << "resend " << k;
        }
        feedNextBy(INT64_MAX);
        for (int i = 0; i < 20 && out.size() < 8; ++i) {
            OS_AdvanceTickCountForTest(100);
            drain();
        }
        ASSERT_EQ(out.size(), 8u);
        EXPECT_TRUE(Bits(*out[7]) == next.annexB) << "the next frame is not the one that waited";
        EXPECT_EQ(out[7]->GetFlag(), 0u);
        EXPECT_EQ(vjb.GetLastOutputMaxSeq(), next.packets.back()->GetUnwrappedSeqnr());
        EXPECT_TRUE(Logged("too late rtpPkt"));
        EXPECT_EQ(mSink.CountLogs("VJB: stream restarted"), restarts);
    }
}

// Two frames of a 1 fps stream lost whole: the receive statistics NACK their 12 packets, the
// next frame goes out when its wait ends, and the resends arrive 60 ms apart with nothing
// else for 660 ms. Timestamps the buffer never saw, in a run over two frames, yet asked for:
// no restart, and the frame after them comes out whole.
TEST_F(VjbTest, LateResendsOfFramesLostWholeNeverRestartTheStream) {
    Plexa::PacketStatistcs stats(&mCtx, 600);
    mVjb.SetReceiveStatistics(&stats);
    // The statistics number the first packet one wrap up, as the fixture's packets are.
    mNextSeq = (uint64_t{1} << 16) + 5000;
    std::vector<std::unique_ptr<StreamFrameVideo>> out;
    auto drain = [&] {
        int64_t buffered = 0;
        while (std::unique_ptr<StreamFrameVideo> f{mVjb.Process(buffered)}) {
            out.push_back(std::move(f));
        }
    };
    // As the subscriber does: the statistics first, then the buffer.
    auto receive = [&](const Plexa::StreamFrameVideoRtpPacket& p) {
        uint64_t useq = 0;
        uint64_t uts = 0;
        ASSERT_TRUE(stats.onOneRtpPacket(p.GetBuffer(), static_cast<size_t>(p.GetLength()), &useq,
                                         &uts, OS_GetTickCount()));
        ASSERT_EQ(useq, p.GetUnwrappedSeqnr());
        ASSERT_EQ(uts, p.GetUnwrappedTs());
        mVjb.QueueOneRtpPacket(&p, OS_GetTickCount());
    };
    // A NACK pass, trimmed to the output first.
    auto nack = [&] {
        stats.SetWindowMinSeq(mVjb.GetLastOutputMaxSeq());
        for (uint16_t seq : stats.GetNackList()) {
            stats.update_nack_time(seq, OS_GetTickCount(), 20, 500);
        }
    };
    PacketiseOptions options;
    options.maxPayload = 500;
    auto frame = [&](int index) {
        return MakeFrame(index, index == 0, 2500, RtpFields(), VideoCodec::kH264, options);
    };
    int index = 0;
    for (; index < 6; ++index) {
        for (const auto& p : frame(index).packets) {
            receive(*p);
        }
        drain();
    }
    ASSERT_EQ(out.size(), 6u);
    const Sent lost1 = frame(index++);
    const Sent lost2 = frame(index++);
    ASSERT_EQ(lost1.packets.size() + lost2.packets.size(), 12u);
    const Sent after = frame(index++);
    const Sent next = frame(index++);
    for (const auto& p : after.packets) {
        receive(*p);
    }
    // Anchored once the frame has come, so that its wait has ended at 501 however long the
    // packets took to queue on a loaded machine.
    const int64_t start = OS_GetTickCount();
    auto advanceTo = [&](int64_t ms) {
        OS_AdvanceTickCountForTest(start + ms - OS_GetTickCount());
        drain();
    };
    nack();
    advanceTo(501);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[6]->GetFlag(), static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
    std::vector<const Plexa::StreamFrameVideoRtpPacket*> resends;
    for (const Sent* s : {&lost1, &lost2}) {
        for (const auto& p : s->packets) {
            resends.push_back(p.get());
        }
    }
    for (size_t k = 0; k < resends.size(); ++k) {
        advanceTo(520 + 60 * static_cast<int64_t>(k));
        nack();
        receive(*resends[k]);
        drain();
        EXPECT_EQ(out.size(), 7u) << "resend " << k;
    }
    advanceTo(1300);
    for (const auto& p : next.packets) {
        receive(*p);
    }
    for (int i = 0; i < 20 && out.size() < 8; ++i) {
        OS_AdvanceTickCountForTest(100);
        drain();
    }
    ASSERT_EQ(out.size(), 8u);
    EXPECT_TRUE(Bits(*out[7]) == next.annexB) << "the next frame is not the one that came";
    EXPECT_EQ(out[7]->GetFlag(), 0u);
    EXPECT_FALSE(Logged("VJB: stream restarted"));
}

TEST_F(VjbTest, LatePacketsAmongTheCurrentStreamNeverRestartIt) {
    mNextSeq = 5000;
    PassStartPhase();
    const uint64_t lastOutput = mVjb.GetLastOutputMaxSeq();
    // An old packet 300 behind, then a frame of the stream, for two seconds.
    for (int i = 0; i < 40; ++i) {
        RtpFields late;
        late.seq = lastOutput - 300;
        late.ts = kBaseTs + 1;
        auto stray = vextest::MakeReceivedPacket(
            VideoCodec::kH264, vextest::BuildRtp(late, {0x41, 7, 7, 7, 7}), late.seq, late.ts);
        mVjb.QueueOneRtpPacket(stray.get(), OS_GetTickCount());
        const Sent s = MakeFrame(mNextIndex++, false, 300);
        Feed(s);
        OS_AdvanceTickCountForTest(501);
        ExpectPops(s, 0);
    }
    EXPECT_TRUE(Logged("too late rtpPkt"));
    EXPECT_FALSE(Logged("VJB: stream restarted"));
}

// Packets of several frames at a time shuffled, duplicated, some held back and added again
// later: every frame comes out once, in order, byte for byte.
TEST_F(VjbTest, ShuffledStreamComesOutFrameByFrame) {
    for (VideoCodec codec : {VideoCodec::kH264, VideoCodec::kHevc}) {
        SCOPED_TRACE(codec == VideoCodec::kH264 ? "h264" : "hevc");
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        SetState(kUid, "video_jitter_output", 1000000);
        std::mt19937 rng(42);
        std::vector<Sent> sent;
        std::vector<Bytes> received;
        int64_t buffered = 0;
        auto drain = [&]() {
            while (StreamFrameVideo* f = vjb.Process(buffered)) {
                EXPECT_EQ(f->GetFlag() & Plexa::kVideoFlagIncomplete, 0u);
                received.push_back(Bits(*f));
                delete f;
            }
        };
        const int frames = 40;
        for (int i = 0; i < frames; ++i) {
            sent.push_back(MakeFrame(i, i % 10 == 0, 1500 + 700 * (i % 4), RtpFields(), codec));
        }
        for (const auto& p : sent[0].packets) {
            vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
        }
        drain();
        std::vector<const Plexa::StreamFrameVideoRtpPacket*> heldBack;
        for (int group = 1; group < frames; group += 3) {
            std::vector<const Plexa::StreamFrameVideoRtpPacket*> batch;
            for (int i = group; i < std::min(group + 3, frames); ++i) {
                for (const auto& p : sent[static_cast<size_t>(i)].packets) {
                    batch.push_back(p.get());
                }
            }
            std::vector<const Plexa::StreamFrameVideoRtpPacket*> withDuplicates = batch;
            for (size_t k = 0; k < batch.size(); k += 3) {
                withDuplicates.push_back(batch[k]);
            }
            std::shuffle(withDuplicates.begin(), withDuplicates.end(), rng);
            std::vector<const Plexa::StreamFrameVideoRtpPacket*> later;
            for (size_t k = 0; k < withDuplicates.size(); ++k) {
                if (k % 7 == 3) {
                    later.push_back(withDuplicates[k]);
                } else {
                    vjb.QueueOneRtpPacket(withDuplicates[k], OS_GetTickCount());
                }
            }
            drain();
            for (const auto* p : heldBack) {
                vjb.QueueOneRtpPacket(p, OS_GetTickCount());
            }
            drain();
            heldBack = later;
        }
        for (const auto* p : heldBack) {
            vjb.QueueOneRtpPacket(p, OS_GetTickCount());
        }
        drain();
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(received[i], sent[i].annexB) << "frame " << i;
        }
    }
}

// Packets taken from the buffer are refilled the way the subscriber fills them; once frames
// have left, they are those frames' own, and nothing of their earlier frame shows.
TEST_F(VjbTest, TakenPacketsReuseTheOutputFramesAndCarryNothingOver) {
    for (VideoCodec codec : {VideoCodec::kH264, VideoCodec::kHevc}) {
        SCOPED_TRACE(codec == VideoCodec::kH264 ? "h264" : "hevc");
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        SetState(kUid, "video_jitter_output", 1000000);
        const int format = codec == VideoCodec::kH264 ? Plexa::kStreamFormatH264RtpPacket
                                                      : Plexa::kStreamFormatHEVCRtpPacket;
        std::vector<const Plexa::StreamFrameVideoRtpPacket*> output;
        size_t reused = 0;
        int64_t buffered = 0;
        for (int i = 0; i < 12; ++i) {
            // Large frames with extensions, then small ones without: a refilled packet must not
            // keep a longer buffer's bytes, a composition offset or a transmission delay.
            const bool early = i < 6;
            RtpFields fields;
            fields.cts = early ? 40 : -1;
            fields.globalDelay = early ? 25 : -1;
            const Sent sent = MakeFrame(i, i == 0, early ? 6000 : 900, fields, codec);
            for (const auto& p : sent.packets) {
                std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> taken = vjb.TakePacket(format);
                ASSERT_NE(taken, nullptr);
                ASSERT_EQ(taken->GetFormat(), format);
                if (std::find(output.begin(), output.end(), taken.get()) != output.end()) {
                    ++reused;
                }
                taken->CopyFrame(kUid, p->GetBuffer(), p->GetPaddedLength(), p->GetLength(), true);
                taken->SetUnwrappedSeqnr(p->GetUnwrappedSeqnr());
                taken->SetUnwrappedTs(p->GetUnwrappedTs());
                ASSERT_EQ(taken->ParseHeader(), 0);
                output.push_back(taken.get());
                vjb.QueueOneRtpPacket(std::move(taken), OS_GetTickCount());
            }
            std::unique_ptr<StreamFrameVideo> f(vjb.Process(buffered));
            ASSERT_NE(f, nullptr) << "frame " << i;
            EXPECT_EQ(Bits(*f), sent.annexB) << "frame " << i;
            EXPECT_EQ(f->GetPts() - f->GetDts(), early ? 40 : 0) << "frame " << i;
            EXPECT_EQ(f->GetTransmissionDelay(), early ? 25 : -1) << "frame " << i;
        }
        EXPECT_GT(reused, 0u);
    }
}

// Output frame objects given back carry the next frames. Frames that grow and shrink, given
// back emptied (as the output buffers leave them) or still holding their bytes and stamps,
// come out with exactly their own bytes, flags and delays, in the given-back object.
TEST_F(VjbTest, GivenBackFramesCarryOnlyTheirNextFramesContents) {
    for (VideoCodec codec : {VideoCodec::kH264, VideoCodec::kHevc}) {
        SCOPED_TRACE(codec == VideoCodec::kH264 ? "h264" : "hevc");
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        SetState(kUid, "video_jitter_output", 1000000);
        const size_t sizes[] = {6000, 40, 12000, 300, 900, 60, 5000, 200};
        const StreamFrameVideo* previous = nullptr;
        int64_t buffered = 0;
        for (size_t i = 0; i < std::size(sizes); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const bool key = i == 0 || i == 5;
            RtpFields fields;
            fields.cts = i % 3 == 0 ? 40 : -1;
            fields.globalDelay = i % 3 == 0 ? 25 : -1;
            const Sent sent = MakeFrame(static_cast<int>(i), key, sizes[i], fields, codec);
            for (const auto& p : sent.packets) {
                vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
            }
            std::unique_ptr<StreamFrameVideo> f(vjb.Process(buffered));
            ASSERT_NE(f, nullptr);
            if (previous != nullptr) {
                EXPECT_EQ(previous, f.get());
            }
            previous = f.get();
            EXPECT_EQ(Bits(*f), sent.annexB);
            EXPECT_EQ(f->GetFlag() & Plexa::kVideoFlagKey, key ? Plexa::kVideoFlagKey : 0u);
            EXPECT_EQ(f->GetPts() - f->GetDts(), i % 3 == 0 ? 40 : 0);
            EXPECT_EQ(f->GetTransmissionDelay(), i % 3 == 0 ? 25 : -1);
            EXPECT_EQ(f->GetUid(), 0u);
            EXPECT_EQ(f->mPusherDelay.stamp1, 0);
            if (i % 2 == 0) {
                std::unique_ptr<StreamFrameVideo> taken;
                if (codec == VideoCodec::kH264) {
                    taken = std::make_unique<Plexa::StreamFrameH264>();
                } else {
                    taken = std::make_unique<Plexa::StreamFrameHEVC>();
                }
                taken->SwapFrame(f.get());
            } else {
                f->SetUid(99);
                f->mPusherDelay.stamp1 = 7;
            }
            vjb.GiveBack(std::move(f));
        }
    }
}

void UseMbedTls() {
    Plexa::AesDec::SetFunc(reinterpret_cast<void*>(&vextest::TestAesCreate),
                           reinterpret_cast<void*>(&vextest::TestAesInit),
                           reinterpret_cast<void*>(&vextest::TestAesDecrypt),
                           reinterpret_cast<void*>(&vextest::TestAesFree));
}

TEST_F(VjbTest, EncryptedFrameWaitsForItsKeyAndHoldsTheFramesBehind) {
    UseMbedTls();
    std::vector<uint8_t> key(16);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(0x30 + i);
    }
    vextest::TestEncryptor encryptor(key);
    vextest::PacketSpec info;
    info.msid = "live";
    info.keyId = 9;
    info.piece = "key=enc;IV=0f0e0d0c";
    const Bytes infoPacket = vextest::MakePacket(info);
    ASSERT_EQ(0, Plexa::AesKeyManager::GetInstance()->AddKeyInfo(
                     &mCtx, infoPacket.data(), static_cast<int>(infoPacket.size())));

    const Bytes plain = vextest::MakeH264AccessUnit(true, 3000, 77);
    RtpFields encrypted;
    encrypted.keyIndex = 9;
    encrypted.seq = mNextSeq;
    encrypted.ts = kBaseTs;
    PacketList cipherPackets =
        vextest::PacketiseFrame(VideoCodec::kH264, encryptor.EncryptH264(plain), encrypted);
    mNextSeq += cipherPackets.size();
    for (const auto& p : cipherPackets) {
        mVjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
    }
    EXPECT_EQ(Pop(), nullptr);
    Sent clear = MakeFrame(1, false);
    Feed(clear);
    EXPECT_EQ(Pop(), nullptr);
    EXPECT_EQ(Pop(), nullptr);

    ASSERT_EQ(0,
              Plexa::AesKeyManager::GetInstance()->SetKey(&mCtx, "live", 9, encryptor.KeyText()));
    std::unique_ptr<StreamFrameVideo> out = Pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bits(*out), plain);
    EXPECT_EQ(out->GetFlag(), 5u);
    ExpectPops(clear, 0);
    EXPECT_EQ(Pop(), nullptr);
}

// Frames released on arrival while the cipher runs, as fast as it takes them, cannot hold the
// worker in one call: each call decrypts the frames that waited when it began, and every frame
// still comes out whole and in order.
TEST_F(VjbTest, DecryptTakesOnlyTheFramesWaitingWhenItBegins) {
    Plexa::AesDec::SetFunc(reinterpret_cast<void*>(&vextest::TestAesCreate),
                           reinterpret_cast<void*>(&vextest::TestAesInit),
                           reinterpret_cast<void*>(&receivetest::ArrivalPerDecrypt::Decrypt),
                           reinterpret_cast<void*>(&vextest::TestAesFree));
    vextest::TestEncryptor encryptor(std::vector<uint8_t>(16, 0x52));
    vextest::PacketSpec info;
    info.msid = "live";
    info.keyId = 9;
    info.piece = "key=enc;IV=0f0e0d0c";
    const Bytes infoPacket = vextest::MakePacket(info);
    ASSERT_EQ(0, Plexa::AesKeyManager::GetInstance()->AddKeyInfo(
                     &mCtx, infoPacket.data(), static_cast<int>(infoPacket.size())));
    ASSERT_EQ(0,
              Plexa::AesKeyManager::GetInstance()->SetKey(&mCtx, "live", 9, encryptor.KeyText()));
    constexpr size_t kFrames = 60;
    std::vector<Bytes> plain;
    std::vector<PacketList> sent;
    for (size_t i = 0; i < kFrames; ++i) {
        plain.push_back(vextest::MakeH264AccessUnit(i == 0, 3000, static_cast<uint32_t>(i)));
        RtpFields encrypted;
        encrypted.keyIndex = 9;
        encrypted.seq = mNextSeq;
        encrypted.ts = TimestampOf(static_cast<int>(i));
        sent.push_back(vextest::PacketiseFrame(VideoCodec::kH264,
                                               encryptor.EncryptH264(plain.back()), encrypted));
        mNextSeq += sent.back().size();
    }
    // A frame arriving more than the queued span after the one before releases that one.
    auto arrive = [&](size_t i) {
        for (const auto& p : sent[i]) {
            mVjb.QueueOneRtpPacket(p.get(), static_cast<int64_t>(i) * 10001);
        }
    };
    std::vector<Bytes> out;
    auto takeAll = [&] {
        int64_t buffered = -1;
        while (StreamFrameVideo* f = mVjb.Process(buffered)) {
            out.push_back(Bits(*std::unique_ptr<StreamFrameVideo>(f)));
        }
    };
    arrive(0);
    arrive(1);
    receivetest::ArrivalPerDecrypt reader(kFrames - 2, [&](size_t n) { arrive(n + 2); });
    EXPECT_TRUE(mVjb.DecryptQueued());
    takeAll();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(mVjb.CipherDue());
    for (size_t turn = 0; turn < 2 * kFrames && out.size() < kFrames - 1; ++turn) {
        mVjb.DecryptQueued();
        takeAll();
    }
    ASSERT_GE(out.size(), kFrames - 1);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(plain[i], out[i]) << i;
    }
}

TEST_F(VjbTest, DecryptionBacklogIsDiscardedAboveThreeHundred) {
    SetState(kUid, "video_jitter_output", 1000000000);
    RtpFields encrypted;
    encrypted.keyIndex = 3;
    for (int i = 0; i < 301; ++i) {
        Feed(MakeFrame(i, i == 0, 100, encrypted));
        ASSERT_EQ(Pop(), nullptr) << i;
    }
    // The first key frame's report, then the discard.
    ASSERT_TRUE(mSink.WaitForMessages(2, std::chrono::seconds(10)));
    const auto messages = mSink.Messages();
    ASSERT_EQ(messages[1].code, vexqorm::kEngineMsgDecryptBacklog);
    EXPECT_TRUE(std::regex_search(
        messages[1].text, std::regex("where=VideoJitterBuffer,who=10,desc=\"st:1,ret:-[0-9]+\"")))
        << messages[1].text;
    Sent clear = MakeFrame(301, false, 100);
    Feed(clear);
    ExpectPops(clear, 0);
}

// Every packet and every worker turn look at the decrypt queue. While it is empty they read its
// length and take no lock of it; a frame waiting for its key is retried on the polling period
// until the backlog is discarded, and then the queue is empty again.
TEST_F(VjbTest, EmptyDecryptQueueIsLookedAtWithoutItsLock) {
    const int64_t now = OS_GetTickCount();
    int64_t playback = 0;
    auto expectEmpty = [&](const char* when) {
        int64_t buffered = 0;
        EXPECT_FALSE(mVjb.CipherDue()) << when;
        EXPECT_EQ(0, receivetest::MutexTakesOf([&] {
                      mVjb.CipherDue();
                      mVjb.DecryptQueued();
                  }))
            << when;
        // The frame lock alone.
        StreamFrameVideo* popped = nullptr;
        EXPECT_EQ(1, receivetest::MutexTakesOf([&] { popped = mVjb.Process(buffered); })) << when;
        EXPECT_EQ(nullptr, popped) << when;
        int64_t next = 0;
        EXPECT_EQ(1,
                  receivetest::MutexTakesOf([&] { next = mVjb.NextProcessTime(now, &playback); }))
            << when;
        EXPECT_NE(now + 5, next) << when;
    };
    expectEmpty("before any frame");
    PassStartPhase();
    expectEmpty("after clear frames");

    SetState(kUid, "video_jitter_output", 1000000000);
    RtpFields encrypted;
    encrypted.keyIndex = 3;
    Feed(MakeFrame(mNextIndex++, false, 100, encrypted));
    ASSERT_EQ(Pop(), nullptr);
    EXPECT_FALSE(mVjb.CipherDue());
    EXPECT_EQ(now + 5, mVjb.NextProcessTime(now, &playback));
    for (int i = 0; i < 300; ++i) {
        Feed(MakeFrame(mNextIndex++, false, 100, encrypted));
        ASSERT_EQ(Pop(), nullptr) << i;
    }
    expectEmpty("after the backlog was discarded");
}

TEST_F(VjbTest, FirstKeyFrameIsReportedOnceAndCounted) {
    const int64_t now = OS_GetTickCount();
    SetState(0, "open_time", now - 1000);
    SetState(kUid, "subscribe_time", now - 400);
    SetState(kUid, "video_jitter_output", 1000000);
    // Frames 0 to 30 with key frames at 0 and 30 (1 s apart).
    Sent first = MakeFrame(0, true, 300);
    Feed(first);
    ExpectPops(first, 5);
    for (int i = 1; i <= 30; ++i) {
        Sent s = MakeFrame(i, i == 30, 300);
        Feed(s);
        ExpectPops(s, i == 30 ? 5 : 0);
    }
    ASSERT_TRUE(mSink.WaitForMessages(1, std::chrono::seconds(10)));
    const auto messages = mSink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, vexqorm::kEngineMsgFirstVideoFrame);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        messages[0].text, m, std::regex("who=10,desc=\"id:10,cost1:([0-9]+),cost2:([0-9]+)\"")))
        << messages[0].text;
    EXPECT_GE(std::stoll(m[1]), 1000);
    EXPECT_GE(std::stoll(m[2]), 400);
    EXPECT_LT(std::stoll(m[2]), std::stoll(m[1]));
    EXPECT_TRUE(Logged("First video frame: id:10,cost1:"));
    EXPECT_EQ(Query(kUid, false, "video_received_frame_count"), "31");
    EXPECT_EQ(Query(kUid, false, "video_keyframe_count"), "2");
    EXPECT_EQ(Query(kUid, true, "gop"), "1000");
}

TEST_F(VjbTest, DynamicModeFollowsTheAudioDelay) {
    FakeAudioDelay audio;
    audio.mTarget = 700;
    mVjb.Config(true, 2000, "live");
    mVjb.SetAudioJitterBuffer(&audio);
    mVjb.SetPopMode(Plexa::kPopFrameModeTimeout);
    EXPECT_EQ(Pop(), nullptr);
    ASSERT_EQ(audio.mPushed.size(), 1u);
    EXPECT_EQ(audio.mPushed[0], 400);
    PassStartPhase();
    Sent s = MakeFrame(mNextIndex++, false, 300);
    Feed(s);
    // The wait is the audio delay and 200 ms.
    OS_AdvanceTickCountForTest(500);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(400);
    ExpectPops(s, 0);

    // Without the estimator the audio buffer is not used.
    FakeAudioDelay unused;
    mVjb.Config(false, 2000, "live");
    mVjb.SetAudioJitterBuffer(&unused);
    EXPECT_EQ(Pop(), nullptr);
    EXPECT_TRUE(unused.mPushed.empty());
}

TEST_F(VjbTest, MediaTimeComesFromAnotherThread) {
    std::atomic<bool> stop(false);
    std::thread reader([&]() {
        int64_t t = 0;
        while (!stop.load()) {
            mVjb.SetCurMediaTime(t++);
        }
    });
    SetState(kUid, "video_jitter_output", 1000000);
    for (int i = 0; i < 30; ++i) {
        Sent s = MakeFrame(i, i == 0, 3000);
        Feed(s, i % 5 == 4 ? 1 : -1);
        if (i % 5 == 4) {
            OS_AdvanceTickCountForTest(600);
            std::unique_ptr<StreamFrameVideo> f = Pop();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->GetFlag(), static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
        } else {
            ExpectPops(s, i == 0 ? 5 : 0);
        }
    }
    stop.store(true);
    reader.join();
}

// The hook sees when a frame's last missing packet came and when it left, what it was judged
// against, and whether an incomplete frame left undecodable.
TEST_F(VjbTest, PopObserverSeesCompletionAndPopTicks) {
    gPops.clear();
    VideoJitterBuffer::SetPopObserver(&RecordPop);
    SetState(kUid, "video_jitter_output", 1234);
    Sent f0 = MakeFrame(0, true);
    ASSERT_GE(f0.packets.size(), 2u);
    const int64_t arrived = OS_GetTickCount();
    Feed(f0, 1);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(30);
    const int64_t completed = OS_GetTickCount();
    mVjb.QueueOneRtpPacket(f0.packets[1].get(), completed);
    OS_AdvanceTickCountForTest(7);
    ExpectPops(f0, 5);

    Sent f1 = MakeFrame(1, false);
    Feed(f1, 1);
    EXPECT_EQ(Pop(), nullptr);
    OS_AdvanceTickCountForTest(600);
    std::unique_ptr<StreamFrameVideo> late = Pop();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->GetFlag(), 2u);

    ASSERT_EQ(gPops.size(), 2u);
    const Plexa::VideoPopRecord& done = gPops[0];
    EXPECT_EQ(done.buffer, &mVjb);
    EXPECT_EQ(done.uid, kUid);
    EXPECT_EQ(done.rtpTimestamp, kBaseTs);
    EXPECT_GE(done.arrivalMs, arrived);
    EXPECT_LT(done.arrivalMs, completed);
    EXPECT_GE(done.completionMs, completed);
    EXPECT_GE(done.popMs - done.completionMs, 7);
    EXPECT_TRUE(done.decodable);
    EXPECT_TRUE(done.key);
    EXPECT_EQ(done.targetDelayMs, 400u);
    EXPECT_EQ(done.decodingMs, 0);
    EXPECT_EQ(done.playbackMs, 1234);
    const Plexa::VideoPopRecord& broken = gPops[1];
    EXPECT_EQ(broken.rtpTimestamp, kBaseTs + kFrameTicks);
    EXPECT_EQ(broken.completionMs, 0);
    EXPECT_GE(broken.popMs - broken.arrivalMs, 600);
    EXPECT_FALSE(broken.decodable);
    EXPECT_FALSE(broken.key);
    EXPECT_EQ(broken.decodingMs, static_cast<int64_t>(kFrameTicks / 90));
}

}  // namespace

// The thread sleeps until NextProcessTime: the frame must not be releasable a tick before it.
TEST_F(VjbTest, NextProcessTimeIsNoLaterThanTheRelease) {
    struct Case {
        const char* name;
        bool passStart;
        Plexa::PopFrameMode mode;
    };
    for (const Case& c : {Case{"stalled start", false, Plexa::kPopFrameModeAudioSync},
                          Case{"frame timeout", true, Plexa::kPopFrameModeTimeout}}) {
        SCOPED_TRACE(c.name);
        OS_ResetTickCountForTest();
        VideoJitterBuffer vjb(&mSync, &mCtx, kUid);
        vjb.Config(true, 500, "live");
        vjb.SetPopMode(c.mode);
        int64_t buffered = 0;
        const int first = mNextIndex;
        for (int i = 0; i < (c.passStart ? 6 : 1); ++i) {
            Sent s = MakeFrame(mNextIndex++, i == 0, 300);
            for (const auto& p : s.packets) {
                vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
            }
            std::unique_ptr<StreamFrameVideo> out(vjb.Process(buffered));
            ASSERT_NE(out, nullptr) << mNextIndex - first;
        }
        Sent gap = MakeFrame(mNextIndex++, false, 2500);
        Sent after = MakeFrame(mNextIndex++, false, 300);
        for (size_t i = 1; i < gap.packets.size(); ++i) {
            vjb.QueueOneRtpPacket(gap.packets[i].get(), OS_GetTickCount());
        }
        for (const auto& p : after.packets) {
            vjb.QueueOneRtpPacket(p.get(), OS_GetTickCount());
        }
        std::unique_ptr<StreamFrameVideo> out(vjb.Process(buffered));
        ASSERT_EQ(out, nullptr);
        for (int turn = 0; turn < 10 && out == nullptr; ++turn) {
            int64_t playback = 0;
            const int64_t now = OS_GetTickCount();
            const int64_t due = vjb.NextProcessTime(now, &playback);
            ASSERT_NE(due, INT64_MAX);
            ASSERT_GT(due, now);
            OS_AdvanceTickCountForTest(due - 1 - now);
            out.reset(vjb.Process(buffered));
            // The engine clock also runs on in real time: only a turn that ended before the due
            // tick can tell a release that came too early.
            if (OS_GetTickCount() < due) {
                ASSERT_EQ(out, nullptr) << "released before its time, turn " << turn;
            }
            if (out == nullptr) {
                OS_AdvanceTickCountForTest(1);
                out.reset(vjb.Process(buffered));
            }
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->GetFlag() & Plexa::kVideoFlagIncomplete,
                  static_cast<uint32_t>(Plexa::kVideoFlagIncomplete));
    }
}

TEST_F(VjbTest, NextProcessTimeNamesThePlaybackPositionOfADueFrame) {
    PassStartPhase();
    int64_t playback = 0;
    mVjb.NextProcessTime(OS_GetTickCount(), &playback);
    EXPECT_EQ(playback, INT64_MAX);
    Sent s = MakeFrame(mNextIndex++, false, 300);
    const int64_t dts = static_cast<int64_t>(s.packets[0]->GetUnwrappedTs() - kBaseTs) / 90;
    Feed(s);
    const int64_t now = OS_GetTickCount();
    EXPECT_GT(mVjb.NextProcessTime(now, &playback), now);
    EXPECT_EQ(playback, dts - 49);
    SetState(kUid, "video_jitter_output", playback - 1);
    EXPECT_EQ(Pop(), nullptr);
    SetState(kUid, "video_jitter_output", playback);
    EXPECT_EQ(mVjb.NextProcessTime(OS_GetTickCount(), &playback), INT64_MIN);
    ExpectPops(s, 0);
}
