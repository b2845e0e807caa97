#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/time_stretch.h"

namespace webrtc {

// Shortens audio by one pitch period (or, in fast mode, as many as fit in 15 ms).
class Accelerate : public TimeStretch {
public:
    Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
        : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

    // Input shorter than 30 ms less one sample per channel is passed through with kError.
    // force stretches without the correlation and speech tests.
    ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate, bool force,
                        AudioMultiVector* output, size_t* length_change_samples);

protected:
    void SetParametersForPassiveSpeech(size_t len, int16_t* best_correlation,
                                       size_t* peak_index) const override;
    ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                        size_t peak_index, int16_t best_correlation,
                                        bool active_speech, bool fast_mode, bool force,
                                        AudioMultiVector* output) const override;
};

class AccelerateFactory {
public:
    AccelerateFactory() = default;
    virtual ~AccelerateFactory() = default;
    virtual Accelerate* Create(int sample_rate_hz, size_t num_channels,
                               const BackgroundNoise& background_noise) const;
};

}  // namespace webrtc
