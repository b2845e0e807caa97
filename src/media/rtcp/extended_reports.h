#pragma once

// RTCP XR (RFC 3611): the receiver reference time and DLRR blocks that give a receiver its
// round-trip time, plus the VoIP metric and target bitrate blocks.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/xr_blocks.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class ExtendedReports : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = 207;

    bool Parse(const CommonHeader& packet);

    void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
    uint32_t sender_ssrc() const { return sender_ssrc_; }
    void SetRrtr(const Rrtr& rrtr);
    void AddDlrrItem(const ReceiveTimeInfo& time_info) { dlrr_block_.AddDlrrItem(time_info); }
    void SetVoipMetric(const VoipMetric& voip_metric);
    void SetTargetBitrate(const TargetBitrate& target_bitrate);

    const std::optional<Rrtr>& rrtr() const { return rrtr_block_; }
    const Dlrr& dlrr() const { return dlrr_block_; }
    const std::optional<VoipMetric>& voip_metric() const { return voip_metric_block_; }
    const std::optional<TargetBitrate>& target_bitrate() const { return target_bitrate_; }

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    static constexpr size_t kXrBaseLength = 4;

    uint32_t sender_ssrc_ = 0;
    std::optional<Rrtr> rrtr_block_;
    Dlrr dlrr_block_;
    std::optional<VoipMetric> voip_metric_block_;
    std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
