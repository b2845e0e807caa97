/*
 * Feeds decoded audio to a voice activity detector and keeps the verdict for the latest audio.
 * Enable creates the detector on first use and must come before Update has any effect. Comfort
 * noise or an unsupported rate pauses detection, and active_speech_ then stays true until Init
 * sets it running again.
 */
#include "playout/neteq/post_decode_vad.h"

namespace webrtc {

PostDecodeVad::~PostDecodeVad() {
    if (vad_instance_) {
        WebRtcVad_Free(vad_instance_);
    }
}

void PostDecodeVad::Enable() {
    if (!vad_instance_) {
        vad_instance_ = WebRtcVad_Create();
        if (!vad_instance_) {
            Disable();
            return;
        }
    }
    // Enabling again reuses the existing instance but resets its state.
    Init();
    enabled_ = true;
}

void PostDecodeVad::Disable() {
    enabled_ = false;
    running_ = false;
}

void PostDecodeVad::Init() {
    running_ = false;
    if (vad_instance_) {
        WebRtcVad_Init(vad_instance_);
        WebRtcVad_set_mode(vad_instance_, 0);
        running_ = true;
    }
}

void PostDecodeVad::Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
                           bool sid_frame, int fs_hz) {
    if (!vad_instance_ || !enabled_) {
        return;
    }

    // The detector covers 8 and 16 kHz only; comfort noise is never speech to it.
    if (speech_type == AudioDecoder::kComfortNoise || sid_frame || fs_hz > 16000) {
        running_ = false;
        active_speech_ = true;
        sid_interval_counter_ = 0;
    } else if (!running_) {
        // Calls are counted while detection is paused; the 3000th in a row restarts it, and that
        // same call already analyses its audio.
        ++sid_interval_counter_;
    }

    if (sid_interval_counter_ >= kVadAutoEnable) {
        Init();
    }

    if (length > 0 && running_) {
        active_speech_ = false;
        size_t position = 0;
        // Largest blocks first: 30, 20, then 10 ms.
        for (int block_ms = 30; block_ms >= 10; block_ms -= 10) {
            const size_t block_length = static_cast<size_t>(fs_hz / 1000 * block_ms);
            // At 8 kHz, 560 samples split into 240, 240 and 80; a tail under 10 ms is ignored. The
            // zero check prevents an endless loop for rates below 1000 Hz.
            while (block_length > 0 && length - position >= block_length) {
                const int vad_return =
                    WebRtcVad_Process(vad_instance_, fs_hz, &signal[position], block_length);
                // One block with speech marks the whole signal active; an error return does not
                // count as speech.
                active_speech_ |= (vad_return == 1);
                position += block_length;
            }
        }
    }
}

}  // namespace webrtc
