#pragma once

// The reception report block shared by sender and receiver reports (RFC 3550).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netsdk {
namespace webrtc {
namespace rtcp {

class ReportBlock {
public:
    static constexpr size_t kLength = 24;

    bool Parse(const uint8_t* buffer, size_t length);
    // Writes kLength bytes.
    void Create(uint8_t* buffer) const;

    void SetMediaSsrc(uint32_t ssrc) { source_ssrc_ = ssrc; }
    void SetFractionLost(uint8_t fraction_lost) { fraction_lost_ = fraction_lost; }
    bool SetCumulativeLost(uint32_t cumulative_lost);
    void SetExtHighestSeqNum(uint32_t ext_highest_seq_num) {
        extended_high_seq_num_ = ext_highest_seq_num;
    }
    void SetJitter(uint32_t jitter) { jitter_ = jitter; }
    void SetLastSr(uint32_t last_sr) { last_sr_ = last_sr; }
    void SetDelayLastSr(uint32_t delay_last_sr) { delay_since_last_sr_ = delay_last_sr; }

    uint32_t source_ssrc() const { return source_ssrc_; }
    uint8_t fraction_lost() const { return fraction_lost_; }
    uint32_t cumulative_lost() const { return cumulative_lost_; }
    uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
    uint32_t jitter() const { return jitter_; }
    uint32_t last_sr() const { return last_sr_; }
    uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

private:
    uint32_t source_ssrc_ = 0;
    uint8_t fraction_lost_ = 0;
    uint32_t cumulative_lost_ = 0;
    uint32_t extended_high_seq_num_ = 0;
    uint32_t jitter_ = 0;
    uint32_t last_sr_ = 0;
    uint32_t delay_since_last_sr_ = 0;
};

// The block lists of sender and receiver reports: `count` blocks read back to back (the caller
// has checked that they fit), and written back to back at packet + *index, advancing *index.
std::vector<ReportBlock> ParseReportBlocks(const uint8_t* buffer, size_t count);
void CreateReportBlocks(const std::vector<ReportBlock>& blocks, uint8_t* packet, size_t* index);
// Appends the block unless the list already holds max_blocks.
bool AddReportBlockTo(std::vector<ReportBlock>& blocks, const ReportBlock& block,
                      size_t max_blocks);

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
