#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/base/tick_timer.h"
#include "playout/neteq/delay_peak_detector.h"

namespace webrtc {

// Chooses how much audio to keep buffered: a histogram of packet inter-arrival times (in
// packets, Q30 probabilities) gives the level that covers all but a small share of arrivals,
// raised for recurring delay peaks and kept within the configured delay limits.
class DelayManager {
public:
    using IATVector = std::vector<int>;

    DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                 const TickTimer* tick_timer);
    DelayManager(const DelayManager&) = delete;
    DelayManager& operator=(const DelayManager&) = delete;
    virtual ~DelayManager();

    virtual const IATVector& iat_vector() const { return iat_vector_; }
    // Measures one speech packet. Returns -1 for a non-positive sample rate, else 0.
    virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz,
                       uint64_t holding_delay_ms = 0);
    // Q8 packets.
    virtual int CalculateTargetLevel(int iat_packets);
    virtual int SetPacketAudioLength(int length_ms);
    virtual void Reset();
    virtual double EstimatedClockDriftPpm() const;
    virtual bool PeakFound() const;
    virtual void ResetPacketIatCount();
    // Q8 packets.
    virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
    virtual void ExtraBufferLimits(int* limit) const;
    virtual int TargetLevel() const { return target_level_; }
    virtual void LastDecodedWasCngOrDtmf(bool it_was);
    virtual void RegisterEmptyPacket();
    virtual bool SetMinimumDelay(int delay_ms);
    virtual bool SetMaximumDelay(int delay_ms);
    virtual int least_required_delay_ms() const { return least_required_delay_ms_; }
    virtual int base_target_level() const { return base_target_level_; }
    virtual void set_streaming_mode(bool value) { streaming_mode_ = value; }
    virtual int last_pack_cng_or_dtmf() const { return last_pack_cng_or_dtmf_; }
    virtual void set_last_pack_cng_or_dtmf(int value) { last_pack_cng_or_dtmf_ = value; }

    static constexpr int kMaxIat = 64;

private:
    void ResetHistogram();
    void UpdateHistogram(size_t iat_packets);
    void LimitTargetLevel();
    void UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number);

    bool first_packet_received_ = false;
    const size_t max_packets_in_buffer_;
    IATVector iat_vector_;
    int iat_factor_ = 0;
    std::unique_ptr<TickTimer::Stopwatch> packet_iat_stopwatch_;
    int base_target_level_ = 4;
    int target_level_ = 1024;
    int packet_len_ms_ = 0;
    bool streaming_mode_ = false;
    uint16_t last_seq_no_ = 0;
    uint32_t last_timestamp_ = 0;
    int minimum_delay_ms_ = 0;
    int least_required_delay_ms_ = 1024;
    int maximum_delay_ms_ = 1024;
    int iat_cumulative_sum_ = 0;
    int max_iat_cumulative_sum_ = 0;
    std::unique_ptr<TickTimer::Stopwatch> max_iat_stopwatch_;
    DelayPeakDetector* peak_detector_;
    int last_pack_cng_or_dtmf_ = 1;
    uint64_t last_holding_delay_ms_ = 0;
};

}  // namespace webrtc
