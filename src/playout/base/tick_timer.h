#pragma once

#include <stdint.h>

#include <memory>

namespace webrtc {

// The playout engine's clock: one tick per output block. Only the engine advances it;
// stopwatches and countdowns read it.
class TickTimer {
public:
    class Stopwatch {
    public:
        // A plain value: a packet carries one, and restarting it costs no allocation.
        explicit Stopwatch(const TickTimer& ticktimer);

        uint64_t ElapsedTicks() const { return ticktimer_->ticks() - starttick_; }
        // Saturates at the largest value instead of wrapping.
        uint64_t ElapsedMs() const;
        // Counts from now again, as a new stopwatch would.
        void Restart() { starttick_ = ticktimer_->ticks(); }

    private:
        const TickTimer* ticktimer_;
        uint64_t starttick_;
    };

    class Countdown {
    public:
        Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count);
        Countdown(const Countdown&) = delete;
        Countdown& operator=(const Countdown&) = delete;

        bool Finished() const { return stopwatch_.ElapsedTicks() >= ticks_to_count_; }
        // Counts `ticks_to_count` from now, as a new countdown would.
        void Restart(uint64_t ticks_to_count) {
            stopwatch_.Restart();
            ticks_to_count_ = ticks_to_count;
        }

    private:
        Stopwatch stopwatch_;
        uint64_t ticks_to_count_;
    };

    static constexpr int kDefaultMsPerTick = 10;

    TickTimer() : TickTimer(kDefaultMsPerTick) {}
    // ms_per_tick must be positive.
    explicit TickTimer(int ms_per_tick);
    TickTimer(const TickTimer&) = delete;
    TickTimer& operator=(const TickTimer&) = delete;

    void Increment() { ++ticks_; }
    void Increment(uint64_t x) { ticks_ += x; }

    uint64_t ticks() const { return ticks_; }
    int ms_per_tick() const { return ms_per_tick_; }

    std::unique_ptr<Stopwatch> GetNewStopwatch() const;
    std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks) const;

private:
    uint64_t ticks_ = 0;
    const int ms_per_tick_;
};

}  // namespace webrtc
