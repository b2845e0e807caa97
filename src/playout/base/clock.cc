/*
 * Reads time through the rtc time functions, so a clock installed by SetClockForTesting also shows
 * up here.
 */
#include "playout/base/clock.h"

#include "playout/base/time_utils.h"

namespace webrtc {

int64_t RealTimeClock::TimeInMilliseconds() const { return rtc::TimeMillis(); }

int64_t RealTimeClock::TimeInMicroseconds() const { return rtc::TimeMicros(); }

Clock* Clock::GetRealTimeClock() {
    // Static initialisation runs once even when several threads make the first call together.
    static UnixRealTimeClock* const clock = new UnixRealTimeClock();
    return clock;
}

}  // namespace webrtc
