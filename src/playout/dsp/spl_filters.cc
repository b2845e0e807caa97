/*
 * Implements the Q12 recursive and FIR filters, the decimating FIR and the cross-correlation. The
 * filters accumulate in 64 bits, then round and saturate to 16 bits, while the correlation wraps
 * in 32 bits. Filter history is read through negative offsets from the caller's pointers, so those
 * earlier samples must exist in memory.
 */
#include <sys/types.h>

#include <algorithm>

#include "playout/dsp/signal_processing_library.h"

namespace {

// Keeps (sum + 2048) >> 12 inside 16 bits.
constexpr int64_t kMinFilterSum = -134217728;
// This is 32767 * 4096 + 2047; one more, plus the rounding 2048, would shift down to 32768 and
// wrap to -32768 in the narrowing cast.
constexpr int64_t kMaxFilterSum = 134215679;

int16_t RoundQ12(int64_t sum) {
    const int64_t clamped = sum < kMinFilterSum   ? kMinFilterSum
                            : sum > kMaxFilterSum ? kMaxFilterSum
                                                  : sum;
    return static_cast<int16_t>(webrtc::spl::ShiftRight(clamped + 2048, 12));
}

// kTaps 0 takes the run-time count.
template <size_t kTaps>
void Decimate(const int16_t* data_in, int16_t* data_out, size_t data_out_length,
              const int16_t* coefficients, size_t coefficients_length, size_t factor,
              size_t delay) {
    // With a non-zero kTaps the count is a compile-time constant and coefficients_length is
    // ignored.
    const size_t taps = kTaps == 0 ? coefficients_length : kTaps;
    for (size_t i = 0; i < data_out_length; ++i) {
        // Signed arithmetic lets the index drop below zero: with delay 0, the first output's tap 2
        // reads data_in[-2].
        const ssize_t center = static_cast<ssize_t>(delay + i * factor);
        // Starting at 2048, half of 4096, makes the final shift round to nearest.
        int64_t sum = 2048;
        for (size_t j = 0; j < taps; ++j) {
            sum +=
                static_cast<int64_t>(coefficients[j]) * data_in[center - static_cast<ssize_t>(j)];
        }
        data_out[i] = webrtc::spl::SatW16(webrtc::spl::ShiftRight(sum, 12));
    }
}

}  // namespace

void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t data_length) {
    // Without this check coefficients[0] would be read from an empty array; the output is left
    // untouched.
    if (coefficients_length == 0) {
        return;
    }
    for (size_t i = 0; i < data_length; ++i) {
        int64_t sum = static_cast<int64_t>(coefficients[0]) * data_in[i];
        for (size_t j = 1; j < coefficients_length; ++j) {
            // Feeds back outputs already rounded and clamped, so samples must be computed in
            // order. For i < j the read falls before data_out, where the caller keeps the previous
            // outputs.
            sum -= static_cast<int64_t>(coefficients[j]) *
                   data_out[static_cast<ssize_t>(i) - static_cast<ssize_t>(j)];
        }
        data_out[i] = RoundQ12(sum);
    }
}

void WebRtcSpl_FilterMAFastQ12(const int16_t* in_vector, int16_t* out_vector,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t vector_length) {
    for (size_t i = 0; i < vector_length; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < coefficients_length; ++j) {
            // Reads original inputs at earlier positions, so with more than one tap, filtering in
            // place would feed outputs back in. With no coefficients the sum stays 0 and zeros are
            // written.
            sum += static_cast<int64_t>(coefficients[j]) *
                   in_vector[static_cast<ssize_t>(i) - static_cast<ssize_t>(j)];
        }
        out_vector[i] = RoundQ12(sum);
    }
}

void WebRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1,
                                 const int16_t* seq2, size_t dim_seq, size_t dim_cross_correlation,
                                 int right_shifts, int step_seq2) {
    // A 16 x 16-bit product fits 31 bits, so the flooring shift of each term is a plain
    // arithmetic shift (31 places already give 0 or -1), and the sum is a 32-bit register
    // kept modulo 2^32: unsigned wrap-around gives the same bits and lets the loop vectorise.
    const int shift = right_shifts <= 0 ? 0 : std::min(right_shifts, 31);
    for (size_t k = 0; k < dim_cross_correlation; ++k) {
        // A negative step moves the window backwards from seq2, which then needs valid samples
        // before it.
        const int16_t* lagged = seq2 + static_cast<ssize_t>(k) * step_seq2;
        uint32_t sum = 0;
        for (size_t j = 0; j < dim_seq; ++j) {
            // Shifting each term before adding differs from shifting the total: two products of -1
            // with shift 1 give -2, not -1.
            sum += static_cast<uint32_t>((static_cast<int32_t>(seq1[j]) * lagged[j]) >> shift);
        }
        cross_correlation[k] = webrtc::spl::WrapW32(sum);
    }
}

int WebRtcSpl_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                              size_t data_out_length, const int16_t* coefficients,
                              size_t coefficients_length, size_t factor, size_t delay) {
    // The zero test comes first because data_out_length - 1 would wrap around. The length test
    // covers the last centre sample: delay 1, factor 2 and 40 outputs need 1 + 78 + 1 = 80 inputs.
    if (data_out_length == 0 || coefficients_length == 0 ||
        data_in_length < delay + factor * (data_out_length - 1) + 1) {
        return -1;
    }
    // The engine's decimation filters have 3, 5 or 7 taps: a fixed count unrolls the inner loop.
    switch (coefficients_length) {
        case 3:
            Decimate<3>(data_in, data_out, data_out_length, coefficients, 3, factor, delay);
            break;
        case 5:
            Decimate<5>(data_in, data_out, data_out_length, coefficients, 5, factor, delay);
            break;
        case 7:
            Decimate<7>(data_in, data_out, data_out_length, coefficients, 7, factor, delay);
            break;
        default:
            Decimate<0>(data_in, data_out, data_out_length, coefficients, coefficients_length,
                        factor, delay);
            break;
    }
    return 0;
}
