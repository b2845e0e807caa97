/*
 * Looks for the pitch period of a block of audio and rates how well two neighbouring periods
 * match, so that a derived class can drop or repeat whole periods. Process reduces one channel to
 * 4 kHz, lets AutoCorrelation fill auto_correlation_ from downsampled_input_, and turns the
 * strongest lag into a period at the input rate. The periods on both sides of the 15 ms point then
 * give energies for SpeechDetection and a Q14 match score. CheckCriteriaAndStretch gets lag, score
 * and speech decision and writes the output, whose growth gives the reported length change.
 */
#include "playout/neteq/time_stretch.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "playout/base/checks.h"
#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/dsp_helper.h"
#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels,
                         const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise) {
    // A lower rate would make fs_mult_ zero, and with it every length derived from it.
    RTC_CHECK_GE(sample_rate_hz, 8000);
    memset(downsampled_input_, 0, sizeof(downsampled_input_));
    memset(auto_correlation_, 0, sizeof(auto_correlation_));
}

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len,
                                              bool fast_mode, bool force, AudioMultiVector* output,
                                              size_t* length_change_samples) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);  // 15 ms

    // The pitch is found on the master channel only.
    const int16_t* signal;
    size_t signal_len;
    if (num_channels_ == 1) {
        signal = input;
        signal_len = input_len;
    } else {
        // input_len counts the samples of all channels, while the analysis works per channel.
        signal_len = input_len / num_channels_;
        master_signal_.resize(signal_len);
        for (size_t i = 0; i < signal_len; ++i) {
            master_signal_[i] = input[i * num_channels_ + master_channel_];
        }
        signal = master_signal_.data();
    }

    max_input_value_ = WebRtcSpl_MaxAbsValueW16(signal, signal_len);
    if (DspHelper::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true,
                                    downsampled_input_) != 0) {
        // Only where fs_mult is rounded down (12 kHz: 240 x fs_mult samples are 20 ms) is the
        // input too short for the 4 kHz analysis; it then plays unstretched.
        output->PushBackInterleaved(input, input_len);
        *length_change_samples = 0;
        return kNoStretch;
    }
    AutoCorrelation();

    size_t peak_index;
    int16_t peak_value;
    DspHelper::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index,
                             &peak_value);
    // The correlation starts at lag kMinLag at 4 kHz.
    peak_index += kMinLag * static_cast<size_t>(fs_mult_) * 2;
    // A longer period would make vec1 start before the signal. vec2 ends at most 30 ms in, at
    // twice fs_mult_120.
    RTC_DCHECK_LE(peak_index, fs_mult_120);

    // Right shift that lets peak_index squares of the loudest sample add up within 32 bits. With a
    // peak of 32767 and a period of 100 the norms are 1 and 24, so the shift is 31 - 1 - 24 = 6.
    const int scaling = std::max(0, 31 - WebRtcSpl_NormW32(max_input_value_ * max_input_value_) -
                                        WebRtcSpl_NormW32(static_cast<int32_t>(peak_index)));

    // The period before 15 ms against the period from 15 ms.
    const int16_t* vec1 = &signal[fs_mult_120 - peak_index];
    const int16_t* vec2 = &signal[fs_mult_120];
    const int32_t vec1_energy = WebRtcSpl_DotProductWithScale(vec1, vec1, peak_index, scaling);
    const int32_t vec2_energy = WebRtcSpl_DotProductWithScale(vec2, vec2, peak_index, scaling);
    int32_t cross_corr = WebRtcSpl_DotProductWithScale(vec1, vec2, peak_index, scaling);

    const bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);

    int16_t best_correlation;
    // No match score is computed for passive signals; the derived class supplies it and may
    // replace the period.
    if (!active_speech) {
        SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
    } else {
        // Brings each energy below 2^15, so it fits 16 bits and the product of both fits 32.
        int energy1_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec1_energy));
        const int energy2_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec2_energy));
        // The square root halves the combined shift, so the sum must be even: shifts of 3 and 4
        // become 4 and 4, and the root is then scaled by exactly 4 bits.
        if ((energy1_scale + energy2_scale) & 1) {
            energy1_scale += 1;
        }
        const int16_t vec1_energy_int16 = static_cast<int16_t>(vec1_energy >> energy1_scale);
        const int16_t vec2_energy_int16 = static_cast<int16_t>(vec2_energy >> energy2_scale);
        const int16_t sqrt_energy_prod = static_cast<int16_t>(
            std::min(WebRtcSpl_SqrtFloor(vec1_energy_int16 * vec2_energy_int16), 32767));
        // Matches the root's scaling and adds 14 fraction bits, so that the quotient is in Q14.
        cross_corr = spl::SatShift32(cross_corr, (energy1_scale + energy2_scale) / 2 - 14);
        // Periods in opposite phase count as no match at all.
        cross_corr = std::max(0, cross_corr);
        best_correlation = static_cast<int16_t>(
            std::min(16384, WebRtcSpl_DivW32W16(cross_corr, sqrt_energy_prod)));
    }

    const size_t size_before = output->Size();
    const ReturnCodes return_value = CheckCriteriaAndStretch(
        input, input_len, peak_index, best_correlation, active_speech, fast_mode, force, output);
    // output may already hold audio, so only its growth counts. With 240 samples per channel going
    // in, 180 or 300 coming out both report 60.
    const size_t added = output->Size() - size_before;
    const size_t input_per_channel = input_len / num_channels_;
    switch (return_value) {
        case kSuccess:
        case kSuccessLowEnergy:
            *length_change_samples =
                added > input_per_channel ? added - input_per_channel : input_per_channel - added;
            break;
        case kNoStretch:
        case kError:
            *length_change_samples = 0;
            break;
    }
    return return_value;
}

