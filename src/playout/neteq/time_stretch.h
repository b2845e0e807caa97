#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/background_noise.h"

namespace webrtc {

// Shared part of shortening and lengthening audio by whole pitch periods: the pitch period
// at 4 kHz, how well two consecutive periods match, and whether the signal is active speech.
class TimeStretch {
public:
    enum ReturnCodes {
        kSuccess = 0,
        kSuccessLowEnergy = 1,
        kNoStretch = 2,
        kError = -1,
    };

    TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
    TimeStretch(const TimeStretch&) = delete;
    TimeStretch& operator=(const TimeStretch&) = delete;
    virtual ~TimeStretch() = default;

    // Appends the stretched (or unchanged) interleaved input to output and reports the
    // samples per channel removed or added.
    ReturnCodes Process(const int16_t* input, size_t input_len, bool fast_mode, bool force,
                        AudioMultiVector* output, size_t* length_change_samples);

protected:
    virtual void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                               size_t* peak_index) const = 0;
    virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                                size_t peak_index, int16_t best_correlation,
                                                bool active_speech, bool fast_mode, bool force,
                                                AudioMultiVector* output) const = 0;

    static constexpr size_t kCorrelationLen = 50;
    static constexpr size_t kMinLag = 10;
    static constexpr size_t kMaxLag = 60;
    static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
    static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

    const int sample_rate_hz_;
    const int fs_mult_;
    const size_t num_channels_;
    const size_t master_channel_ = 0;
    const BackgroundNoise& background_noise_;
    int16_t max_input_value_ = 0;
    int16_t downsampled_input_[kDownsampledLen];
    // One spare zero after the values for the single-peak search.
    int16_t auto_correlation_[kCorrelationLen + 1];
    // Work space of CheckCriteriaAndStretch, which is const towards the stretcher's state.
    mutable std::unique_ptr<AudioMultiVector> stretch_scratch_;

private:
    // The master channel of interleaved input, kept between calls for its room.
    std::vector<int16_t> master_signal_;

    void AutoCorrelation();
    bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                         int scaling) const;
};

}  // namespace webrtc
