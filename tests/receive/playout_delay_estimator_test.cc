/*
 * Checks how VideoJitterEstimator derives a playout delay from packet loss, round-trip time and
 * frame jitter, and when it passes the result to the audio side. Tests run on a simulated tick
 * count: NextUpdate moves it past one second and asks for a new target. Loss and round-trip time
 * come from the packet statistics, jitter from OnFramePopOut. Results are read from the target
 * itself, from the values pushed to a fake audio delay, and from averages the estimator stores
 * after four updates.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "osal/osal.h"
#include "receive/video_jitter_estimator.h"
#include "session/packet_statistics.h"
#include "support/recording_sink.h"
#include "support/rtp_packet_builders.h"

namespace {

using Plexa::StoreHandle;
using Plexa::VideoJitterEstimator;

// The store entry, the estimators and the State helper have to use the same id, or a test would
// read values from another entry.
constexpr uint32_t kUid = 12;

// Stands in for the audio jitter buffer. It records each pushed delay in order, so a test can
// check the values and also that no extra push happened.
class FakeAudioDelay : public Plexa::AudioPlayoutDelay {
public:
    void SetMinimumPlayoutDelay(int32_t ms) override { mPushed.push_back(ms); }
    int32_t GetTargetDelayMs() override { return mTarget; }

    std::vector<int32_t> mPushed;
    int32_t mTarget = 0;
};

class PlayoutDelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_create(&mStore, kUid);
        mCtx.SetUserData(&mStore);
        // The sink receives the log lines, which some tests use to see which branch was taken.
        mCtx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &mSink, false, false, false,
                        vexqorm::EngineService::kLogDetail);
    }
    // The advanced tick count outlives the fixture, so it is put back to keep one test from
    // shifting the time of the next.
    void TearDown() override { OS_ResetTickCountForTest(); }

    // One second later, the next target.
    void NextUpdate(VideoJitterEstimator& e) {
        // One millisecond more than the update interval, so the call below is not skipped as too
        // early.
        OS_AdvanceTickCountForTest(1001);
        e.CheckUpdateTargetDelay();
    }
    // The next loss interval: one packet in every `every` arrives.
    void ReceiveVideo(int expected, int every) {
        // With 40 expected and one in 20 arriving, numbers 20 and 40 come through: 2 of 40, or 95
        // % loss. Choose expected as a multiple of every. The last packet then arrives and makes
        // the gap before it visible, while losses after the last arrival would not be seen until
        // the next call.
        for (int i = 0; i < expected; ++i) {
            ++mSeq;
            if ((i + 1) % every != 0) {
                continue;
            }
            vextest::RtpFields f;
            f.seq = mSeq;
            f.ts = mSeq * 3000;
            const vextest::Bytes p = vextest::BuildRtp(f, {1, 2, 3});
            uint64_t useq = 0;
            uint64_t uts = 0;
            mStats.onOneRtpPacket(p.data(), p.size(), false, &useq, &uts, OS_GetTickCount());
        }
    }
    std::string State(const char* key) {
        // Gives an empty string until the estimator has stored its first report.
        return StoreHandle(&mStore, kUid, StoreHandle::kState).GetString(key);
    }
    bool Logged(const std::string& part) { return mSink.HasLog(part); }

    // Members are destroyed in reverse order, so the context goes before the sink and the store it
    // points to. Keep them declared above it.
    vextest::RecordingSink mSink;
    Plexa::DatabaseManager mStore;
    vexqorm::EngineServiceContext mCtx{"delay"};
    vexqorm::AVPacketsStatistcs mStats{nullptr};
    FakeAudioDelay mAudio;
    uint64_t mSeq = 100;
};

TEST(PlayoutDelayNetworkTest, LossAndRttThresholds) {
    struct Case {
        float loss;
        int rtt;
        // The values fit rtt * ln(0.000001) / ln(loss), cut to whole milliseconds: at 50 % loss
        // the factor is 19.93, and 100 ms give 1993. At 2 % loss the round trip must exceed 100 ms
        // to count, while 90 % loss counts even at 10 ms.
        uint32_t expected;
    };
    // 0.02f lies just below 0.02: compared in double the 2 % cases would all give 0.
    const Case cases[] = {
        {0.019f, 300, 0},  {0.02f, 100, 0}, {0.02f, 101, 356},
        {0.5f, 100, 1993}, {0.1f, 0, 0},    {0.9f, 10, 1311},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoJitterEstimator::DelayByNetwork(c.loss, c.rtt), c.expected)
            << c.loss << " " << c.rtt;
    }
}

TEST_F(PlayoutDelayTest, FirstTargetThenMovesOnceASecond) {
    // Maximum 100 ms and no statistics source (500 ms): the first target is still 400.
    VideoJitterEstimator e(&mCtx, kUid, 100);
    e.SetAudioJitterBuffer(&mAudio);
    e.CheckUpdateTargetDelay();
    EXPECT_EQ(e.GetTargetDelay(), 400u);
    e.CheckUpdateTargetDelay();
    OS_AdvanceTickCountForTest(500);
    e.CheckUpdateTargetDelay();
    EXPECT_EQ(mAudio.mPushed, std::vector<int32_t>({400}));
    // 100 after 400 falls smoothly.
    OS_AdvanceTickCountForTest(501);
    e.CheckUpdateTargetDelay();
    EXPECT_EQ(e.GetTargetDelay(), 370u);
    NextUpdate(e);
    EXPECT_EQ(e.GetTargetDelay(), 343u);
    EXPECT_EQ(mAudio.mPushed, std::vector<int32_t>({400, 370, 343}));
}

TEST_F(PlayoutDelayTest, RiseIsTakenAtOnceAndLossIsCapped) {
    // The maximum is far above the expected delay so that it does not cut it. With 90 % loss and
    // 100 ms the network part is 131.12 * 100 = 13112, taken in one step because it is a rise.
    VideoJitterEstimator e(&mCtx, kUid, 20000);
    e.SetAvStat(&mStats);
    mStats.OnRttUpdate(100, 0);
    e.CheckUpdateTargetDelay();
    EXPECT_EQ(e.GetTargetDelay(), 400u);
    for (int update = 0; update < 4; ++update) {
        // Three updates are done at this point and nothing is stored yet; the fourth writes the
        // report.
        if (update == 3) {
            EXPECT_EQ(State("vjb_target_delay"), "");
        }
        // 95 % loss counts as 90 %.
        ReceiveVideo(40, 20);
        NextUpdate(e);
        EXPECT_EQ(e.GetTargetDelay(), 13112u);
    }
    EXPECT_EQ(State("vjb_target_delay"), "13112");
    EXPECT_EQ(State("vjb_delay_by_network"), "13112");
    EXPECT_EQ(State("vjb_delay_by_jitter"), "0");
    EXPECT_EQ(State("vjb_loss_precent"), "90");
    EXPECT_EQ(State("vjb_min_rtt"), "100");
    EXPECT_EQ(State("vjb_max_rtt"), "100");
}

TEST_F(PlayoutDelayTest, StatisticsAverageFourUpdates) {
    VideoJitterEstimator e(&mCtx, kUid, 800);
    e.SetAvStat(&mStats);
    // The statistics count their first packet as expected but not as in order.
    ReceiveVideo(1, 1);
    // Reading the loss here ends the interval that contains the first packet, so its miscount does
    // not reach the updates below.
    mStats.mVideoStat.getLossRateInInterval(3);
    e.CheckUpdateTargetDelay();
    const int rtts[] = {150, 90, 300, 120};
    for (int rtt : rtts) {
        mStats.OnRttUpdate(rtt, 0);
        // No loss: only the minimum of 50 ms, reached by smoothing from 400.
        ReceiveVideo(50, 1);
        NextUpdate(e);
    }
    // 365, 333, 304, 278.
    EXPECT_EQ(State("vjb_target_delay"), "320");
    EXPECT_EQ(State("vjb_delay_by_network"), "0");
    EXPECT_EQ(State("vjb_loss_precent"), "0");
    EXPECT_EQ(State("vjb_min_rtt"), "90");
    EXPECT_EQ(State("vjb_max_rtt"), "300");
}

TEST_F(PlayoutDelayTest, JitterRaisesTheTargetAtOnce) {
    VideoJitterEstimator e(&mCtx, kUid, 3000);
    e.SetAvStat(&mStats);
    e.SetAudioJitterBuffer(&mAudio);
    e.CheckUpdateTargetDelay();
    ASSERT_EQ(mAudio.mPushed.size(), 1u);
    // Frames every 33 ms whose completion swings by 350 ms.
    const int64_t start = OS_GetTickCount();
    // The tick count stands still and CheckUpdateTargetDelay is not called, so the second push can
    // only come from within OnFramePopOut. The loop ends as soon as it happens.
    for (int i = 0; i < 200 && mAudio.mPushed.size() == 1; ++i) {
        const uint64_t ts = 900000 + static_cast<uint64_t>(i) * 3000;
        e.OnFramePopOut(start + i * 33 + (i % 2 == 0 ? 0 : 350), ts, 4000);
    }
    ASSERT_EQ(mAudio.mPushed.size(), 2u);
    EXPECT_GT(mAudio.mPushed[1], 600);
    EXPECT_EQ(static_cast<uint32_t>(mAudio.mPushed[1]), e.GetTargetDelay());
    EXPECT_TRUE(Logged("delay increase notify triggered, update buffer delay from:400 to:"));
}

TEST_F(PlayoutDelayTest, TimestampJumpsAreNotJitter) {
    struct Case {
        const char* name;
        uint64_t tsStep;
        bool jitter;
    };
    // At 90 timestamp units per millisecond the steps are 33 ms and 444 ms. Both cases add the
    // same 40 ms to every second frame, so only the size of the timestamp step decides whether it
    // counts as jitter.
    const Case cases[] = {{"regular frames", 3000, true},
                          {"group-of-pictures jumps", 40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored report would otherwise survive from the case before and could be read as the
        // result of this one.
        StoreHandle(&mStore, kUid, StoreHandle::kState).Reset();
        VideoJitterEstimator e(&mCtx, kUid, 3000);
        e.SetAvStat(&mStats);
        e.CheckUpdateTargetDelay();
        uint64_t ts = 900000;
        int64_t completion = OS_GetTickCount();
        // Four updates are needed for a report. With fewer, the string below would be empty and
        // std::stoi would throw.
        for (int update = 0; update < 4; ++update) {
            for (int i = 0; i < 10; ++i) {
                ts += c.tsStep;
                completion += static_cast<int64_t>(c.tsStep / 90) + (i % 2 == 0 ? 0 : 40);
                e.OnFramePopOut(completion, ts, 3000);
            }
            NextUpdate(e);
        }
        const int jitter = std::stoi(State("vjb_delay_by_jitter"));
        if (c.jitter) {
            EXPECT_GE(jitter, 12);
        } else {
            EXPECT_EQ(jitter, 0);
            EXPECT_TRUE(Logged("gop discard detected, ignore jitter computation for this frame"));
        }
    }
}

TEST_F(PlayoutDelayTest, WindowOfTwelvePeriodsReplacesTheKalmanEstimate) {
    // Per update period: the largest raw frame jitter, and the largest of the last 12 of them.
    struct Period {
        int jitter;
        int windowMax;
    };
    // The 300 of the third period stays the maximum for 12 periods and then gives way to 60, the
    // largest still inside the window. The 10 right after the 60 shows up for one period at the
    // end, so the window has to keep smaller values that follow a larger one. Add rows in groups
    // of four, because a report covers four updates.
    const Period periods[] = {
        {100, 100}, {20, 100}, {300, 300}, {40, 300}, {0, 300}, {0, 300}, {0, 300}, {0, 300},
        {0, 300},   {0, 300},  {0, 300},   {0, 300},  {0, 300}, {0, 300}, {60, 60}, {10, 60},
        {0, 60},    {0, 60},   {0, 60},    {0, 60},   {0, 60},  {0, 60},  {0, 60},  {0, 60},
        {0, 60},    {0, 60},   {0, 10},    {0, 0},    {77, 77}, {5, 77},  {0, 77},  {0, 77},
    };
    static_assert(sizeof(periods) / sizeof(periods[0]) % 4 == 0, "whole reports");
    VideoJitterEstimator e(&mCtx, kUid, 3000);
    // No packets: no loss sample, so the network part is 0 and the jitter part shows.
    e.SetAvStat(&mStats);
    e.SetEnableKalmanFilter(false);
    e.CheckUpdateTargetDelay();
    // 30 ms frames; a frame `jitter` ms late and the next on time give |delay| = jitter twice.
    uint64_t ts = 900000;
    const int64_t base = OS_GetTickCount();
    // Lateness is measured from a fixed base and does not add up: a frame 100 ms late and the next
    // on time differ from their predecessors by +100 and -100.
    auto frame = [&](int late) {
        ts += 2700;
        e.OnFramePopOut(base + static_cast<int64_t>(ts / 90) + late, ts, 3000);
    };
    // The first frame has no predecessor to be compared with, so it goes in before the counted
    // periods.
    frame(0);
    int sum = 0;
    for (size_t i = 0; i < sizeof(periods) / sizeof(periods[0]); ++i) {
        const Period& p = periods[i];
        frame(p.jitter);
        frame(0);
        NextUpdate(e);
        // The jitter part is the window maximum plus a tenth, in whole numbers. The first report
        // is (110 + 110 + 330 + 330) / 4 = 220, and 77 counts as 77 + 7 = 84.
        sum += p.windowMax + p.windowMax * 10 / 100;
        if (i % 4 == 3) {
            EXPECT_EQ(State("vjb_delay_by_jitter"), std::to_string(sum / 4)) << "report " << i / 4;
            sum = 0;
        }
    }
}

TEST_F(PlayoutDelayTest, KalmanSwitchChoosesTheJitterPath) {
    // One late frame, then on-time frames for 12 periods: the window keeps the raw 300 ms for
    // 12 updates, while the Kalman path reports its own, smoothed estimate per period.
    struct Case {
        bool kalman;
        bool rawSpikeKept;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.kalman ? "kalman" : "window");
        StoreHandle(&mStore, kUid, StoreHandle::kState).Reset();
        VideoJitterEstimator e(&mCtx, kUid, 3000);
        e.SetAvStat(&mStats);
        e.SetEnableKalmanFilter(c.kalman);
        e.CheckUpdateTargetDelay();
        uint64_t ts = 900000;
        const int64_t base = OS_GetTickCount();
        for (int period = 0; period < 12; ++period) {
            for (int i = 0; i < 10; ++i) {
                ts += 2700;
                // One frame in the first period is 300 ms late. The third report covers periods 9
                // to 12, where the window still holds it: 300 + 30 = 330. The Kalman path must
                // show some other value.
                const int late = period == 0 && i == 5 ? 300 : 0;
                e.OnFramePopOut(base + static_cast<int64_t>(ts / 90) + late, ts, 3000);
            }
            NextUpdate(e);
        }
        EXPECT_EQ(State("vjb_delay_by_jitter") == "330", c.rawSpikeKept);
    }
}

TEST_F(PlayoutDelayTest, MinBufferTimeRaisesAndHoldsTheTarget) {
    struct Case {
        const char* name;
        int64_t maxDelay;
        int minBuffer;
        uint32_t target;
        std::vector<int32_t> pushed;
        uint32_t settled;
    };
    // target and pushed are checked right after SetMinBufferTime, settled after 100 more updates.
    // A refused negative value leaves the default minimum of 50 in force, which is where that case
    // ends up.
    const Case cases[] = {
        {"above the target: taken at once", 3000, 600, 600, {400, 600}, 600},
        {"below the target: a floor only", 3000, 100, 400, {400}, 100},
        {"above the maximum delay: capped", 500, 5000, 500, {400, 500}, 500},
        {"negative: refused", 3000, -5, 400, {400}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoJitterEstimator e(&mCtx, kUid, c.maxDelay);
        FakeAudioDelay audio;
        e.SetAudioJitterBuffer(&audio);
        // No loss sample and no jitter: the target falls towards the minimum.
        e.SetAvStat(&mStats);
        e.CheckUpdateTargetDelay();
        e.SetMinBufferTime(c.minBuffer);
        EXPECT_EQ(e.GetTargetDelay(), c.target);
        EXPECT_EQ(audio.mPushed, c.pushed);
        // Each update closes a tenth of the distance and rounds down, so 100 of them are enough to
        // get from 400 to the lowest value expected here.
        for (int update = 0; update < 100; ++update) {
            NextUpdate(e);
        }
        EXPECT_EQ(e.GetTargetDelay(), c.settled);
    }
}

TEST_F(PlayoutDelayTest, FrameWaitFollowsTheAudioDelay) {
    struct Case {
        bool audio;
        int32_t audioTarget;
        int64_t maxDelay;
        int32_t expected;
    };
    // The wait is the audio target plus 200 ms, at least 500 and at most the maximum delay: 700
    // gives 900, and 100 gives 300, raised to 500. The maximum is applied last, so 300 wins over
    // the floor of 500. An audio target of 0 counts as unknown and becomes 400 + 200.
    const Case cases[] = {
        {false, 0, 2000, 500}, {false, 0, 300, 300}, {true, 700, 2000, 900},
        {true, 700, 600, 600}, {true, 0, 2000, 600}, {true, 100, 2000, 500},
    };
    for (const Case& c : cases) {
        VideoJitterEstimator e(&mCtx, kUid, c.maxDelay);
        FakeAudioDelay audio;
        audio.mTarget = c.audioTarget;
        if (c.audio) {
            e.SetAudioJitterBuffer(&audio);
        }
        // The first target (400) stands in for an audio delay that is not known yet.
        e.CheckUpdateTargetDelay();
        EXPECT_EQ(e.GetMaximumBufferDelay(), c.expected)
            << c.audio << " " << c.audioTarget << " " << c.maxDelay;
    }
}

}  // namespace
