/*
 * Turns packet arrival times into a target buffer level. Update measures the gap since the
 * previous packet in packet lengths, folds it into a decaying histogram, reads the level off the
 * histogram's tail, lets the peak detector raise it, and finally applies the delay limits. Levels
 * are Q8 packets, so 256 is one packet, while histogram entries are Q30 probabilities that add up
 * to about one. SetPacketAudioLength supplies the length that the millisecond limits are converted
 * with; until it is called, those limits are not applied.
 */
#include "playout/neteq/delay_manager.h"

#include <algorithm>
#include <limits>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/neteq/wrap_compare.h"

namespace webrtc {

namespace {

constexpr int kProbabilityOneQ30 = 1 << 30;
// Upper bound for the forget factor, 32748 / 32768 or about 0.9994 kept per packet.
constexpr int kForgetFactorLimitQ15 = 32748;
// 0.05 and 0.0005 of the arrivals may come later than the target level.
constexpr int kLimitProbability = 53687091;
constexpr int kLimitProbabilityStreaming = 536871;
constexpr uint64_t kMaxHoldingDelayMs = 640;
// Ten minutes without a new maximum before the streaming maximum starts to decay.
constexpr uint64_t kMaxIatSumAgeMs = 600000;

}  // namespace

// The histogram has kMaxIat + 1 = 65 entries, for gaps of 0 to 64 packets. The peak detector is
// not owned and has to outlive this object.
DelayManager::DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kMaxIat + 1, 0),
      packet_iat_stopwatch_(tick_timer->GetNewStopwatch()),
      max_iat_stopwatch_(tick_timer->GetNewStopwatch()),
      peak_detector_(peak_detector) {
    // Has to come before Reset, which calls into the detector.
    RTC_CHECK(peak_detector_);
    Reset();
}

DelayManager::~DelayManager() = default;

void DelayManager::ResetHistogram() {
    // Starts with probability 1/2 at 0 packets, halving per packet.
    for (size_t i = 0; i < iat_vector_.size(); ++i) {
        // Only the first 14 entries are nonzero: 8193, 4096, 2048 and so on down to 1, each
        // shifted by 16. They add up to 16384 << 16, exactly one in Q30; the 2 extra in 16386
        // supplies the last unit.
        iat_vector_[i] = i + 1 < 15 ? (16386 >> (i + 1)) << 16 : 0;
    }
    base_target_level_ = 4;
    target_level_ = base_target_level_ << 8;
}

