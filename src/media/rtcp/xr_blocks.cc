#include "media/rtcp/xr_blocks.h"

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// The two extended report blocks the round-trip time is measured with (RFC 3611 4.4, 4.5).
// Receiver reference time, BT 4: when the receiver sent it.
//
// |     BT=4      |   reserved    |       block length = 2        |
// |              NTP timestamp, most significant word             |
// |             NTP timestamp, least significant word             |
//
// DLRR, BT 5: per receiver, the middle 32 bits of its last RRTR and the delay since then in
// 1/65536 s, so that receiver gets now - LRR - DLRR as its round trip.
//
// |     BT=5      |   reserved    |         block length          |
// |                 SSRC of receiver (per sub-block)              |
// |                         last RR (LRR)                         |
// |                   delay since last RR (DLRR)                  |
//
// VoIP metrics, BT 7 (RFC 3611 4.7): the source's SSRC and 32 bytes of loss, delay, quality
// and jitter-buffer figures. Target bitrate, BT 42: one 32-bit item per layer, spatial and
// temporal layer in the high and low 4 bits of the top byte, the bitrate in kbps in the
// low 24 bits.

namespace {

void WriteBlockHeader(uint8_t* buffer, uint8_t type, size_t length_32bits) {
    buffer[0] = type;
    buffer[1] = 0;
    ByteWriter<uint16_t>::WriteBigEndian(buffer + 2, static_cast<uint16_t>(length_32bits));
}

}  // namespace

void Rrtr::Parse(const uint8_t* buffer) {
    ntp_.Set(ByteReader<uint32_t>::ReadBigEndian(buffer + 4),
             ByteReader<uint32_t>::ReadBigEndian(buffer + 8));
}

void Rrtr::Create(uint8_t* buffer) const {
    WriteBlockHeader(buffer, kBlockType, kBlockLength);
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 4, ntp_.seconds());
    ByteWriter<uint32_t>::WriteBigEndian(buffer + 8, ntp_.fractions());
}

void Dlrr::Parse(const uint8_t* buffer, uint16_t block_length_32bits) {
    const size_t count = block_length_32bits / 3;
    const uint8_t* next = buffer + kXrBlockHeaderLength;
    sub_blocks_.resize(count);
    for (ReceiveTimeInfo& info : sub_blocks_) {
        info.ssrc = ByteReader<uint32_t>::ReadBigEndian(next);
        info.last_rr = ByteReader<uint32_t>::ReadBigEndian(next + 4);
        info.delay_since_last_rr = ByteReader<uint32_t>::ReadBigEndian(next + 8);
        next += kSubBlockLength;
    }
}

size_t Dlrr::BlockLength() const {
    if (sub_blocks_.empty()) {
        return 0;
    }
    return kXrBlockHeaderLength + kSubBlockLength * sub_blocks_.size();
}

void Dlrr::Create(uint8_t* buffer) const {
    if (sub_blocks_.empty()) {
        return;
    }
    WriteBlockHeader(buffer, kBlockType, 3 * sub_blocks_.size());
    uint8_t* next = buffer + kXrBlockHeaderLength;
    for (const ReceiveTimeInfo& info : sub_blocks_) {
        ByteWriter<uint32_t>::WriteBigEndian(next, info.ssrc);
        ByteWriter<uint32_t>::WriteBigEndian(next + 4, info.last_rr);
        ByteWriter<uint32_t>::WriteBigEndian(next + 8, info.delay_since_last_rr);
        next += kSubBlockLength;
    }
}

