/*
 * Supplies clock readings and timestamp arithmetic. TimeNanos asks the installed test clock, or
 * the monotonic system clock when none is set; TimeMillis, TimeMicros, Time32 and TimeAfter build
 * on it, so one installed clock moves them together. The SystemTime functions and TimeUTCMicros
 * bypass it. TmToSeconds uses calendar arithmetic alone, and Unwrap carries state from one
 * timestamp to the next.
 */
#include "signalling/util/time_utils.h"

#include <sys/time.h>

#include <atomic>

namespace tiny_lur {
namespace rtc {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kSecondsPerDay = 86400;

std::atomic<ClockInterface*> g_clock{nullptr};

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && IsLeapYear(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to the first of January of the given year (year >= 1970).
int64_t DaysBeforeYear(int64_t year) {
    // For 1973 this is 3 * 365 = 1095 plus 478 - 477 leap days, 1096 in all, because 1972 was a
    // leap year.
    const int64_t y = year - 1;
    const auto leaps_before = [](int64_t n) { return n / 4 - n / 100 + n / 400; };
    return (year - 1970) * 365 + leaps_before(y) - leaps_before(1969);
}

}  // namespace

// Only the pointer is kept, so the caller must keep the clock alive while it is installed.
ClockInterface* SetClockForTesting(ClockInterface* clock) { return g_clock.exchange(clock); }

ClockInterface* GetClockForTesting() { return g_clock.load(); }

int64_t SystemTimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SystemTimeMillis() { return SystemTimeNanos() / kNanosPerMilli; }

int64_t TimeNanos() {
    const ClockInterface* clock = g_clock.load();
    return clock != nullptr ? clock->TimeNanos() : SystemTimeNanos();
}

int64_t TimeMillis() { return TimeNanos() / kNanosPerMilli; }

int64_t TimeMicros() { return TimeNanos() / kNanosPerMicro; }

uint32_t Time32() { return static_cast<uint32_t>(TimeMillis()); }

int64_t TimeAfter(int64_t elapsed_ms) { return TimeMillis() + elapsed_ms; }

int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

int32_t TimeDiff32(uint32_t later, uint32_t earlier) {
    // Unsigned subtraction survives a wrap: later 5 and earlier 0xFFFFFFFB give 10.
    return static_cast<int32_t>(later - earlier);
}

int64_t TmToSeconds(const std::tm& tm) {
    const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    const int month = tm.tm_mon;
    // The month must be checked before DaysInMonth uses it as an array index.
    if (year < 1970 || month < 0 || month > 11) {
        return -1;
    }
    if (tm.tm_mday < 1 || tm.tm_mday > DaysInMonth(year, month) || tm.tm_hour < 0 ||
        tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59) {
        return -1;
    }
    int64_t days = DaysBeforeYear(year);
    for (int m = 0; m < month; ++m) {
        days += DaysInMonth(year, m);
    }
    days += tm.tm_mday - 1;
    return days * kSecondsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int64_t TimeUTCMicros() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t TimestampWrapAroundHandler::Unwrap(uint32_t ts) {
    constexpr int64_t kWrap = int64_t{1} << 32;
    if (mNumWrap == -1) {
        mLastTs = ts;
        mNumWrap = 0;
        return ts;
    }
    if (ts < mLastTs) {
        // Only a fall from the top sixteenth of the range to the bottom one counts as a wrap:
        // 0xFFFFFFF0 then 0x10 yields 0x100000010. Other falls keep the count.
        if (mLastTs > 0xEFFFFFFFu && ts < 0x0FFFFFFFu) {
            ++mNumWrap;
        }
    } else if (ts - mLastTs > 0xF0000000u) {
        // A late timestamp from before the last wrap.
        return ts + (mNumWrap - 1) * kWrap;
    }
    // The late case returns before this; storing its high value would make the next low timestamp
    // count a second wrap.
    mLastTs = ts;
    return ts + mNumWrap * kWrap;
}

}  // namespace rtc
}  // namespace tiny_lur
