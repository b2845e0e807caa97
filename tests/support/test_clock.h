#pragma once

// The clock tests set in place of the real one.
//
// The library reads its engine clock only through OS_GetTickCount, and that is already the
// seam: OS_AdvanceTickCountForTest moves every reader at once (OS_ResetTickCountForTest undoes
// it), and OS_StepWallClockForTest steps the wall clock as a system clock change would. Tests
// call those directly; nothing is injected. The playout engine and the signalling utilities
// keep their own monotonic clock behind a ClockInterface of their layer, and FixedClock
// stands in for either.

#include <cstdint>

namespace vextest {

// A ClockInterface (rtc:: of the playout engine or tiny_lur::rtc:: of the signalling
// utilities) that reads the time the test sets.
template <typename ClockInterface>
class FixedClock final : public ClockInterface {
public:
    explicit FixedClock(int64_t nanos = 0) : nanos(nanos) {}
    int64_t TimeNanos() const override { return nanos; }

    int64_t nanos;
};

}  // namespace vextest
