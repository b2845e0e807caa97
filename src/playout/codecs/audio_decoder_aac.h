#pragma once

#include <stddef.h>

#include "playout/codecs/host_audio_decoder.h"

namespace webrtc {

// Installs the host's AAC decoder functions for decoders made from now on.
void SetAacDecoderFuncs(HostDecoderCreateFn create, HostDecoderDecodeFn decode,
                        HostDecoderCloseFn close);

class AudioDecoderAacImpl final : public HostAudioDecoder {
public:
    // Profile 4 (HE-AAC) creates the host decoder at half the rate.
    AudioDecoderAacImpl(size_t num_channels, int sample_rate_hz, int profile);
};

}  // namespace webrtc
