/*
 * Converts between a FIR packet and a list of SSRC and sequence number pairs. Parse replaces the
 * list with the packet's items, AddRequestTo appends to it, and Create writes the whole list as
 * one packet, so a list that does not fit is not split. BlockLength gives the size that both the
 * room test and the final check in Create depend on.
 */
#include "media/rtcp/fir.h"

#include <iostream>

#include "media/rtcp/byte_io.h"
#include "media/rtcp/checks.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Full intra request, PSFB FMT 4 (RFC 5104 4.3.1): the media source field is unused and each
// FCI item names the stream that should send a key frame; the command sequence number tells
// a new request from a repeat.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | Seq nr.       |    Reserved                                   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

bool Fir::Parse(const CommonHeader& packet) {
    const size_t payload_size = packet.payload_size_bytes();
    // At least one item is required, so the smallest payload accepted is 8 + 8 = 16 bytes.
    if (payload_size < kCommonFeedbackLength + kFciLength) {
        std::cout << "Packet is too small to be a valid FIR packet.";
        return false;
    }
    // A payload of 24 bytes leaves 16 for two items; 20 leaves 12, which is not a multiple of 8
    // and is refused.
    if ((payload_size - kCommonFeedbackLength) % kFciLength != 0) {
        std::cout << "Invalid size for a valid FIR packet.";
        return false;
    }
    const uint8_t* payload = packet.payload();
    ParseCommonFeedback(payload);
    const size_t count = (payload_size - kCommonFeedbackLength) / kFciLength;
    // Every element is overwritten below, so nothing from an earlier list survives.
    items_.resize(count);
    const uint8_t* next = payload + kCommonFeedbackLength;
    for (Request& request : items_) {
        request.ssrc = ByteReader<uint32_t>::ReadBigEndian(next);
        request.seq_nr = next[4];
        next += kFciLength;
    }
    return true;
}

size_t Fir::BlockLength() const {
    return kHeaderLength + kCommonFeedbackLength + kFciLength * items_.size();
}

bool Fir::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    const size_t index_end = *index + BlockLength();
    CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    for (const Request& request : items_) {
        ByteWriter<uint32_t>::WriteBigEndian(packet + *index, request.ssrc);
        packet[*index + 4] = request.seq_nr;
        // The reserved bytes are written explicitly because the buffer may hold old data.
        packet[*index + 5] = 0;
        packet[*index + 6] = 0;
        packet[*index + 7] = 0;
        *index += kFciLength;
    }
    NETSDK_RTC_CHECK_EQ(*index, index_end);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
