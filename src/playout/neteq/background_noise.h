#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/post_decode_vad.h"

namespace webrtc {

// What concealment does with background noise: keep it, fade it out after long losses, or
// play none.
enum BackgroundNoiseMode {
    kBgnOn = 0,
    kBgnFade = 1,
    kBgnOff = 2,
};

// Per-channel LPC model and level of the background noise, estimated from played audio that
// is not speech.
class BackgroundNoise {
public:
    static constexpr size_t kMaxLpcOrder = 8;

    explicit BackgroundNoise(size_t num_channels);
    BackgroundNoise(const BackgroundNoise&) = delete;
    BackgroundNoise& operator=(const BackgroundNoise&) = delete;
    virtual ~BackgroundNoise();

    // Forgets the model; the mode stays.
    void Reset();
    // Learns from the last 256 samples of every channel of sync_buffer.
    void Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad);

    int32_t Energy(size_t channel) const;
    void SetMuteFactor(size_t channel, int16_t value);
    int16_t MuteFactor(size_t channel) const;
    // kMaxLpcOrder + 1 coefficients, Q12.
    const int16_t* Filter(size_t channel) const;
    // kMaxLpcOrder samples.
    const int16_t* FilterState(size_t channel) const;
    // Copies at most kMaxLpcOrder samples.
    void SetFilterState(size_t channel, const int16_t* input, size_t length);
    int16_t Scale(size_t channel) const;
    int16_t ScaleShift(size_t channel) const;

    bool initialized() const { return initialized_; }
    BackgroundNoiseMode mode() const { return mode_; }
    void set_mode(BackgroundNoiseMode mode) { mode_ = mode; }

private:
    static constexpr int kThresholdIncrement = 229;  // 0.0035 in Q16
    static constexpr size_t kVecLen = 256;
    static constexpr int kLogVecLen = 8;
    static constexpr size_t kResidualLength = 64;

    struct ChannelParameters {
        ChannelParameters() { Reset(); }
        void Reset();

        int32_t energy;
        int32_t max_energy;
        int32_t energy_update_threshold;
        int32_t low_energy_update_threshold;
        int16_t filter_state[kMaxLpcOrder];
        int16_t filter[kMaxLpcOrder + 1];
        int16_t mute_factor;
        int16_t scale;
        int16_t scale_shift;
    };

    // Energy per sample of kVecLen samples, from the zero lag of their auto-correlation;
    // `scale` is the shift of all kMaxLpcOrder + 1 lags, so the others can follow when needed.
    int32_t SampleEnergy(const int16_t* signal, int* scale, int32_t* auto_correlation) const;
    void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
    void SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                        const int16_t* filter_state, int32_t sample_energy,
                        int32_t residual_energy);

    size_t num_channels_;
    std::unique_ptr<ChannelParameters[]> channel_parameters_;
    bool initialized_ = false;
    BackgroundNoiseMode mode_ = kBgnOn;
};

}  // namespace webrtc
