#pragma once

// Makes decoders by SDP format, so the engine never names a codec class.

#include <memory>
#include <vector>

#include "playout/codecs/audio_decoder.h"
#include "playout/codecs/ref_counted_object.h"
#include "playout/codecs/sdp_audio_format.h"

namespace webrtc {

class AudioDecoderFactory : public rtc::RefCountInterface {
public:
    virtual std::vector<AudioCodecSpec> GetSupportedDecoders() = 0;
    virtual bool IsSupportedDecoder(const SdpAudioFormat& format) = 0;
    // None when the format is not supported.
    virtual std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format) = 0;

protected:
    ~AudioDecoderFactory() override = default;
};

// Opus (libopus), AAC and G.722 (host functions).
rtc::scoped_refptr<AudioDecoderFactory> CreateBuiltinAudioDecoderFactory();

}  // namespace webrtc
