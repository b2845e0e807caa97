#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/codecs/audio_decoder.h"
#include "playout/vad/webrtc_vad.h"

namespace webrtc {

// Runs the voice activity detector on decoded audio so that background-noise estimation can
// skip active speech.
class PostDecodeVad {
public:
    PostDecodeVad() = default;
    PostDecodeVad(const PostDecodeVad&) = delete;
    PostDecodeVad& operator=(const PostDecodeVad&) = delete;
    virtual ~PostDecodeVad();

    // Stays disabled when no detector can be created.
    void Enable();
    void Disable();
    void Init();
    void Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
                bool sid_frame, int fs_hz);

    bool enabled() const { return enabled_; }
    bool running() const { return running_; }
    bool active_speech() const { return active_speech_; }

private:
    static constexpr int kVadAutoEnable = 3000;

    bool enabled_ = false;
    bool running_ = false;
    bool active_speech_ = true;
    int sid_interval_counter_ = 0;
    VadInst* vad_instance_ = nullptr;
};

}  // namespace webrtc
