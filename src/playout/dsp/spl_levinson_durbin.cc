#include <stdint.h>

#include <utility>
#include <vector>

#include "playout/dsp/signal_processing_library.h"

using webrtc::spl::SatW16;
using webrtc::spl::SatW32;
using webrtc::spl::ShiftRight;

namespace {

constexpr int64_t kOneQ31 = int64_t{1} << 31;
constexpr int32_t kMaxStableReflection = 32750;  // Q15.

// Q31 division through the high/low form of the (positive) denominator. Both operands are
// first shifted up by the denominator's normalisation, so a small prediction error keeps its
// precision.
int32_t DivideQ31(int64_t num, int64_t den) {
    const int shift = WebRtcSpl_NormW32(SatW32(den));
    const int32_t den_norm = SatW32(den * (int64_t{1} << shift));
    const int32_t num_norm = SatW32(num * (int64_t{1} << shift));
    const int16_t den_hi = static_cast<int16_t>(den_norm >> 16);
    const int16_t den_low =
        static_cast<int16_t>((den_norm - (static_cast<int32_t>(den_hi) << 16)) >> 1);
    return WebRtcSpl_DivW32HiLow(num_norm, den_hi, den_low);
}

}  // namespace

int16_t WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order) {
    A[0] = 4096;
    for (size_t i = 1; i <= order; ++i) {
        A[i] = 0;
    }
    for (size_t i = 0; i < order; ++i) {
        K[i] = 0;
    }
    if (R[0] <= 0) {
        return 0;
    }
    // Auto-correlation normalised to Q31 (|R[i]| <= R[0] for a true auto-correlation; other
    // input saturates).
    const int norm = WebRtcSpl_NormW32(R[0]);
    // The engine's orders fit on the stack; only a larger one takes the heap.
    constexpr size_t kStackOrder = 16;
    int64_t stack[3 * (kStackOrder + 1)];
    std::vector<int64_t> heap;
    int64_t* work = stack;
    if (order > kStackOrder) {
        heap.resize(3 * (order + 1));
        work = heap.data();
    }
    int64_t* r = work;
    for (size_t i = 0; i <= order; ++i) {
        r[i] = SatW32(static_cast<int64_t>(R[i]) * (int64_t{1} << norm));
    }
    // Predictor coefficients in Q27 (room for |a| < 16), prediction error in Q31.
    int64_t* a = work + (order + 1);
    int64_t* next = work + 2 * (order + 1);
    for (size_t i = 0; i <= order; ++i) {
        a[i] = 0;
        next[i] = 0;
    }
    a[0] = int64_t{1} << 27;
    int64_t error = r[0];
    for (size_t m = 1; m <= order; ++m) {
        int64_t acc = 0;
        for (size_t i = 0; i < m; ++i) {
            acc += ShiftRight(a[i] * r[m - i], 27);
        }
        const int32_t k = error > 0 ? DivideQ31(-acc, error) : (acc > 0 ? INT32_MIN : INT32_MAX);
        K[m - 1] = static_cast<int16_t>(k >> 16);
        if (m >= 2 && (K[m - 1] > kMaxStableReflection || K[m - 1] < -kMaxStableReflection)) {
            return 0;
        }
        next[0] = a[0];
        for (size_t i = 1; i < m; ++i) {
            next[i] = SatW32(a[i] + ShiftRight(k * a[m - i], 31));
        }
        next[m] = ShiftRight(k, 4);
        std::swap(a, next);
        const int64_t k_squared = ShiftRight(static_cast<int64_t>(k) * k, 31);
        error = ShiftRight(error * (kOneQ31 - k_squared), 31);
    }
    for (size_t i = 1; i <= order; ++i) {
        A[i] = SatW16(ShiftRight(a[i] + (1 << 14), 15));
    }
    return 1;
}
