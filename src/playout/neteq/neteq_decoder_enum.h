/*
 * Gives each codec variant a number, with separate ids for different rates and channel counts, and
 * declares the lookups that turn an id into an SDP format or check that it is usable.
 */
#pragma once

// The codec kinds the engine knows and their SDP formats.

#include <optional>

#include "playout/codecs/sdp_audio_format.h"

namespace webrtc {

// The values run from 0 to 34 without gaps, and CodecSupported relies on those bounds.
enum class NetEqDecoder : int {
    kDecoderPCMu = 0,
    kDecoderPCMa = 1,
    kDecoderPCMu_2ch = 2,
    kDecoderPCMa_2ch = 3,
    kDecoderILBC = 4,
    kDecoderISAC = 5,
    kDecoderISACswb = 6,
    kDecoderPCM16B = 7,
    kDecoderPCM16Bwb = 8,
    kDecoderPCM16Bswb32kHz = 9,
    kDecoderPCM16Bswb48kHz = 10,
    kDecoderPCM16B_2ch = 11,
    kDecoderPCM16Bwb_2ch = 12,
    kDecoderPCM16Bswb32kHz_2ch = 13,
    kDecoderPCM16Bswb48kHz_2ch = 14,
    kDecoderPCM16B_5ch = 15,
    kDecoderG722 = 16,
    kDecoderG722_2ch = 17,
    kDecoderRED = 18,
    kDecoderAVT = 19,
    kDecoderAVT16kHz = 20,
    kDecoderAVT32kHz = 21,
    kDecoderAVT48kHz = 22,
    kDecoderCNGnb = 23,
    kDecoderCNGwb = 24,
    kDecoderCNGswb32kHz = 25,
    kDecoderCNGswb48kHz = 26,
    kDecoderArbitrary = 27,
    kDecoderOpus = 28,
    kDecoderOpus16kHz = 29,
    kDecoderOpus_2ch = 30,
    kDecoderAAC44kHz = 31,
    kDecoderAAC44kHz_2ch = 32,
    kDecoderAAC48kHz = 33,
    kDecoderAAC48kHz_2ch = 34,
};

// Empty for kDecoderArbitrary and for values outside the enumeration.
std::optional<SdpAudioFormat> NetEqDecoderToSdpAudioFormat(NetEqDecoder nd);

// Every listed id except iLBC and iSAC.
bool CodecSupported(NetEqDecoder codec_type);

}  // namespace webrtc
