/*
 * Scales, fades, aligns and searches 16-bit audio in integer arithmetic. Gains are applied as
 * rounded Q14 products that saturate, so a result past 16 bits clips instead of wrapping. For peak
 * search, DownsampleTo4kHz lowers the rate, PeakDetection finds maxima in the 4 kHz data, and
 * ParabolicFit refines them to full-rate positions. No state is kept between calls: RampSignal,
 * UnmuteSignal and CrossFade hand the final gain back so the caller can continue a fade in the
 * next block.
 */
#include "playout/dsp/dsp_helper.h"

#include <algorithm>

#include "playout/base/checks.h"
#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

using spl::SatW16;
using spl::SatW32;
using spl::ShiftRight;

namespace {

constexpr int kUnityQ14 = 16384;

// Rows of positions and fit weights for ParabolicFit.
constexpr int16_t kParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},
    {200, 89, 107},  {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139},
    {270, 162, 144}, {280, 174, 149}, {300, 200, 160}, {320, 228, 171}, {330, 242, 176},
    {340, 257, 181}, {360, 288, 192}};

// The table rows each sample rate fits with; fs_mult m uses rows 0 .. 2m.
constexpr int kFitRows1[] = {0, 8, 16};
constexpr int kFitRows2[] = {0, 4, 8, 12, 16};
constexpr int kFitRows4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
constexpr int kFitRows6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

const int* FitRows(int fs_mult) {
    switch (fs_mult) {
        case 1:
            return kFitRows1;
        case 2:
            return kFitRows2;
        case 4:
            return kFitRows4;
        default:
            return kFitRows6;
    }
}

// (factor * x + 8192) >> 14, the rounded Q14 product.
int16_t ScaleQ14(int64_t factor, int16_t x) { return SatW16(ShiftRight(factor * x + 8192, 14)); }

}  // namespace

// Each pair of windows starts at a sum of 32768 (27307 + 5461 at 8 kHz) and moves by equal and
// opposite steps, so the two gains keep adding up to 1.0 in Q15 across the overlap.
DspHelper::OverlapWindows DspHelper::OverlapWindowsFor(int fs_hz) {
    switch (fs_hz) {
        case 8000:
            return {kMuteFactorStart8kHz, kMuteFactorIncrement8kHz, kUnmuteFactorStart8kHz,
                    kUnmuteFactorIncrement8kHz};
        case 16000:
            return {kMuteFactorStart16kHz, kMuteFactorIncrement16kHz, kUnmuteFactorStart16kHz,
                    kUnmuteFactorIncrement16kHz};
        case 32000:
            return {kMuteFactorStart32kHz, kMuteFactorIncrement32kHz, kUnmuteFactorStart32kHz,
                    kUnmuteFactorIncrement32kHz};
        default:
            return {kMuteFactorStart48kHz, kMuteFactorIncrement48kHz, kUnmuteFactorStart48kHz,
                    kUnmuteFactorIncrement48kHz};
    }
}

// The coefficients add up to about 4096, 1.0 in Q12, which keeps the level of low frequencies:
// 1229 + 1638 + 1229 = 4096 here. A change to one has to keep that sum.
const int16_t DspHelper::kDownsample8kHzTbl[3] = {1229, 1638, 1229};
const int16_t DspHelper::kDownsample16kHzTbl[5] = {614, 819, 1229, 819, 614};
const int16_t DspHelper::kDownsample32kHzTbl[7] = {584, 512, 625, 667, 625, 512, 584};
const int16_t DspHelper::kDownsample48kHzTbl[7] = {1019, 390, 427, 440, 427, 390, 1019};

int DspHelper::RampSignal(const int16_t* input, size_t length, int factor, int increment,
                          int16_t* output) {
    // The gain is tracked in Q20 so that steps below one Q14 unit add up instead of vanishing; the
    // 32 is half a Q14 unit. From 16384 with increment -16, the factor first drops to 16383 after
    // three samples.
    int64_t factor_q20 = (static_cast<int64_t>(factor) << 6) + 32;
    for (size_t i = 0; i < length; ++i) {
        // The first sample is scaled by factor as passed; the limits apply from the second one on.
        output[i] = ScaleQ14(factor, input[i]);
        factor_q20 = std::max<int64_t>(factor_q20 + increment, 0);
        factor = static_cast<int>(std::min<int64_t>(factor_q20 >> 6, kUnityQ14));
    }
    // Only the Q14 part is returned, so a ramp continued in another call loses the finer fraction.
    return factor;
}

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
    // Working in place is fine because each sample is read before its own slot is written.
    return RampSignal(signal, length, factor, increment, signal);
}

