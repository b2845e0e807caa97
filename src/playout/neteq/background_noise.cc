/*
 * Learns for each channel a linear-prediction model and a level of the noise under the speech.
 * Update takes the last 256 samples, measures them with SampleEnergy, and then either derives a
 * model for SaveParameters to store or has IncrementEnergyThreshold raise the bar for later calls.
 * The per-channel energy threshold links the calls: a quieter block pulls it down at once, louder
 * blocks push it up slowly. Until a first model is saved, initialized() is false and the filter
 * taps are those of a pass-through.
 */
#include "playout/neteq/background_noise.h"

#include <string.h>

#include <algorithm>

#include "playout/base/checks.h"
#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

void BackgroundNoise::ChannelParameters::Reset() {
    energy = 2500;
    max_energy = 0;
    // This is energy per sample, so the starting bar corresponds to an RMS of about 707.
    energy_update_threshold = 500000;
    low_energy_update_threshold = 0;
    memset(filter_state, 0, sizeof(filter_state));
    memset(filter, 0, sizeof(filter));
    // 4096 is 1.0 in Q12; with the other taps zero the filter passes its input unchanged.
    filter[0] = 4096;
    mute_factor = 0;
    scale = 20000;
    scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels), channel_parameters_(new ChannelParameters[num_channels]) {
    Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

void BackgroundNoise::Reset() {
    initialized_ = false;
    for (size_t channel = 0; channel < num_channels_; ++channel) {
        channel_parameters_[channel].Reset();
    }
}

// A running VAD decides alone whether the block is noise; without one, the block must be quieter
// than the channel's threshold. Both early exits leave thresholds and models as they were.
void BackgroundNoise::Update(const AudioMultiVector& input, const PostDecodeVad& vad) {
    if (vad.running() && vad.active_speech()) {
        return;
    }
    if (input.Size() < kVecLen) {
        return;
    }
    int32_t auto_correlation[kMaxLpcOrder + 1];
    int16_t filter_output[kResidualLength];
    int16_t reflection_coefficients[kMaxLpcOrder];
    int16_t lpc_coefficients[kMaxLpcOrder + 1];

    for (size_t channel = 0; channel < num_channels_ && channel < input.Channels(); ++channel) {
        ChannelParameters& parameters = channel_parameters_[channel];
        // Zeros before the signal stand in for the lags that reach back past it.
        int16_t temp_signal_array[kVecLen + kMaxLpcOrder] = {0};
        int16_t* temp_signal = &temp_signal_array[kMaxLpcOrder];
        input[channel].CopyTo(kVecLen, input.Size() - kVecLen, temp_signal);
        int scale = 0;
        const int32_t sample_energy = SampleEnergy(temp_signal, &scale, auto_correlation);

        // Active speech has already returned above, so with a running VAD this test always passes.
        // The else branch therefore runs only when the VAD is not running.
        if ((!vad.running() && sample_energy < parameters.energy_update_threshold) ||
            (vad.running() && !vad.active_speech())) {
            // Silent input has no spectrum to model. The return ends the whole update, so later
            // channels are not examined in this call either.
            if (auto_correlation[0] <= 0) {
                return;
            }
            // The other lags are needed only for a new noise model.
            WebRtcSpl_CrossCorrelation(&auto_correlation[1], temp_signal, temp_signal - 1, kVecLen,
                                       kMaxLpcOrder, scale, -1);
            // The threshold drops before the model is accepted, so a quiet block tightens it even
            // when its model is rejected below. The floor of 1 keeps it positive.
            if (sample_energy < parameters.energy_update_threshold) {
                parameters.energy_update_threshold = std::max(sample_energy, 1);
                parameters.low_energy_update_threshold = 0;
            }
            // A result other than 1 means the recursion gave no stable filter, and the channel
            // keeps its previous model.
            if (WebRtcSpl_LevinsonDurbin(auto_correlation, lpc_coefficients,
                                         reflection_coefficients, kMaxLpcOrder) != 1) {
                return;
            }
            // Runs the prediction-error filter over the last 64 samples. The 8 samples it needs
            // before them lie inside the same window.
            WebRtcSpl_FilterMAFastQ12(temp_signal + kVecLen - kResidualLength, filter_output,
                                      lpc_coefficients, kMaxLpcOrder + 1, kResidualLength);
            const int32_t residual_energy =
                WebRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);
            // Only a model that whitens the signal well enough is noise-like enough to keep.
            if (sample_energy > 0 && int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
                // The residual is a sum over 64 samples while sample_energy is per sample, so the
                // test asks for at least 16 / (5 * 64) = 5 % of the energy to remain after
                // prediction. Strongly predictable input, such as a tone, leaves less and is not
                // stored.
                SaveParameters(channel, lpc_coefficients, temp_signal + kVecLen - kMaxLpcOrder,
                               sample_energy, residual_energy);
            }
        } else {
            // Raising the bar after each louder block lets a noise floor that has risen for good
            // be learned eventually.
            IncrementEnergyThreshold(channel, sample_energy);
        }
    }
}

