/*
 * Compares and prints the codec descriptions used in SDP negotiation. Comparison comes in two
 * strengths: Matches leaves parameters out and ignores letter case in the name, while operator==
 * builds on it and also wants equal parameters. The stream operators nest, so printing an
 * AudioCodecSpec goes through the operators of its format and its info.
 */
#include "playout/codecs/sdp_audio_format.h"

#include <string.h>
#include <strings.h>

#include <utility>

namespace webrtc {

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels)
    : name(std::move(name)), clockrate_hz(clockrate_hz), num_channels(num_channels) {}

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels,
                               Parameters param)
    : name(std::move(name)),
      clockrate_hz(clockrate_hz),
      num_channels(num_channels),
      parameters(std::move(param)) {}

bool CodecNameEquals(const std::string& a, const char* b) {
    // The length test comes first because strncasecmp looks at a.size() characters only: without
    // it "opus" would equal "opusx", as their first 4 characters agree.
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

bool SdpAudioFormat::Matches(const SdpAudioFormat& other) const {
    return CodecNameEquals(name, other.name.c_str()) && clockrate_hz == other.clockrate_hz &&
           num_channels == other.num_channels;
}

bool operator==(const SdpAudioFormat& a, const SdpAudioFormat& b) {
    // Parameter keys and values are compared exactly, including case, so two formats can match
    // without being equal.
    return a.Matches(b) && a.parameters == b.parameters;
}

bool operator!=(const SdpAudioFormat& a, const SdpAudioFormat& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const SdpAudioFormat& format) {
    os << "{name: " << format.name << ", clockrate_hz: " << format.clockrate_hz
       << ", num_channels: " << format.num_channels << ", parameters: {";
    // The separator is empty for the first entry and ", " afterwards, which leaves no trailing
    // comma.
    const char* sep = "";
    for (const auto& kv : format.parameters) {
        os << sep << kv.first << ": " << kv.second;
        sep = ", ";
    }
    return os << "}}";
}

// A single bitrate describes a fixed-rate codec: default, minimum and maximum all get the same
// value.
AudioCodecInfo::AudioCodecInfo(int sample_rate_hz, size_t num_channels, int bitrate_bps)
    : AudioCodecInfo(sample_rate_hz, num_channels, bitrate_bps, bitrate_bps, bitrate_bps) {}

AudioCodecInfo::AudioCodecInfo(int sample_rate_hz, size_t num_channels, int default_bitrate_bps,
                               int min_bitrate_bps, int max_bitrate_bps)
    : sample_rate_hz(sample_rate_hz),
      num_channels(num_channels),
      default_bitrate_bps(default_bitrate_bps),
      min_bitrate_bps(min_bitrate_bps),
      max_bitrate_bps(max_bitrate_bps) {}

std::ostream& operator<<(std::ostream& os, const AudioCodecInfo& info) {
    return os << "{sample_rate_hz: " << info.sample_rate_hz
              << ", num_channels: " << info.num_channels
              << ", default_bitrate_bps: " << info.default_bitrate_bps
              << ", min_bitrate_bps: " << info.min_bitrate_bps
              << ", max_bitrate_bps: " << info.max_bitrate_bps
              << ", allow_comfort_noise: " << info.allow_comfort_noise
              << ", supports_network_adaption: " << info.supports_network_adaption << "}";
}

std::ostream& operator<<(std::ostream& os, const AudioCodecSpec& codec) {
    return os << "{format: " << codec.format << ", info: " << codec.info << "}";
}

}  // namespace webrtc
