#include "session/rtt_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using netsdk::webrtc::VCMRttFilter;

void Feed(VCMRttFilter& filter, const std::vector<int64_t>& samples) {
    for (int64_t s : samples) {
        filter.Update(s);
    }
}

TEST(RttFilterTest, DefaultUntilFirstNonZeroSample) {
    VCMRttFilter filter;
    EXPECT_EQ(filter.RttMs(), 100);
    Feed(filter, {0, 0, 0});
    EXPECT_EQ(filter.RttMs(), 100);
    filter.Update(40);
    EXPECT_EQ(filter.RttMs(), 40);
    // Once a real sample was seen, zero is a sample like any other.
    filter.Update(0);
    EXPECT_EQ(filter.CurRttSampleMs(), 0);
    EXPECT_EQ(filter.RttMs(), 40);
}

TEST(RttFilterTest, SamplesAboveLimitCountAsLimit) {
    VCMRttFilter filter;
    filter.Update(5000);
    EXPECT_EQ(filter.CurRttSampleMs(), 3000);
    EXPECT_EQ(filter.RttMs(), 3000);
}

TEST(RttFilterTest, SteadySamplesGiveTheirValue) {
    VCMRttFilter filter;
    Feed(filter, std::vector<int64_t>(20, 80));
    EXPECT_EQ(filter.RttMs(), 80);
}

TEST(RttFilterTest, TwoSamplesFarAboveAreFollowedAtOnce) {
    VCMRttFilter filter;
    Feed(filter, std::vector<int64_t>(10, 100));
    filter.Update(200);
    // One outlier is rejected.
    EXPECT_EQ(filter.RttMs(), 100);
    filter.Update(210);
    EXPECT_EQ(filter.RttMs(), 210);
    filter.Update(220);
    EXPECT_EQ(filter.RttMs(), 220);
    filter.Update(230);
    EXPECT_EQ(filter.RttMs(), 230);
    // The fifth confirms the jump: the filter restarts from the five samples
    // (mean 220, max min(240, 220 + 3 * sqrt(200))).
    filter.Update(240);
    EXPECT_EQ(filter.RttMs(), 240);
    filter.Update(220);
    EXPECT_EQ(filter.CurRttSampleMs(), 220);
    EXPECT_GE(filter.RttMs(), 220);
    EXPECT_LE(filter.RttMs(), 240);
}

TEST(RttFilterTest, ThreeSamplesFarBelowAreFollowed) {
    VCMRttFilter filter;
    Feed(filter, std::vector<int64_t>(10, 300));
    filter.Update(100);
    EXPECT_EQ(filter.RttMs(), 300);
    filter.Update(110);
    EXPECT_EQ(filter.RttMs(), 300);
    filter.Update(120);
    EXPECT_EQ(filter.RttMs(), 120);
    filter.Update(130);
    EXPECT_EQ(filter.RttMs(), 130);
    // Confirmed: mean 120 over the five, the old maximum of 300 is gone.
    filter.Update(140);
    EXPECT_EQ(filter.RttMs(), 140);
}

TEST(RttFilterTest, JumpRunInOtherDirectionStartsOver) {
    VCMRttFilter filter;
    Feed(filter, std::vector<int64_t>(10, 100));
    Feed(filter, {300, 310});
    EXPECT_EQ(filter.RttMs(), 310);
    // One far below clears the upward run.
    filter.Update(10);
    EXPECT_EQ(filter.RttMs(), 100);
}

TEST(RttFilterTest, HighVarianceReturnsLastSampleThenRestarts) {
    VCMRttFilter filter;
    filter.Update(100);
    // Second sample: mean 550, variance 101250, within 2.5 deviations.
    filter.Update(1000);
    EXPECT_EQ(filter.RttMs(), 1000);
    filter.Update(300);
    EXPECT_EQ(filter.RttMs(), 300);
    filter.Update(300);
    EXPECT_EQ(filter.RttMs(), 300);
}

TEST(RttFilterTest, DriftDetectionDropsAStaleMaximum) {
    VCMRttFilter filter;
    Feed(filter, std::vector<int64_t>(10, 100));
    // A lone spike is rejected but leaves its maximum behind.
    filter.Update(1000);
    // Five samples well below that maximum restart the filter from them (maximum 100).
    Feed(filter, std::vector<int64_t>(5, 100));
    filter.Update(125);
    // Mean 104.2 + 3 deviations (129.7) is capped by the new maximum, not by 1000.
    EXPECT_EQ(filter.RttMs(), 125);
}

TEST(RttFilterTest, ResetForgetsSamples) {
    VCMRttFilter filter;
    Feed(filter, {50, 60, 70});
    filter.Reset();
    EXPECT_EQ(filter.RttMs(), 100);
}

}  // namespace
