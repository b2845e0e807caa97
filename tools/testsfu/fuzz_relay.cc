#include <cstddef>
#include <cstdint>

#include "testsfu/relay.h"

namespace {

// Built once: the publication only depends on the video codec the input picks.
testsfu::MiniSdp Publication(uint8_t codec) {
    testsfu::MiniSdp sdp;
    testsfu::AudioTrack audio;
    audio.ssrc = 0x11;
    audio.audio_config = testsfu::AudioConfig(testsfu::kAudioOpus, 48000, 2);
    sdp.audios.push_back(audio);
    testsfu::VideoTrack video;
    video.ssrc = 0x22;
    video.codec = codec;
    sdp.videos.push_back(video);
    return sdp;
}

}  // namespace

// One publisher and one subscriber on the same address, so every datagram reaches both the
// publisher and the subscriber side of the relay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const testsfu::MiniSdp kH264 = Publication(testsfu::kVideoH264);
    static const testsfu::MiniSdp kH265 = Publication(testsfu::kVideoH265);
    static const testsfu::MiniSdp kNoScript;
    const testsfu::Endpoint client{"127.0.0.1", 5000};
    testsfu::Relay relay(1, [](const testsfu::Endpoint&, const testsfu::Bytes&) {});
    relay.OnPublish(client, "s", size > 0 && (data[0] & 1) ? kH265 : kH264);
    relay.OnSubscribe(client, "s", kNoScript);
    const testsfu::Bytes packet(data, data + size);
    const auto now = testsfu::Clock::now();
    relay.OnRtp(client, packet, now);
    relay.OnRtcp(client, packet, now);
    relay.Tick(now + std::chrono::seconds(2));
    relay.Stats();
    return 0;
}
