#pragma once

// Monotonic time of the playout engine and its unit constants, with a clock tests may install.

#include <stdint.h>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// Monotonic time, never from a test clock.
int64_t SystemTimeNanos();
int64_t SystemTimeMillis();

// Stands in for the monotonic clock in tests.
class ClockInterface {
public:
    virtual ~ClockInterface() = default;
    virtual int64_t TimeNanos() const = 0;
};

// Installs (or, with null, removes) the clock that the Time* functions read. Returns the
// previous one.
ClockInterface* SetClockForTesting(ClockInterface* clock);

int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();
uint32_t Time32();
int64_t TimeAfter(int64_t elapsed_ms);

inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

// Difference of two wrapping 32-bit times.
inline int32_t TimeDiff32(uint32_t later, uint32_t earlier) {
    return static_cast<int32_t>(later - earlier);
}

}  // namespace rtc
