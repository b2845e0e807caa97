/*
 * Keeps one process-wide AAC function set, which each decoder copies at construction. With profile
 * 4, a 48000 Hz format creates the host decoder at 24000 while SampleRateHz() still reports 48000.
 */
#include "playout/codecs/audio_decoder_aac.h"

namespace webrtc {

namespace {

HostDecoderFuncSlots& AacFuncs() {
    static HostDecoderFuncSlots slots;
    return slots;
}

}  // namespace

void SetAacDecoderFuncs(HostDecoderCreateFn create, HostDecoderDecodeFn decode,
                        HostDecoderCloseFn close) {
    AacFuncs().Store(create, decode, close);
}

AudioDecoderAacImpl::AudioDecoderAacImpl(size_t num_channels, int sample_rate_hz, int profile)
    : HostAudioDecoder(AacFuncs().Load(), profile == 4 ? sample_rate_hz / 2 : sample_rate_hz,
                       num_channels, sample_rate_hz) {}

}  // namespace webrtc
