#pragma once

#include <stdint.h>

#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet.h"

namespace webrtc {

// Converts between RTP timestamps and the engine's sample clock for codecs whose
// sample rate differs from their RTP clock rate.
class TimestampScaler {
public:
    explicit TimestampScaler(const DecoderDatabase& decoder_database)
        : decoder_database_(decoder_database) {}
    TimestampScaler(const TimestampScaler&) = delete;
    TimestampScaler& operator=(const TimestampScaler&) = delete;
    virtual ~TimestampScaler() = default;

    virtual void Reset();
    virtual void ToInternal(Packet* packet);
    virtual void ToInternal(PacketList* packet_list);
    virtual uint32_t ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type);
    virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

private:
    bool first_packet_received_ = false;
    int numerator_ = 1;
    int denominator_ = 1;
    uint32_t external_ref_ = 0;
    uint32_t internal_ref_ = 0;
    const DecoderDatabase& decoder_database_;
};

}  // namespace webrtc
