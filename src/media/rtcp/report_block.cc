/*
 * Converts report blocks between their 24 wire bytes and the fields of ReportBlock. Single blocks
 * are handled by Parse and Create, and the list functions walk a buffer in steps of kLength for
 * the reports that carry several. Buffer sizes are the caller's duty in the list functions and in
 * ReportBlock::Create, which write or read without a check of their own.
 */
#include "media/rtcp/report_block.h"

#include <iostream>

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// One report block (RFC 3550 6.4.1), 24 bytes.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 SSRC of the reported source                   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | fraction lost |       cumulative number of packets lost       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           extended highest sequence number received           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      interarrival jitter                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         last SR (LSR)                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   delay since last SR (DLSR)                  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
    // Tested before any field changes, so a short buffer leaves the block as it was. A longer one
    // is accepted and the bytes after the first 24 are ignored.
    if (length < kLength) {
        std::cout << "Report Block should be 24 bytes long";
        return false;
    }
    source_ssrc_ = ByteReader<uint32_t>::ReadBigEndian(buffer);
    fraction_lost_ = buffer[4];
    // Three bytes wide: the loss count shares its 32-bit word with the fraction lost at offset 4,
    // so it starts at offset 5 and ends just before offset 8.
    cumulative_lost_ = ByteReader<uint32_t, 3>::ReadBigEndian(buffer + 5);
    extended_high_seq_num_ = ByteReader<uint32_t>::ReadBigEndian(buffer + 8);
    jitter_ = ByteReader<uint32_t>::ReadBigEndian(buffer + 12);
    last_sr_ = ByteReader<uint32_t>::ReadBigEndian(buffer + 16);
    delay_since_last_sr_ = ByteReader<uint32_t>::ReadBigEndian(buffer + 20);
    return true;
}

// Mirrors Parse offset by offset; a change to one layout has to be made in the other as well.
void ReportBlock::Create(uint8_t* buffer) const {
    ByteWriter<uint32_t>::WriteBigEndian(buffer, source_ssrc_);
    buffer[4] = fraction_lost_;
    ByteWriter<uint32_t, 3>::WriteBigEndian(buffer + 5, cumulative_lost_);
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 8, extended_high_seq_num_);
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 12, jitter_);
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 16, last_sr_);
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 20, delay_since_last_sr_);
}

bool ReportBlock::SetCumulativeLost(uint32_t cumulative_lost) {
    // Create writes only 24 bits of this value, so 16777215 is the largest that survives the trip.
    // A bigger one is refused and the old value stays.
    if (cumulative_lost >= (1u << 24)) {
        std::cout << "Cumulative lost is too big to fit into Report Block";
        return false;
    }
    cumulative_lost_ = cumulative_lost;
    return true;
}

std::vector<ReportBlock> ParseReportBlocks(const uint8_t* buffer, size_t count) {
    std::vector<ReportBlock> blocks(count);
    for (ReportBlock& block : blocks) {
        // The result can be ignored because the length passed is exactly kLength, the one thing
        // Parse tests.
        block.Parse(buffer, ReportBlock::kLength);
        buffer += ReportBlock::kLength;
    }
    return blocks;
}

void CreateReportBlocks(const std::vector<ReportBlock>& blocks, uint8_t* packet, size_t* index) {
    for (const ReportBlock& block : blocks) {
        // The index is read afresh for each block, so the blocks follow whatever the caller has
        // written before them, and at the end it points past the last one.
        block.Create(packet + *index);
        *index += ReportBlock::kLength;
    }
}

bool AddReportBlockTo(std::vector<ReportBlock>& blocks, const ReportBlock& block,
                      size_t max_blocks) {
    // The limit is tested before the append, so with max_blocks 31 the 31st block is taken and the
    // 32nd leaves the list unchanged.
    if (blocks.size() >= max_blocks) {
        std::cout << "Max report blocks reached.";
        return false;
    }
    blocks.push_back(block);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