int DspHelper::RampSignal(AudioVector* signal, size_t start, size_t length, int factor,
                          int increment) {
    RTC_CHECK(signal);
    // start is checked first so that the unsigned Size() - start below cannot wrap.
    RTC_CHECK_LE(start, signal->Size());
    RTC_CHECK_LE(length, signal->Size() - start);
    int64_t factor_q20 = (static_cast<int64_t>(factor) << 6) + 32;
    for (size_t i = start; i < start + length; ++i) {
        (*signal)[i] = ScaleQ14(factor, (*signal)[i]);
        factor_q20 = std::max<int64_t>(factor_q20 + increment, 0);
        factor = static_cast<int>(std::min<int64_t>(factor_q20 >> 6, kUnityQ14));
    }
    return factor;
}

int DspHelper::RampSignal(AudioMultiVector* signal, size_t start, size_t length, int factor,
                          int increment) {
    RTC_CHECK(signal);
    if (start > signal->Size() || length > signal->Size() - start) {
        return factor;
    }
    int end_factor = 0;
    for (size_t channel = 0; channel < signal->Channels(); ++channel) {
        end_factor = RampSignal(&(*signal)[channel], start, length, factor, increment);
    }
    // The end factor depends on length, factor and increment, not on the samples, so the last
    // channel's value holds for all of them.
    return end_factor;
}

void DspHelper::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
    // Unlike RampSignal, this gain has no lower limit: mute_slope * length has to stay within
    // 1048576 (1.0 in Q20) to keep it from going negative.
    int64_t factor = (int64_t{kUnityQ14} << 6) + 32;
    for (size_t i = 0; i < length; ++i) {
        signal[i] = ScaleQ14(ShiftRight(factor, 6), signal[i]);
        factor -= mute_slope;
    }
}

void DspHelper::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                             int16_t* output) {
    *factor = static_cast<int16_t>(RampSignal(input, length, *factor, increment, output));
}

void DspHelper::CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                          int16_t* mix_factor, int16_t factor_decrement, int16_t* output) {
    int64_t factor = *mix_factor;
    for (size_t i = 0; i < length; ++i) {
        // The weights add up to 16384, and 8192 rounds the result. A mix of 12288 (0.75) of 1000
        // and 200 gives 13115392 >> 14 = 800.
        output[i] =
            SatW16(ShiftRight(factor * input1[i] + (kUnityQ14 - factor) * input2[i] + 8192, 14));
        factor -= factor_decrement;
    }
    *mix_factor = SatW16(factor);
}

size_t DspHelper::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag,
                                size_t length, int32_t* distortion_value) {
    size_t best_index = min_lag;
    // -1 means no lag has been measured yet, so the first one is accepted whatever its sum.
    int64_t min_distortion = -1;
    for (size_t lag = min_lag; lag <= max_lag; ++lag) {
        int64_t sum_diff = 0;
        const int16_t* lagged = signal - lag;
        for (size_t i = 0; i < length; ++i) {
            // Two 16-bit samples can differ by 65535, hence the 32-bit difference.
            const int32_t diff = static_cast<int32_t>(signal[i]) - lagged[i];
            sum_diff += diff < 0 ? -diff : diff;
        }
        if (min_distortion < 0 || sum_diff < min_distortion) {
            min_distortion = sum_diff;
            best_index = lag;
        }
    }
    *distortion_value = SatW32(std::max<int64_t>(min_distortion, 0));
    return best_index;
}

void DspHelper::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                              size_t* peak_index, int16_t* peak_value) {
    if (num_peaks == 1) {
        // The fit may look one sample past the data; the caller provides it.
        ++data_length;
    }
    RTC_CHECK_GE(data_length, 2);
    for (size_t i = 0; i < num_peaks; ++i) {
        // The last sample is left out of the search so that data[p + 1] exists for the tests and
        // the fit below.
        const size_t p = WebRtcSpl_MaxIndexW16(data, data_length - 1);
        const bool last = i + 1 == num_peaks;
        const size_t min_index = p >= 2 ? p - 2 : 0;
        const size_t max_index = std::min(data_length - 1, p + 2);
        // ParabolicFit reads this 4 kHz index on entry and replaces it with the full-rate one.
        peak_index[i] = p;
        if (p == data_length - 2 && data[p] <= data[p + 1]) {
            peak_value[i] = static_cast<int16_t>((data[p] + data[p + 1]) >> 1);
            // The signal is still level or rising at the edge, so the peak is put halfway between
            // p and p + 1. With p = 10 and fs_mult 2 that is 21 * 2 = 42, between 40 and 44.
            peak_index[i] = (2 * p + 1) * static_cast<size_t>(fs_mult);
        } else if (p == 0) {
            // No sample before the first one to fit with.
            peak_value[i] = data[0];
            peak_index[i] = 0;
        } else {
            ParabolicFit(&data[p - 1], fs_mult, &peak_index[i], &peak_value[i]);
        }
        if (!last) {
            // Clearing up to two samples on either side keeps the next search from picking the
            // flank of the same peak.
            std::fill(&data[min_index], &data[max_index] + 1, 0);
        }
    }
}

