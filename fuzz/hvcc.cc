/*
 * Cuts one input into three parameter sets, feeds them in turn to a single configuration record,
 * and then parses the SPS again for its picture size.
 */
#include <cstddef>
#include <cstdint>

#include "media/bitstream/hvcc.h"

// First two bytes: VPS and SPS lengths; then VPS, SPS and PPS after their NAL headers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    size_t left = size - 2;
    // Lengths are capped by what is left: with 8 bytes after the prefix, requests of 5 and 9 give
    // a VPS of 5, an SPS of 3 and an empty PPS.
    const size_t vps_size = data[0] < left ? data[0] : left;
    left -= vps_size;
    const size_t sps_size = data[1] < left ? data[1] : left;
    left -= sps_size;
    const uint8_t* vps = data + 2;
    const uint8_t* sps = vps + vps_size;
    const uint8_t* pps = sps + sps_size;
    kelvo::HEVCDecoderConfigurationRecord hvcc;
    kelvo::hvcc_parse_vps(&hvcc, vps, static_cast<int>(vps_size));
    kelvo::hvcc_parse_sps(&hvcc, sps, static_cast<int>(sps_size));
    kelvo::hvcc_parse_pps(&hvcc, pps, static_cast<int>(left));
    int width = 0;
    int height = 0;
    kelvo::hvcc_parse_sps_width_height(sps, static_cast<int>(sps_size), &width, &height);
    return 0;
}
