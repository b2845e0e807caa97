#pragma once

// Monotonic nanosecond clock with a replaceable clock for tests, and small time helpers.

#include <cstdint>
#include <ctime>

namespace tiny_lur {
namespace rtc {

class ClockInterface {
public:
    virtual ~ClockInterface() = default;
    virtual int64_t TimeNanos() const = 0;
};

// Installs a clock for TimeNanos and friends; returns the one it replaces (null: system).
ClockInterface* SetClockForTesting(ClockInterface* clock);
ClockInterface* GetClockForTesting();

int64_t SystemTimeNanos();
int64_t SystemTimeMillis();
int64_t TimeNanos();
int64_t TimeMillis();
int64_t TimeMicros();
uint32_t Time32();
int64_t TimeAfter(int64_t elapsed_ms);
int64_t TimeDiff(int64_t later, int64_t earlier);
int32_t TimeDiff32(uint32_t later, uint32_t earlier);
// Seconds since 1970-01-01 00:00 UTC for a broken-down UTC time; -1 for out-of-range fields.
int64_t TmToSeconds(const std::tm& tm);
int64_t TimeUTCMicros();

// Extends 32-bit timestamps to 64 bits across wrap-arounds.
class TimestampWrapAroundHandler {
public:
    int64_t Unwrap(uint32_t ts);

private:
    uint32_t mLastTs = 0;
    int64_t mNumWrap = -1;
};

}  // namespace rtc
}  // namespace tiny_lur
