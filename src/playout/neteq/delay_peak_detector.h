#pragma once

#include <stdint.h>

#include <list>
#include <memory>

#include "playout/base/tick_timer.h"

namespace webrtc {

// Finds recurring inter-arrival peaks so the delay manager can keep enough audio buffered to
// ride them out.
class DelayPeakDetector {
public:
    explicit DelayPeakDetector(const TickTimer* tick_timer);
    DelayPeakDetector(const DelayPeakDetector&) = delete;
    DelayPeakDetector& operator=(const DelayPeakDetector&) = delete;
    virtual ~DelayPeakDetector();

    virtual void Reset();
    virtual void SetPacketAudioLength(int length_ms);
    virtual bool peak_found() const { return peak_found_; }
    // -1 without peaks.
    virtual int MaxPeakHeight() const;
    // 0 without peaks.
    virtual uint64_t MaxPeakPeriod() const;
    // Returns whether the peak condition holds after this inter-arrival time.
    virtual bool Update(int inter_arrival_time, int target_level);

private:
    static constexpr size_t kMaxNumPeaks = 8;
    static constexpr uint64_t kMaxPeakPeriodMs = 10000;

    struct Peak {
        uint64_t period_ms;
        int peak_height_packets;
    };

    bool CheckPeakConditions();

    std::list<Peak> peak_history_;
    bool peak_found_ = false;
    int peak_detection_threshold_ = 0;
    const TickTimer* tick_timer_;
    std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
};

}  // namespace webrtc
