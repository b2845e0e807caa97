#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Parameter sets made once by the x264 and x265 encoders from Debian packages.
// Each array is one whole NAL unit (header included, emulation prevention kept, no start
// code); each has a matching ...Size constant.

namespace vextest {

// x264 --profile high --level 3.0, 640x360 4:2:0 (coded 640x368, bottom crop 8).
extern const uint8_t kH264Sps640x360High[26];
extern const size_t kH264Sps640x360HighSize;
extern const uint8_t kH264Pps640x360High[6];
extern const size_t kH264Pps640x360HighSize;
// x264 --profile main --level 4.0, 1920x1080 4:2:0 (coded 1920x1088, bottom crop 8).
extern const uint8_t kH264Sps1920x1080Main[26];
extern const size_t kH264Sps1920x1080MainSize;
extern const uint8_t kH264Pps1920x1080Main[5];
extern const size_t kH264Pps1920x1080MainSize;
// x264 --profile baseline --level 1.3, 320x240 4:2:0, no cropping.
extern const uint8_t kH264Sps320x240Baseline[24];
extern const size_t kH264Sps320x240BaselineSize;
extern const uint8_t kH264Pps320x240Baseline[5];
extern const size_t kH264Pps320x240BaselineSize;
// x264 --profile high444 --level 2.1 --output-csp i444, 352x288 4:4:4.
extern const uint8_t kH264Sps352x288High444[24];
extern const size_t kH264Sps352x288High444Size;
extern const uint8_t kH264Pps352x288High444[6];
extern const size_t kH264Pps352x288High444Size;
// x265 --profile main --level-idc 3.1, 1280x720 4:2:0.
extern const uint8_t kH265Vps1280x720Main[24];
extern const size_t kH265Vps1280x720MainSize;
extern const uint8_t kH265Sps1280x720Main[41];
extern const size_t kH265Sps1280x720MainSize;
extern const uint8_t kH265Pps1280x720Main[7];
extern const size_t kH265Pps1280x720MainSize;
// x265 --profile main --level-idc 2.1, 426x240 4:2:0 (coded 432x240, right crop 6).
extern const uint8_t kH265Vps426x240Main[24];
extern const size_t kH265Vps426x240MainSize;
extern const uint8_t kH265Sps426x240Main[41];
extern const size_t kH265Sps426x240MainSize;
extern const uint8_t kH265Pps426x240Main[7];
extern const size_t kH265Pps426x240MainSize;
// x265 --profile main10 --output-depth 10 --level-idc 2, 416x240 4:2:0 10-bit.
extern const uint8_t kH265Vps416x240Main10[24];
extern const size_t kH265Vps416x240Main10Size;
extern const uint8_t kH265Sps416x240Main10[42];
extern const size_t kH265Sps416x240Main10Size;
extern const uint8_t kH265Pps416x240Main10[7];
extern const size_t kH265Pps416x240Main10Size;
// x265 --profile main444-8 --level-idc 3, 352x288 4:4:4 (Range Extension profile).
extern const uint8_t kH265Vps352x288Main444[23];
extern const size_t kH265Vps352x288Main444Size;
extern const uint8_t kH265Sps352x288Main444[41];
extern const size_t kH265Sps352x288Main444Size;
extern const uint8_t kH265Pps352x288Main444[8];
extern const size_t kH265Pps352x288Main444Size;

// The start of an Annex-B access unit of the 320x240 baseline stream: before a key frame its
// SPS and PPS, each behind a four-byte start code; then the start code of the slice.
std::vector<uint8_t> H264Baseline320x240UnitStart(bool key);

// Writes bit fields MSB first, for parameter sets the encoders will not make.
class BitWriter {
public:
    void Put(uint64_t value, int bits);
    void Ue(uint64_t value);
    void Se(int64_t value);
    // rbsp_stop_one_bit and alignment zeros.
    void Trailing();
    int BitCount() const { return bit_count_; }
    // The bytes written so far (a partial last byte is zero-filled).
    std::vector<uint8_t> Bytes() const { return bytes_; }
    // The bytes with emulation-prevention bytes inserted.
    std::vector<uint8_t> Escaped() const;

private:
    std::vector<uint8_t> bytes_;
    int bit_count_ = 0;
};

}  // namespace vextest
