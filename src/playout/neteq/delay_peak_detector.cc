/*
 * Records arrival gaps that stand well above the target level, together with the time between
 * them, and reports a pattern while such peaks keep recurring. Update feeds the history, and
 * CheckPeakConditions then decides from the history and the time since the last peak. The
 * stopwatch exists only once a first peak has been seen.
 */
#include "playout/neteq/delay_peak_detector.h"

#include <algorithm>

#include "playout/base/checks.h"

namespace webrtc {

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer) : tick_timer_(tick_timer) {
    RTC_DCHECK(tick_timer_);
}

DelayPeakDetector::~DelayPeakDetector() = default;

void DelayPeakDetector::Reset() {
    peak_period_stopwatch_.reset();
    peak_found_ = false;
    peak_history_.clear();
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
    // About 78 ms of extra arrival delay counts as a peak whatever the packet size.
    if (length_ms > 0) {
        // Whole packets, rounded down: 3 for 20 ms and 1 for 60 ms.
        peak_detection_threshold_ = static_cast<int>(78u / static_cast<unsigned>(length_ms));
    }
}

int DelayPeakDetector::MaxPeakHeight() const {
    int max_height = -1;
    for (const Peak& peak : peak_history_) {
        max_height = std::max(max_height, peak.peak_height_packets);
    }
    return max_height;
}

uint64_t DelayPeakDetector::MaxPeakPeriod() const {
    uint64_t max_period = 0;
    for (const Peak& peak : peak_history_) {
        max_period = std::max(max_period, peak.period_ms);
    }
    return max_period;
}

bool DelayPeakDetector::Update(int inter_arrival_time, int target_level) {
    // The second test matters for low targets. With a threshold of 3, a target of 2 makes a gap of
    // 5 a peak, while a target of 10 needs 14.
    if (inter_arrival_time > target_level + peak_detection_threshold_ ||
        inter_arrival_time > 2 * target_level) {
        // The first peak has no period yet and only starts the clock, so two history entries take
        // at least three peaks.
        if (!peak_period_stopwatch_) {
            peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
        } else {
            const uint64_t elapsed_ms = peak_period_stopwatch_->ElapsedMs();
            // Two peaks within one tick count as one.
            if (elapsed_ms == 0) {
                return CheckPeakConditions();
            }
            if (elapsed_ms <= kMaxPeakPeriodMs) {
                peak_history_.push_back(Peak{elapsed_ms, inter_arrival_time});
                while (peak_history_.size() > kMaxNumPeaks) {
                    peak_history_.pop_front();
                }
                peak_period_stopwatch_->Restart();
            } else if (elapsed_ms <= 2 * kMaxPeakPeriodMs) {
                // Too far apart to form a pattern, but close enough to start a new one.
                peak_period_stopwatch_->Restart();
            } else {
                // After more than 20 seconds the old peaks say nothing about the present, so the
                // next one starts from nothing.
                Reset();
            }
        }
    }
    return CheckPeakConditions();
}

// Tested on each update, so the state lapses without new peaks: with periods of 1000 and 3000 ms
// it ends once 6000 ms have passed since the last one.
bool DelayPeakDetector::CheckPeakConditions() {
    peak_found_ = peak_history_.size() >= 2 && peak_period_stopwatch_ &&
                  peak_period_stopwatch_->ElapsedMs() <= 2 * MaxPeakPeriod();
    return peak_found_;
}

}  // namespace webrtc
