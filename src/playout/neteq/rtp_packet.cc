/*
 * Takes ownership of the packet bytes and parses the header once, during construction. When the
 * header is usable, the payload pointer and lengths are derived from it; otherwise they keep their
 * null and zero defaults.
 */
#include "playout/neteq/rtp_packet.h"

#include <utility>

#include "playout/base/checks.h"

namespace webrtc {
namespace test {

Packet::Packet(std::unique_ptr<uint8_t[]> packet_memory, size_t allocated_bytes,
               size_t virtual_packet_length, double time_ms, const RtpHeaderParser& parser)
    : payload_memory_(std::move(packet_memory)),
      packet_length_bytes_(allocated_bytes),
      virtual_packet_length_bytes_(virtual_packet_length),
      time_ms_(time_ms),
      valid_header_(ParseHeader(parser)) {}

bool Packet::ParseHeader(const RtpHeaderParser& parser) {
    const bool parsed = parser.Parse(payload_memory_.get(), packet_length_bytes_, &header_);
    // A header-only packet with padding still carries a usable header.
    const bool valid =
        parsed || (header_.header_length == packet_length_bytes_ && header_.padding_length > 0);
    // header_ may be partly filled at this point, so callers need valid_header() before relying on
    // it.
    if (!valid) {
        return false;
    }
    RTC_CHECK_GE(virtual_packet_length_bytes_, packet_length_bytes_);
    payload_ = payload_memory_.get() + header_.header_length;
    // Padding is not subtracted: 172 stored bytes with a 12-byte header give 160, whatever the
    // padding length.
    payload_length_bytes_ = packet_length_bytes_ - header_.header_length;
    virtual_payload_length_bytes_ = virtual_packet_length_bytes_ - header_.header_length;
    return true;
}

}  // namespace test
}  // namespace webrtc
