/*
 * Feeds RollingAccumulator known samples and checks mean, maximum and minimum once old samples
 * drop out of its fixed window. The extremes matter most, as they must be found again when the
 * sample that held them leaves.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "receive/rolling_accumulator.h"

namespace {

using netsdk::rtc::RollingAccumulator;

TEST(RollingAccumulatorTest, EmptyGivesZeroMean) {
    RollingAccumulator<int> acc(12);
    EXPECT_EQ(acc.ComputeMean(), 0.0);
}

TEST(RollingAccumulatorTest, MaximumStaysCorrectWhenLargestLeaves) {
    RollingAccumulator<int> acc(12);
    acc.AddSample(100);
    // 100 and 1 to 11 fill the window of 12 exactly, so the next sample pushes out 100 and the one
    // after it pushes out 1.
    for (int i = 1; i < 12; ++i) {
        acc.AddSample(i);
    }
    EXPECT_EQ(acc.ComputeMax(), 100);
    EXPECT_EQ(acc.ComputeMin(), 1);
    // 100 leaves: the largest left is 11.
    acc.AddSample(5);
    EXPECT_EQ(acc.ComputeMax(), 11);
    // 1 leaves: the smallest is 2.
    acc.AddSample(7);
    EXPECT_EQ(acc.ComputeMin(), 2);
    acc.AddSample(50);
    EXPECT_EQ(acc.ComputeMax(), 50);
}

TEST(RollingAccumulatorTest, MeanOverTheWindowOnly) {
    RollingAccumulator<int> acc;  // window 5
    for (int v : {10, 10, 10, 10, 10}) {
        acc.AddSample(v);
    }
    EXPECT_DOUBLE_EQ(acc.ComputeMean(), 10.0);
    for (int v : {20, 20, 20, 20, 20}) {
        acc.AddSample(v);
    }
    EXPECT_DOUBLE_EQ(acc.ComputeMean(), 20.0);
    // Four samples of 20 and one of -30 remain: 50 / 5 = 10.
    acc.AddSample(-30);
    EXPECT_DOUBLE_EQ(acc.ComputeMean(), 10.0);
    EXPECT_EQ(acc.ComputeMin(), -30);
}

TEST(RollingAccumulatorTest, ResetStartsAgain) {
    RollingAccumulator<uint64_t> acc(30);
    // Samples 10 to 39 remain of the 40, so Reset has to clear a window that has already wrapped.
    for (uint64_t v = 0; v < 40; ++v) {
        acc.AddSample(v * 1000);
    }
    EXPECT_EQ(acc.ComputeMax(), 39000u);
    acc.Reset();
    EXPECT_EQ(acc.ComputeMean(), 0.0);
    acc.AddSample(3);
    EXPECT_EQ(acc.ComputeMax(), 3u);
    EXPECT_EQ(acc.ComputeMin(), 3u);
}

}  // namespace
