#include <cstddef>
#include <cstdint>

#include "testsfu/relay.h"

// One publisher and one subscriber on the same address, so every datagram reaches both the
// publisher and the subscriber side of the relay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const testsfu::Endpoint client{"127.0.0.1", 5000};
    testsfu::Relay relay(1, [](const testsfu::Endpoint&, const testsfu::Bytes&) {});
    testsfu::MiniSdp sdp;
    testsfu::AudioTrack audio;
    audio.ssrc = 0x11;
    audio.audio_config = testsfu::AudioConfig(testsfu::kAudioOpus, 48000, 2);
    sdp.audios.push_back(audio);
    testsfu::VideoTrack video;
    video.ssrc = 0x22;
    video.codec = size > 0 && (data[0] & 1) ? testsfu::kVideoH265 : testsfu::kVideoH264;
    sdp.videos.push_back(video);
    relay.OnPublish(client, "s", sdp);
    relay.OnSubscribe(client, "s", {});
    testsfu::Bytes packet(data, data + size);
    auto now = testsfu::Clock::now();
    relay.OnRtp(client, packet, now);
    relay.OnRtcp(client, packet, now);
    relay.Tick(now + std::chrono::seconds(2));
    relay.Stats();
    return 0;
}
