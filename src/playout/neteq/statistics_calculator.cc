/*
 * Gathers playout counters and turns them into a periodic network report and histogram samples.
 * Counters grow as audio is expanded, accelerated, lost or discarded, while IncreaseCounter moves
 * the common clock that serves as the denominator of the rates. GetNetworkStatistics computes the
 * rates for the interval since the previous report and then clears the counters. The two periodic
 * loggers run beside this on the same audio clock, and neither reports nor resets touch them.
 */
#include "playout/neteq/statistics_calculator.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "playout/base/checks.h"
#include "playout/base/metrics.h"
#include "playout/neteq/delay_manager.h"

namespace webrtc {

StatisticsCalculator::PeriodicUmaLogger::PeriodicUmaLogger(const std::string& uma_name,
                                                           int report_interval_ms, int max_value)
    : uma_name_(uma_name), report_interval_ms_(report_interval_ms), max_value_(max_value) {}

// The base destructor cannot log the last value, because the derived part that supplies Metric()
// is already gone. Each derived class does it in its own destructor.
StatisticsCalculator::PeriodicUmaLogger::~PeriodicUmaLogger() = default;

void StatisticsCalculator::PeriodicUmaLogger::AdvanceClock(int step_ms) {
    timer_ += step_ms;
    if (timer_ < report_interval_ms_) {
        return;
    }
    // The value must be logged before Reset clears it.
    LogToUma(Metric());
    Reset();
    // Keeps the overshoot so that periods do not drift: 59990 + 20 ms logs once and leaves 10. At
    // most one report is made for each call.
    timer_ -= report_interval_ms_;
}

void StatisticsCalculator::PeriodicUmaLogger::LogToUma(int value) const {
    RTC_HISTOGRAM_COUNTS(uma_name_.c_str(), value, 1, max_value_, 50);
}

StatisticsCalculator::PeriodicUmaCount::PeriodicUmaCount(const std::string& uma_name,
                                                         int report_interval_ms, int max_value)
    : PeriodicUmaLogger(uma_name, report_interval_ms, max_value) {}

// Logs the unfinished last period, even when its count is 0.
StatisticsCalculator::PeriodicUmaCount::~PeriodicUmaCount() { LogToUma(Metric()); }

void StatisticsCalculator::PeriodicUmaCount::RegisterSample() { ++counter_; }

int StatisticsCalculator::PeriodicUmaCount::Metric() const { return counter_; }

void StatisticsCalculator::PeriodicUmaCount::Reset() { counter_ = 0; }

StatisticsCalculator::PeriodicUmaAverage::PeriodicUmaAverage(const std::string& uma_name,
                                                             int report_interval_ms, int max_value)
    : PeriodicUmaLogger(uma_name, report_interval_ms, max_value) {}

StatisticsCalculator::PeriodicUmaAverage::~PeriodicUmaAverage() { LogToUma(Metric()); }

void StatisticsCalculator::PeriodicUmaAverage::RegisterSample(int value) {
    sum_ += value;
    ++counter_;
}

int StatisticsCalculator::PeriodicUmaAverage::Metric() const {
    // A period without samples reports 0 and avoids dividing by zero. The average is truncated: 30
    // and 41 give 35.
    return counter_ == 0 ? 0 : static_cast<int>(sum_ / counter_);
}

void StatisticsCalculator::PeriodicUmaAverage::Reset() {
    sum_ = 0.0;
    counter_ = 0;
}

// Both loggers report every 60000 ms of played audio, not of wall-clock time.
StatisticsCalculator::StatisticsCalculator()
    : delayed_packet_outage_counter_("WebRTC.Audio.DelayedPacketOutageEventsPerMinute", 60000, 100),
      excess_buffer_delay_("WebRTC.Audio.AverageExcessBufferDelayMs", 60000, 1000) {}

StatisticsCalculator::~StatisticsCalculator() = default;

// Clears the counters of signal operations and the waiting times. The loss, discard and
// elapsed-time counters belong to ResetMcu, so a full reset needs both calls.
void StatisticsCalculator::Reset() {
    preemptive_samples_ = 0;
    accelerate_samples_ = 0;
    added_zero_samples_ = 0;
    expanded_speech_samples_ = 0;
    expanded_noise_samples_ = 0;
    secondary_decoded_samples_ = 0;
    waiting_times_.clear();
}

void StatisticsCalculator::ResetMcu() {
    discarded_packets_ = 0;
    lost_timestamps_ = 0;
    timestamps_since_last_report_ = 0;
}

void StatisticsCalculator::ExpandedVoiceSamples(size_t num_samples) {
    expanded_speech_samples_ += num_samples;
}

void StatisticsCalculator::ExpandedNoiseSamples(size_t num_samples) {
    expanded_noise_samples_ += num_samples;
}

namespace {

// Applies a signed correction to an unsigned counter without wrapping below zero: 100 with -60
// gives 40, and 100 with -160 gives 0. Widening to 64 bits before the negation keeps the lowest
// int value valid.
size_t AddClampedToZero(size_t counter, int correction) {
    if (correction < 0 && static_cast<size_t>(-static_cast<int64_t>(correction)) > counter) {
        return 0;
    }
    return static_cast<size_t>(static_cast<int64_t>(counter) + correction);
}

}  // namespace

void StatisticsCalculator::ExpandedVoiceSamplesCorrection(int num_samples) {
    expanded_speech_samples_ = AddClampedToZero(expanded_speech_samples_, num_samples);
}

void StatisticsCalculator::ExpandedNoiseSamplesCorrection(int num_samples) {
    expanded_noise_samples_ = AddClampedToZero(expanded_noise_samples_, num_samples);
}

void StatisticsCalculator::PreemptiveExpandedSamples(size_t num_samples) {
    preemptive_samples_ += num_samples;
}

void StatisticsCalculator::AcceleratedSamples(size_t num_samples) {
    accelerate_samples_ += num_samples;
}

void StatisticsCalculator::AddZeros(size_t num_samples) { added_zero_samples_ += num_samples; }

void StatisticsCalculator::PacketsDiscarded(size_t num_packets) {
    discarded_packets_ += num_packets;
}

void StatisticsCalculator::LostSamples(size_t num_samples) { lost_timestamps_ += num_samples; }

// Advances the clock by one block of output. It has to be called for the audio played, since the
// rates and the logger periods both depend on it.
void StatisticsCalculator::IncreaseCounter(size_t num_samples, int fs_hz) {
    RTC_CHECK_GT(fs_hz, 0);
    // A block is whole milliseconds at 8, 16, 32 and 48 kHz; at a rate such as 12 kHz (80
    // samples, 6.67 ms) the part of a millisecond left over is carried to the next block.
    if (fs_hz != clock_fs_hz_) {
        // The remainder is counted in units of the old rate and means nothing at the new one.
        clock_fs_hz_ = fs_hz;
        clock_remainder_ = 0;
    }
    // At 12 kHz, 80 samples give 80000 / 12000 = 6 ms with 8000 carried over. The next two blocks
    // give 7 ms each, so 240 samples add up to exactly 20 ms.
    const int64_t elapsed = static_cast<int64_t>(num_samples) * 1000 + clock_remainder_;
    const int time_step_ms = static_cast<int>(elapsed / fs_hz);
    clock_remainder_ = elapsed % fs_hz;
    delayed_packet_outage_counter_.AdvanceClock(time_step_ms);
    excess_buffer_delay_.AdvanceClock(time_step_ms);
    timestamps_since_last_report_ += static_cast<uint32_t>(num_samples);
    // After more than 60 seconds without a report, loss and discards start over together with
    // their denominator. The other counters continue, so they may exceed the denominator;
    // CalculateQ14Ratio caps that case.
    if (timestamps_since_last_report_ > static_cast<uint32_t>(fs_hz) * 60u) {
        lost_timestamps_ = 0;
        timestamps_since_last_report_ = 0;
        discarded_packets_ = 0;
    }
}

void StatisticsCalculator::SecondaryDecodedSamples(int num_samples) {
    secondary_decoded_samples_ += static_cast<uint32_t>(num_samples);
}

void StatisticsCalculator::LogDelayedPacketOutageEvent(int outage_duration_ms) {
    // Looked up once, on the first call, and then shared by all instances. The result may be null,
    // hence the check below.
    static metrics::Histogram* const outage_histogram =
        metrics::HistogramFactoryGetCounts("WebRTC.Audio.DelayedPacketOutageEventMs", 1, 2000, 100);
    if (outage_histogram) {
        metrics::HistogramAdd(outage_histogram, outage_duration_ms);
    }
    delayed_packet_outage_counter_.RegisterSample();
}

void StatisticsCalculator::StoreWaitingTime(int waiting_time_ms) {
    excess_buffer_delay_.RegisterSample(waiting_time_ms);
    // Keeps only the newest kMaxWaitingTimes values by dropping the oldest.
    if (waiting_times_.size() == kMaxWaitingTimes) {
        waiting_times_.pop_front();
    }
    waiting_times_.push_back(waiting_time_ms);
}

// Fills the report and starts a new interval, so two calls in a row do not return the same
// figures. Invalid arguments return early and leave the counters untouched.
void StatisticsCalculator::GetNetworkStatistics(int fs_hz, size_t num_samples_in_buffers,
                                                size_t samples_per_packet,
                                                const DelayManager& delay_manager,
                                                size_t decision_packet_length_samples,
                                                NetEqNetworkStatistics* stats) {
    if (fs_hz <= 0 || !stats) {
        return;
    }
    stats->added_zero_samples = added_zero_samples_;
    // 960 samples at 48000 Hz give 20 ms.
    stats->current_buffer_size_ms =
        static_cast<uint16_t>(num_samples_in_buffers * 1000 / static_cast<size_t>(fs_hz));
    const int fs_khz = fs_hz / 1000;
    // A rate below 1000 Hz makes fs_khz zero, which must not be used as a divisor.
    const size_t packet_length_ms =
        fs_khz > 0 ? decision_packet_length_samples / static_cast<size_t>(fs_khz) : 0;
    // The target level is in packets with 8 fractional bits, and the shift drops the fraction: 640
    // stands for 2.5 packets, counts as 2, and at 20 ms each gives 40 ms.
    stats->preferred_buffer_size_ms = static_cast<uint16_t>(
        static_cast<size_t>(delay_manager.TargetLevel() >> 8) * packet_length_ms);
    stats->jitter_peaks_found = delay_manager.PeakFound();
    const double drift = delay_manager.EstimatedClockDriftPpm();
    // Converting a double outside the int32_t range is undefined, so the value is clamped first.
    stats->clockdrift_ppm = static_cast<int32_t>(
        std::clamp(drift, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max())));

