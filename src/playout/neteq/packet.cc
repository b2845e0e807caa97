/*
 * Defines how packets are moved, cloned and ordered; a packet with a parsed frame can be moved but
 * not cloned.
 */
#include "playout/neteq/packet.h"

#include <utility>

#include "playout/base/checks.h"

namespace webrtc {

Packet::Packet() = default;
Packet::Packet(Packet&& b) = default;
Packet::~Packet() = default;
Packet& Packet::operator=(Packet&& b) = default;

Packet Packet::Clone() const {
    RTC_CHECK(!frame);
    Packet clone;
    clone.timestamp = timestamp;
    clone.sequence_number = sequence_number;
    clone.payload_type = payload_type;
    clone.payload.SetData(payload.data(), payload.size());
    clone.priority = priority;
    return clone;
}

bool Packet::operator<(const Packet& rhs) const {
    if (timestamp != rhs.timestamp) {
        // The unsigned difference keeps order across wrap-around: 0xFFFFFFF0 sorts before 0x10,
        // because 0x10 - 0xFFFFFFF0 is 0x20. Sequence numbers below work the same way in 16 bits.
        return static_cast<uint32_t>(rhs.timestamp - timestamp) < 0x7FFFFFFFu;
    }
    if (sequence_number != rhs.sequence_number) {
        return static_cast<uint16_t>(rhs.sequence_number - sequence_number) < 0x7FFFu;
    }
    return priority < rhs.priority;
}

bool Packet::operator==(const Packet& rhs) const {
    return timestamp == rhs.timestamp && sequence_number == rhs.sequence_number &&
           priority == rhs.priority;
}

}  // namespace webrtc
