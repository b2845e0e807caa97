/*
 * Lengthens audio by repeating one pitch period, placed after the samples that are already due for
 * playout. Process records how much of the input is old, rejects input that is too short, and
 * hands the rest to TimeStretch::Process. The two overrides use that recorded length, so it must
 * be set before the base class runs.
 */
#include "playout/neteq/preemptive_expand.h"

#include <algorithm>

namespace webrtc {

PreemptiveExpand::ReturnCodes PreemptiveExpand::Process(const int16_t* input, size_t input_length,
                                                        size_t old_data_length, bool force,
                                                        AudioMultiVector* output,
                                                        size_t* length_change_samples) {
    // Stored even when the input is rejected below; it is counted per channel, unlike
    // input_length, which covers all channels.
    old_data_length_per_channel_ = old_data_length;
    const size_t input_per_channel = num_channels_ == 0 ? 0 : input_length / num_channels_;
    // With fs_mult_ 1, at least 239 samples per channel are needed. The new part must also exceed
    // the overlap: for 240 samples and an overlap of 5, an old length of 234 passes and 235 does
    // not. Testing the channel count first avoids a division by zero.
    if (num_channels_ == 0 || input_per_channel < static_cast<size_t>((2 * 120 - 1) * fs_mult_) ||
        old_data_length + overlap_samples_ >= input_per_channel) {
        output->PushBackInterleaved(input, input_length);
        *length_change_samples = 0;
        return kError;
    }
    return TimeStretch::Process(input, input_length, false, force, output, length_change_samples);
}

void PreemptiveExpand::SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                                     size_t* peak_index) const {
    *best_correlation = 0;
    // The inserted period must come from new data only.
    *peak_index = std::min(*peak_index, input_length - old_data_length_per_channel_);
}

PreemptiveExpand::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t peak_index, int16_t best_correlation,
    bool active_speech, bool /* fast_mode */, bool /* force */, AudioMultiVector* output) const {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
    // A strong match and at least 15 ms of new data, or a quiet signal.
    if (!((best_correlation > kCorrelationThreshold &&
           old_data_length_per_channel_ <= fs_mult_120) ||
          !active_speech)) {
        output->PushBackInterleaved(input, input_length);
        return kNoStretch;
    }
    // Nothing before this point changes, so old data stays intact even when it is longer than
    // fs_mult_120.
    const size_t unmodified_length = std::max(old_data_length_per_channel_, fs_mult_120);
    output->PushBackInterleaved(input, (unmodified_length + peak_index) * num_channels_);
    // The period ending at the unmodified part repeats, faded in over its own copy.
    AudioMultiVector& temp_vector = AudioMultiVector::Reuse(&stretch_scratch_, num_channels_);
    // Mono example with fs_mult_ 1, old length 80, period 50 and 240 samples: the output first
    // gets samples 0-169, then 70-119 fade in over 120-169. The output now ends like sample 119,
    // so appending from 120 continues smoothly, for 290 samples in total.
    temp_vector.PushBackInterleaved(&input[(unmodified_length - peak_index) * num_channels_],
                                    peak_index * num_channels_);
    output->CrossFade(temp_vector, peak_index);
    output->PushBackInterleaved(&input[unmodified_length * num_channels_],
                                input_length - unmodified_length * num_channels_);
    // The success code tells a stretch of active speech from one allowed by low energy.
    return active_speech ? kSuccess : kSuccessLowEnergy;
}

PreemptiveExpand* PreemptiveExpandFactory::Create(int sample_rate_hz, size_t num_channels,
                                                  const BackgroundNoise& background_noise,
                                                  size_t overlap_samples) const {
    // The caller owns the returned object; the factory keeps no pointer to it.
    return new PreemptiveExpand(sample_rate_hz, num_channels, background_noise, overlap_samples);
}

}  // namespace webrtc
