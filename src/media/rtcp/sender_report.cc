/*
 * Reads and writes sender reports. Parse checks the size once against the block count in the
 * header and then reads at fixed offsets, leaving the blocks to ParseReportBlocks. Create makes
 * room first, then writes header, sender info and blocks in wire order, moving the shared index
 * past each part. BlockLength is the basis of both the room check and the length field, so it must
 * agree with what Create writes.
 */
#include "media/rtcp/sender_report.h"

#include <iostream>

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Sender report, PT 200 (RFC 3550 6.4.1): the sender info, then `count` report blocks.
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   RC    |   PT=SR=200   |             length            |
// +---------------------------------------------------------------+
// |                         SSRC of sender                        |
// +===============================================================+
// |              NTP timestamp, most significant word             |
// |             NTP timestamp, least significant word             |
// |                         RTP timestamp                         |
// |                     sender's packet count                     |
// |                      sender's octet count                     |
// +===============================================================+
// |                 report blocks (24 bytes each)                 |

bool SenderReport::Parse(const CommonHeader& packet) {
    const size_t count = packet.count();
    // Two blocks need 24 + 2 * 24 = 72 bytes. The test comes before any assignment, so a short
    // packet leaves the report unchanged; extra bytes after the blocks are ignored.
    if (packet.payload_size_bytes() < kSenderBaseLength + count * ReportBlock::kLength) {
        std::cout << "Packet is too small to contain all the data.";
        return false;
    }
    const uint8_t* payload = packet.payload();
    sender_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(payload);
    ntp_.Set(ByteReader<uint32_t>::ReadBigEndian(payload + 4),
             ByteReader<uint32_t>::ReadBigEndian(payload + 8));
    rtp_timestamp_ = ByteReader<uint32_t>::ReadBigEndian(payload + 12);
    sender_packet_count_ = ByteReader<uint32_t>::ReadBigEndian(payload + 16);
    sender_octet_count_ = ByteReader<uint32_t>::ReadBigEndian(payload + 20);
    // Replaces earlier blocks rather than adding to them.
    report_blocks_ = ParseReportBlocks(payload + kSenderBaseLength, count);
    return true;
}

bool SenderReport::AddReportBlock(const ReportBlock& block) {
    return AddReportBlockTo(report_blocks_, block, kMaxNumberOfReportBlocks);
}

size_t SenderReport::BlockLength() const {
    // With 31 blocks this is 4 + 24 + 744 = 772 bytes, a multiple of 4 as the header's length
    // field needs.
    return kHeaderLength + kSenderBaseLength + report_blocks_.size() * ReportBlock::kLength;
}

bool SenderReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                          PacketReadyCallback* callback) const {
    // OnBufferFull passes the earlier packets to the callback and sets the index to 0, so the
    // second round tests an empty buffer. If the report still does not fit, OnBufferFull sees
    // index 0 and returns false, which ends the loop.
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
    // Taken after CreateHeader has moved the index by 4, so the offsets below match those in
    // Parse.
    uint8_t* out = packet + *index;
    ByteWriter<uint32_t>::WriteBigEndian(out, sender_ssrc_);
    ByteWriter<uint32_t>::WriteBigEndian(out + 4, ntp_.seconds());
    ByteWriter<uint32_t>::WriteBigEndian(out + 8, ntp_.fractions());
    ByteWriter<uint32_t>::WriteBigEndian(out + 12, rtp_timestamp_);
    ByteWriter<uint32_t>::WriteBigEndian(out + 16, sender_packet_count_);
    ByteWriter<uint32_t>::WriteBigEndian(out + 20, sender_octet_count_);
    *index += kSenderBaseLength;
    CreateReportBlocks(report_blocks_, packet, index);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
