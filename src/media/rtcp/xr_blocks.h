#pragma once

// The report blocks an extended report carries (receiver reference time, DLRR, VoIP metrics,
// target bitrate); each reads and writes its own bytes and knows its own length.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtcp/ntp_time.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Every block starts with type (1 byte), a reserved byte and its length in 32-bit words after
// this 4-byte header.
constexpr size_t kXrBlockHeaderLength = 4;

class Rrtr {
public:
    static constexpr uint8_t kBlockType = 4;
    static constexpr uint16_t kBlockLength = 2;
    static constexpr size_t kLength = 4 + 4 * kBlockLength;

    // Reads the body of a block of kLength bytes starting at its block header.
    void Parse(const uint8_t* buffer);
    size_t BlockLength() const { return kLength; }
    void Create(uint8_t* buffer) const;

    void SetNtp(NtpTime ntp) { ntp_ = ntp; }
    NtpTime ntp() const { return ntp_; }

private:
    NtpTime ntp_;
};

struct ReceiveTimeInfo {
    ReceiveTimeInfo() = default;
    ReceiveTimeInfo(uint32_t ssrc, uint32_t last_rr, uint32_t delay)
        : ssrc(ssrc), last_rr(last_rr), delay_since_last_rr(delay) {}

    uint32_t ssrc = 0;
    uint32_t last_rr = 0;
    uint32_t delay_since_last_rr = 0;
};

class Dlrr {
public:
    static constexpr uint8_t kBlockType = 5;
    static constexpr size_t kSubBlockLength = 12;

    explicit operator bool() const { return !sub_blocks_.empty(); }

    // `block_length_32bits` is the length field, a multiple of 3.
    void Parse(const uint8_t* buffer, uint16_t block_length_32bits);
    size_t BlockLength() const;
    void Create(uint8_t* buffer) const;

    void ClearItems() { sub_blocks_.clear(); }
    void AddDlrrItem(const ReceiveTimeInfo& time_info) { sub_blocks_.push_back(time_info); }
    const std::vector<ReceiveTimeInfo>& sub_blocks() const { return sub_blocks_; }

private:
    std::vector<ReceiveTimeInfo> sub_blocks_;
};

struct VoipMetricBody {
    uint8_t loss_rate = 0;
    uint8_t discard_rate = 0;
    uint8_t burst_density = 0;
    uint8_t gap_density = 0;
    uint16_t burst_duration = 0;
    uint16_t gap_duration = 0;
    uint16_t round_trip_delay = 0;
    uint16_t end_system_delay = 0;
    uint8_t signal_level = 0;
    uint8_t noise_level = 0;
    uint8_t rerl = 0;
    uint8_t gmin = 0;
    uint8_t r_factor = 0;
    uint8_t ext_r_factor = 0;
    uint8_t mos_lq = 0;
    uint8_t mos_cq = 0;
    uint8_t rx_config = 0;
    uint16_t jb_nominal = 0;
    uint16_t jb_maximum = 0;
    uint16_t jb_abs_max = 0;
};

class VoipMetric {
public:
    static constexpr uint8_t kBlockType = 7;
    static constexpr uint16_t kBlockLength = 8;
    static constexpr size_t kLength = 4 + 4 * kBlockLength;

    void Parse(const uint8_t* buffer);
    size_t BlockLength() const { return kLength; }
    void Create(uint8_t* buffer) const;

    void SetMediaSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
    void SetVoipMetric(const VoipMetricBody& metric) { metric_ = metric; }
    uint32_t ssrc() const { return ssrc_; }
    const VoipMetricBody& voip_metric() const { return metric_; }

private:
    uint32_t ssrc_ = 0;
    VoipMetricBody metric_;
};

class TargetBitrate {
public:
    static constexpr uint8_t kBlockType = 42;
    static constexpr size_t kBitrateItemLength = 4;

    struct BitrateItem {
        uint8_t spatial_layer = 0;
        uint8_t temporal_layer = 0;
        uint32_t target_bitrate_kbps = 0;
    };

    void Parse(const uint8_t* buffer, uint16_t block_length_32bits);
    size_t BlockLength() const;
    void Create(uint8_t* buffer) const;

    void AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer, uint32_t target_kbps);
    const std::vector<BitrateItem>& GetTargetBitrates() const { return bitrates_; }

private:
    std::vector<BitrateItem> bitrates_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
