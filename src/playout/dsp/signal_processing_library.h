#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/dsp/fixed_point.h"

// 16/32-bit fixed-point signal-processing primitives of the playout engine. Samples are signed
// 16 bit; Qn means a value scaled by 2^n. Functions marked "table" are reached through a
// process-wide function-pointer table that WebRtcSpl_Init fills; call it before using them.

// Left shifts that normalise x: 0 for 0, one less than the leading zeros for x > 0, and the
// same of ~x for x < 0.
inline int16_t WebRtcSpl_NormW32(int32_t a) {
    const uint32_t bits = static_cast<uint32_t>(a < 0 ? ~a : a);
    return a == 0 ? 0 : static_cast<int16_t>(webrtc::spl::CountLeadingZeros32(bits) - 1);
}

inline int16_t WebRtcSpl_NormU32(uint32_t a) {
    return a == 0 ? 0 : static_cast<int16_t>(webrtc::spl::CountLeadingZeros32(a));
}

inline int16_t WebRtcSpl_NormW16(int16_t a) {
    const uint32_t bits = static_cast<uint32_t>(a < 0 ? ~a : a) & 0xFFFFu;
    return a == 0 ? 0 : static_cast<int16_t>(webrtc::spl::CountLeadingZeros32(bits) - 17);
}

// Significant bits of n (0 for 0).
inline int16_t WebRtcSpl_GetSizeInBits(uint32_t n) {
    return static_cast<int16_t>(32 - webrtc::spl::CountLeadingZeros32(n));
}

inline int16_t WebRtcSpl_SatW32ToW16(int32_t value) { return webrtc::spl::SatW16(value); }

inline int32_t WebRtcSpl_AddSatW32(int32_t a, int32_t b) {
    return webrtc::spl::SatW32(static_cast<int64_t>(a) + b);
}

inline int32_t WebRtcSpl_SubSatW32(int32_t a, int32_t b) {
    return webrtc::spl::SatW32(static_cast<int64_t>(a) - b);
}

inline int16_t WebRtcSpl_AddSatW16(int16_t a, int16_t b) {
    return webrtc::spl::SatW16(static_cast<int32_t>(a) + b);
}

inline int16_t WebRtcSpl_SubSatW16(int16_t a, int16_t b) {
    return webrtc::spl::SatW16(static_cast<int32_t>(a) - b);
}

// Fills the function-pointer table once per process; safe to call from any thread.
void WebRtcSpl_Init();

// Table entries.
using WebRtcSpl_MaxAbsValueW16Fn = int16_t (*)(const int16_t* vector, size_t length);
using WebRtcSpl_MaxAbsValueW32Fn = int32_t (*)(const int32_t* vector, size_t length);
using WebRtcSpl_MaxValueW16Fn = int16_t (*)(const int16_t* vector, size_t length);
using WebRtcSpl_MaxValueW32Fn = int32_t (*)(const int32_t* vector, size_t length);
using WebRtcSpl_MinValueW16Fn = int16_t (*)(const int16_t* vector, size_t length);
using WebRtcSpl_MinValueW32Fn = int32_t (*)(const int32_t* vector, size_t length);
using WebRtcSpl_CrossCorrelationFn = void (*)(int32_t* cross_correlation, const int16_t* seq1,
                                              const int16_t* seq2, size_t dim_seq,
                                              size_t dim_cross_correlation, int right_shifts,
                                              int step_seq2);
using WebRtcSpl_DownsampleFastFn = int (*)(const int16_t* data_in, size_t data_in_length,
                                           int16_t* data_out, size_t data_out_length,
                                           const int16_t* coefficients, size_t coefficients_length,
                                           size_t factor, size_t delay);
using WebRtcSpl_ScaleAndAddVectorsWithRoundFn = int (*)(const int16_t* in_vector1,
                                                        int16_t in_vector1_scale,
                                                        const int16_t* in_vector2,
                                                        int16_t in_vector2_scale, int right_shifts,
                                                        int16_t* out_vector, size_t length);

extern WebRtcSpl_MaxAbsValueW16Fn WebRtcSpl_MaxAbsValueW16;
extern WebRtcSpl_MaxAbsValueW32Fn WebRtcSpl_MaxAbsValueW32;
extern WebRtcSpl_MaxValueW16Fn WebRtcSpl_MaxValueW16;
extern WebRtcSpl_MaxValueW32Fn WebRtcSpl_MaxValueW32;
extern WebRtcSpl_MinValueW16Fn WebRtcSpl_MinValueW16;
extern WebRtcSpl_MinValueW32Fn WebRtcSpl_MinValueW32;
extern WebRtcSpl_CrossCorrelationFn WebRtcSpl_CrossCorrelation;
extern WebRtcSpl_DownsampleFastFn WebRtcSpl_DownsampleFast;
extern WebRtcSpl_ScaleAndAddVectorsWithRoundFn WebRtcSpl_ScaleAndAddVectorsWithRound;

// Largest |x|, capped at 32767 / 2147483647; 0 for an empty vector.
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length);
// Extremes; an empty vector gives the opposite extreme of the type.
int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length);
int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length);

// Index of the extreme; the first occurrence wins, 0 for an empty vector.
size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length);

// Truncating divisions. A zero divisor gives the largest value of the result type; a result
// that does not fit (only -2147483648 / -1) saturates.
uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den);
int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
// num / den in Q31 for |num| < |den|; 0 for num 0.
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den);
// num / den in Q31, den = den_hi * 2^16 + den_low * 2, a positive normalised value
// (den_hi >= 2^14). A non-positive den gives the extreme of num's sign.
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);