int32_t BackgroundNoise::Energy(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].energy;
}

// Learning a new model leaves this value alone; only Reset puts it back to 0.
void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) {
    RTC_DCHECK_LT(channel, num_channels_);
    channel_parameters_[channel].mute_factor = value;
}

int16_t BackgroundNoise::MuteFactor(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].mute_factor;
}

// Points into the channel's own storage, which Reset and the next accepted model overwrite in
// place.
const int16_t* BackgroundNoise::Filter(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].filter;
}

const int16_t* BackgroundNoise::FilterState(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].filter_state;
}

// An input shorter than 8 samples replaces only the first ones and leaves the rest of the old
// state.
void BackgroundNoise::SetFilterState(size_t channel, const int16_t* input, size_t length) {
    RTC_DCHECK_LT(channel, num_channels_);
    length = std::min(length, kMaxLpcOrder);
    memcpy(channel_parameters_[channel].filter_state, input, length * sizeof(int16_t));
}

int16_t BackgroundNoise::Scale(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].scale;
}

int16_t BackgroundNoise::ScaleShift(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].scale_shift;
}

int32_t BackgroundNoise::SampleEnergy(const int16_t* signal, int* scale,
                                      int32_t* auto_correlation) const {
    *scale = CrossCorrelationShift(signal, signal, kVecLen, kMaxLpcOrder + 1, -1);
    // Only lag 0 is computed here, but with a shift chosen for all nine lags, so Update can add
    // the others in the same scale. With a shift of 3, the sum is shifted by 5 more, which makes 8
    // in total, a division by 256.
    WebRtcSpl_CrossCorrelation(auto_correlation, signal, signal, kVecLen, 1, *scale, -1);
    // The zero-lag sum undone of its scaling and divided by the length.
    return spl::SatShift32(auto_correlation[0], kLogVecLen - *scale);
}

void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
    ChannelParameters& parameters = channel_parameters_[channel];
    // Grow by 0.35 % per call, carrying the fraction in the low threshold.
    int64_t low = parameters.low_energy_update_threshold;
    low += (kThresholdIncrement * low) >> 16;
    // Example with threshold 500000 = 7 * 65536 + 41248 and an empty fraction: low becomes 229 *
    // 41248 = 9445792, which carries 144. The threshold grows by 229 * 7 + 144 to 501747, and 8608
    // stays as the fraction.
    low +=
        static_cast<int64_t>(kThresholdIncrement) * (parameters.energy_update_threshold & 0xFFFF);
    int64_t threshold = parameters.energy_update_threshold;
    threshold += static_cast<int64_t>(kThresholdIncrement) * (threshold >> 16);
    threshold += low >> 16;
    parameters.low_energy_update_threshold = static_cast<int32_t>(low & 0xFFFF);

    // The peak decays by 1/1024 per call, so one loud block does not hold the floor up for long.
    parameters.max_energy -= parameters.max_energy >> 10;
    parameters.max_energy = std::max(parameters.max_energy, sample_energy);

    // Never let the threshold fall so far below the loudest recent energy that speech counts
    // as noise.
    const int64_t energy_floor = (static_cast<int64_t>(parameters.max_energy) + 524288) >> 20;
    // The floor is the peak divided by 2^20 with rounding, about 60 dB below it.
    threshold = std::max(threshold, energy_floor);
    parameters.energy_update_threshold = spl::SatW32(threshold);
}

// Update calls this only with a positive sample_energy and a residual of at least 16/5 of it, so
// the residual is never zero when it is normalised here.
void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                                     const int16_t* filter_state, int32_t sample_energy,
                                     int32_t residual_energy) {
    ChannelParameters& parameters = channel_parameters_[channel];
    memcpy(parameters.filter, lpc_coefficients, (kMaxLpcOrder + 1) * sizeof(int16_t));
    memcpy(parameters.filter_state, filter_state, kMaxLpcOrder * sizeof(int16_t));
    parameters.energy = std::max(sample_energy, 1);
    parameters.energy_update_threshold = parameters.energy;
    parameters.low_energy_update_threshold = 0;

    // An even shift keeps the square root exact in its scale.
    int norm_shift = WebRtcSpl_NormW32(residual_energy) - 1;
    if (norm_shift & 1) {
        norm_shift -= 1;
    }
    const int32_t shifted = spl::SatShift32(residual_energy, -norm_shift);
    parameters.scale = static_cast<int16_t>(std::min(WebRtcSpl_SqrtFloor(shifted), 32767));
    // scale / 2^(scale_shift - 13) is the residual's RMS per sample; kLogVecLen - 2 is log2 of the
    // 64 residual samples. For a residual of 6400, norm_shift goes from 17 to 16, scale is
    // sqrt(6400 * 65536) = 20480 and scale_shift is 24. Then 20480 / 2048 = 10, which is sqrt(6400
    // / 64).
    parameters.scale_shift = static_cast<int16_t>(13 + (kLogVecLen - 2 + norm_shift) / 2);

    initialized_ = true;
}

}  // namespace webrtc
