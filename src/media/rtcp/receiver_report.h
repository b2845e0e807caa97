/*
 * Holds the data of a receiver report between building and reading. On the way out, the setters
 * and AddReportBlock fill it and Create writes it; on the way in, Parse fills the same members
 * from a header that CommonHeader has already read.
 */
#pragma once

// RTCP receiver report (RFC 3550): the report blocks of a participant that sends nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtcp/report_block.h"
#include "media/rtcp/rtcp_packet.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class ReceiverReport : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = 201;
    // The block count travels in a 5-bit header field, so 31 is its largest value.
    static constexpr size_t kMaxNumberOfReportBlocks = 31;

    bool Parse(const CommonHeader& packet);

    void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
    uint32_t sender_ssrc() const { return sender_ssrc_; }
    bool AddReportBlock(const ReportBlock& block);
    const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    // The sender SSRC alone, without the common header.
    static constexpr size_t kRrBaseLength = 4;

    uint32_t sender_ssrc_ = 0;
    std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
