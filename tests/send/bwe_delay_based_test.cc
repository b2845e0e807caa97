/*
 * Checks delay-based bandwidth estimation one stage at a time: packet timings become deltas
 * between send groups, deltas become a delay trend held against an adaptive threshold, and the
 * resulting usage state moves a bitrate. A link capacity average comes last. The stages are not
 * chained; each test feeds its own objects with made-up numbers. Times are passed in as arguments,
 * so no clock is read. Calls within a test build on the state left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "send/bwe/aimd_rate_control.h"
#include "send/bwe/delay_based_bwe.h"
#include "send/bwe/inter_arrival.h"
#include "send/bwe/trendline_estimator.h"

namespace {

using vexqorm::BandwidthUsage;

// Send timestamps count 2^26 ticks per second, and adding 0.5 rounds to the nearest tick: 6 ms is
// 402653.18 ticks, so 402653. The result fits 32 bits only below 64 s.
uint32_t Ticks(double ms) { return static_cast<uint32_t>(ms / 1000.0 * (1 << 26) + 0.5); }

TEST(InterArrivalTest, GroupsBySendSpacing) {
    struct Case {
        double spacing_ms;
        bool first_two_grouped;
    };
    // With 3 ms the first two packets share a group, so the third closes only one group and there
    // is nothing to compare. With 6 ms they form two groups, and the third packet closes the
    // second.
    for (const Case& c : {Case{3, true}, Case{6, false}}) {
        vexqorm::InterArrival inter_arrival;
        uint32_t ts_delta = 0;
        int64_t arrival_delta = 0;
        int64_t size_delta = 0;
        auto feed = [&](double send_ms, int64_t arrival_ms) {
            return inter_arrival.ComputeDeltas(Ticks(send_ms), arrival_ms, arrival_ms, 1000,
                                               &ts_delta, &arrival_delta, &size_delta);
        };
        EXPECT_FALSE(feed(0, 1000));
        EXPECT_FALSE(feed(c.spacing_ms, 1000 + static_cast<int64_t>(c.spacing_ms)));
        // A third packet 30 ms on closes a group; deltas come only when two groups closed.
        bool computed = feed(30, 1030);
        EXPECT_EQ(computed, !c.first_two_grouped) << c.spacing_ms;
        if (computed) {
            EXPECT_EQ(ts_delta, Ticks(6));
            EXPECT_EQ(arrival_delta, 6);
        }
    }
}

TEST(InterArrivalTest, BurstArrivalsJoinTheGroup) {
    vexqorm::InterArrival inter_arrival;
    uint32_t ts_delta = 0;
    int64_t arrival_delta = 0;
    int64_t size_delta = 0;
    auto feed = [&](double send_ms, int64_t arrival_ms) {
        return inter_arrival.ComputeDeltas(Ticks(send_ms), arrival_ms, arrival_ms, 1000, &ts_delta,
                                           &arrival_delta, &size_delta);
    };
    feed(0, 1000);
    // Sent 10 ms later but arriving 2 ms after the group: part of the same burst.
    feed(10, 1002);
    // Closes the burst group, the first to close, so deltas must wait until the packet sent at 70
    // ms closes the next one.
    feed(40, 1040);
    ASSERT_TRUE(feed(70, 1070));
    // A group is dated by its last packet, so the step runs from 10 to 40 ms, not from 0. The
    // burst held two packets and the next group one, hence the negative size delta.
    EXPECT_EQ(ts_delta, Ticks(40) - Ticks(10));
    EXPECT_EQ(size_delta, 1000 - 2000);
}

TEST(TrendlineEstimatorTest, NineteenPairsKeepTheTrendAndTheThresholdAdapts) {
    vexqorm::TrendlineEstimator trendline(nullptr);
    // Every group arrives 3 ms later than it was sent: a steadily growing queue.
    for (int i = 0; i < 19; ++i) {
        trendline.UpdateTrendline(23, 20, 0, 1000 + 20 * i, 1000);
        EXPECT_EQ(trendline.trend(), 0.0) << i;
    }
    // Small modified trends pull the threshold down to its floor.
    EXPECT_EQ(trendline.threshold(), 6.0);

    trendline.UpdateTrendline(23, 20, 0, 1000 + 20 * 19, 1000);
    double trend = trendline.trend();
    EXPECT_GT(trend, 0.0);
    // The modified trend is the slope times the 20 pairs seen times a gain of 4. The slope is
    // about 0.0975 here, which gives about 7.8.
    double modified = 20 * trend * 4.0;
    ASSERT_GT(modified, 6.0);
    ASSERT_LT(modified, 6.0 + 15);
    // The threshold closes 0.0087 of the gap per elapsed millisecond: 6 + 0.0087 x 1.8 x 20 is
    // about 6.31.
    EXPECT_NEAR(trendline.threshold(), 6.0 + 0.0087 * (modified - 6.0) * 20, 1e-9);
}

TEST(TrendlineEstimatorTest, TrendIsTheSlopeOfTheLatestTwentyPointsOnceTheWindowWraps) {
    vexqorm::TrendlineEstimator trendline(nullptr);
    std::vector<std::pair<double, double>> points;
    double accumulated = 0;
    double smoothed = 0;
    // Uneven delay changes, enough for the window to turn over more than twice.
    for (int i = 0; i < 53; ++i) {
        // The deltas cycle through 18, 20, 22, 19 and 21. Arrival times still rise strictly
        // despite the jitter, so the denominator below cannot be zero.
        const double recv_delta = 20 + (i * 7 % 5) - 2;
        const int64_t arrival = 1000 + 20 * i + (i % 3);
        trendline.UpdateTrendline(recv_delta, 20, 0, arrival, 1000);
        accumulated += recv_delta - 20;
        // 1 - 0.9 differs from 0.1 in its last bits, which matters because the slope is compared
        // exactly. The sums below run from oldest to newest for the same reason.
        smoothed = 0.9 * smoothed + (1 - 0.9) * accumulated;
        points.emplace_back(static_cast<double>(arrival - 1000), smoothed);
        if (points.size() < 20) {
            continue;
        }
        double sum_x = 0;
        double sum_y = 0;
        for (size_t k = points.size() - 20; k < points.size(); ++k) {
            sum_x += points[k].first;
            sum_y += points[k].second;
        }
        const double x_avg = sum_x / 20;
        const double y_avg = sum_y / 20;
        double numerator = 0;
        double denominator = 0;
        for (size_t k = points.size() - 20; k < points.size(); ++k) {
            numerator += (points[k].first - x_avg) * (points[k].second - y_avg);
            denominator += (points[k].first - x_avg) * (points[k].first - x_avg);
        }
        EXPECT_EQ(trendline.trend(), numerator / denominator) << i;
    }
}

TEST(TrendlineEstimatorTest, ThresholdStepIsCappedAt100Ms) {
    vexqorm::TrendlineEstimator trendline(nullptr);
    for (int i = 0; i < 19; ++i) {
        // The late last point stretches the time axis and flattens the slope, so 3 ms of growth
        // per group would leave the modified trend near 4.3, under the threshold. With 6 ms it
        // reaches about 8.65.
        trendline.UpdateTrendline(26, 20, 0, 1000 + 20 * i, 1000);
    }
    // 500 ms later counts as 100 ms.
    trendline.UpdateTrendline(26, 20, 0, 1000 + 20 * 18 + 500, 1000);
    double modified = 20 * trendline.trend() * 4.0;
    ASSERT_GT(modified, 6.0);
    ASSERT_LT(modified, 6.0 + 15);
    EXPECT_NEAR(trendline.threshold(), 6.0 + 0.0087 * (modified - 6.0) * 100, 1e-9);
}

TEST(TrendlineEstimatorTest, SustainedGrowthIsOveruse) {
    vexqorm::TrendlineEstimator trendline(nullptr);
    int64_t t = 1000;
    // The limit of 60 rounds makes a missing overuse fail the check below instead of looping
    // forever.
    for (int i = 0; i < 60 && trendline.State() != BandwidthUsage::kOverusing; ++i) {
        trendline.UpdateTrendline(30, 20, 0, t, 1000);
        t += 30;
    }
    EXPECT_EQ(trendline.State(), BandwidthUsage::kOverusing);
    // A draining queue is underuse.
    for (int i = 0; i < 40; ++i) {
        trendline.UpdateTrendline(5, 20, 0, t, 1000);
        t += 5;
    }
    EXPECT_EQ(trendline.State(), BandwidthUsage::kUnderusing);
}

TEST(AimdRateControlTest, OveruseBeforeInitialisationBacksOffFromTheStableTarget) {
    // No stable target handed back yet: 0.85 x the maximum.
    vexqorm::AimdRateControl control;
    EXPECT_FALSE(control.ValidEstimate());
    // 0.85 x 6000000; the throughput of 4000000 does not enter.
    EXPECT_EQ(control.UpdateBitrate(BandwidthUsage::kOverusing, 4000000, 10000), 5100000);
    EXPECT_TRUE(control.ValidEstimate());

    vexqorm::AimdRateControl with_target;
    with_target.SetEstimateRate(800000);
    // 0.85 x 800000. Backing off from the throughput would give 595000.
    EXPECT_EQ(with_target.UpdateBitrate(BandwidthUsage::kOverusing, 700000, 10000), 680000);

    // Given an initial rate, the senders run at it until a stable target comes back.
    vexqorm::AimdRateControl with_init;
    with_init.SetInitBitrate(500000);
    EXPECT_EQ(with_init.UpdateBitrate(BandwidthUsage::kOverusing, 450000, 10000), 425000);
}

TEST(AimdRateControlTest, FiveSecondsOfThroughputInitialise) {
    struct Case {
        int64_t init_bps;
        int64_t expected_bps;
    };
    // Without an initial rate, a throughput of 3 Mbit/s comes out as 2.5 Mbit/s. With one, that
    // rate is used instead of the throughput.
    for (const Case& c : {Case{0, 2500000}, Case{800000, 800000}}) {
        vexqorm::AimdRateControl control;
        if (c.init_bps > 0) {
            control.SetInitBitrate(c.init_bps);
        }
        control.SetTotalSendRate(0);
        control.UpdateBitrate(BandwidthUsage::kNormal, 300000, 10000);
        // The period counts from the first update, and exactly 5000 ms is not yet enough.
        control.UpdateBitrate(BandwidthUsage::kNormal, 300000, 15000);
        EXPECT_FALSE(control.ValidEstimate());
        int64_t estimate = control.UpdateBitrate(BandwidthUsage::kNormal, 3000000, 15001);
        EXPECT_TRUE(control.ValidEstimate());
        // The first increase step adds at least 1000 bps on top.
        EXPECT_GE(estimate, c.expected_bps);
        EXPECT_LE(estimate, c.expected_bps + 1000);
    }
}

TEST(AimdRateControlTest, DecreasesOnlyOncePer200MsUnlessThroughputCollapses) {
    vexqorm::AimdRateControl control;
    control.SetEstimateRate(1000000);
    // Leaves the estimate at 850000 and starts the wait at 10000.
    control.UpdateBitrate(BandwidthUsage::kOverusing, 900000, 10000);
    EXPECT_FALSE(control.TimeToReduceFurther(10100, 800000));
    EXPECT_TRUE(control.TimeToReduceFurther(10200, 800000));
    // 400000 is under half of 850000, so the wait is skipped.
    EXPECT_TRUE(control.TimeToReduceFurther(10100, 400000));
    EXPECT_FALSE(control.InitialTimeToReduceFurther(10099));
    EXPECT_TRUE(control.InitialTimeToReduceFurther(10100));
}

TEST(AimdRateControlTest, IncreaseIsLimitedByThroughput) {
    vexqorm::AimdRateControl control;
    control.SetEstimate(1000000, 10000);
    int64_t estimate = 0;
    for (int64_t t = 10000; t <= 20000; t += 100) {
        estimate = control.UpdateBitrate(BandwidthUsage::kNormal, 400000, t);
    }
    // Never above max(current, 1.5 x throughput + 10000) once above it.
    EXPECT_EQ(estimate, 1000000);
    vexqorm::AimdRateControl rising;
    rising.SetEstimate(300000, 10000);
    for (int64_t t = 10000; t <= 20000; t += 100) {
        estimate = rising.UpdateBitrate(BandwidthUsage::kNormal, 400000, t);
    }
    // The climb from 300000 stops at the cap, 1.5 x 400000 + 10000.
    EXPECT_EQ(estimate, 610000);
}

TEST(LinkCapacityEstimatorTest, BoundsFollowOveruseSamples) {
    vexqorm::LinkCapacityEstimator capacity;
    EXPECT_EQ(capacity.UpperBound(), vexqorm::kPlusInfinity);
    EXPECT_EQ(capacity.LowerBound(), 0);
    capacity.OnOveruseDetected(1000000);
    EXPECT_DOUBLE_EQ(capacity.Estimate(), 1000000);
    // Deviation 0.95 x 0.4 clamped back to 0.4.
    EXPECT_EQ(capacity.UpperBound(), static_cast<int64_t>(1000000 + 3 * std::sqrt(0.4 * 1e6)));
    capacity.OnOveruseDetected(500000);
    // Later samples weigh 0.05: 0.95 x 1000000 + 0.05 x 500000.
    EXPECT_DOUBLE_EQ(capacity.Estimate(), 975000);
    EXPECT_EQ(capacity.UpperBound(), static_cast<int64_t>(975000 + 3 * std::sqrt(2.5 * 975000)));
}

}  // namespace
