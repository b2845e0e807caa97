#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/audio/sync_buffer.h"
#include "playout/neteq/expand.h"

namespace webrtc {

// Joins newly decoded audio onto concealment: finds the best-matching alignment, then
// cross-fades from the expanded signal into the decoded one.
class Merge {
public:
    Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
    Merge(const Merge&) = delete;
    Merge& operator=(const Merge&) = delete;
    virtual ~Merge();

    // input is interleaved, input_length counts all channels; external_mute_factor_array
    // holds one Q14 factor per channel. Replaces the sync buffer's future with the start of
    // the merged signal and returns the number of samples per channel added beyond it, which
    // output (empty on entry) then holds.
    virtual size_t Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                           AudioMultiVector* output);
    virtual size_t RequiredFutureSamples();

protected:
    const int fs_hz_;
    const size_t num_channels_;

private:
    static constexpr int kMaxSampleRate = 48000;
    static constexpr size_t kExpandDownsampLength = 100;
    static constexpr size_t kInputDownsampLength = 40;
    static constexpr size_t kMaxCorrelationLength = 60;

    // Length of the expanded signal the alignment is searched in.
    static size_t RequiredLength(int fs_hz);
    // Builds the expanded signal, at least the required length, and returns that length.
    size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
    // Q14 gain that brings the input down to the level of the expanded signal, at most 1.
    int16_t SignalScaling(const int16_t* input, size_t input_length,
                          const int16_t* expanded_signal) const;
    void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                    size_t expanded_length);
    size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                  size_t expand_period) const;

    const int fs_mult_;
    const size_t timestamps_per_call_;
    const size_t required_length_;
    Expand* expand_;
    SyncBuffer* sync_buffer_;
    AudioMultiVector expanded_;
    AudioMultiVector expand_period_signal_;
    int16_t expanded_downsampled_[kExpandDownsampLength];
    int16_t input_downsampled_[kInputDownsampLength];
    std::vector<int16_t> temp_data_;
    // Work space of Process, kept between merges for its room.
    std::unique_ptr<AudioMultiVector> input_scratch_;
    std::vector<int16_t> input_channel_;
    std::vector<int16_t> expanded_channel_;
    mutable std::vector<int16_t> correlation16_;
};

}  // namespace webrtc
