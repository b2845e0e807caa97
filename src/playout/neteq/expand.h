#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/audio/audio_vector.h"
#include "playout/audio/sync_buffer.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/statistics_calculator.h"

namespace webrtc {

// Conceals lost audio with one pitch period at a time, built from the end of the sync
// buffer: repeated periods mixed with LPC-shaped noise and background noise, muted the
// longer the loss lasts.
class Expand {
public:
    // fs_hz is at least 8000; rates other than 8, 16, 32 and 48 kHz use the 48 kHz tables.
    Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
           StatisticsCalculator* statistics, int fs_hz, size_t num_channels);
    Expand(const Expand&) = delete;
    Expand& operator=(const Expand&) = delete;
    virtual ~Expand();

    // The next Process starts a new expand period with a fresh analysis.
    virtual void Reset();
    // Writes one expand lag of concealment per channel to output; may rewrite the last
    // overlap_length() samples of the sync buffer. Returns 0.
    virtual int Process(AudioMultiVector* output);
    virtual void SetParametersForNormalAfterExpand();
    virtual void SetParametersForMergeAfterExpand();
    virtual size_t overlap_length() const { return overlap_length_; }

    // True once every channel is fully muted within an expand period.
    bool Muted() const;
    bool TooManyExpands() const { return consecutive_expands_ >= kMaxConsecutiveExpands; }
    // Q14.
    int16_t MuteFactor(size_t channel) const;
    size_t max_lag() const { return max_lag_; }

private:
    static constexpr size_t kUnvoicedLpcOrder = 6;
    static constexpr size_t kNumCorrelationCandidates = 3;
    static constexpr size_t kDistortionLength = 20;
    static constexpr size_t kLpcAnalysisLength = 160;
    static constexpr size_t kMaxSampleRate = 48000;
    static constexpr size_t kNumLags = 3;
    static constexpr int kMaxConsecutiveExpands = 200;
    static constexpr size_t kMaxFsMult = kMaxSampleRate / 8000;
    // Longest lag plus overlap, and the random values the longest noise segment needs.
    static constexpr size_t kMaxExpansionLength = 125 * kMaxFsMult;
    static constexpr size_t kMaxRandomLength = 120 * kMaxFsMult + 30;
    static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;

    struct ChannelParameters {
        ChannelParameters();
        int16_t mute_factor;
        int16_t ar_filter[kUnvoicedLpcOrder + 1];
        int16_t ar_filter_state[kUnvoicedLpcOrder];
        int16_t ar_gain;
        int16_t ar_gain_scale;
        int16_t voice_mix_factor;
        int16_t current_voice_mix_factor;
        AudioVector expand_vector0;
        AudioVector expand_vector1;
        bool onset;
        int mute_slope;
    };

    void InitializeForAnExpandPeriod();
    void AnalyzeSignal(int16_t* random_vector);
    // 54 correlation values at 4 kHz for lags 10 .. 63, in 16 bits.
    void Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
    void UpdateLagIndex();
    void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);
    void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                                 bool too_many_expands, size_t num_noise_samples, int16_t* buffer);

    RandomVector* const random_vector_;
    SyncBuffer* const sync_buffer_;
    bool first_expand_ = true;
    const int fs_hz_;
    const size_t num_channels_;
    int consecutive_expands_ = 0;
    BackgroundNoise* const background_noise_;
    StatisticsCalculator* const statistics_;
    const size_t overlap_length_;
    size_t max_lag_ = 0;
    size_t expand_lags_[kNumLags] = {0, 0, 0};
    int lag_index_direction_ = 0;
    int current_lag_index_ = 0;
    bool stop_muting_ = false;
    size_t expand_duration_samples_ = 0;
    std::unique_ptr<ChannelParameters[]> channel_parameters_;
    // Work space of AnalyzeSignal, kept between losses for its room.
    std::vector<int16_t> audio_history_;
    std::vector<int32_t> correlation_vector2_;
    std::vector<int16_t> lpc_signal_;
};

class ExpandFactory {
public:
    ExpandFactory() = default;
    virtual ~ExpandFactory() = default;
    virtual Expand* Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                           RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
                           size_t num_channels) const;
};

}  // namespace webrtc
