#pragma once

#include <cstdint>

namespace kelvo {

// Raster positions in coefficient order: the H.264 frame zig-zag scans and the H.265
// up-right diagonal scans.
const uint8_t* ZigzagScan4x4();
const uint8_t* ZigzagScan8x8();
const uint8_t* DiagonalScan4x4();
const uint8_t* DiagonalScan8x8();

}  // namespace kelvo
