/*
 * Holds one sender report as plain values that can be set one by one or filled by Parse. Create
 * writes whatever is stored at that moment, and unset numbers go out as 0. The block list grows
 * only through AddReportBlock or is replaced by Parse, which keeps its size within the header's
 * count field.
 */
#pragma once

// RTCP sender report (RFC 3550): NTP and RTP time of one instant, plus the sent counts that
// let a receiver sync and measure.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtcp/ntp_time.h"
#include "media/rtcp/report_block.h"
#include "media/rtcp/rtcp_packet.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class SenderReport : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = 200;
    // The largest value of the 5-bit count in the common header.
    static constexpr size_t kMaxNumberOfReportBlocks = 31;
    // Six 32-bit words: SSRC, two for the NTP time, RTP timestamp, packet count and octet count.
    static constexpr size_t kSenderBaseLength = 24;

    // Expects a header whose own Parse succeeded; the packet type is not tested here.
    bool Parse(const CommonHeader& packet);

    void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
    void SetNtp(NtpTime ntp) { ntp_ = ntp; }
    void SetRtpTimestamp(uint32_t rtp_timestamp) { rtp_timestamp_ = rtp_timestamp; }
    void SetPacketCount(uint32_t packet_count) { sender_packet_count_ = packet_count; }
    void SetOctetCount(uint32_t octet_count) { sender_octet_count_ = octet_count; }
    bool AddReportBlock(const ReportBlock& block);

    uint32_t sender_ssrc() const { return sender_ssrc_; }
    NtpTime ntp() const { return ntp_; }
    uint32_t rtp_timestamp() const { return rtp_timestamp_; }
    uint32_t sender_packet_count() const { return sender_packet_count_; }
    uint32_t sender_octet_count() const { return sender_octet_count_; }
    const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    uint32_t sender_ssrc_ = 0;
    NtpTime ntp_;
    uint32_t rtp_timestamp_ = 0;
    uint32_t sender_packet_count_ = 0;
    uint32_t sender_octet_count_ = 0;
    std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
