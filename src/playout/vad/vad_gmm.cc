#include "playout/vad/vad_core.h"

namespace {

constexpr int16_t kLog2Exp = 5909;  // log2(e) in Q12
// Larger squared distances give a probability of 0 in Q10 anyway.
constexpr int32_t kMaxProduct = 11266559;

}  // namespace

int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta) {
    // 1 / std in Q10, rounded.
    const int32_t inv_std = (131072 + std / 2) / std;
    // 1 / std^2 in Q14.
    const int32_t inv_std2 = ((inv_std >> 2) * (inv_std >> 2)) >> 2;
    // (x - m) in Q7, with x in Q4.
    const int32_t d = input * 8 - mean;
    // (x - m) / std^2 in Q11.
    *delta = static_cast<int16_t>((inv_std2 * d) >> 10);
    const int32_t product = *delta * d;  // Q18

    int32_t exp_value = 0;
    if (product <= kMaxProduct) {
        const int32_t exponent = product >> 9;  // (x - m)^2 / (2 std^2) in Q10
        // 2^(-exponent log2(e)), split into integer and fractional powers of two.
        const int32_t e = -((kLog2Exp * exponent) >> 12);
        exp_value = (0x0400 | (e & 0x03FF)) >> ((~e >> 10) + 1);
    }
    return inv_std * exp_value;  // Q20
}
