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
        explicit Stopwatch(const TickTimer& ticktimer);
        Stopwatch(const Stopwatch&) = delete;
        Stopwatch& operator=(const Stopwatch&) = delete;

        uint64_t ElapsedTicks() const { return ticktimer_.ticks() - starttick_; }
        // Saturates at the largest value instead of wrapping.
        uint64_t ElapsedMs() const;

    private:
        const TickTimer& ticktimer_;
        const uint64_t starttick_;
    };

    class Countdown {
    public:
        Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count);
        Countdown(const Countdown&) = delete;
        Countdown& operator=(const Countdown&) = delete;

        bool Finished() const { return stopwatch_->ElapsedTicks() >= ticks_to_count_; }

    private:
        const std::unique_ptr<Stopwatch> stopwatch_;
        const uint64_t ticks_to_count_;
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
