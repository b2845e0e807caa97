#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/time_stretch.h"

namespace webrtc {

// Lengthens audio by one pitch period, leaving alone the part already in the sync buffer's
// future.
class PreemptiveExpand : public TimeStretch {
public:
    PreemptiveExpand(int sample_rate_hz, size_t num_channels,
                     const BackgroundNoise& background_noise, size_t overlap_samples)
        : TimeStretch(sample_rate_hz, num_channels, background_noise),
          overlap_samples_(overlap_samples) {}

    // old_data_length is the samples per channel of input already in the sync buffer's
    // future. Unsuitable input is passed through with kError. force is not used here.
    ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                        bool force, AudioMultiVector* output, size_t* length_change_samples);

protected:
    void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                       size_t* peak_index) const override;
    ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                        size_t peak_index, int16_t best_correlation,
                                        bool active_speech, bool fast_mode, bool force,
                                        AudioMultiVector* output) const override;

private:
    size_t old_data_length_per_channel_ = 0;
    const size_t overlap_samples_;
};

class PreemptiveExpandFactory {
public:
    PreemptiveExpandFactory() = default;
    virtual ~PreemptiveExpandFactory() = default;
    virtual PreemptiveExpand* Create(int sample_rate_hz, size_t num_channels,
                                     const BackgroundNoise& background_noise,
                                     size_t overlap_samples) const;
};

}  // namespace webrtc
