#include <cstddef>
#include <cstdint>

#include "media/bitstream/h264_sps.h"

// First byte: strict flag; the rest is an SPS after its NAL header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    kelvo::SPS sps;
    kelvo::sps_dec(&sps, data + 1, static_cast<int>(size - 1), data[0] & 1);
    return 0;
}
