/*
 * Pairs a packet's bytes with the header parsed from them. All the work happens in the
 * constructor, and the accessors only read its results. The virtual lengths describe a packet that
 * may have been longer than the bytes held here.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "playout/neteq/rtp_header.h"
#include "playout/neteq/rtp_header_parser.h"

namespace webrtc {
namespace test {

// An RTP packet split into its parsed header and payload; owns the packet bytes.
class Packet {
public:
    // `virtual_packet_length` must not be below `allocated_bytes`.
    Packet(std::unique_ptr<uint8_t[]> packet_memory, size_t allocated_bytes,
           size_t virtual_packet_length, double time_ms, const RtpHeaderParser& parser);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    const RTPHeader& header() const { return header_; }
    // Points into the memory owned by this object, so it must not outlive it. Null when
    // valid_header() is false.
    const uint8_t* payload() const { return payload_; }
    size_t packet_length_bytes() const { return packet_length_bytes_; }
    size_t payload_length_bytes() const { return payload_length_bytes_; }
    size_t virtual_packet_length_bytes() const { return virtual_packet_length_bytes_; }
    size_t virtual_payload_length_bytes() const { return virtual_payload_length_bytes_; }
    double time_ms() const { return time_ms_; }
    bool valid_header() const { return valid_header_; }

private:
    bool ParseHeader(const RtpHeaderParser& parser);

    RTPHeader header_;
    std::unique_ptr<uint8_t[]> payload_memory_;
    const uint8_t* payload_ = nullptr;
    const size_t packet_length_bytes_;
    size_t payload_length_bytes_ = 0;
    const size_t virtual_packet_length_bytes_;
    size_t virtual_payload_length_bytes_ = 0;
    const double time_ms_;
    // Must stay the last member: its initialiser runs ParseHeader, which reads the memory and
    // lengths above and writes the payload fields. Declared earlier, it would read members not yet
    // set, and their default initialisers would then overwrite its results.
    bool valid_header_;
};

}  // namespace test
}  // namespace webrtc
