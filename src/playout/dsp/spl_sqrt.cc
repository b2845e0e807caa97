#include <algorithm>
#include <limits>

#include "playout/dsp/signal_processing_library.h"

using webrtc::spl::SatW32;

int32_t WebRtcSpl_SqrtFloor(int32_t value) {
    if (value <= 0) {
        return 0;
    }
    // One result bit per step, from bit 15 down.
    int32_t root = 0;
    for (int bit = 15; bit >= 0; --bit) {
        const int64_t candidate = root | (int32_t{1} << bit);
        if (candidate * candidate <= value) {
            root = static_cast<int32_t>(candidate);
        }
    }
    return root;
}

int32_t WebRtcSpl_SqrtLocal(int32_t in) {
    // Fourth-order least-squares fit of sqrt(1 + x) for x = in - 1 in [-0.5, 0), relative error
    // about 1e-5; Horner form in Q31.
    constexpr int64_t kCoefficients[] = {-251510114, 42001054, -286937996, 1072498835, 2147470594};
    const int64_t x = static_cast<int64_t>(in) - (int64_t{1} << 31);
    int64_t y = 0;
    for (int64_t c : kCoefficients) {
        y = c + ((y * x) >> 31);
    }
    return SatW32(y);
}

int32_t WebRtcSpl_Sqrt(int32_t value) {
    if (value == std::numeric_limits<int32_t>::min()) {
        value = std::numeric_limits<int32_t>::max();
    }
    if (value == 0) {
        return 0;
    }
    const int32_t magnitude = value < 0 ? -value : value;
    const int shift = WebRtcSpl_NormW32(magnitude);
    // Normalised to [0.5, 1) in Q31 and rounded to its high 16 bits.
    const int64_t normalised = static_cast<int64_t>(magnitude) << shift;
    const int64_t high = std::min<int64_t>((normalised + 0x8000) >> 16, 0x7FFF);
    int64_t root = WebRtcSpl_SqrtLocal(static_cast<int32_t>(high << 16));
    // sqrt(v * 2^(31 - shift)) = sqrt(v) * 2^((31 - shift) / 2); an even shift leaves a
    // factor sqrt(2) that is taken out as 1/sqrt(2) = 23170 in Q15.
    int right = (31 + shift) / 2;
    if (shift % 2 == 0) {
        root = (root * 23170 + (1 << 14)) >> 15;
        right = (30 + shift) / 2;
    }
    return static_cast<int32_t>((root + (int64_t{1} << (right - 1))) >> right);
}
