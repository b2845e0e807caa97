/*
 * Shortens audio by removing pitch periods. Process turns away input that is too short and leaves
 * the rest to TimeStretch::Process; the two overrides supply what is specific to shortening: how
 * passive speech is rated, and how the samples are cut and joined. Input is interleaved, so
 * input_length counts the samples of all channels, while peak_index counts samples per channel.
 */
#include "playout/neteq/accelerate.h"

#include "playout/base/checks.h"

namespace webrtc {

Accelerate::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length,
                                            bool fast_accelerate, bool force,
                                            AudioMultiVector* output,
                                            size_t* length_change_samples) {
    // Two 15 ms blocks are needed: the one kept and the one searched.
    if (num_channels_ == 0 ||
        input_length / num_channels_ < static_cast<size_t>((2 * 120 - 1) * fs_mult_)) {
        // The input is still appended unchanged, so no audio is lost on the error path.
        output->PushBackInterleaved(input, input_length);
        *length_change_samples = 0;
        return kError;
    }
    return TimeStretch::Process(input, input_length, fast_accelerate, force, output,
                                length_change_samples);
}

// peak_index keeps the caller's value. The zero correlation does not block stretching, because
// CheckCriteriaAndStretch applies its threshold to active speech only.
void Accelerate::SetParametersForPassiveSpeech(size_t /* len */, int16_t* best_correlation,
                                               size_t* /* peak_index */) const {
    // Passive speech can always be shortened.
    *best_correlation = 0;
}

Accelerate::ReturnCodes Accelerate::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t peak_index, int16_t best_correlation,
    bool active_speech, bool fast_mode, bool force, AudioMultiVector* output) const {
    const int correlation_threshold = fast_mode ? 8192 : kCorrelationThreshold;
    if (!force && active_speech && best_correlation <= correlation_threshold) {
        output->PushBackInterleaved(input, input_length);
        return kNoStretch;
    }

    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
    if (fast_mode) {
        // Takes as many whole periods as fit in 15 ms: with 240 samples, a period of 70 becomes
        // 210. peak_index must not be 0 here, as it is the divisor.
        peak_index = (fs_mult_120 / peak_index) * peak_index;
    }
    RTC_DCHECK_GE(fs_mult_120, peak_index);
    output->PushBackInterleaved(input, fs_mult_120 * num_channels_);
    // The period after 15 ms fades in over the period before it, which is dropped.
    AudioMultiVector& temp_vector = AudioMultiVector::Reuse(&stretch_scratch_, num_channels_);
    temp_vector.PushBackInterleaved(&input[fs_mult_120 * num_channels_],
                                    peak_index * num_channels_);
    output->CrossFade(temp_vector, peak_index);
    // With 480 samples per channel, 15 ms = 240 and a period of 100, samples 0 to 239 were kept,
    // 240 to 339 faded over 140 to 239, and 340 to 479 follow here: 380 in all.
    output->PushBackInterleaved(&input[(fs_mult_120 + peak_index) * num_channels_],
                                input_length - (fs_mult_120 + peak_index) * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
}

// The caller owns the returned object and must delete it.
Accelerate* AccelerateFactory::Create(int sample_rate_hz, size_t num_channels,
                                      const BackgroundNoise& background_noise) const {
    return new Accelerate(sample_rate_hz, num_channels, background_noise);
}

}  // namespace webrtc
