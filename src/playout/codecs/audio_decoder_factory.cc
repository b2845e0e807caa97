/*
 * Turns an SDP format into a decoder in two stages: ConfigFor checks the format and settles
 * channels, rate and profile, then MakeAudioDecoder constructs the class for the resulting kind.
 * IsSupportedDecoder runs the same ConfigFor, so a new format rule belongs there and reaches both.
 * The list from GetSupportedDecoders is fixed and is not consulted when a decoder is made.
 */
#include "playout/codecs/audio_decoder_factory.h"

#include <errno.h>
#include <stdlib.h>

#include <limits>
#include <optional>

#include "playout/base/checks.h"
#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_g722.h"
#include "playout/codecs/audio_decoder_opus.h"

namespace webrtc {

namespace {

// What the factory would make for a format; unsupported formats give none.
struct DecoderConfig {
    enum class Kind { kG722, kAac, kOpus };
    Kind kind;
    size_t num_channels;
    int sample_rate_hz;
    // Read only for AAC; the other kinds store 0.
    int profile;
};

std::optional<std::string> Parameter(const SdpAudioFormat& format, const char* key) {
    const auto it = format.parameters.find(key);
    if (it == format.parameters.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Decimal profile text; unreadable text counts as absent.
int AacProfile(const SdpAudioFormat& format) {
    const std::optional<std::string> text = Parameter(format, "profile");
    // Empty text has to be caught here: strtol would consume nothing, stop at the terminator and
    // pass the check below as 0.
    if (!text || text->empty()) {
        return 1;
    }
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject good text.
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text->c_str(), &end, 10);
    // The whole text must be a number: "4" gives 4, while "4x" stops at the x and falls back to 1.
    // The range test matters where long is wider than int.
    if (errno != 0 || *end != '\0' || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return 1;
    }
    return static_cast<int>(value);
}

std::optional<DecoderConfig> ConfigFor(const SdpAudioFormat& format) {
    if (CodecNameEquals(format.name, "g722")) {
        if (format.clockrate_hz != 16000 || format.num_channels != 1) {
            return std::nullopt;
        }
        return DecoderConfig{DecoderConfig::Kind::kG722, 1, 16000, 0};
    }
    if (CodecNameEquals(format.name, "aac")) {
        return DecoderConfig{DecoderConfig::Kind::kAac, format.num_channels, format.clockrate_hz,
                             AacProfile(format)};
    }
    if (CodecNameEquals(format.name, "opus")) {
        // The output channel count comes from the stereo parameter, not from num_channels:
        // opus/48000/2 without it decodes to mono, with "1" to two channels. Other values reject
        // the format.
        const std::optional<std::string> stereo = Parameter(format, "stereo");
        size_t channels;
        if (!stereo || *stereo == "0") {
            channels = 1;
        } else if (*stereo == "1") {
            channels = 2;
        } else {
            return std::nullopt;
        }
        // num_channels matters only at 16000 Hz, where it must be 1.
        const bool rate_ok = format.clockrate_hz == 48000 ||
                             (format.clockrate_hz == 16000 && format.num_channels == 1);
        if (!rate_ok) {
            return std::nullopt;
        }
        return DecoderConfig{DecoderConfig::Kind::kOpus, channels, format.clockrate_hz, 0};
    }
    return std::nullopt;
}

class BuiltinAudioDecoderFactory : public AudioDecoderFactory {
public:
    std::vector<AudioCodecSpec> GetSupportedDecoders() override {
        // Built once on the first call and deliberately never deleted, so no destructor runs at
        // exit; callers get a copy.
        static const std::vector<AudioCodecSpec>* const specs = [] {
            AudioCodecInfo opus_info(16000, 1, 15600, 8000, 16000);
            opus_info.allow_comfort_noise = false;
            opus_info.supports_network_adaption = true;
            return new std::vector<AudioCodecSpec>{
                {SdpAudioFormat("opus", 16000, 1, {{"minptime", "10"}, {"useinbandfec", "1"}}),
                 opus_info},
                {SdpAudioFormat("G722", 8000, 1), AudioCodecInfo(16000, 1, 64000)}};
        }();
        return *specs;
    }

    bool IsSupportedDecoder(const SdpAudioFormat& format) override {
        return ConfigFor(format).has_value();
    }

    std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format) override {
        const std::optional<DecoderConfig> config = ConfigFor(format);
        if (!config) {
            return nullptr;
        }
        std::unique_ptr<AudioDecoder> decoder;
        // Each Kind has a case, so decoder is set before the check below dereferences it.
        switch (config->kind) {
            case DecoderConfig::Kind::kG722:
                decoder = std::make_unique<AudioDecoderG722Impl>(config->num_channels,
                                                                 config->sample_rate_hz);
                break;
            case DecoderConfig::Kind::kAac:
                decoder = std::make_unique<AudioDecoderAacImpl>(
                    config->num_channels, config->sample_rate_hz, config->profile);
                break;
            case DecoderConfig::Kind::kOpus:
                decoder = std::make_unique<AudioDecoderOpusImpl>(config->num_channels,
                                                                 config->sample_rate_hz);
                break;
        }
        // The decoder must report the rate the format promised. AAC profile 4 passes because it
        // reports the full rate, not the halved one its host decoder is created with.
        const int expected_sample_rate_hz = format.clockrate_hz;
        RTC_CHECK_EQ(expected_sample_rate_hz, decoder->SampleRateHz());
        return decoder;
    }
};

}  // namespace

rtc::scoped_refptr<AudioDecoderFactory> CreateBuiltinAudioDecoderFactory() {
    return rtc::scoped_refptr<AudioDecoderFactory>(
        new rtc::RefCountedObject<BuiltinAudioDecoderFactory>());
}

}  // namespace webrtc