// out[k] = 32-bit (modular) sum over j of (seq1[j] * seq2[j + k * step_seq2]) >> right_shifts.
void WebRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1,
                                 const int16_t* seq2, size_t dim_seq, size_t dim_cross_correlation,
                                 int right_shifts, int step_seq2);

// FIR and decimate: out[i] = sat16((2048 + sum_k coef[k] * in[delay + i * factor - k]) >> 12).
// Reads up to coefficients_length - 1 samples before data_in. Returns -1 without output when
// an output or coefficient count is 0 or the input is too short, else 0.
int WebRtcSpl_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                              size_t data_out_length, const int16_t* coefficients,
                              size_t coefficients_length, size_t factor, size_t delay);

// floor(sqrt(value)) for value >= 0; 0 for negative values.
int32_t WebRtcSpl_SqrtFloor(int32_t value);
// Rounded sqrt(|value|), the most negative value taken as 2147483647.
int32_t WebRtcSpl_Sqrt(int32_t value);
// sqrt of a Q31 value in [0.5, 1), in Q31.
int32_t WebRtcSpl_SqrtLocal(int32_t in);

// Right by shift when shift > 0, else left by -shift; modular 16-bit result.
void WebRtcSpl_VectorBitShiftW16(int16_t* res, size_t length, const int16_t* in,
                                 int16_t right_shifts);
// The same rule on 32-bit samples, modular 32-bit result.
void WebRtcSpl_VectorBitShiftW32(int32_t* out_vector, size_t length, const int32_t* in_vector,
                                 int16_t right_shifts);
// Right by shift when shift >= 0, else left; saturated to 16 bits.
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in,
                                      int right_shifts);
// (gain * in) >> right_shifts, modular / saturated 16-bit result.
void WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                           size_t vector_length, int16_t right_shifts);
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                  size_t vector_length, int16_t right_shifts);
// (g1 * a + g2 * b + rounding) >> right_shifts, modular 16-bit result. Returns -1 without
// output for a negative shift or a missing vector, else 0.
int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                           const int16_t* in_vector2, int16_t in_vector2_scale,
                                           int right_shifts, int16_t* out_vector, size_t length);
// (in * gain + add_constant) >> right_shifts, modular 16-bit result.
void WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                     int32_t add_constant, int16_t right_shifts,
                                     size_t vector_length);
// out += (in * gain + add_constant) >> right_shifts, modular 16-bit result.
void WebRtcSpl_AddAffineVectorToVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                       int32_t add_constant, int16_t right_shifts,
                                       size_t vector_length);
// ((g1 * a) >> shift1) + ((g2 * b) >> shift2), modular 16-bit result.
void WebRtcSpl_ScaleAndAddVectors(const int16_t* in_vector1, int16_t gain1, int right_shifts1,
                                  const int16_t* in_vector2, int16_t gain2, int right_shifts2,
                                  int16_t* out_vector, size_t vector_length);
// (a + b) >> right_shifts, modular 16-bit result.
void WebRtcSpl_AddVectorsAndShift(int16_t* out_vector, const int16_t* in_vector1,
                                  const int16_t* in_vector2, size_t length, int16_t right_shifts);
// (in[i] * window[i]) >> right_shifts, modular 16-bit result.
void WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                     const int16_t* window, size_t length, int16_t right_shifts);
// (in[i] * window[-i]) >> right_shifts: the window is walked backwards from the element it
// points at, which must have length - 1 elements before it.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out_vector, const int16_t* in_vector,
                                             const int16_t* window, size_t length,
                                             int16_t right_shifts);

// Sum of (a * b) >> scaling, summed in 64 bits and saturated to 32 bits.
int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, size_t length,
                                      int scaling);

// All-pole filter, coefficients Q12: reads coefficients_length - 1 outputs before data_out as
// state.
void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t data_length);
// FIR filter, coefficients Q12: reads coefficients_length - 1 inputs before in_vector.
void WebRtcSpl_FilterMAFastQ12(const int16_t* in_vector, int16_t* out_vector,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t vector_length);

// LPC from auto-correlation R[0..order]: A[0..order] in Q12 (A[0] = 4096) and reflection
// coefficients K[0..order-1] in Q15. Returns 1, or 0 when the filter is unstable (a reflection
// coefficient past the first exceeds 32750 in magnitude; A is then incomplete) or R[0] <= 0.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order);

// Right shift that keeps a sum of `times` squares of the vector's samples inside 32 bits:
// Bits(times) - NormW32(max^2) when positive and the vector is not silent, else 0.
int16_t WebRtcSpl_GetScalingSquare(const int16_t* in_vector, size_t in_vector_length, size_t times);
// Sum of x^2 >> scale with that scale for the vector's length; the scale goes to *scale_factor.
int32_t WebRtcSpl_Energy(const int16_t* vector, size_t vector_length, int* scale_factor);

// Auto-correlation at lags 0 .. order into result[0 .. order]: the sum over j of
// (in[j] * in[j + lag]) >> scale, with the scale of WebRtcSpl_GetScalingSquare over the whole
// vector, so no sum can leave 32 bits. Lags at or past the length give 0. Returns the scale.
int WebRtcSpl_AutoCorrelation(const int16_t* in_vector, size_t in_vector_length, size_t order,
                              int32_t* result);

void WebRtcSpl_MemSetW16(int16_t* ptr, int16_t set_value, size_t length);
void WebRtcSpl_MemSetW32(int32_t* ptr, int32_t set_value, size_t length);
// dest[i] = source[length - 1 - i]; the two must not overlap.
void WebRtcSpl_MemCpyReversedOrder(int16_t* dest, const int16_t* source, size_t length);
// Copies the last `samples` samples of the input (all of it when shorter) to out; returns the
// count copied.
size_t WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_vector_length, size_t samples,
                                int16_t* out_vector);
void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length);
void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length);
