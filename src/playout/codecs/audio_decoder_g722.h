#pragma once

#include <stddef.h>

#include "playout/codecs/host_audio_decoder.h"

namespace webrtc {

// Installs host G.722 decoder functions; without them G.722 frames never decode.
void SetG722DecoderFuncs(HostDecoderCreateFn create, HostDecoderDecodeFn decode,
                         HostDecoderCloseFn close);

class AudioDecoderG722Impl final : public HostAudioDecoder {
public:
    AudioDecoderG722Impl(size_t num_channels, int sample_rate_hz);
};

}  // namespace webrtc
