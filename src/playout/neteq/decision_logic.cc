#include "playout/neteq/decision_logic.h"

#include <algorithm>

#include "playout/neteq/wrap_compare.h"

namespace webrtc {

size_t SamplesLeft(const SyncBuffer& sync_buffer, const Expand& expand) {
    const size_t future = sync_buffer.FutureLength();
    const size_t overlap = expand.overlap_length();
    return future > overlap ? future - overlap : 0;
}

void CngDurationControl::Update(uint32_t target_timestamp, uint32_t available_timestamp,
                                uint32_t samples) {
    if (!enabled_) {
        return;
    }
    if (target_timestamp == target_timestamp_ && available_timestamp == available_timestamp_) {
        generated_samples_ += samples;
    } else {
        target_timestamp_ = target_timestamp;
        available_timestamp_ = available_timestamp;
        generated_samples_ = samples;
    }
}

bool CngDurationControl::HasGeneratedEnoughSamples(uint32_t target_timestamp,
                                                   uint32_t available_timestamp) const {
    if (!enabled_ || generated_samples_ == 0 || target_timestamp != target_timestamp_ ||
        available_timestamp != available_timestamp_) {
        return false;
    }
    return IsNewerTimestamp(target_timestamp + generated_samples_, available_timestamp);
}

DecisionLogic* DecisionLogic::Create(int fs_hz, size_t output_size_samples, int playout_mode,
                                     DecoderDatabase* decoder_database,
                                     const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                                     BufferLevelFilter* buffer_level_filter,
                                     const TickTimer* tick_timer, bool absorber_enabled) {
    switch (playout_mode) {
        case 0:
        case 3:
            return new DecisionLogicNormal(fs_hz, output_size_samples, playout_mode,
                                           decoder_database, packet_buffer, delay_manager,
                                           buffer_level_filter, tick_timer, absorber_enabled);
        case 1:
        case 2:
            return new DecisionLogicFax(fs_hz, output_size_samples, playout_mode, decoder_database,
                                        packet_buffer, delay_manager, buffer_level_filter,
                                        tick_timer, absorber_enabled);
        default:
            return nullptr;
    }
}

DecisionLogic::DecisionLogic(int fs_hz, size_t output_size_samples, int playout_mode,
                             DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                             DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                             const TickTimer* tick_timer, bool absorber_enabled)
    : decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      timescale_countdown_(tick_timer_->GetNewCountdown(kMinTimescaleInterval + 1)),
      playout_mode_(playout_mode),
      absorber_enabled_(absorber_enabled),
      cng_duration_control_(absorber_enabled) {
    delay_manager_->set_streaming_mode(playout_mode_ == 3);
    SetSampleRate(fs_hz, output_size_samples);
}

DecisionLogic::~DecisionLogic() = default;

void DecisionLogic::SoftReset() {
    packet_length_samples_ = 0;
    sample_memory_ = 0;
    prev_time_scale_ = false;
    timescale_countdown_->Restart(kMinTimescaleInterval + 1);
}

void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
    fs_mult_ = fs_hz / 8000;
    output_size_samples_ = output_size_samples;
}

Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                                      size_t decoder_frame_length, const Packet* next_packet,
                                      Modes prev_mode, bool play_dtmf,
                                      size_t generated_noise_samples, bool* reset_decoder,
                                      uint64_t absorber_backlog) {
    if (prev_mode == kModeRfc3389Cng) {
        cng_state_ = kCngRfc3389On;
    } else if (prev_mode == kModeCodecInternalCng) {
        cng_state_ = kCngInternalOn;
    }
    const size_t cur_size_samples =
        SamplesLeft(sync_buffer, expand) + packet_buffer_.NumSamplesInBuffer(decoder_frame_length);
    prev_time_scale_ =
        prev_time_scale_ &&
        (prev_mode == kModeAccelerateSuccess || prev_mode == kModeAccelerateLowEnergy ||
         prev_mode == kModePreemptiveExpandSuccess || prev_mode == kModePreemptiveExpandLowEnergy);
    absorber_backlog_ = absorber_backlog;
    FilterBufferLevel(cur_size_samples, prev_mode);
    return GetDecisionSpecialized(sync_buffer, expand, decoder_frame_length, next_packet, prev_mode,
                                  play_dtmf, reset_decoder, generated_noise_samples);
}

void DecisionLogic::ExpandDecision(Operations operation) {
    if (operation == kExpand) {
        ++num_consecutive_expands_;
    } else {
        num_consecutive_expands_ = 0;
    }
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples, Modes prev_mode) {
    if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng) {
        return;
    }
    buffer_level_filter_->SetTargetBufferLevel(delay_manager_->base_target_level());
    uint64_t buffer_size_packets = 0;
    if (packet_length_samples_ > 0) {
        buffer_size_packets = buffer_size_samples / packet_length_samples_;
    }
    if (absorber_enabled_) {
        buffer_size_packets += absorber_backlog_;
    }
    int sample_memory_local = 0;
    if (prev_time_scale_) {
        sample_memory_local = sample_memory_;
        timescale_countdown_->Restart(kMinTimescaleInterval);
    }
    buffer_level_filter_->Update(
        static_cast<int>(std::min<uint64_t>(buffer_size_packets, INT32_MAX)), sample_memory_local,
        static_cast<int>(packet_length_samples_));
    prev_time_scale_ = false;
}