    stats->packet_loss_rate = CalculateQ14Ratio(lost_timestamps_, timestamps_since_last_report_);
    // Discards are counted in packets and scaled to samples here to match the denominator.
    stats->packet_discard_rate =
        CalculateQ14Ratio(samples_per_packet * discarded_packets_, timestamps_since_last_report_);
    stats->accelerate_rate = CalculateQ14Ratio(accelerate_samples_, timestamps_since_last_report_);
    stats->preemptive_rate = CalculateQ14Ratio(preemptive_samples_, timestamps_since_last_report_);
    stats->expand_rate = CalculateQ14Ratio(expanded_speech_samples_ + expanded_noise_samples_,
                                           timestamps_since_last_report_);
    stats->speech_expand_rate =
        CalculateQ14Ratio(expanded_speech_samples_, timestamps_since_last_report_);
    stats->secondary_decoded_rate =
        CalculateQ14Ratio(secondary_decoded_samples_, timestamps_since_last_report_);

    if (waiting_times_.empty()) {
        // With no waiting times, -1 marks the four values as unavailable.
        stats->mean_waiting_time_ms = -1;
        stats->median_waiting_time_ms = -1;
        stats->min_waiting_time_ms = -1;
        stats->max_waiting_time_ms = -1;
    } else {
        // Sorts a copy, because StoreWaitingTime depends on the arrival order of the original.
        std::vector<int> sorted(waiting_times_.begin(), waiting_times_.end());
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        // For an odd count both indices name the middle element; for an even one they name the two
        // middle ones. 10, 20, 30, 50 give (30 + 20) / 2 = 25.
        stats->median_waiting_time_ms = (sorted[n / 2] + sorted[(n - 1) / 2]) / 2;
        stats->min_waiting_time_ms = sorted.front();
        stats->max_waiting_time_ms = sorted.back();
        int64_t sum = 0;
        for (int w : sorted) {
            sum += w;
        }
        stats->mean_waiting_time_ms = static_cast<int>(sum / static_cast<int64_t>(n));
    }

    // The clearing must follow all the ratios above, as they share timestamps_since_last_report_.
    secondary_decoded_samples_ = 0;
    preemptive_samples_ = 0;
    accelerate_samples_ = 0;
    added_zero_samples_ = 0;
    expanded_speech_samples_ = 0;
    expanded_noise_samples_ = 0;
    discarded_packets_ = 0;
    lost_timestamps_ = 0;
    timestamps_since_last_report_ = 0;
    waiting_times_.clear();
}

// Returns the ratio with 14 fractional bits, where 16384 means 100 percent. 480 of 48000 samples
// give 163, about 1 percent.
uint16_t StatisticsCalculator::CalculateQ14Ratio(size_t numerator, uint32_t denominator) {
    if (numerator == 0) {
        return 0;
    }
    // Caps the ratio at 1 and also catches a zero denominator, so the division below is always
    // defined.
    if (numerator >= denominator) {
        return 1 << 14;
    }
    return static_cast<uint16_t>((static_cast<uint64_t>(numerator) << 14) / denominator);
}

}  // namespace webrtc
