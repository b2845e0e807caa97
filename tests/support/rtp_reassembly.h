#pragma once

// Rebuilds the Annex-B frame a video sender packetised: single-unit and fragmentation-unit
// packets of H.264 or H.265, a 4-byte start code before each unit.

#include <cstdint>
#include <vector>

#include "media/rtp/rtp_header.h"

namespace vextest {

// The bytes of the fixed header and the header extension.
int RtpHeaderLength(const Plexa::RTPHeader& header);

// Appends what one RTP packet carries; a header that does not parse fails the test.
void AppendAnnexBUnit(const std::vector<uint8_t>& packet, bool h265, std::vector<uint8_t>& out);

// The frame from packets in sending order, each with its whole datagram in `bytes`.
template <typename Packet>
std::vector<uint8_t> ReassembleAnnexB(const std::vector<Packet>& packets, bool h265) {
    std::vector<uint8_t> out;
    for (const Packet& packet : packets) {
        AppendAnnexBUnit(packet.bytes, h265, out);
    }
    return out;
}

}  // namespace vextest