int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz,
                         uint64_t holding_delay_ms) {
    if (sample_rate_hz <= 0) {
        return -1;
    }
    // There is no earlier arrival to measure against, so the first packet only sets the reference
    // point.
    if (!first_packet_received_) {
        packet_iat_stopwatch_->Restart();
        last_seq_no_ = sequence_number;
        last_timestamp_ = timestamp;
        first_packet_received_ = true;
        return 0;
    }

    // A reordered or repeated packet gives no usable timestamp step, so the configured length
    // serves as the fallback.
    int packet_len_ms = packet_len_ms_;
    if (IsNewerTimestamp(timestamp, last_timestamp_) &&
        IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
        // The uint16_t cast keeps the step right across a wrap, and the newer-than test above
        // keeps it from being zero. At 8000 Hz, a timestamp step of 320 over 2 sequence numbers
        // gives 160 samples, or 20 ms.
        const uint32_t packet_len_samp =
            (timestamp - last_timestamp_) / static_cast<uint16_t>(sequence_number - last_seq_no_);
        const uint64_t len_ms =
            static_cast<uint64_t>(packet_len_samp) * 1000u / static_cast<uint64_t>(sample_rate_hz);
        packet_len_ms = static_cast<int>(
            std::min<uint64_t>(len_ms, static_cast<uint64_t>(std::numeric_limits<int>::max())));
    }

    // With no known length there is nothing to divide by, so only the reference point below moves
    // on.
    if (packet_len_ms > 0) {
        // Time spent in the jitter absorber is not network delay.
        const uint64_t capped_holding = std::min(holding_delay_ms, kMaxHoldingDelayMs);
        // The gap is taken between the moments the two packets reached the absorber. If the
        // previous packet was held 30 ms, this one 50 ms, and 40 ms passed between the calls, the
        // gap is 30 + 40 - 50 = 20 ms. The subtraction is guarded because the values are unsigned.
        const uint64_t elapsed = packet_iat_stopwatch_->ElapsedMs();
        const uint64_t arrived = last_holding_delay_ms_ + elapsed;
        const uint64_t gap = arrived > capped_holding ? arrived - capped_holding : 0;
        uint64_t iat_packets = gap / static_cast<uint64_t>(packet_len_ms);

        // Needs the stopwatch and last_seq_no_ as the previous packet left them, so it runs before
        // both are updated.
        if (streaming_mode_) {
            UpdateCumulativeSums(packet_len_ms, sequence_number);
        }

        if (IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
            // Lost packets stretch the gap without being late themselves.
            const uint16_t lost = static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
            // After packet 10, packet 13 with a gap of 3 packets has 2 losses before it and counts
            // as 1. The min stops the unsigned count from wrapping below zero.
            iat_packets -= std::min<uint64_t>(iat_packets, lost);
        } else if (!IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
            // A late packet is charged for how far it lies behind the expected number: 8 after 10
            // adds 3, and a repeat of 10 adds 1.
            iat_packets += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
        }
        last_holding_delay_ms_ = capped_holding;

        // Longer gaps all land in the last histogram entry, which keeps the index in range.
        const int iat = static_cast<int>(std::min<uint64_t>(iat_packets, kMaxIat));
        // Updated before the level is calculated so that this arrival already counts in it.
        UpdateHistogram(static_cast<size_t>(iat));
        target_level_ = CalculateTargetLevel(iat);
        if (streaming_mode_) {
            target_level_ = std::max(target_level_, max_iat_cumulative_sum_);
        }
        LimitTargetLevel();
    }

    packet_iat_stopwatch_->Restart();
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    return 0;
}

// Tracks how far arrivals have fallen behind the expected pace, in Q8 packets. With 20 ms packets,
// the next packet in sequence arriving after 60 ms adds 768 - 256 - 2 = 510. The constant 2 lets
// the sum drain slowly when packets are on time, and the clamp stops early arrivals from building
// up credit.
void DelayManager::UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number) {
    const int64_t iat_packets_q8 =
        static_cast<int64_t>(packet_iat_stopwatch_->ElapsedMs() << 8) / packet_len_ms;
    // The wrap-aware difference keeps a sequence-number wrap from looking like 65535 losses.
    const int64_t expected_q8 =
        static_cast<int64_t>(SequenceNumberDiff(sequence_number, last_seq_no_)) * 256;
    int64_t sum = static_cast<int64_t>(iat_cumulative_sum_) + iat_packets_q8 - expected_q8 - 2;
    sum = std::clamp<int64_t>(sum, 0, std::numeric_limits<int>::max());
    iat_cumulative_sum_ = static_cast<int>(sum);
    if (iat_cumulative_sum_ > max_iat_cumulative_sum_) {
        max_iat_cumulative_sum_ = iat_cumulative_sum_;
        max_iat_stopwatch_->Restart();
    }
    // Once the maximum is stale it shrinks by 2 / 256 of a packet per call, until the current sum
    // exceeds it and restarts the clock.
    if (max_iat_stopwatch_->ElapsedMs() > kMaxIatSumAgeMs) {
        max_iat_cumulative_sum_ -= 2;
    }
}

