/*
 * Derives the Time* values from TimeNanos, which asks the installed clock or else CLOCK_MONOTONIC;
 * divisions truncate, so 1,999,999 ns reads as 1 ms.
 */
#include "playout/base/time_utils.h"

#include <time.h>

#include <atomic>

namespace rtc {

namespace {
std::atomic<ClockInterface*> g_clock{nullptr};
}  // namespace

int64_t SystemTimeNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNumNanosecsPerSec + ts.tv_nsec;
}

int64_t SystemTimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

ClockInterface* SetClockForTesting(ClockInterface* clock) { return g_clock.exchange(clock); }

int64_t TimeNanos() {
    // One load serves both the test and the call, so a swap in between cannot turn the pointer
    // null.
    const ClockInterface* clock = g_clock.load();
    return clock ? clock->TimeNanos() : SystemTimeNanos();
}

int64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeMillis() { return TimeNanos() / kNumNanosecsPerMillisec; }

// Keeps the low 32 bits, which wrap after about 49.7 days; TimeDiff32 copes with one wrap.
uint32_t Time32() { return static_cast<uint32_t>(TimeMillis()); }

int64_t TimeAfter(int64_t elapsed_ms) { return TimeMillis() + elapsed_ms; }

}  // namespace rtc
