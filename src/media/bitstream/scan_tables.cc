/*
 * Builds the scan tables by walking the diagonals on which row plus column equals s and storing
 * row * N + column for cells inside the block. Each getter fills a function-local static on its
 * first call, and the returned pointer stays valid until the program ends.
 */
#include "media/bitstream/scan_tables.h"

#include <array>

namespace kelvo {

namespace {

// For N = 4 the table starts 0, 1, 4, 8, 5, 2.
template <int N>
std::array<uint8_t, N * N> MakeZigzag() {
    std::array<uint8_t, N * N> scan{};
    int i = 0;
    for (int s = 0; s < 2 * N - 1; ++s) {
        // Odd diagonals run down-left, even ones up-right.
        for (int k = 0; k <= s; ++k) {
            const int row = (s & 1) ? k : s - k;
            const int col = s - row;
            if (row < N && col < N) scan[i++] = static_cast<uint8_t>(row * N + col);
        }
    }
    return scan;
}

// Every diagonal starts at its lower left, so N = 4 starts 0, 4, 1, 8, 5, 2.
template <int N>
std::array<uint8_t, N * N> MakeDiagonal() {
    std::array<uint8_t, N * N> scan{};
    int i = 0;
    for (int s = 0; s < 2 * N - 1; ++s) {
        for (int x = 0; x <= s; ++x) {
            const int y = s - x;
            if (x < N && y < N) scan[i++] = static_cast<uint8_t>(y * N + x);
        }
    }
    return scan;
}

}  // namespace

const uint8_t* ZigzagScan4x4() {
    static const std::array<uint8_t, 16> scan = MakeZigzag<4>();
    return scan.data();
}

const uint8_t* ZigzagScan8x8() {
    static const std::array<uint8_t, 64> scan = MakeZigzag<8>();
    return scan.data();
}

const uint8_t* DiagonalScan4x4() {
    static const std::array<uint8_t, 16> scan = MakeDiagonal<4>();
    return scan.data();
}

const uint8_t* DiagonalScan8x8() {
    static const std::array<uint8_t, 64> scan = MakeDiagonal<8>();
    return scan.data();
}

}  // namespace kelvo
