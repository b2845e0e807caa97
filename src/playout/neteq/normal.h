#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/modes.h"

namespace webrtc {

// Plays ordinary decoded audio; after concealment or comfort noise it fades in from the
// synthetic signal and unmutes gradually.
class Normal {
public:
    Normal(int fs_hz, DecoderDatabase* decoder_database, const BackgroundNoise& background_noise,
           Expand* expand);
    Normal(const Normal&) = delete;
    Normal& operator=(const Normal&) = delete;
    virtual ~Normal();

    // input is interleaved over output's channels. Returns length, or 0 (with output
    // cleared) for an empty input or one that does not fill whole frames.
    int Process(const int16_t* input, size_t length, Modes last_mode,
                int16_t* external_mute_factor_array, AudioMultiVector* output);

private:
    const int fs_hz_;
    DecoderDatabase* decoder_database_;
    const BackgroundNoise& background_noise_;
    Expand* expand_;
    const size_t samples_per_ms_;
    const int16_t default_win_slope_q14_;
    // Work space after concealment, kept for its room.
    std::unique_ptr<AudioMultiVector> expanded_scratch_;
    std::vector<int16_t> signal_scratch_;
};

}  // namespace webrtc
