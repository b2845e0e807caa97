/*
 * Scales the distance of a timestamp from a pair of matching reference points, which each scaled
 * forward conversion moves, so that ToExternal works relative to the packet converted last.
 */
#include "playout/neteq/timestamp_scaler.h"

namespace webrtc {

// The ratio stays; the next scaled conversion sets both references to its own timestamp.
void TimestampScaler::Reset() { first_packet_received_ = false; }

void TimestampScaler::ToInternal(Packet* packet) {
    if (!packet) {
        return;
    }
    packet->timestamp = ToInternal(packet->timestamp, packet->payload_type);
}

void TimestampScaler::ToInternal(PacketList* packet_list) {
    for (Packet& packet : *packet_list) {
        ToInternal(&packet);
    }
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type) {
    const DecoderDatabase::DecoderInfo* info = decoder_database_.GetDecoderInfo(rtp_payload_type);
    if (!info) {
        return external_timestamp;
    }
    // Comfort noise and DTMF keep the ratio of the codec before them.
    if (!(info->IsComfortNoise() || info->IsDtmf())) {
        numerator_ = info->SampleRateHz();
        const int clock_rate = info->GetFormat().clockrate_hz;
        denominator_ = clock_rate == 0 ? numerator_ : clock_rate;
    }
    if (numerator_ == denominator_ || denominator_ == 0) {
        return external_timestamp;
    }
    if (!first_packet_received_) {
        external_ref_ = external_timestamp;
        internal_ref_ = external_timestamp;
        first_packet_received_ = true;
    }
    // Signed, so an older packet steps the internal clock back. At 16000 Hz with a clock rate of
    // 8000, a step of 160 becomes 320.
    const int64_t external_diff = static_cast<int64_t>(external_timestamp) - external_ref_;
    internal_ref_ += static_cast<uint32_t>(external_diff * numerator_ / denominator_);
    external_ref_ = external_timestamp;
    return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
    if (!first_packet_received_ || numerator_ == denominator_ || numerator_ == 0) {
        return internal_timestamp;
    }
    const int64_t internal_diff = static_cast<int64_t>(internal_timestamp) - internal_ref_;
    return external_ref_ + static_cast<uint32_t>(internal_diff * denominator_ / numerator_);
}

}  // namespace webrtc
