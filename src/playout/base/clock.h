#pragma once

// Millisecond clock the playout engine stamps packet arrivals with.

#include <stdint.h>

namespace webrtc {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t TimeInMilliseconds() const = 0;
    virtual int64_t TimeInMicroseconds() const = 0;

    // The process-wide monotonic clock; created on first use, never released.
    static Clock* GetRealTimeClock();
};

class RealTimeClock : public Clock {
public:
    int64_t TimeInMilliseconds() const override;
    int64_t TimeInMicroseconds() const override;
};

class UnixRealTimeClock : public RealTimeClock {};

}  // namespace webrtc