// Scales every entry by the forget factor f and adds 1 - f to the observed one, so the total stays
// near one.
void DelayManager::UpdateHistogram(size_t iat_packets) {
    RTC_DCHECK_LT(iat_packets, iat_vector_.size());
    int64_t vector_sum = 0;
    for (int& entry : iat_vector_) {
        // A Q30 value times a Q15 factor needs more than 32 bits.
        entry = static_cast<int>((static_cast<int64_t>(entry) * iat_factor_) >> 15);
        vector_sum += entry;
    }
    const int increment = (32768 - iat_factor_) << 15;
    iat_vector_[iat_packets] += increment;
    vector_sum += increment;

    // Rounding leaves the sum a little off 1; take the difference from the lowest entries.
    int64_t deviation = vector_sum - kProbabilityOneQ30;
    // No entry changes by more than a sixteenth of itself, so the correction can spread over
    // several entries and cannot make one negative.
    for (size_t i = 0; i < iat_vector_.size() && deviation != 0; ++i) {
        int64_t correction =
            std::min<int64_t>(deviation < 0 ? -deviation : deviation, iat_vector_[i] >> 4);
        if (deviation > 0) {
            correction = -correction;
        }
        iat_vector_[i] += static_cast<int>(correction);
        deviation += correction;
    }

    // The factor starts at 0, so the first update after a reset replaces the whole histogram with
    // one entry. It then grows through 8187 and 14327, so early packets weigh heavily, and settles
    // at 32745, where the shifted difference becomes 0.
    iat_factor_ += (kForgetFactorLimitQ15 - iat_factor_) >> 2;
}

void DelayManager::LimitTargetLevel() {
    // Taken before the limits below, so it reports the delay that the arrivals alone call for. A
    // level of 768 with 20 ms packets gives 60 ms.
    least_required_delay_ms_ =
        static_cast<int>((static_cast<int64_t>(target_level_) * packet_len_ms_) >> 8);
    int64_t target = target_level_;
    // Later steps override earlier ones: the maximum beats the minimum, and the buffer size beats
    // both. A minimum of 100 ms with 20 ms packets is 1280, or 5 packets.
    if (packet_len_ms_ > 0 && minimum_delay_ms_ > 0) {
        target = std::max<int64_t>(target,
                                   (static_cast<int64_t>(minimum_delay_ms_) << 8) / packet_len_ms_);
    }
    if (packet_len_ms_ > 0 && maximum_delay_ms_ > 0) {
        target = std::min<int64_t>(target,
                                   (static_cast<int64_t>(maximum_delay_ms_) << 8) / packet_len_ms_);
    }
    // Three quarters of the packet buffer at most, one packet at least.
    target = std::min<int64_t>(target, static_cast<int64_t>(max_packets_in_buffer_) * 192);
    target_level_ = static_cast<int>(std::max<int64_t>(target, 256));
}

// Walks up the histogram until the probability of a longer gap is within the limit. With 0.10,
// 0.70, 0.17 and 0.03 for gaps of 0 to 3, the tail is 0.20 after 1 and 0.03 after 2, so the level
// is 2 packets, or 512. The search starts at 1, so the result is never below one packet.
int DelayManager::CalculateTargetLevel(int iat_packets) {
    const int limit_probability = streaming_mode_ ? kLimitProbabilityStreaming : kLimitProbability;
    int64_t sum = kProbabilityOneQ30 - iat_vector_[0];
    size_t index = 1;
    sum -= iat_vector_[index];
    while (sum > limit_probability && index < static_cast<size_t>(kMaxIat)) {
        ++index;
        sum -= iat_vector_[index];
    }
    base_target_level_ = static_cast<int>(index);
    int target_level = base_target_level_;
    // This call also records the gap in the detector's history, so calling it again for the same
    // packet would distort the peak periods.
    if (peak_detector_->Update(iat_packets, target_level)) {
        target_level = std::max(target_level, peak_detector_->MaxPeakHeight());
    }
    target_level = std::max(target_level, 1);
    target_level_ = target_level << 8;
    return target_level_;
}

int DelayManager::SetPacketAudioLength(int length_ms) {
    if (length_ms <= 0) {
        RTC_LOG(LS_ERROR) << "SetPacketAudioLength"
                          << ": "
                          << "length_ms = " << length_ms;
        return -1;
    }
    packet_len_ms_ = length_ms;
    peak_detector_->SetPacketAudioLength(packet_len_ms_);
    // The time measured so far belongs to the old packet length, so timing starts afresh.
    packet_iat_stopwatch_->Restart();
    last_pack_cng_or_dtmf_ = 1;
    return 0;
}

