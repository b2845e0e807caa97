#include "demo/test_pattern.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace demo {

namespace {

// 5x7 glyphs, one row per byte, the low five bits from left (bit 4) to right (bit 0).
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
const uint8_t kColon[7] = {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00};
const uint8_t kDot[7] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C};

// Y, U, V of the seven bars: white, yellow, cyan, green, magenta, red, blue.
const uint8_t kBars[7][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                             {106, 202, 222}, {81, 90, 240},  {41, 240, 110}};

constexpr int kScale = 4;  // glyph pixels per font pixel

void FillRect(I420Frame& f, int x0, int y0, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    const int x1 = std::min(f.width, x0 + w), y1 = std::min(f.height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    if (x0 >= x1 || y0 >= y1) return;
    for (int yy = y0; yy < y1; ++yy) {
        std::memset(&f.y[static_cast<size_t>(yy * f.width + x0)], y, static_cast<size_t>(x1 - x0));
    }
    // Chroma at half resolution: the samples whose even luma position lies inside.
    const int cx0 = (x0 + 1) / 2, cx1 = (x1 + 1) / 2, cy0 = (y0 + 1) / 2, cy1 = (y1 + 1) / 2;
    const int cw = f.width / 2;
    for (int cy = cy0; cy < cy1; ++cy) {
        const size_t row = static_cast<size_t>(cy * cw);
        std::memset(&f.u[row + static_cast<size_t>(cx0)], u, static_cast<size_t>(cx1 - cx0));
        std::memset(&f.v[row + static_cast<size_t>(cx0)], v, static_cast<size_t>(cx1 - cx0));
    }
}

void DrawGlyph(I420Frame& f, const uint8_t* rows, int x0, int y0) {
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 5; ++c) {
            if (rows[r] & (0x10 >> c)) {
                FillRect(f, x0 + c * kScale, y0 + r * kScale, kScale, kScale, 235, 128, 128);
            }
        }
    }
}

}  // namespace

I420Frame::I420Frame(int w, int h)
    : width(w),
      height(h),
      y(static_cast<size_t>(w * h)),
      u(static_cast<size_t>(w * h / 4)),
      v(static_cast<size_t>(w * h / 4)) {}

void DrawTestPattern(I420Frame& f, int64_t index, int64_t clock_ms) {
    const int bar_width = f.width / 7 + 1;
    const int shift = static_cast<int>((index * 4) % (bar_width * 7));
    // Bars scroll left: bar k starts at k * width - shift, repeating.
    for (int k = 0; k * bar_width - shift < f.width; ++k) {
        const int bar = k % 7;
        FillRect(f, k * bar_width - shift, 0, bar_width, f.height, kBars[bar][0], kBars[bar][1],
                 kBars[bar][2]);
    }
    // A zone plate whose rings move outwards across the lower band: fine detail that motion
    // compensation cannot predict, so the encoder spends its whole rate as with camera video.
    static const auto kCos = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[static_cast<size_t>(i)] =
                static_cast<uint8_t>(128 + 100 * std::cos(i * 3.14159265358979 / 128));
        }
        return t;
    }();
    const int band = f.height * 3 / 4;
    for (int y = band; y < f.height; ++y) {
        uint8_t* row = &f.y[static_cast<size_t>(y * f.width)];
        const int dy = y - f.height;
        for (int x = 0; x < f.width; ++x) {
            const int dx = x - f.width / 2;
            row[x] = kCos[static_cast<size_t>(((dx * dx + dy * dy) / 24 - index * 9) & 255)];
        }
    }
    // A bouncing box shows motion smoothness; its path repeats every 4 s at 30 fps.
    const int box = 48;
    const int travel = f.width - box;
    const int step = static_cast<int>((index * 6) % (2 * travel));
    const int bx = step < travel ? step : 2 * travel - step;
    const int by = f.height / 2 + static_cast<int>((index % 60) - 30);
    FillRect(f, bx, by, box, box, 16, 128, 128);

    char text[16];
    const long long ms = clock_ms < 0 ? 0 : clock_ms;
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld.%03lld", (ms / 3600000) % 100,
                  (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
    const int glyph_w = 6 * kScale;
    const int len = static_cast<int>(std::strlen(text));
    FillRect(f, 8, 8, len * glyph_w + 8, 7 * kScale + 8, 16, 128, 128);
    for (int i = 0; i < len; ++i) {
        const char ch = text[i];
        const uint8_t* rows = ch == ':' ? kColon : ch == '.' ? kDot : kDigits[ch - '0'];
        DrawGlyph(f, rows, 12 + i * glyph_w, 12);
    }
}

}  // namespace demo
