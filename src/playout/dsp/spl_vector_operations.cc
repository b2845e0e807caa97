/*
 * Applies fixed-point arithmetic to whole vectors: shifts, gains, affine sums, windowing,
 * correlation sums, fills and copies. Products are formed in 32 or 64 bits and shifted down before
 * they are stored; whether a result that is too large wraps or saturates differs by function, so
 * check this before swapping one for another. The functions keep no state. Energy and
 * autocorrelation take their shift from WebRtcSpl_GetScalingSquare, so that their sums stay inside
 * 32 bits, and hand it back to the caller.
 */
#include "playout/dsp/signal_processing_library.h"

#include <algorithm>

using webrtc::spl::SatW16;
using webrtc::spl::SatW32;
using webrtc::spl::ShiftRight;
using webrtc::spl::ShiftSigned;
using webrtc::spl::WrapW16;
using webrtc::spl::WrapW32;

void WebRtcSpl_VectorBitShiftW16(int16_t* res, size_t length, const int16_t* in,
                                 int16_t right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        res[i] = WrapW16(ShiftSigned(in[i], right_shifts));
    }
}

void WebRtcSpl_VectorBitShiftW32(int32_t* out_vector, size_t length, const int32_t* in_vector,
                                 int16_t right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        out_vector[i] = WrapW32(ShiftSigned(in_vector[i], right_shifts));
    }
}

// Narrowing saturates here, whereas the two same-width shifts above wrap: with a shift of 0, 40000
// is stored as 32767, not as -25536.
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in,
                                      int right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        out[i] = SatW16(ShiftSigned(in[i], right_shifts));
    }
}

void WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                           size_t vector_length, int16_t right_shifts) {
    for (size_t i = 0; i < vector_length; ++i) {
        out_vector[i] =
            WrapW16(ShiftRight(static_cast<int32_t>(gain) * in_vector[i], right_shifts));
    }
}

// Same product and shift as WebRtcSpl_ScaleVector, but clamped: gain 16384 with a shift of 13
// turns 20000 into 40000, stored as 32767 here and wrapped to -25536 there.
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                  size_t vector_length, int16_t right_shifts) {
    for (size_t i = 0; i < vector_length; ++i) {
        out_vector[i] = SatW16(ShiftRight(static_cast<int32_t>(gain) * in_vector[i], right_shifts));
    }
}

int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                           const int16_t* in_vector2, int16_t in_vector2_scale,
                                           int right_shifts, int16_t* out_vector, size_t length) {
    if (!in_vector1 || !in_vector2 || !out_vector || right_shifts < 0) {
        return -1;
    }
    // Half of the final divisor, so that the shift rounds to nearest: 3 + 4 with unit scales and a
    // shift of 1 gives (7 + 1) >> 1 = 4. A shift of 0 has no half to add.
    const int64_t rounding =
        right_shifts == 0 || right_shifts >= 63 ? 0 : int64_t{1} << (right_shifts - 1);
    for (size_t i = 0; i < length; ++i) {
        const int64_t sum = static_cast<int64_t>(in_vector1[i]) * in_vector1_scale +
                            static_cast<int64_t>(in_vector2[i]) * in_vector2_scale + rounding;
        out_vector[i] = WrapW16(ShiftRight(sum, right_shifts));
    }
    return 0;
}

void WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                     int32_t add_constant, int16_t right_shifts,
                                     size_t vector_length) {
    for (size_t i = 0; i < vector_length; ++i) {
        // add_constant is added before the shift, so it is in the scale of the product: gain 3,
        // input 5, constant 4 and a shift of 3 give 19 >> 3 = 2.
        const int64_t value = static_cast<int64_t>(in_vector[i]) * gain + add_constant;
        out_vector[i] = WrapW16(ShiftRight(value, right_shifts));
    }
}

void WebRtcSpl_AddAffineVectorToVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                       int32_t add_constant, int16_t right_shifts,
                                       size_t vector_length) {
    for (size_t i = 0; i < vector_length; ++i) {
        const int64_t value = static_cast<int64_t>(in_vector[i]) * gain + add_constant;
        // Only the new term is shifted; the value already in out_vector counts at output scale, so
        // repeated calls accumulate.
        out_vector[i] = WrapW16(out_vector[i] + ShiftRight(value, right_shifts));
    }
}

void WebRtcSpl_ScaleAndAddVectors(const int16_t* in_vector1, int16_t gain1, int right_shifts1,
                                  const int16_t* in_vector2, int16_t gain2, int right_shifts2,
                                  int16_t* out_vector, size_t vector_length) {
    for (size_t i = 0; i < vector_length; ++i) {
        // Each product is shifted on its own, which allows different gain scales but drops both
        // fractions: 3 and 3 with unit gains and shifts of 1 give 1 + 1 = 2, not 3.
        const int64_t first =
            ShiftRight(static_cast<int32_t>(gain1) * in_vector1[i], right_shifts1);
        const int64_t second =
            ShiftRight(static_cast<int32_t>(gain2) * in_vector2[i], right_shifts2);
        out_vector[i] = WrapW16(first + second);
    }
}

