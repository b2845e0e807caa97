/*
 * Feeds known counts into the statistics calculator and the RTCP receiver state, then checks the
 * reports worked out from them. Rates are Q14 fractions of the samples counted in the interval,
 * and a report closes its interval, so the order of updates and reports matters. The network
 * report also needs a delay manager, which in turn depends on a peak detector and a tick timer.
 */
#include "playout/neteq/statistics_calculator.h"

#include <gtest/gtest.h>

#include "playout/base/tick_timer.h"
#include "playout/neteq/delay_manager.h"
#include "playout/neteq/delay_peak_detector.h"
#include "playout/neteq/rtcp.h"

namespace webrtc {
namespace {

TEST(StatisticsCalculatorTest, Q14Ratios) {
    // One quarter of 16384 is 4096. A ratio above one is capped at 16384, and a zero denominator
    // gives 0.
    EXPECT_EQ(4096, StatisticsCalculator::CalculateQ14Ratio(1, 4));
    EXPECT_EQ(16384, StatisticsCalculator::CalculateQ14Ratio(5, 4));
    EXPECT_EQ(0, StatisticsCalculator::CalculateQ14Ratio(0, 0));
}

// Members are initialised in declaration order, so the timer must come before the detector, and
// both before the delay manager that takes their addresses.
class StatsWithDelayManager : public ::testing::Test {
protected:
    StatsWithDelayManager() : detector_(&timer_), dm_(50, &detector_, &timer_) {}
    TickTimer timer_;
    DelayPeakDetector detector_;
    DelayManager dm_;
    StatisticsCalculator stats_;
};

TEST_F(StatsWithDelayManager, WaitingTimesAndRates) {
    for (int w : {10, 30, 20, 40}) {
        stats_.StoreWaitingTime(w);
    }
    stats_.IncreaseCounter(1600, 16000);
    stats_.ExpandedVoiceSamples(400);
    stats_.ExpandedNoiseSamples(400);
    stats_.ExpandedNoiseSamplesCorrection(-1000);
    stats_.AcceleratedSamples(160);
    stats_.LostSamples(320);
    NetEqNetworkStatistics ns;
    stats_.GetNetworkStatistics(16000, 3200, 320, dm_, 320, &ns);
    // Sorted, the times are 10, 20, 30, 40. With an even count the median is the mean of the
    // middle two, 25, which here equals the overall mean.
    EXPECT_EQ(25, ns.median_waiting_time_ms);
    EXPECT_EQ(10, ns.min_waiting_time_ms);
    EXPECT_EQ(40, ns.max_waiting_time_ms);
    EXPECT_EQ(25, ns.mean_waiting_time_ms);
    // 3200 samples at 16 kHz last 200 ms.
    EXPECT_EQ(200, ns.current_buffer_size_ms);
    // Target 4 packets of 20 ms.
    EXPECT_EQ(80, ns.preferred_buffer_size_ms);
    EXPECT_EQ(4096, ns.expand_rate);  // 400 of 1600; noise corrected to 0
    EXPECT_EQ(4096, ns.speech_expand_rate);
    // 160 of 1600 samples is 1638.4 in Q14 and 320 of 1600 is 3276.8; both are truncated.
    EXPECT_EQ(1638, ns.accelerate_rate);
    EXPECT_EQ(3276, ns.packet_loss_rate);

    // Everything restarts after a report.
    stats_.GetNetworkStatistics(16000, 0, 320, dm_, 320, &ns);
    // With no waiting times stored the report gives -1, which cannot be confused with a real wait
    // of 0 ms.
    EXPECT_EQ(-1, ns.median_waiting_time_ms);
    EXPECT_EQ(0, ns.expand_rate);
}

TEST(StatisticsCalculatorTest, HundredWaitingTimesKept) {
    StatisticsCalculator stats;
    // Stored first, so the hundred values that follow must push it out; if it stayed, the maximum
    // below would be 1000.
    stats.StoreWaitingTime(1000);
    for (int i = 0; i < 100; ++i) {
        stats.StoreWaitingTime(5);
    }
    EXPECT_EQ(100u, stats.waiting_times_count());
    TickTimer timer;
    DelayPeakDetector detector(&timer);
    DelayManager dm(50, &detector, &timer);
    NetEqNetworkStatistics ns;
    stats.GetNetworkStatistics(8000, 0, 160, dm, 160, &ns);
    EXPECT_EQ(5, ns.max_waiting_time_ms);
}

TEST(StatisticsCalculatorTest, IntervalCountersRestartEachMinute) {
    StatisticsCalculator stats;
    stats.PacketsDiscarded(3);
    stats.LostSamples(10);
    // 6000 steps of 80 samples make 480000, exactly 60 s at 8 kHz. The counters still hold at that
    // point and are cleared by the next step.
    for (int i = 0; i < 6000; ++i) {
        stats.IncreaseCounter(80, 8000);
    }
    EXPECT_EQ(3u, stats.discarded_packets());
    stats.IncreaseCounter(80, 8000);
    EXPECT_EQ(0u, stats.discarded_packets());
    EXPECT_EQ(0u, stats.lost_timestamps());
}

TEST(RtcpTest, FractionLostAndCycles) {
    Rtcp rtcp;
    rtcp.Init(0);
    RTPHeader header;
    for (uint16_t seq = 0; seq < 100; ++seq) {
        if (seq % 10 == 5) {
            continue;  // 10 lost
        }
        header.sequence_number = seq;
        header.timestamp = seq * 160u;
        rtcp.Update(header, seq * 160u);
    }
    RtcpStatistics stats;
    rtcp.GetStatistics(false, &stats);
    EXPECT_EQ(99u, stats.extended_highest_sequence_number);
    // 10 lost of 100 expected is 10 * 256 / 100 = 25.6, truncated to 25.
    EXPECT_EQ(25, stats.fraction_lost);
    EXPECT_EQ(10u, stats.packets_lost);
    EXPECT_EQ(0u, stats.jitter);

    // Duplicates: more received than expected in the interval.
    for (int i = 0; i < 3; ++i) {
        // The header still carries sequence number 99, so three packets arrive while none are
        // expected. The fraction must be held at 0, not go negative. It also shows that the
        // earlier report began a new interval: counted from the start, 93 of 100 would give 17.
        rtcp.Update(header, 99 * 160u);
    }
    rtcp.GetStatistics(false, &stats);
    EXPECT_EQ(0, stats.fraction_lost);
}

TEST(RtcpTest, WrapAddsCycleAndJitterFollowsArrivalChanges) {
    Rtcp rtcp;
    rtcp.Init(65534);
    RTPHeader header;
    const uint16_t seqs[] = {65534, 65535, 0};
    uint32_t arrival = 0;
    for (size_t i = 0; i < 3; ++i) {
        header.sequence_number = seqs[i];
        header.timestamp = static_cast<uint32_t>(i) * 160u;
        rtcp.Update(header, arrival);
        arrival += 320;  // arrivals spread twice as fast as the RTP clock
    }
    RtcpStatistics stats;
    rtcp.GetStatistics(true, &stats);
    // The step from 65535 to 0 counts as one cycle, giving 65536 + 0.
    EXPECT_EQ(65536u, stats.extended_highest_sequence_number);
    EXPECT_EQ(0, stats.fraction_lost);
    EXPECT_GT(stats.jitter, 0u);
}

}  // namespace
}  // namespace webrtc
