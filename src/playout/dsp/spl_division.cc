#include <limits>

#include "playout/dsp/signal_processing_library.h"

using webrtc::spl::SatW32;
using webrtc::spl::WrapW16;

uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den) {
    return den == 0 ? std::numeric_limits<uint32_t>::max() : num / den;
}

int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den) {
    if (den == 0) {
        return std::numeric_limits<int32_t>::max();
    }
    return SatW32(static_cast<int64_t>(num) / den);
}

int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den) {
    if (den == 0) {
        return std::numeric_limits<int16_t>::max();
    }
    return WrapW16(static_cast<int64_t>(num) / den);
}

int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den) {
    if (num == 0) {
        return 0;
    }
    // Restoring division of the magnitudes, one quotient bit per step.
    uint64_t remainder = webrtc::spl::AbsU32(num);
    const uint64_t divisor = webrtc::spl::AbsU32(den);
    uint32_t quotient = 0;
    for (int step = 0; step < 31; ++step) {
        quotient <<= 1;
        remainder <<= 1;
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
    }
    const int64_t magnitude = quotient & 0x7FFFFFFFu;
    return static_cast<int32_t>((num < 0) != (den < 0) ? -magnitude : magnitude);
}

int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
    const int64_t den = static_cast<int64_t>(den_hi) * 65536 + static_cast<int64_t>(den_low) * 2;
    if (den_hi <= 0 || den <= 0) {
        return num < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    }
    // Inverse of the high half in Q30 (within 2^-14 of 1/den), then one Newton step
    // x1 = x0 * (2 - den * x0), which squares the relative error.
    const int64_t x0 = (int64_t{1} << 45) / den_hi;
    const int64_t den_x0 = (den * x0) >> 30;  // Q31, close to 1.0.
    const int64_t two_minus = (int64_t{1} << 32) - den_x0;
    const int64_t x1 = (x0 * two_minus) >> 31;  // Q30.
    return SatW32((static_cast<int64_t>(num) * x1) >> 30);
}