void WebRtcSpl_AddVectorsAndShift(int16_t* out_vector, const int16_t* in_vector1,
                                  const int16_t* in_vector2, size_t length, int16_t right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        out_vector[i] =
            WrapW16(ShiftRight(static_cast<int32_t>(in_vector1[i]) + in_vector2[i], right_shifts));
    }
}

void WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                     const int16_t* window, size_t length, int16_t right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        out_vector[i] =
            WrapW16(ShiftRight(static_cast<int32_t>(in_vector[i]) * window[i], right_shifts));
    }
}

void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out_vector, const int16_t* in_vector,
                                             const int16_t* window, size_t length,
                                             int16_t right_shifts) {
    for (size_t i = 0; i < length; ++i) {
        // window points at the last weight and is read downwards, so the length - 1 values before
        // it must be readable too.
        const int16_t weight = *(window - i);
        out_vector[i] =
            WrapW16(ShiftRight(static_cast<int32_t>(in_vector[i]) * weight, right_shifts));
    }
}

int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, size_t length,
                                      int scaling) {
    // A 16 x 16-bit product fits 31 bits: its flooring shift is a plain arithmetic shift, and
    // 31 places already give 0 or -1.
    const int shift = scaling <= 0 ? 0 : std::min(scaling, 31);
    int64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        // The shift comes before the addition, so every product loses its own low bits; the 64-bit
        // sum is clamped only at the end, which lets large partial sums cancel.
        sum += (static_cast<int32_t>(vector1[i]) * vector2[i]) >> shift;
    }
    return SatW32(sum);
}

// Finds the right shift that lets `times` squares add up inside int32_t: the bits needed to count
// the terms, less the headroom of the largest square. A peak of 20000 squares to 4e8 with 2 bits
// of headroom, and 160 terms need 8 bits, so the shift is 6; a peak of 1000 leaves 11 bits and
// needs none.
int16_t WebRtcSpl_GetScalingSquare(const int16_t* in_vector, size_t in_vector_length,
                                   size_t times) {
    const int32_t max_abs = webrtc::spl::MaxMagnitudeW16(in_vector, in_vector_length);
    if (max_abs == 0) {
        return 0;
    }
    const int16_t bits = WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(times));
    // 32768^2 = 2^30 still fits.
    const int16_t norm = WebRtcSpl_NormW32(max_abs * max_abs);
    return norm > bits ? 0 : static_cast<int16_t>(bits - norm);
}

int32_t WebRtcSpl_Energy(const int16_t* vector, size_t vector_length, int* scale_factor) {
    const int scaling = WebRtcSpl_GetScalingSquare(vector, vector_length, vector_length);
    int64_t energy = 0;
    for (size_t i = 0; i < vector_length; ++i) {
        // With 160 samples of 20000 the shift is 6 and the sum 160 * 6250000 = 1e9; the true
        // energy is about the result times 2^scale_factor.
        energy += ShiftRight(static_cast<int32_t>(vector[i]) * vector[i], scaling);
    }
    *scale_factor = scaling;
    return SatW32(energy);
}

int WebRtcSpl_AutoCorrelation(const int16_t* in_vector, size_t in_vector_length, size_t order,
                              int32_t* result) {
    // Every product is at most max^2, so shifting each by the scale that keeps `length` squares
    // inside 32 bits keeps every lag's sum there too.
    const int scale = WebRtcSpl_GetScalingSquare(in_vector, in_vector_length, in_vector_length);
    for (size_t lag = 0; lag <= order; ++lag) {
        int64_t sum = 0;
        // The test of lag comes first because the unsigned difference would wrap for a lag beyond
        // the vector; such lags get 0. result needs order + 1 places.
        for (size_t j = 0; lag < in_vector_length && j < in_vector_length - lag; ++j) {
            sum += ShiftRight(static_cast<int32_t>(in_vector[j]) * in_vector[j + lag], scale);
        }
        result[lag] = static_cast<int32_t>(sum);
    }
    return scale;
}

void WebRtcSpl_MemSetW16(int16_t* ptr, int16_t set_value, size_t length) {
    std::fill(ptr, ptr + length, set_value);
}

void WebRtcSpl_MemSetW32(int32_t* ptr, int32_t set_value, size_t length) {
    std::fill(ptr, ptr + length, set_value);
}

void WebRtcSpl_MemCpyReversedOrder(int16_t* dest, const int16_t* source, size_t length) {
    std::reverse_copy(source, source + length, dest);
}

size_t WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_vector_length, size_t samples,
                                int16_t* out_vector) {
    // A request for more than the vector holds copies all of it, so the caller has to use the
    // returned count; 80 out of 200 samples start at index 120.
    const size_t count = std::min(samples, in_vector_length);
    std::copy(in_vector + (in_vector_length - count), in_vector + in_vector_length, out_vector);
    return count;
}

void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length) {
    std::fill(vector, vector + length, 0);
}

void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length) {
    std::fill(vector, vector + length, 0);
}