DecisionLogicNormal::~DecisionLogicNormal() = default;

Operations DecisionLogicNormal::GetDecisionSpecialized(const SyncBuffer& sync_buffer,
                                                       const Expand& expand,
                                                       size_t decoder_frame_length,
                                                       const Packet* packet, Modes prev_mode,
                                                       bool play_dtmf, bool* reset_decoder,
                                                       size_t generated_noise_samples) {
    // After a decoder error the engine resets with the packet in hand; without one it can only
    // conceal.
    if (prev_mode == kModeError) {
        return packet ? kUndefined : kExpand;
    }
    if (!packet) {
        return NoPacket(play_dtmf);
    }
    const uint32_t target_timestamp = sync_buffer.end_timestamp();
    const uint32_t available_timestamp = packet->timestamp;
    if (decoder_database_->IsComfortNoise(packet->payload_type)) {
        return CngOperation(prev_mode, target_timestamp, available_timestamp,
                            generated_noise_samples);
    }
    // 100 blocks (1 s) of concealment: the stream is lost, so the decoder restarts on the
    // packet that finally came instead of merging into a second of synthetic audio.
    if (num_consecutive_expands_ > kReinitAfterExpands) {
        *reset_decoder = true;
        return kNormal;
    }
    if (target_timestamp == available_timestamp) {
        return ExpectedPacketAvailable(prev_mode, play_dtmf);
    }
    // A packet behind the playout point, by up to 40000 samples at 8 kHz (5 s): the sender's
    // timeline moved back (a restart or a jump), and playout re-anchors on this packet rather
    // than discard every packet that follows.
    if (PacketBuffer::IsObsoleteTimestamp(available_timestamp, target_timestamp,
                                          40000u * static_cast<uint32_t>(fs_mult_))) {
        return kUndefined;
    }
    return FuturePacketAvailable(sync_buffer, expand, decoder_frame_length, prev_mode,
                                 target_timestamp, available_timestamp, play_dtmf,
                                 generated_noise_samples);
}

// Nothing to decode: keep playing the comfort noise that is on, else conceal the gap.
Operations DecisionLogicNormal::NoPacket(bool play_dtmf) {
    if (cng_state_ == kCngRfc3389On) {
        return kRfc3389CngNoPacket;
    }
    if (cng_state_ == kCngInternalOn) {
        return kCodecInternalCng;
    }
    return play_dtmf ? kDtmf : kExpand;
}

Operations DecisionLogicNormal::CngOperation(Modes prev_mode, uint32_t target_timestamp,
                                             uint32_t available_timestamp,
                                             size_t generated_noise_samples) {
    int32_t timestamp_diff = static_cast<int32_t>(
        static_cast<uint32_t>(generated_noise_samples + target_timestamp) - available_timestamp);
    const int32_t optimal_level_samples =
        static_cast<int32_t>((static_cast<int64_t>(delay_manager_->TargetLevel()) *
                              static_cast<int64_t>(packet_length_samples_)) >>
                             8);
    // TargetLevel is in packets in Q8. The noise packet lies ahead of the playout point; when
    // it lies more than half a target level further than the target delay, the noise is
    // fast-forwarded so the delay after the silence is not longer than the target.
    const int64_t excess_waiting_time_samples =
        -static_cast<int64_t>(timestamp_diff) - optimal_level_samples;
    if (excess_waiting_time_samples > optimal_level_samples / 2) {
        noise_fast_forward_ += static_cast<size_t>(excess_waiting_time_samples);
        timestamp_diff = -optimal_level_samples;
    }
    // Not yet time for the new noise parameters: go on with the current noise.
    if (timestamp_diff < 0 && prev_mode == kModeRfc3389Cng) {
        return kRfc3389CngNoPacket;
    }
    noise_fast_forward_ = 0;
    return kRfc3389Cng;
}

// The packet that continues the playout is here: decode it, and stretch or shrink time when
// the filtered buffer level is outside the delay manager's limits.
Operations DecisionLogicNormal::ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf) {
    // Right after concealment (the merge is done in decoding) or during a tone, time is not
    // scaled: either would be audible.
    if (prev_mode == kModeExpand || play_dtmf) {
        return kNormal;
    }
    int low_limit = 0;
    int high_limit = 0;
    delay_manager_->BufferLimits(&low_limit, &high_limit);
    const int level = buffer_level_filter_->filtered_current_level();
    // Four times the upper limit is a backlog (a burst after a stall) that ordinary
    // acceleration would take too long to drain; it is not held back by the interval below.
    if (level >= 4 * high_limit) {
        return kFastAccelerate;
    }
    // At least kMinTimescaleInterval packets between two time-scale operations, so the
    // filtered level can react to the last one before the next is chosen.
    if (!TimescaleAllowed()) {
        return kNormal;
    }
    if (level >= high_limit) {
        return kAccelerate;
    }
    if (level < low_limit) {
        return kPreemptiveExpand;
    }
    return kNormal;
}

