#pragma once

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

// One output block of the playout engine: up to kMaxDataSizeSamples interleaved samples.
class AudioFrame {
public:
    static constexpr size_t kMaxDataSizeSamples = 3840;

    enum SpeechType {
        kNormalSpeech = 0,
        kPLC = 1,
        kCNG = 2,
        kPLCCNG = 3,
        kUndefined = 4,
    };

    enum VADActivity {
        kVadActive = 0,
        kVadPassive = 1,
        kVadUnknown = 2,
    };

    AudioFrame() { Reset(); }

    // Empty, unmuted frame with all sample slots zero.
    void Reset();

    const int16_t* data() const { return data_; }
    int16_t* mutable_data() { return data_; }

    int id_;
    uint32_t timestamp_;
    int64_t elapsed_time_ms_;
    int64_t ntp_time_ms_;
    size_t samples_per_channel_;
    int sample_rate_hz_;
    size_t num_channels_;
    SpeechType speech_type_;
    VADActivity vad_activity_;
    int16_t data_[kMaxDataSizeSamples];
    bool muted_;
};

}  // namespace webrtc