void TimeStretch::AutoCorrelation() {
    int32_t auto_corr[kCorrelationLen];
    // Correlates the last 50 downsampled samples with the same stretch moved back by 10 to 59
    // samples; entry i belongs to lag kMinLag + i.
    CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag],
                                  &downsampled_input_[kMaxLag - kMinLag], kCorrelationLen,
                                  kMaxLag - kMinLag, -1, auto_corr);
    const int32_t max_corr = WebRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLen);
    // Leaves the values below 2^14; smaller correlations are not shifted.
    const int scaling = std::max(0, 17 - WebRtcSpl_NormW32(max_corr));
    WebRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLen, auto_corr, scaling);
}

bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                  int scaling) const {
    // Active when (e1 + e2) / (2 * peak_index) > 8 * background energy, compared as
    // (e1 + e2) / 16 > peak_index * background energy.
    int32_t left_side = spl::SatW32((static_cast<int64_t>(vec1_energy) + vec2_energy) / 16);
    // The fixed level stands in until a background noise estimate exists.
    int32_t right_side =
        background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
    // Keeps the product with peak_index within 32 bits. For 75000 the norm is 14, so both sides
    // lose 2 bits and 18750 is multiplied.
    const int right_scale = std::max(0, 16 - WebRtcSpl_NormW32(right_side));
    left_side >>= right_scale;
    right_side = static_cast<int32_t>(peak_index) * (right_side >> right_scale);

    // The energies carry twice the sample scaling.
    const int left_norm = WebRtcSpl_NormW32(left_side);
    // When the left side lacks headroom for the whole shift, the rest comes off the right side,
    // which keeps their ratio: of 12 bits with a norm of 8, the left goes up 8 and the right down
    // 4.
    if (left_norm < 2 * scaling) {
        left_side = spl::SatW32(spl::ShiftLeft(left_side, left_norm));
        right_side = spl::SatW32(spl::ShiftRight(right_side, 2 * scaling - left_norm));
    } else {
        left_side = spl::SatW32(spl::ShiftLeft(left_side, 2 * scaling));
    }
    return left_side > right_side;
}

}  // namespace webrtc
