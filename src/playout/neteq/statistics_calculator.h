#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "playout/neteq/network_statistics.h"

namespace webrtc {

class DelayManager;

// Counts what the engine did to the audio and turns the counts into Q14 rates on request.
class StatisticsCalculator {
public:
    StatisticsCalculator();
    StatisticsCalculator(const StatisticsCalculator&) = delete;
    StatisticsCalculator& operator=(const StatisticsCalculator&) = delete;
    virtual ~StatisticsCalculator();

    virtual void LogDelayedPacketOutageEvent(int outage_duration_ms);

    // Clears the interval counters, as at a new codec.
    void ResetMcu();
    void Reset();
    void ExpandedVoiceSamples(size_t num_samples);
    void ExpandedNoiseSamples(size_t num_samples);
    // These two may take back samples counted before; the counters never go below zero.
    void ExpandedVoiceSamplesCorrection(int num_samples);
    void ExpandedNoiseSamplesCorrection(int num_samples);
    void PreemptiveExpandedSamples(size_t num_samples);
    void AcceleratedSamples(size_t num_samples);
    void AddZeros(size_t num_samples);
    void PacketsDiscarded(size_t num_packets);
    void LostSamples(size_t num_samples);
    // Advances the clock by one output block.
    void IncreaseCounter(size_t num_samples, int fs_hz);
    void StoreWaitingTime(int waiting_time_ms);
    void SecondaryDecodedSamples(int num_samples);

    // decision_packet_length_samples is the packet length the decision logic works with.
    void GetNetworkStatistics(int fs_hz, size_t num_samples_in_buffers, size_t samples_per_packet,
                              const DelayManager& delay_manager,
                              size_t decision_packet_length_samples, NetEqNetworkStatistics* stats);

    static uint16_t CalculateQ14Ratio(size_t numerator, uint32_t denominator);

    size_t lost_timestamps() const { return lost_timestamps_; }
    size_t discarded_packets() const { return discarded_packets_; }
    size_t waiting_times_count() const { return waiting_times_.size(); }

    // Reports a value to a histogram once per interval of output time.
    class PeriodicUmaLogger {
    public:
        PeriodicUmaLogger(const std::string& uma_name, int report_interval_ms, int max_value);
        PeriodicUmaLogger(const PeriodicUmaLogger&) = delete;
        PeriodicUmaLogger& operator=(const PeriodicUmaLogger&) = delete;
        virtual ~PeriodicUmaLogger();
        void AdvanceClock(int step_ms);

    protected:
        void LogToUma(int value) const;
        virtual int Metric() const = 0;
        virtual void Reset() = 0;

        const std::string uma_name_;
        const int report_interval_ms_;
        const int max_value_;
        int timer_ = 0;
    };

    class PeriodicUmaCount final : public PeriodicUmaLogger {
    public:
        PeriodicUmaCount(const std::string& uma_name, int report_interval_ms, int max_value);
        ~PeriodicUmaCount() override;
        void RegisterSample();

    protected:
        int Metric() const override;
        void Reset() override;

    private:
        int counter_ = 0;
    };

    class PeriodicUmaAverage final : public PeriodicUmaLogger {
    public:
        PeriodicUmaAverage(const std::string& uma_name, int report_interval_ms, int max_value);
        ~PeriodicUmaAverage() override;
        void RegisterSample(int value);

    protected:
        int Metric() const override;
        void Reset() override;

    private:
        double sum_ = 0.0;
        int counter_ = 0;
    };

private:
    static constexpr size_t kMaxWaitingTimes = 100;

    size_t preemptive_samples_ = 0;
    size_t accelerate_samples_ = 0;
    size_t added_zero_samples_ = 0;
    size_t expanded_speech_samples_ = 0;
    size_t expanded_noise_samples_ = 0;
    size_t discarded_packets_ = 0;
    size_t lost_timestamps_ = 0;
    uint32_t timestamps_since_last_report_ = 0;
    std::deque<int> waiting_times_;
    uint32_t secondary_decoded_samples_ = 0;
    PeriodicUmaCount delayed_packet_outage_counter_;
    PeriodicUmaAverage excess_buffer_delay_;
    // The periodic loggers' clock: the rate it counts in and the samples x 1000 not yet a
    // whole millisecond.
    int clock_fs_hz_ = 0;
    int64_t clock_remainder_ = 0;
};

}  // namespace webrtc