Operations DecisionLogicNormal::FuturePacketAvailable(const SyncBuffer& sync_buffer,
                                                      const Expand& expand,
                                                      size_t decoder_frame_length, Modes prev_mode,
                                                      uint32_t target_timestamp,
                                                      uint32_t available_timestamp, bool play_dtmf,
                                                      size_t generated_noise_samples) {
    // A packet is here but later than the playout point: packets in between are late or lost.
    // While concealing, keep waiting for them as long as the leap is under 100 blocks (1 s),
    // fewer than kMaxWaitForPacket expands ran, the leap is still longer than the concealment
    // already played, and the buffer is not above its target; otherwise go on to the packet.
    const uint32_t leap = available_timestamp - target_timestamp;
    if (prev_mode == kModeExpand && leap < 100 * output_size_samples_ &&
        num_consecutive_expands_ < kMaxWaitForPacket &&
        leap > output_size_samples_ * static_cast<size_t>(num_consecutive_expands_) &&
        buffer_level_filter_->filtered_current_level() <= delay_manager_->TargetLevel()) {
        return play_dtmf ? kDtmf : kExpand;
    }
    const size_t cur_size_samples = SamplesLeft(sync_buffer, expand) +
                                    packet_buffer_.NumPacketsInBuffer() * decoder_frame_length;
    // During comfort noise the next speech packet is played when its time has come, when the
    // absorber is on and the buffer is above its extra limit, when the noise ran long enough for
    // the gap, or when more than four target levels wait; otherwise the noise goes on.
    if (prev_mode == kModeRfc3389Cng || prev_mode == kModeCodecInternalCng) {
        if (IsNewerTimestamp(available_timestamp,
                             static_cast<uint32_t>(target_timestamp + generated_noise_samples)) ==
                false ||
            EarlyOutCngStates() ||
            cng_duration_control_.HasGeneratedEnoughSamples(target_timestamp,
                                                            available_timestamp)) {
            return kNormal;
        }
        const size_t optimal_level =
            (static_cast<size_t>(delay_manager_->TargetLevel()) * packet_length_samples_) >> 8;
        if (cur_size_samples > optimal_level * 4) {
            return kNormal;
        }
        cng_duration_control_.Update(target_timestamp, available_timestamp,
                                     static_cast<uint32_t>(output_size_samples_));
        return prev_mode == kModeRfc3389Cng ? kRfc3389CngNoPacket : kCodecInternalCng;
    }
    // Coming out of concealment the decoded packet is merged with the synthetic audio to hide
    // the seam; otherwise the gap before the packet is concealed first.
    if (prev_mode == kModeExpand) {
        return kMerge;
    }
    return play_dtmf ? kDtmf : kExpand;
}

bool DecisionLogicNormal::EarlyOutCngStates() const {
    if (!absorber_enabled_) {
        return false;
    }
    int limit = 0;
    delay_manager_->ExtraBufferLimits(&limit);
    return buffer_level_filter_->filtered_current_level() > limit;
}

DecisionLogicFax::~DecisionLogicFax() = default;

Operations DecisionLogicFax::GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand&,
                                                    size_t, const Packet* packet, Modes, bool,
                                                    bool*, size_t generated_noise_samples) {
    const uint32_t target_timestamp = sync_buffer.end_timestamp();
    const uint32_t available_timestamp = packet ? packet->timestamp : 0;
    const int32_t diff = static_cast<int32_t>(
        static_cast<uint32_t>(generated_noise_samples + target_timestamp) - available_timestamp);
    if (packet && decoder_database_->IsComfortNoise(packet->payload_type)) {
        return diff >= 0 ? kRfc3389Cng : kRfc3389CngNoPacket;
    }
    if (!packet) {
        return FillWithoutPacket(false);
    }
    if (target_timestamp == available_timestamp || diff >= 0) {
        return kNormal;
    }
    return FillWithoutPacket(true);
}

// Fax and tone-only playout never time-scales or merges: a gap is filled by the noise that
// is on, else by the mode's own fill (alternative concealment or repeating the last audio).
Operations DecisionLogicFax::FillWithoutPacket(bool increase_timestamp) const {
    if (cng_state_ == kCngRfc3389On) {
        return kRfc3389CngNoPacket;
    }
    if (cng_state_ == kCngInternalOn) {
        return kCodecInternalCng;
    }
    if (playout_mode_ == 1) {
        return increase_timestamp ? kAlternativePlcIncreaseTimestamp : kAlternativePlc;
    }
    if (playout_mode_ == 2) {
        return increase_timestamp ? kAudioRepetitionIncreaseTimestamp : kAudioRepetition;
    }
    return kUndefined;
}

}  // namespace webrtc
