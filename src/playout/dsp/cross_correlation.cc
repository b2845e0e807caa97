/*
 * Correlates one 16-bit sequence with several lags of another, scaled so that the sums fit 32
 * bits. The shift comes from peak magnitudes and the length rather than from the sums themselves,
 * so one value serves all lags, and a caller computing only some of them can get the same scale.
 */
#include "playout/dsp/cross_correlation.h"

#include <sys/types.h>

#include <algorithm>
#include <limits>

#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t cross_correlation_length,
                                  int cross_correlation_step, int32_t* cross_correlation) {
    if (sequence_1_length == 0 || cross_correlation_length == 0) {
        for (size_t k = 0; k < cross_correlation_length; ++k) {
            cross_correlation[k] = 0;
        }
        return 0;
    }
    const int scaling = CrossCorrelationShift(sequence_1, sequence_2, sequence_1_length,
                                              cross_correlation_length, cross_correlation_step);
    WebRtcSpl_CrossCorrelation(cross_correlation, sequence_1, sequence_2, sequence_1_length,
                               cross_correlation_length, scaling, cross_correlation_step);
    return scaling;
}

int CrossCorrelationShift(const int16_t* sequence_1, const int16_t* sequence_2,
                          size_t sequence_1_length, size_t cross_correlation_length,
                          int cross_correlation_step) {
    if (sequence_1_length == 0 || cross_correlation_length == 0) {
        return 0;
    }
    const int32_t max_1 = WebRtcSpl_MaxAbsValueW16(sequence_1, sequence_1_length);
    // The span of sequence_2 that the lags read.
    const ssize_t last_lag_offset = static_cast<ssize_t>(cross_correlation_step) *
                                    static_cast<ssize_t>(cross_correlation_length - 1);
    // With a negative step the last lag has the lowest address. Step -1 with 60 lags and length 80
    // gives offset -59, so 139 samples are scanned from sequence_2 - 59.
    const int16_t* sequence_2_start =
        last_lag_offset < 0 ? sequence_2 + last_lag_offset : sequence_2;
    const size_t sequence_2_span =
        sequence_1_length +
        static_cast<size_t>(last_lag_offset < 0 ? -last_lag_offset : last_lag_offset);
    const int32_t max_2 = WebRtcSpl_MaxAbsValueW16(sequence_2_start, sequence_2_span);
    // The factor says how far the largest possible sum exceeds 32 bits, and its bit count is the
    // shift. Peaks of 32767 over 100 samples give 1073676289 / 21474836 = 49, which has 6 bits, so
    // the shift is 6. The lower limit of 1 avoids a zero divisor for huge lengths.
    const int64_t factor = (static_cast<int64_t>(max_1) * max_2) /
                           std::max<int64_t>(1, std::numeric_limits<int32_t>::max() /
                                                    static_cast<int64_t>(sequence_1_length));
    return factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(webrtc::spl::SatW32(factor));
}

}  // namespace webrtc
