#include <cstddef>
#include <cstdint>

#include "media/bitstream/hevc_ps.h"

// First byte: VPS length; then the VPS and the SPS, both after their NAL headers. A second
// SPS decode runs against sets that may hold the first one's VPS.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    const size_t vps_size = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t* vps_data = data + 1;
    const uint8_t* sps_data = vps_data + vps_size;
    const int sps_size = static_cast<int>(size - 1 - vps_size);
    kelvo::HEVCParamSets ps;
    kelvo::HEVCVPS vps;
    kelvo::hevc_decode_vps(&vps, vps_data, static_cast<int>(vps_size), &ps);
    kelvo::HEVCSPS sps;
    kelvo::hevc_decode_sps(&sps, sps_data, sps_size, &ps, 1);
    kelvo::HEVCParamSets all_vps;
    all_vps.vps_list[static_cast<int>(sps_size > 0 ? sps_data[0] >> 4 : 0)] = vps;
    kelvo::hevc_decode_sps(&sps, sps_data, sps_size, &all_vps, 0);
    return 0;
}