void DspHelper::ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index,
                             int16_t* peak_value) {
    // The row sets reach 2 * 6 + 1 rows.
    RTC_CHECK(fs_mult >= 1 && fs_mult <= 6);
    const int* rows = FitRows(fs_mult);
    const auto position = [rows](int k) { return int{kParabolaCoefficients[rows[k]][0]}; };
    const auto value = [rows](int k, int den, int num, int s0) {
        const int16_t* row = kParabolaCoefficients[rows[k]];
        // This evaluates the parabola at the row's position. The middle row, with weights 128 and
        // 128, gives (den + num) / 2 + s0, which is s1.
        return SatW16((den * row[1] + num * row[2] + s0 * 256) / 256);
    };
    const int s0 = signal_points[0];
    const int s1 = signal_points[1];
    const int s2 = signal_points[2];
    // With x counted in 4 kHz samples from s0, the parabola through the points is s0 + x * num / 2
    // + x * x * den / 2, and its peak lies at x = -num / (2 * den).
    const int num = 4 * s1 - 3 * s0 - s2;
    const int den = s0 - 2 * s1 + s2;
    // The peak position is compared in multiplied-out form, t against -den * position, so no
    // division by den is needed, even when the points lie on a line and den is 0.
    const int64_t t = static_cast<int64_t>(num) * 120;
    const int stp = position(fs_mult) - position(fs_mult - 1);
    // strt and strt + stp bound the zone in which the middle sample stays the peak. For fs_mult 2
    // the positions 180 and 240 give stp 60 and strt 210, so the zone is 210 .. 270.
    const int strt = (position(fs_mult) + position(fs_mult - 1)) / 2;
    const size_t center = *peak_index * 2 * static_cast<size_t>(fs_mult);
    if (t < -static_cast<int64_t>(den) * strt) {
        // Points 100, 110, 80 with fs_mult 2 give num 60, den -40 and t 7200. That is below 40 *
        // 210 = 8400 but above 40 * 150 = 6000, so k stays 1: the value is 111, one sample before
        // center.
        int lmt = strt - stp;
        int k = 1;
        while (k < fs_mult && t <= -static_cast<int64_t>(den) * lmt) {
            ++k;
            lmt -= stp;
        }
        *peak_value = value(fs_mult - k, den, num, s0);
        *peak_index = center - static_cast<size_t>(k);
    } else if (t > -static_cast<int64_t>(den) * (strt + stp)) {
        int lmt = strt + 2 * stp;
        int k = 1;
        // The k < fs_mult limit keeps the row index at 2 * fs_mult or less, the last row in use.
        while (k < fs_mult && t >= -static_cast<int64_t>(den) * lmt) {
            ++k;
            lmt += stp;
        }
        *peak_value = value(fs_mult + k, den, num, s0);
        *peak_index = center + static_cast<size_t>(k);
    } else {
        *peak_value = static_cast<int16_t>(s1);
        *peak_index = center;
    }
}

int DspHelper::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output) {
    const int16_t* filter_coefficients;
    size_t filter_length;
    size_t factor;
    size_t filter_delay;
    switch (input_rate_hz) {
        case 8000:
            filter_coefficients = kDownsample8kHzTbl;
            filter_length = 3;
            factor = 2;
            filter_delay = 2;
            break;
        case 16000:
            filter_coefficients = kDownsample16kHzTbl;
            filter_length = 5;
            factor = 4;
            filter_delay = 3;
            break;
        case 32000:
            filter_coefficients = kDownsample32kHzTbl;
            filter_length = 7;
            factor = 8;
            filter_delay = 4;
            break;
        default:
            // Other whole multiples of 4 kHz (a 12 or 24 kHz decoder) take the 48 kHz filter.
            if (input_rate_hz <= 0 || input_rate_hz % 4000 != 0) {
                return -1;
            }
            filter_coefficients = kDownsample48kHzTbl;
            filter_length = 7;
            // The decimation follows the actual rate even though the filter is shared: 12 at 48
            // kHz, 6 at 24 kHz.
            factor = static_cast<size_t>(input_rate_hz / 4000);
            filter_delay = 4;
            break;
    }
    if (!compensate_delay) {
        filter_delay = 0;
    }
    // This has to precede the call, where input_length - filter_length + 1 is unsigned and would
    // wrap for a shorter input.
    if (input_length < filter_length) {
        return -1;
    }
    // The filter reads filter_length - 1 samples before its start.
    return WebRtcSpl_DownsampleFast(&input[filter_length - 1], input_length - filter_length + 1,
                                    output, output_length, filter_coefficients, filter_length,
                                    factor, filter_delay);
}

}  // namespace webrtc
