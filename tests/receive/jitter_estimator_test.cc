/*
 * Drives VCMJitterEstimator with made-up frame delays and sizes and checks the jitter estimate in
 * milliseconds. UpdateEstimate feeds the filter state, and GetJitterEstimate turns it into a
 * value, adding a share of the round-trip time once enough frames were nacked. Each test builds
 * its own estimator, because the result depends on the full history of updates.
 */
#include "receive/jitter_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using netsdk::webrtc::VCMJitterEstimator;

// Frames of one size whose delays alternate between +d and -d.
int RunAlternating(int64_t d, int frames, uint32_t size = 1000) {
    // A new estimator per call keeps two runs comparable: only the delay, the frame count and the
    // size differ.
    VCMJitterEstimator estimator(0, 0);
    for (int i = 0; i < frames; ++i) {
        estimator.UpdateEstimate(i % 2 == 0 ? d : -d, size, 0, false);
    }
    return estimator.GetJitterEstimate(0.0);
}

TEST(JitterEstimatorTest, NeverBelowElevenMs) {
    VCMJitterEstimator estimator(0, 0);
    EXPECT_EQ(estimator.GetJitterEstimate(0.0), 11);
    for (int i = 0; i < 100; ++i) {
        estimator.UpdateEstimate(0, 1200, 0, false);
    }
    EXPECT_EQ(estimator.GetJitterEstimate(0.0), 11);
    // A deviation of 2 ms gives 2.33 * 2 - 30, which is below zero, so the lower bound of 1 ms
    // applies and the fixed 10 ms make it 11.
    EXPECT_EQ(RunAlternating(2, 200), 11);
}

TEST(JitterEstimatorTest, FirstFrameOnlyRecordsItsSize) {
    VCMJitterEstimator estimator(0, 0);
    estimator.UpdateEstimate(1000, 500, 0, false);
    EXPECT_EQ(estimator.GetJitterEstimate(0.0), 11);
    // The second frame's delay is an outlier: the noise takes 15 deviations (30 ms), giving
    // 2.33 * 30 - 30 + 10 ms.
    estimator.UpdateEstimate(1000, 500, 0, false);
    EXPECT_EQ(estimator.GetJitterEstimate(0.0), 50);
}

TEST(JitterEstimatorTest, ZeroSizeFramesAreIgnored) {
    VCMJitterEstimator estimator(0, 0);
    estimator.UpdateEstimate(0, 500, 0, false);
    // Were this frame counted, its delay of 1000 ms would be an outlier and lift the estimate to
    // 50, as in the test above.
    estimator.UpdateEstimate(1000, 0, 0, false);
    EXPECT_EQ(estimator.GetJitterEstimate(0.0), 11);
}

TEST(JitterEstimatorTest, GrowsWithDelayVariation) {
    const int small = RunAlternating(20, 300);
    const int large = RunAlternating(80, 300);
    EXPECT_GE(small, 11);
    EXPECT_GT(large, small);
    // 2.33 deviations minus the 30 ms offset plus 10 ms; the deviation of +-80 ms is 80.
    EXPECT_NEAR(large, 2.33 * 80 - 30 + 10, 25);
}

TEST(JitterEstimatorTest, LargeFramesThatArriveLateRaiseTheEstimate) {
    VCMJitterEstimator flat(0, 0);
    VCMJitterEstimator sized(0, 0);
    for (int i = 0; i < 600; ++i) {
        // Both estimators see the same sizes, so the difference at the end comes from the delays
        // that follow the size.
        const bool key = i % 30 == 0;
        const uint32_t size = key ? 20000 : 2000;
        flat.UpdateEstimate(i % 2 == 0 ? 5 : -5, size, 0, false);
        // Large frames take 60 ms longer, the next one catches up.
        const int64_t delay = key ? 60 : (i % 30 == 1 ? -60 : (i % 2 == 0 ? 5 : -5));
        sized.UpdateEstimate(delay, size, 0, false);
    }
    EXPECT_GT(sized.GetJitterEstimate(0.0), flat.GetJitterEstimate(0.0));
}

TEST(JitterEstimatorTest, RttMultiplierOnlyAfterNackLimit) {
    VCMJitterEstimator estimator(0, 0);
    // The multiplier scales the round-trip time added to the estimate, and two nacked frames are
    // still too few for it. After the third, 1.0 gives 11 + 100 and 0.5 gives 11 + 50. Reset
    // clears the nack count, so the multiplier loses its effect again.
    EXPECT_EQ(estimator.GetJitterEstimate(5.0), 11);
    estimator.FrameNacked();
    estimator.FrameNacked();
    EXPECT_EQ(estimator.GetJitterEstimate(5.0), 11);
    estimator.FrameNacked();
    // The inner RTT filter holds no sample: 100 ms.
    EXPECT_EQ(estimator.GetJitterEstimate(1.0), 111);
    EXPECT_EQ(estimator.GetJitterEstimate(0.5), 61);
    estimator.Reset();
    EXPECT_EQ(estimator.GetJitterEstimate(1.0), 11);
}

TEST(JitterEstimatorTest, EstimateIsCapped) {
    VCMJitterEstimator estimator(0, 0);
    for (int i = 0; i < 3000; ++i) {
        estimator.UpdateEstimate(i % 2 == 0 ? 50000000 : -50000000, 1000, 0, false);
    }
    // The cap of 10000 ms applies before the fixed 10 ms are added.
    EXPECT_LE(estimator.GetJitterEstimate(0.0), 10010);
    EXPECT_GT(estimator.GetJitterEstimate(0.0), 1000);
}

TEST(JitterEstimatorTest, IncompleteFramesDoNotLowerTheNoise) {
    VCMJitterEstimator complete(0, 0);
    VCMJitterEstimator mixed(0, 0);
    for (int i = 0; i < 200; ++i) {
        complete.UpdateEstimate(i % 2 == 0 ? 60 : -60, 1000, 0, false);
        mixed.UpdateEstimate(i % 2 == 0 ? 60 : -60, 1000, 0, false);
    }
    // Both start from the same learned noise. Zero delays then pull it down in one estimator,
    // while the other gets them marked as incomplete and must keep more of it.
    for (int i = 0; i < 200; ++i) {
        complete.UpdateEstimate(0, 1000, 0, false);
        mixed.UpdateEstimate(0, 1000, 0, true);
    }
    EXPECT_GT(mixed.GetJitterEstimate(0.0), complete.GetJitterEstimate(0.0));
}

TEST(JitterEstimatorTest, LowRateExperimentIsOff) {
    VCMJitterEstimator estimator(0, 0);
    EXPECT_FALSE(estimator.LowRateExperimentEnabled());
    EXPECT_FALSE(estimator.LowRateExperimentEnabled());
}

}  // namespace
