/*
 * Unpacks RED packets into one packet per block and weeds out blocks of a foreign payload type.
 * SplitRed first reads the whole header chain with ReadRedHeaders, then cuts the payload by the
 * lengths found and puts the blocks in the RED packet's place. CheckRedPayloads is meant for the
 * list after splitting, since it takes the first speech block as the main one. Both edit the
 * caller's list in place.
 */
#include "playout/neteq/red_payload_splitter.h"

#include <stdint.h>

#include <vector>

#include "playout/base/logging.h"

namespace webrtc {

namespace {

constexpr size_t kMaxRedBlocks = 32;
// Signed 64-bit sizes let a remainder go negative, where it can be detected, instead of wrapping
// to a huge length.
constexpr int64_t kRedHeaderLength = 4;
constexpr int64_t kRedLastHeaderLength = 1;

struct RedHeader {
    uint8_t payload_type;
    uint32_t timestamp;
    int64_t payload_length;
};

// Reads the headers; false when they run past the payload or are too many.
bool ReadRedHeaders(const Packet& red_packet, std::vector<RedHeader>* headers,
                    int64_t* payload_start) {
    const uint8_t* data = red_packet.payload.data();
    const int64_t payload_size = static_cast<int64_t>(red_packet.payload.size());
    int64_t pos = 0;
    int64_t sum_length = 0;
    while (true) {
        if (pos >= payload_size) {
            RTC_LOG(LS_WARNING) << "SplitRed header runs past the payload";
            return false;
        }
        // The limit includes the final header, so a 33rd header makes the packet fail.
        if (headers->size() >= kMaxRedBlocks) {
            RTC_LOG(LS_WARNING) << "SplitRed too many blocks: " << headers->size() + 1;
            return false;
        }
        RedHeader header;
        header.payload_type = data[pos] & 0x7F;
        // A clear top bit marks the last header, which is one byte long and carries neither offset
        // nor length.
        if ((data[pos] & 0x80) == 0) {
            header.timestamp = red_packet.timestamp;
            sum_length += kRedLastHeaderLength;
            // The last block gets what is left. For 100 bytes with one 30-byte redundant block,
            // the sum is 30 + 4 + 1 = 35, leaving 65.
            header.payload_length = payload_size - sum_length;
            headers->push_back(header);
            *payload_start = pos + kRedLastHeaderLength;
            return true;
        }
        if (payload_size - pos < kRedHeaderLength) {
            RTC_LOG(LS_WARNING) << "SplitRed header runs past the payload";
            return false;
        }
        // Offset and length share the middle byte: 14 bits of offset, then 10 of length. Bytes
        // 0x0F, 0x01, 0x2C give offset 15 * 64 = 960 and length 256 + 44 = 300.
        const uint32_t offset = (static_cast<uint32_t>(data[pos + 1]) << 6) | (data[pos + 2] >> 2);
        header.timestamp = red_packet.timestamp - offset;
        header.payload_length = (static_cast<int64_t>(data[pos + 2] & 0x03) << 8) | data[pos + 3];
        sum_length += header.payload_length + kRedHeaderLength;
        headers->push_back(header);
        pos += kRedHeaderLength;
    }
}

}  // namespace

bool RedPayloadSplitter::SplitRed(PacketList* packet_list) {
    bool ret = true;
    auto it = packet_list->begin();
    while (it != packet_list->end()) {
        const Packet& red_packet = *it;
        std::vector<RedHeader> headers;
        int64_t pos = 0;
        PacketList new_packets;
        if (!ReadRedHeaders(red_packet, &headers, &pos)) {
            // With no blocks cut, the steps below just remove the bad packet, and the loop goes on
            // to the next one.
            ret = false;
        } else {
            const int64_t payload_size = static_cast<int64_t>(red_packet.payload.size());
            for (size_t i = 0; i < headers.size(); ++i) {
                const RedHeader& header = headers[i];
                // Block lengths come from the packet itself, so each is checked against the bytes
                // left before it is used. Blocks cut before a mismatch are still delivered,
                // although the result is false.
                if (header.payload_length < 0 || header.payload_length > payload_size - pos) {
                    RTC_LOG(LS_WARNING) << "SplitRed length mismatch";
                    ret = false;
                    break;
                }
                Packet block;
                block.timestamp = header.timestamp;
                block.payload_type = header.payload_type;
                block.sequence_number = red_packet.sequence_number;
                block.priority.codec_level = 0;
                // Blocks are stored with the primary last, so three headers get levels 2, 1 and 0.
                block.priority.red_level = static_cast<int>(headers.size() - 1 - i);
                block.payload.SetData(red_packet.payload.data() + pos,
                                      static_cast<size_t>(header.payload_length));
                // Pushing to the front reverses the order: the primary block ends up first, where
                // CheckRedPayloads picks its main type.
                new_packets.push_front(std::move(block));
                pos += header.payload_length;
            }
        }
        // Insert before erasing, because `it` marks the position and red_packet refers to its
        // node.
        packet_list->splice(it, new_packets);
        it = packet_list->erase(it);
    }
    return ret;
}

int RedPayloadSplitter::CheckRedPayloads(PacketList* packet_list,
                                         const DecoderDatabase& decoder_database) {
    // -1 lies outside the uint8_t range, so it cannot be mistaken for a real payload type.
    int main_payload_type = -1;
    int num_deleted = 0;
    for (auto it = packet_list->begin(); it != packet_list->end();) {
        const uint8_t this_payload_type = it->payload_type;
        // DTMF and comfort noise are kept and never become the main type. With speech types 111,
        // 111, 0 in the list, the last is removed and the result is 1.
        if (!decoder_database.IsDtmf(this_payload_type) &&
            !decoder_database.IsComfortNoise(this_payload_type)) {
            if (main_payload_type == -1) {
                main_payload_type = this_payload_type;
            } else if (this_payload_type != main_payload_type) {
                it = packet_list->erase(it);
                ++num_deleted;
                continue;
            }
        }
        ++it;
    }
    return num_deleted;
}

}  // namespace webrtc
