#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_multi_vector.h"

namespace webrtc {

// Generates the dual tone of a telephone event with two second-order oscillators.
class DtmfToneGenerator {
public:
    enum ReturnCodes {
        kNotInitialized = -1,
        kParameterError = -2,
    };

    DtmfToneGenerator() = default;
    DtmfToneGenerator(const DtmfToneGenerator&) = delete;
    DtmfToneGenerator& operator=(const DtmfToneGenerator&) = delete;
    virtual ~DtmfToneGenerator() = default;

    // Rates other than 8, 32 and 48 kHz use the 16 kHz tables. attenuation_db is 0 .. 63.
    virtual int Init(int fs, int event, int attenuation_db);
    virtual void Reset();
    // Writes num_samples to every channel of output; returns num_samples.
    virtual int Generate(size_t num_samples, AudioMultiVector* output);
    virtual bool initialized() const { return initialized_; }

private:
    bool initialized_ = false;
    int coeff1_ = 0;
    int coeff2_ = 0;
    int amplitude_ = 0;
    int16_t sample_history1_[2] = {0, 0};
    int16_t sample_history2_[2] = {0, 0};
};

}  // namespace webrtc