// Also turns streaming mode off, so it has to be set again afterwards. The configured minimum and
// maximum delays are kept.
void DelayManager::Reset() {
    packet_len_ms_ = 0;
    streaming_mode_ = false;
    peak_detector_->Reset();
    ResetHistogram();
    iat_factor_ = 0;
    packet_iat_stopwatch_->Restart();
    max_iat_stopwatch_->Restart();
    iat_cumulative_sum_ = 0;
    max_iat_cumulative_sum_ = 0;
    last_pack_cng_or_dtmf_ = 1;
}

double DelayManager::EstimatedClockDriftPpm() const {
    double sum = 0.0;
    for (size_t i = 0; i < iat_vector_.size(); ++i) {
        sum += static_cast<double>(i) * iat_vector_[i];
    }
    sum /= static_cast<double>(kProbabilityOneQ30);
    return (sum - 1.0) * 1000000.0;
}

bool DelayManager::PeakFound() const { return peak_detector_->peak_found(); }

void DelayManager::ResetPacketIatCount() { packet_iat_stopwatch_->Restart(); }

// With 20 ms packets the window is 256. A target of 1024 gives limits of 768 and 1024, while 512
// gives 384 and 640, so the range stays at least 20 ms wide for short targets. If either pointer
// is null, neither limit is written.
void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
    if (!lower_limit || !higher_limit) {
        RTC_LOG(LS_ERROR) << "BufferLimits"
                          << ": "
                          << "NULL pointers supplied as input";
        return;
    }
    // 20 ms of audio in Q8 packets.
    const int window_20ms = packet_len_ms_ > 0
                                ? static_cast<int>(5120u / static_cast<unsigned>(packet_len_ms_))
                                : 0x7FFF;
    *lower_limit = (target_level_ * 3) / 4;
    *higher_limit = std::max(target_level_, *lower_limit + window_20ms);
}

// Same rule as the higher limit above with a 30 ms window: a target of 1024 with 20 ms packets
// gives 768 + 384 = 1152.
void DelayManager::ExtraBufferLimits(int* limit) const {
    if (!limit) {
        RTC_LOG(LS_ERROR) << "ExtraBufferLimits"
                          << ": "
                          << "NULL pointers supplied as input";
        return;
    }
    const int window_30ms = packet_len_ms_ > 0
                                ? static_cast<int>(7680u / static_cast<unsigned>(packet_len_ms_))
                                : 0x7FFF;
    *limit = std::max(target_level_, (target_level_ * 3) / 4 + window_30ms);
}

// The state is 1 after comfort noise or DTMF and turns to -1 at the first other packet. It stays
// -1 until the setter or another such packet changes it; 0 stays 0.
void DelayManager::LastDecodedWasCngOrDtmf(bool it_was) {
    if (it_was) {
        last_pack_cng_or_dtmf_ = 1;
    } else if (last_pack_cng_or_dtmf_ != 0) {
        last_pack_cng_or_dtmf_ = -1;
    }
}

// Advances the expected number so that the empty packet is not taken for a loss at the next
// Update.
void DelayManager::RegisterEmptyPacket() { ++last_seq_no_; }

// Refuses a delay above the maximum or above three quarters of the buffer: 20 ms packets and 50
// slots allow 750 ms. A refused value leaves the old one in force.
bool DelayManager::SetMinimumDelay(int delay_ms) {
    if ((maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) ||
        (packet_len_ms_ > 0 &&
         static_cast<int64_t>(delay_ms) > ((static_cast<int64_t>(packet_len_ms_) *
                                            static_cast<int64_t>(max_packets_in_buffer_) * 3) >>
                                           2))) {
        return false;
    }
    minimum_delay_ms_ = delay_ms;
    return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
    // Zero removes the limit, and is handled first because the comparison below would reject it
    // once a packet length is set.
    if (delay_ms == 0) {
        maximum_delay_ms_ = 0;
        return true;
    }
    if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) {
        return false;
    }
    maximum_delay_ms_ = delay_ms;
    return true;
}

}  // namespace webrtc
