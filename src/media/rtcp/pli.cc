#include "media/rtcp/pli.h"

#include <iostream>

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Picture loss indication, PSFB FMT 1 (RFC 4585 6.3.1): the common feedback part and no FCI.

bool Pli::Parse(const CommonHeader& packet) {
    if (packet.payload_size_bytes() < kCommonFeedbackLength) {
        std::cout << "Packet is too small to be a valid PLI packet";
        return false;
    }
    ParseCommonFeedback(packet.payload());
    return true;
}

size_t Pli::BlockLength() const { return kHeaderLength + kCommonFeedbackLength; }

bool Pli::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
