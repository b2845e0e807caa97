/*
 * Tests the time functions, the real-time clock object and the tick-based timer. The clock tests
 * read real time, or install a fixed clock through a process-wide hook that has to be removed
 * again. The timer tests use no real time at all: stopwatches and countdowns advance just when
 * Increment is called on their timer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "playout/base/clock.h"
#include "playout/base/tick_timer.h"
#include "playout/base/time_utils.h"
#include "support/test_clock.h"

namespace {

TEST(PlayoutTime, MonotonicClockNeverDecreases) {
    int64_t previous_ms = rtc::TimeMillis();
    int64_t previous_ns = rtc::TimeNanos();
    for (int i = 0; i < 100000; ++i) {
        const int64_t ns = rtc::TimeNanos();
        const int64_t ms = rtc::TimeMillis();
        ASSERT_GE(ns, previous_ns);
        ASSERT_GE(ms, previous_ms);
        previous_ns = ns;
        previous_ms = ms;
    }
    webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
    EXPECT_EQ(clock, webrtc::Clock::GetRealTimeClock());
    const int64_t before = rtc::TimeMillis();
    // Taken between two TimeMillis readings, which shows that the clock object and the free
    // functions share one time base.
    const int64_t clock_ms = clock->TimeInMilliseconds();
    EXPECT_LE(before, clock_ms);
    EXPECT_LE(clock_ms, rtc::TimeMillis());
    EXPECT_LE(clock->TimeInMicroseconds() / 1000, rtc::TimeMillis());
}

TEST(PlayoutTime, TestClockReplacesTheSystemClock) {
    vextest::FixedClock<rtc::ClockInterface> fixed(12345678901);
    EXPECT_EQ(nullptr, rtc::SetClockForTesting(&fixed));
    // The fixed clock holds nanoseconds, and the conversions cut off the remainder: 12345678901 ns
    // gives 12345 ms and 12345678 us.
    EXPECT_EQ(12345, rtc::TimeMillis());
    EXPECT_EQ(12345678, rtc::TimeMicros());
    EXPECT_EQ(12345u, rtc::Time32());
    EXPECT_EQ(12355, rtc::TimeAfter(10));
    // Returns the clock that was installed and restores system time, which later tests in this
    // process rely on.
    EXPECT_EQ(&fixed, rtc::SetClockForTesting(nullptr));
    // The two operands may be read in either order, so one millisecond of slack covers a tick in
    // between.
    EXPECT_GE(rtc::TimeMillis(), rtc::SystemTimeMillis() - 1);
}

TEST(PlayoutTime, DifferencesWrapIn32Bits) {
    // 0xFFFFFFFB lies 5 before the wrap and 5 lies 5 after it, so the signed distance is 10.
    EXPECT_EQ(10, rtc::TimeDiff32(5u, 0xFFFFFFFBu));
    EXPECT_EQ(-10, rtc::TimeDiff32(0xFFFFFFFBu, 5u));
    EXPECT_EQ(-7, rtc::TimeDiff(3, 10));
}

TEST(PlayoutTickTimer, StopwatchCountsTicksAndMilliseconds) {
    webrtc::TickTimer timer;
    EXPECT_EQ(10, timer.ms_per_tick());
    timer.Increment();
    // Taken after one tick, so elapsed time counts from here and not from the timer's start.
    auto stopwatch = timer.GetNewStopwatch();
    EXPECT_EQ(0u, stopwatch->ElapsedTicks());
    EXPECT_EQ(0u, stopwatch->ElapsedMs());
    timer.Increment(3);
    EXPECT_EQ(3u, stopwatch->ElapsedTicks());
    EXPECT_EQ(30u, stopwatch->ElapsedMs());
}

TEST(PlayoutTickTimer, ElapsedMillisecondsSaturate) {
    webrtc::TickTimer timer;
    auto stopwatch = timer.GetNewStopwatch();
    timer.Increment(std::numeric_limits<uint64_t>::max() / 10);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max() / 10 * 10, stopwatch->ElapsedMs());
    // The product was 5 below the 64-bit maximum. Another 10 ms would wrap to a small number, so
    // the result is held at the maximum.
    timer.Increment();
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), stopwatch->ElapsedMs());
}

TEST(PlayoutTickTimer, CountdownFinishesAfterItsTicks) {
    webrtc::TickTimer timer;
    timer.Increment(7);
    // A countdown of 0 ticks is finished at once, whatever the timer has already counted.
    EXPECT_TRUE(timer.GetNewCountdown(0)->Finished());
    auto countdown = timer.GetNewCountdown(2);
    EXPECT_FALSE(countdown->Finished());
    timer.Increment();
    EXPECT_FALSE(countdown->Finished());
    timer.Increment();
    EXPECT_TRUE(countdown->Finished());
}

}  // namespace
