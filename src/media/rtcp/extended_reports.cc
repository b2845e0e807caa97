/*
 * Turns an XR packet into at most one block of each of four kinds and back. Parse walks the blocks
 * by their own length fields and hands each known one to its block class, while the setters fill
 * the same members for sending. BlockLength sums the blocks that are present, and Create relies on
 * that sum both to find room and to verify what it wrote.
 */
#include "media/rtcp/extended_reports.h"

#include <iostream>

#include "media/rtcp/byte_io.h"
#include "media/rtcp/checks.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Extended report, PT 207 (RFC 3611 2): the sender's SSRC, then report blocks, each with a
// block type (BT) and its own length in 32-bit words; unknown blocks are skipped by length.
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|reserved |   PT=XR=207   |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      BT       | type-specific |         block length          |
// :                         block contents                        :

bool ExtendedReports::Parse(const CommonHeader& packet) {
    const size_t payload_size = packet.payload_size_bytes();
    if (payload_size < kXrBaseLength) {
        std::cout << "Packet is too small to be an ExtendedReports packet.";
        return false;
    }
    const uint8_t* payload = packet.payload();
    sender_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(payload);
    // Blocks from an earlier Parse or setter are dropped, so a reused object does not mix packets
    // and the duplicate tests below start from empty.
    rrtr_block_.reset();
    dlrr_block_.ClearItems();
    voip_metric_block_.reset();
    target_bitrate_.reset();

    const uint8_t* current = payload + kXrBaseLength;
    const uint8_t* const end = payload + payload_size;
    // Fewer trailing bytes than a block header end the walk without an error.
    while (end - current >= static_cast<ptrdiff_t>(kXrBlockHeaderLength)) {
        const uint8_t type = current[0];
        const uint16_t length = ByteReader<uint16_t>::ReadBigEndian(current + 2);
        // The length field leaves out the block header, so a length of 2 gives the header plus 8
        // bytes, and 0 is a bare header.
        const size_t block_size = kXrBlockHeaderLength + 4 * size_t{length};
        // This bound lets the block parsers read the full block and keeps current from passing
        // end. On failure the blocks already read stay in the object.
        if (block_size > static_cast<size_t>(end - current)) {
            std::cout << "Report block in extended report packet is too big.";
            return false;
        }
        switch (type) {
            case Rrtr::kBlockType:
                // A wrong size or a repeat is logged and the block skipped; the packet still
                // parses, and the first valid block is the one kept.
                if (length != Rrtr::kBlockLength) {
                    std::cout << "Incorrect rrtr block size " << length << " Should be "
                              << Rrtr::kBlockLength;
                } else if (rrtr_block_) {
                    std::cout << "Two rrtr blocks found in same Extended Report packet";
                } else {
                    rrtr_block_.emplace();
                    rrtr_block_->Parse(current);
                }
                break;
            case Dlrr::kBlockType:
                if (dlrr_block_) {
                    std::cout << "Two Dlrr blocks found in same Extended Report packet";
                } else if (length % 3 != 0) {
                    // Each DLRR entry takes three words, so a length of 6 holds two entries while
                    // 4 is refused.
                    std::cout << "Invalid size for dlrr block.";
                } else {
                    dlrr_block_.Parse(current, length);
                }
                break;
            case VoipMetric::kBlockType:
                if (length != VoipMetric::kBlockLength) {
                    std::cout << "Incorrect voip metric block size " << length << " Should be "
                              << VoipMetric::kBlockLength;
                } else if (voip_metric_block_) {
                    std::cout << "Two Voip Metric blocks found in same Extended Report packet";
                } else {
                    voip_metric_block_.emplace();
                    voip_metric_block_->Parse(current);
                }
                break;
            case TargetBitrate::kBlockType:
                // Unlike the other kinds, a repeat replaces the earlier block here.
                target_bitrate_.emplace();
                target_bitrate_->Parse(current, length);
                break;
            default:
                std::cout << "Unknown extended report block type " << static_cast<int>(type);
                break;
        }
        // Advances for skipped and unknown blocks too, which is what lets the walk continue after
        // them.
        current += block_size;
    }
    return true;
}

void ExtendedReports::SetRrtr(const Rrtr& rrtr) {
    if (rrtr_block_) {
        std::cout << "Rrtr already set, overwriting.";
    }
    rrtr_block_.emplace(rrtr);
}

void ExtendedReports::SetVoipMetric(const VoipMetric& voip_metric) {
    if (voip_metric_block_) {
        std::cout << "Voip metric already set, overwriting.";
    }
    voip_metric_block_.emplace(voip_metric);
}

void ExtendedReports::SetTargetBitrate(const TargetBitrate& target_bitrate) {
    if (target_bitrate_) {
        std::cout << "TargetBitrate already set, overwriting.";
    }
    target_bitrate_.emplace(target_bitrate);
}

size_t ExtendedReports::BlockLength() const {
    // Absent optional blocks count as zero; the terms must match what Create writes.
    return kHeaderLength + kXrBaseLength + (rrtr_block_ ? rrtr_block_->BlockLength() : 0) +
           dlrr_block_.BlockLength() +
           (voip_metric_block_ ? voip_metric_block_->BlockLength() : 0) +
           (target_bitrate_ ? target_bitrate_->BlockLength() : 0);
}

bool ExtendedReports::Create(uint8_t* packet, size_t* index, size_t max_length,
                             PacketReadyCallback* callback) const {
    while (*index + BlockLength() > max_length) {
        if (!OnBufferFull(packet, index, callback)) {
            return false;
        }
    }
    // Taken after the loop, since OnBufferFull is handed index and may move it, and before
    // CreateHeader advances it.
    const size_t index_end = *index + BlockLength();
    // XR has no block count, so the header's count bits, reserved here, are zero.
    CreateHeader(0, kPacketType, HeaderLength(), packet, index);
    ByteWriter<uint32_t>::WriteBigEndian(packet + *index, sender_ssrc_);
    *index += kXrBaseLength;
    if (rrtr_block_) {
        rrtr_block_->Create(packet + *index);
        *index += rrtr_block_->BlockLength();
    }
    if (dlrr_block_) {
        dlrr_block_.Create(packet + *index);
        *index += dlrr_block_.BlockLength();
    }
    if (voip_metric_block_) {
        voip_metric_block_->Create(packet + *index);
        *index += voip_metric_block_->BlockLength();
    }
    if (target_bitrate_) {
        target_bitrate_->Create(packet + *index);
        *index += target_bitrate_->BlockLength();
    }
    // Catches a block that is counted in BlockLength but not written above, or the reverse, by
    // ending the process.
    NETSDK_RTC_CHECK_EQ(*index, index_end);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
