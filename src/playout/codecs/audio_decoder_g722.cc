/*
 * Keeps one process-wide G.722 function set, separate from AAC's. A decoder copies it when
 * constructed, so installing other functions later leaves existing decoders unchanged, even
 * unopened ones.
 */
#include "playout/codecs/audio_decoder_g722.h"

namespace webrtc {

namespace {

HostDecoderFuncSlots& G722Funcs() {
    static HostDecoderFuncSlots slots;
    return slots;
}

}  // namespace

void SetG722DecoderFuncs(HostDecoderCreateFn create, HostDecoderDecodeFn decode,
                         HostDecoderCloseFn close) {
    G722Funcs().Store(create, decode, close);
}

AudioDecoderG722Impl::AudioDecoderG722Impl(size_t num_channels, int sample_rate_hz)
    : HostAudioDecoder(G722Funcs().Load(), sample_rate_hz, num_channels, sample_rate_hz) {}

}  // namespace webrtc
