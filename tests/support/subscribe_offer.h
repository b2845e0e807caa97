#pragma once

// The offer a scripted server answers a subscription with, free of any test framework so
// benchmarks can use it too.

#include <cstdint>

#include "testsfu/sfu_wire.h"

namespace vextest {

constexpr uint32_t kOfferAudioSsrc = 0x0A0B0C0D;
constexpr uint32_t kOfferVideoSsrc = 0x01020304;

// One audio track "mic" (pt 111, codec 2, 48 kHz, two channels) and one H.264 video track
// "cam" (pt 100).
inline testsfu::MiniSdp AudioAndVideoOffer(uint32_t audioSsrc = kOfferAudioSsrc,
                                           uint32_t videoSsrc = kOfferVideoSsrc) {
    testsfu::MiniSdp sdp;
    testsfu::AudioTrack a;
    a.pt = 111;
    a.msid = "mic";
    a.ssrc = audioSsrc;
    a.audio_config = testsfu::AudioConfig(testsfu::kAudioOpus, 48000, 2);
    sdp.audios.push_back(a);
    testsfu::VideoTrack v;
    v.pt = 100;
    v.msid = "cam";
    v.ssrc = videoSsrc;
    v.codec = testsfu::kVideoH264;
    sdp.videos.push_back(v);
    return sdp;
}

}  // namespace vextest
