/*
 * Reads and writes a receiver report whose block count travels in the packet header. Parse takes
 * that count from the header and replaces the stored blocks, AddReportBlock adds to them through a
 * helper that is given the limit, and Create writes the current list as one packet with its size
 * in the count field.
 */
#include "media/rtcp/receiver_report.h"

#include <iostream>

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Receiver report, PT 201 (RFC 3550 6.4.2): the reporter's SSRC and `count` report blocks.
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   RC    |   PT=RR=201   |             length            |
// +---------------------------------------------------------------+
// |                     SSRC of packet sender                     |
// +===============================================================+
// |                 report blocks (24 bytes each)                 |

bool ReceiverReport::Parse(const CommonHeader& packet) {
    const size_t count = packet.count();
    // The count comes from the sender, so it is checked against the real payload before any block
    // is read; two blocks need the SSRC plus 48 bytes. Extra bytes after the blocks are accepted
    // and ignored.
    if (packet.payload_size_bytes() < kRrBaseLength + count * ReportBlock::kLength) {
        std::cout << "Packet is too small to contain all the data.";
        return false;
    }
    const uint8_t* payload = packet.payload();
    sender_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(payload);
    report_blocks_ = ParseReportBlocks(payload + kRrBaseLength, count);
    return true;
}

bool ReceiverReport::AddReportBlock(const ReportBlock& block) {
    // The limit matters because the header's count field has five bits and holds at most 31.
    return AddReportBlockTo(report_blocks_, block, kMaxNumberOfReportBlocks);
}

size_t ReceiverReport::BlockLength() const {
    return kHeaderLength + kRrBaseLength + report_blocks_.size() * ReportBlock::kLength;
}

bool ReceiverReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
    ByteWriter<uint32_t>::WriteBigEndian(packet + *index, sender_ssrc_);
    *index += kRrBaseLength;
    CreateReportBlocks(report_blocks_, packet, index);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
