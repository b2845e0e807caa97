/*
 * Plain value types that carry a codec through negotiation: SdpAudioFormat is how the codec is
 * named in SDP, AudioCodecInfo is its rate, channel and bitrate properties, and AudioCodecSpec
 * pairs the two.
 */
#pragma once

#include <stddef.h>

#include <map>
#include <ostream>
#include <string>

namespace webrtc {

// Codec description as negotiated in SDP.
struct SdpAudioFormat {
    using Parameters = std::map<std::string, std::string>;

    SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels);
    SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels, Parameters param);

    // Name (ignoring case), clock rate and channels only.
    bool Matches(const SdpAudioFormat& other) const;

    std::string name;
    int clockrate_hz;
    size_t num_channels;
    // The map is sorted by key, so neither equality nor printed order depends on the order of
    // insertion.
    Parameters parameters;
};

bool operator==(const SdpAudioFormat& a, const SdpAudioFormat& b);
bool operator!=(const SdpAudioFormat& a, const SdpAudioFormat& b);
std::ostream& operator<<(std::ostream& os, const SdpAudioFormat& format);

// Case-insensitive ASCII comparison used for codec names.
bool CodecNameEquals(const std::string& a, const char* b);

struct AudioCodecInfo {
    AudioCodecInfo(int sample_rate_hz, size_t num_channels, int bitrate_bps);
    AudioCodecInfo(int sample_rate_hz, size_t num_channels, int default_bitrate_bps,
                   int min_bitrate_bps, int max_bitrate_bps);

    int sample_rate_hz;
    size_t num_channels;
    int default_bitrate_bps;
    int min_bitrate_bps;
    int max_bitrate_bps;
    // Neither constructor takes these two flags; a codec that differs from the defaults sets them
    // afterwards.
    bool allow_comfort_noise = true;
    bool supports_network_adaption = false;
};

std::ostream& operator<<(std::ostream& os, const AudioCodecInfo& info);

struct AudioCodecSpec {
    // Neither member type has a default constructor, so a spec has to be initialised with both.
    SdpAudioFormat format;
    AudioCodecInfo info;
};

std::ostream& operator<<(std::ostream& os, const AudioCodecSpec& codec);

}  // namespace webrtc
