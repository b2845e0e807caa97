/*
 * Returns an audio frame to its empty state, samples included, so that a reused frame keeps
 * nothing of earlier audio.
 */
#include "playout/audio/audio_frame.h"

#include <string.h>

namespace webrtc {

void AudioFrame::Reset() {
    id_ = -1;
    timestamp_ = 0;
    elapsed_time_ms_ = -1;
    ntp_time_ms_ = -1;
    samples_per_channel_ = 0;
    sample_rate_hz_ = 0;
    num_channels_ = 0;
    speech_type_ = kUndefined;
    vad_activity_ = kVadUnknown;
    memset(data_, 0, sizeof(data_));
    muted_ = false;
}

}  // namespace webrtc
