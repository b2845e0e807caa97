/*
 * Measures time as differences between tick counts: a Stopwatch keeps its starting tick and a
 * pointer to the timer, and a Countdown compares its stopwatch with a target. The timer must
 * therefore outlive both.
 */
#include "playout/base/tick_timer.h"

#include <limits>

#include "playout/base/checks.h"

namespace webrtc {

TickTimer::Stopwatch::Stopwatch(const TickTimer& ticktimer)
    : ticktimer_(&ticktimer), starttick_(ticktimer.ticks()) {}

uint64_t TickTimer::Stopwatch::ElapsedMs() const {
    const uint64_t elapsed_ticks = ElapsedTicks();
    const uint64_t ms_per_tick = static_cast<uint64_t>(ticktimer_->ms_per_tick());
    // Dividing the limit first detects overflow without causing it; the constructor's check keeps
    // the divisor above zero.
    if (elapsed_ticks > std::numeric_limits<uint64_t>::max() / ms_per_tick) {
        return std::numeric_limits<uint64_t>::max();
    }
    return elapsed_ticks * ms_per_tick;
}

// Started at tick 5 with a count of 3, it finishes at tick 8; a count of 0 is finished at once.
TickTimer::Countdown::Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count)
    : stopwatch_(ticktimer), ticks_to_count_(ticks_to_count) {}

TickTimer::TickTimer(int ms_per_tick) : ms_per_tick_(ms_per_tick) { RTC_CHECK_GT(ms_per_tick_, 0); }

std::unique_ptr<TickTimer::Stopwatch> TickTimer::GetNewStopwatch() const {
    return std::make_unique<Stopwatch>(*this);
}

std::unique_ptr<TickTimer::Countdown> TickTimer::GetNewCountdown(uint64_t ticks) const {
    return std::make_unique<Countdown>(*this, ticks);
}

}  // namespace webrtc
