#pragma once

// Generic NACK (RFC 4585): the lost sequence numbers as packet-id and bitmask pairs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtcp/rtpfb.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class Nack : public Rtpfb {
public:
    static constexpr uint8_t kFeedbackMessageType = 1;

    bool Parse(const CommonHeader& packet);

    // Takes the ids in ascending order; a NACK object is filled once.
    void SetPacketIds(const uint16_t* nack_list, size_t length);
    const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }

    size_t BlockLength() const override;
    // Writes as many packets as the items need; with no callback, items that do not fit make it
    // fail with the packets written so far left in the buffer.
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    static constexpr size_t kNackItemLength = 4;

    struct PackedNack {
        uint16_t first_pid;
        uint16_t bitmask;
    };

    void Pack();
    void Unpack();

    std::vector<PackedNack> packed_;
    std::vector<uint16_t> packet_ids_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