void VoipMetric::Parse(const uint8_t* buffer) {
    const uint8_t* b = buffer + kXrBlockHeaderLength;
    ssrc_ = ByteReader<uint32_t>::ReadBigEndian(b);
    metric_.loss_rate = b[4];
    metric_.discard_rate = b[5];
    metric_.burst_density = b[6];
    metric_.gap_density = b[7];
    metric_.burst_duration = ByteReader<uint16_t>::ReadBigEndian(b + 8);
    metric_.gap_duration = ByteReader<uint16_t>::ReadBigEndian(b + 10);
    metric_.round_trip_delay = ByteReader<uint16_t>::ReadBigEndian(b + 12);
    metric_.end_system_delay = ByteReader<uint16_t>::ReadBigEndian(b + 14);
    metric_.signal_level = b[16];
    metric_.noise_level = b[17];
    metric_.rerl = b[18];
    metric_.gmin = b[19];
    metric_.r_factor = b[20];
    metric_.ext_r_factor = b[21];
    metric_.mos_lq = b[22];
    metric_.mos_cq = b[23];
    metric_.rx_config = b[24];
    metric_.jb_nominal = ByteReader<uint16_t>::ReadBigEndian(b + 26);
    metric_.jb_maximum = ByteReader<uint16_t>::ReadBigEndian(b + 28);
    metric_.jb_abs_max = ByteReader<uint16_t>::ReadBigEndian(b + 30);
}

void VoipMetric::Create(uint8_t* buffer) const {
    WriteBlockHeader(buffer, kBlockType, kBlockLength);
    uint8_t* b = buffer + kXrBlockHeaderLength;
    ByteWriter<uint32_t>::WriteBigEndian(b, ssrc_);
    b[4] = metric_.loss_rate;
    b[5] = metric_.discard_rate;
    b[6] = metric_.burst_density;
    b[7] = metric_.gap_density;
    ByteWriter<uint16_t>::WriteBigEndian(b + 8, metric_.burst_duration);
    ByteWriter<uint16_t>::WriteBigEndian(b + 10, metric_.gap_duration);
    ByteWriter<uint16_t>::WriteBigEndian(b + 12, metric_.round_trip_delay);
    ByteWriter<uint16_t>::WriteBigEndian(b + 14, metric_.end_system_delay);
    b[16] = metric_.signal_level;
    b[17] = metric_.noise_level;
    b[18] = metric_.rerl;
    b[19] = metric_.gmin;
    b[20] = metric_.r_factor;
    b[21] = metric_.ext_r_factor;
    b[22] = metric_.mos_lq;
    b[23] = metric_.mos_cq;
    b[24] = metric_.rx_config;
    b[25] = 0;
    ByteWriter<uint16_t>::WriteBigEndian(b + 26, metric_.jb_nominal);
    ByteWriter<uint16_t>::WriteBigEndian(b + 28, metric_.jb_maximum);
    ByteWriter<uint16_t>::WriteBigEndian(b + 30, metric_.jb_abs_max);
}

void TargetBitrate::Parse(const uint8_t* buffer, uint16_t block_length_32bits) {
    bitrates_.clear();
    const uint8_t* next = buffer + kXrBlockHeaderLength;
    for (uint16_t i = 0; i < block_length_32bits; ++i) {
        AddTargetBitrate(next[0] >> 4, next[0] & 0x0F,
                         ByteReader<uint32_t, 3>::ReadBigEndian(next + 1));
        next += kBitrateItemLength;
    }
}

size_t TargetBitrate::BlockLength() const {
    return kXrBlockHeaderLength + kBitrateItemLength * bitrates_.size();
}

void TargetBitrate::Create(uint8_t* buffer) const {
    WriteBlockHeader(buffer, kBlockType, bitrates_.size());
    uint8_t* next = buffer + kXrBlockHeaderLength;
    for (const BitrateItem& item : bitrates_) {
        next[0] = static_cast<uint8_t>((item.spatial_layer << 4) | (item.temporal_layer & 0x0F));
        ByteWriter<uint32_t, 3>::WriteBigEndian(next + 1, item.target_bitrate_kbps);
        next += kBitrateItemLength;
    }
}

void TargetBitrate::AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer,
                                     uint32_t target_kbps) {
    BitrateItem item;
    item.spatial_layer = spatial_layer;
    item.temporal_layer = temporal_layer;
    item.target_bitrate_kbps = target_kbps;
    bitrates_.push_back(item);
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
