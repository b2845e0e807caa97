/*
 * Keeps the lost packet ids in two forms, a plain list for callers and packed id and bitmask pairs
 * for the wire. SetPacketIds fills the list and derives the pairs through Pack, while Parse reads
 * the pairs and rebuilds the list through Unpack. Create works from the pairs alone and can spread
 * them over several packets, each with its own header and SSRCs.
 */
#include "media/rtcp/nack.h"

#include <algorithm>
#include <iostream>

#include "media/rtcp/byte_io.h"
#include "media/rtcp/checks.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Generic NACK, RTPFB FMT 1 (RFC 4585 6.2.1): each FCI item names one lost packet and, in the
// bitmask, which of the 16 packets after it are lost too.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |            PID                |             BLP               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

bool Nack::Parse(const CommonHeader& packet) {
    const size_t payload_size = packet.payload_size_bytes();
    if (payload_size < kCommonFeedbackLength + kNackItemLength) {
        std::cout << "Payload length " << payload_size << " is too small for a Nack.";
        return false;
    }
    const uint8_t* payload = packet.payload();
    ParseCommonFeedback(payload);
    // Unpack appends, so the old list has to go before it runs.
    packet_ids_.clear();
    const size_t items = (payload_size - kCommonFeedbackLength) / kNackItemLength;
    packed_.resize(items);
    const uint8_t* next = payload + kCommonFeedbackLength;
    for (PackedNack& item : packed_) {
        item.first_pid = ByteReader<uint16_t>::ReadBigEndian(next);
        item.bitmask = ByteReader<uint16_t>::ReadBigEndian(next + 2);
        next += kNackItemLength;
    }
    Unpack();
    return true;
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
    packet_ids_.assign(nack_list, nack_list + length);
    Pack();
}

size_t Nack::BlockLength() const {
    return kHeaderLength + kCommonFeedbackLength + packed_.size() * kNackItemLength;
}

bool Nack::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
    constexpr size_t kNackHeaderLength = kHeaderLength + kCommonFeedbackLength;
    size_t next_item = 0;
    while (next_item < packed_.size()) {
        // Avoids unsigned wrap-around when index is already past max_length.
        const size_t bytes_left = max_length > *index ? max_length - *index : 0;
        // A packet is started only with room for at least one pair; after a successful
        // OnBufferFull the space is measured again.
        if (bytes_left < kNackHeaderLength + kNackItemLength) {
            if (!OnBufferFull(packet, index, callback)) {
                return false;
            }
            continue;
        }
        // With 18 bytes left after the headers and 10 pairs pending, 18 / 4 gives 4 pairs, and the
        // other 6 go into later packets.
        const size_t items = std::min((bytes_left - kNackHeaderLength) / kNackItemLength,
                                      packed_.size() - next_item);
        const size_t payload_size = kCommonFeedbackLength + items * kNackItemLength;
        // The length field counts the words after the first, which is the payload alone: 3 pairs
        // give 8 + 12 = 20 bytes, so 5.
        CreateHeader(kFeedbackMessageType, kPacketType,
                     rtc::CheckedDivExact(payload_size, size_t{4}), packet, index);
        CreateCommonFeedback(packet + *index);
        *index += kCommonFeedbackLength;
        for (size_t i = next_item; i < next_item + items; ++i) {
            ByteWriter<uint16_t>::WriteBigEndian(packet + *index, packed_[i].first_pid);
            ByteWriter<uint16_t>::WriteBigEndian(packet + *index + 2, packed_[i].bitmask);
            *index += kNackItemLength;
        }
        next_item += items;
    }
    return true;
}

void Nack::Pack() {
    size_t i = 0;
    while (i < packet_ids_.size()) {
        PackedNack item{packet_ids_[i++], 0};
        while (i < packet_ids_.size()) {
            // Distance past first_pid + 1, modulo 65536, so id 0 after 65535 gives shift 0. For
            // 10, 11, 26, 27 the shifts are 0, 15 and 16: the mask becomes 0x8001 and 27 opens a
            // new pair. A repeat of first_pid gives 65535 and also opens one.
            const uint16_t shift = static_cast<uint16_t>(packet_ids_[i] - item.first_pid - 1);
            if (shift > 15) {
                break;
            }
            item.bitmask = static_cast<uint16_t>(item.bitmask | (1u << shift));
            ++i;
        }
        packed_.push_back(item);
    }
}

void Nack::Unpack() {
    for (const PackedNack& item : packed_) {
        packet_ids_.push_back(item.first_pid);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if ((item.bitmask & (1u << bit)) != 0) {
                // The cast wraps the id, so bit 0 after 65535 yields 0.
                packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + 1 + bit));
            }
        }
    }
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
