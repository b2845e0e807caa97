// A moving test pattern with a clock burnt in, drawn into I420 planes.
#pragma once

#include <cstdint>
#include <vector>

namespace demo {

struct I420Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;  // planes without padding; u and v at half size

    I420Frame(int w, int h);
};

// Draws frame number `index` of the pattern: colour bars scrolling sideways, a zone plate
// moving in the lower quarter, a box that bounces across them, and the media clock
// `clock_ms` as "HH:MM:SS.mmm" at the top left.
void DrawTestPattern(I420Frame& frame, int64_t index, int64_t clock_ms);

}  // namespace demo
