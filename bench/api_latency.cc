// Write-to-read latency through the public API on a clean loopback path: one process publishes
// Opus and H.264 through the loopback media server and reads them back on a second
// connection, all on one clock. Video frames carry their index; audio is silence with a tone
// burst every 500 ms, timed from the burst's write to the first loud PCM frame read.
//
//   vex_bench_api_latency [seconds [buffering_ms]]   (defaults 20 and -1, the record's default)

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bitstream_fixtures.h"
#include "system_load.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace {

using namespace sysbench;

// At 40 ms a frame, the key frame that main sends at each multiple of 25 comes once a second.
constexpr int kVideoStepMs = 40;

// Builds one H.264 access unit that carries its own index, so the reader can match it to its write
// time. The index follows the slice header bytes as four 7-bit groups, lowest first, each with the
// top bit set: 300 becomes AC 82 80 80. The filler byte stays within 1 to 200, so neither part
// holds a zero that could help form a start code.
std::vector<uint8_t> VideoFrame(int index) {
    const bool key = index % 25 == 0;
    std::vector<uint8_t> v = vextest::H264Baseline320x240UnitStart(key);
    v.push_back(key ? 0x65 : 0x41);
    v.push_back(0x88);
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(0x80 | ((index >> (7 * i)) & 0x7f)));
    }
    v.insert(v.end(), key ? 6000 : 1500, static_cast<uint8_t>(1 + index % 200));
    return v;
}

}  // namespace

// One thread does both the writing and the reading, so the maps and vectors below need no lock and
// a frame's write time is stored before its read can look it up.
int main(int argc, char** argv) {
    // Text that is not a number gives 0 here; the loop then writes no media and just runs its 2 s
    // tail.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int64_t buffering = argc > 2 ? std::atoll(argv[2]) : -1;
    testsfu::TestSfu sfu;
    if (!sfu.Start()) {
        std::fprintf(stderr, "loopback media server did not start\n");
        return 1;
    }
    sfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    const std::string url =
        "rtmp://127.0.0.1/live/latency@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(sfu.port());
    net_stream_cfg_t stream = {0, url.c_str(), 0};

    net_conn_cfg_t cfg = PublisherConfig();
    void* publisher = vex_net_create_connection(&cfg);
    // The struct is reused for the subscriber, so it is initialised again before the buffering
    // value goes in; the other order would expose that value to the reset.
    net_conn_cfg_init(&cfg);
    cfg.remote.buffering_duration = buffering;
    void* subscriber = vex_net_create_connection(&cfg);
    if (vex_net_publish_open(publisher, &stream) != VEXNET_OK) {
        std::fprintf(stderr, "publish open failed\n");
        return 1;
    }
    int32_t info[2] = {0, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms, for at most 10 s, so that the subscription normally starts once the
    // publication is up.
    while (vex_net_get_pub_info(publisher, 0, info) != VEXNET_OK && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (vex_net_subscribe_open(subscriber, &stream) != 1) {
        std::fprintf(stderr, "subscribe open failed\n");
        return 1;
    }

    int err = 0;
    OpusEncoder* encoder =
        opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    // Holds write times by frame index, entered when Write succeeds; a frame read back with an
    // index not found here gives no sample.
    std::map<int, double> videoWritten;
    std::vector<double> burstWritten;
    std::vector<double> videoLatency;
    std::vector<double> audioLatency;
    // Remembers whether the previous audio frame was loud, so a burst spanning several frames is
    // timed at its quiet-to-loud edge alone.
    bool loud = false;
    size_t nextBurst = 0;

    const double start = NowMs();
    const double end = start + seconds * 1000.0;
    double nextAudio = start;
    double nextVideo = start;
    int audioIndex = 0;
    int videoIndex = 0;
    std::vector<int16_t> pcm(960);
    std::vector<uint8_t> packet(1500);
    // Reading goes on for 2 s after the last write so that media still in flight is counted.
    while (NowMs() < end + 2000) {
        const double now = NowMs();
        if (now < end && now >= nextAudio) {
            const bool burst = audioIndex % kBurstEveryFrames < kBurstFrames;
            for (int i = 0; i < 960; ++i) {
                // The sample position runs on from frame to frame (960 samples are 20 ms at 48
                // kHz), which keeps the tone's phase continuous inside a burst.
                pcm[i] =
                    burst ? static_cast<int16_t>(
                                8000 * std::sin(2 * M_PI * 440 * (audioIndex * 960 + i) / 48000.0))
                          : 0;
            }
            const int bytes = opus_encode(encoder, pcm.data(), 960, packet.data(), 1500);
            // The order of the conditions matters: every encoded packet is written, but a time is
            // stored just for the first frame of a burst, and then only if its write succeeded.
            if (bytes > 0 &&
                Write(publisher, std::vector<uint8_t>(packet.begin(), packet.begin() + bytes), 1,
                      int64_t(audioIndex) * kAudioStepMs, 0) &&
                audioIndex % kBurstEveryFrames == 0) {
                burstWritten.push_back(NowMs());
            }
            ++audioIndex;
            // The due time moves by a fixed step instead of restarting from now, so a late pass is
            // caught up on later passes and the schedule does not drift.
            nextAudio += kAudioStepMs;
        }
        if (now < end && now >= nextVideo) {
            if (Write(publisher, VideoFrame(videoIndex), 0, int64_t(videoIndex) * kVideoStepMs,
                      videoIndex % 25 == 0 ? 5u : 0u)) {
                videoWritten[videoIndex] = NowMs();
            }
            ++videoIndex;
            nextVideo += kVideoStepMs;
        }
        lur_frame* frame = nullptr;
        // Drains what is ready before sleeping; otherwise a backlog would add to the measured
        // latency.
        while (vex_net_read(subscriber, 1, &frame) == 1) {
            const double t = NowMs();
            if (frame->type == 0) {
                auto it = videoWritten.find(CannedMedia::VideoIndex(*frame));
                if (it != videoWritten.end()) {
                    videoLatency.push_back(t - it->second);
                }
            } else {
                const bool isLoud = Rms(*frame) > kLoudRms;
                if (isLoud && !loud) {
                    // The latest burst written before this read is the one heard.
                    while (nextBurst + 1 < burstWritten.size() && burstWritten[nextBurst + 1] < t) {
                        // With bursts written at 0 and 500 and the first one never heard, an onset
                        // at 560 moves the index from 0 to 1 and gives 60, not 560.
                        ++nextBurst;
                    }
                    if (nextBurst < burstWritten.size() && burstWritten[nextBurst] < t) {
                        audioLatency.push_back(t - burstWritten[nextBurst]);
                        // Moving on uses up the burst, so a second onset cannot be timed against
                        // it.
                        ++nextBurst;
                    }
                }
                loud = isLoud;
            }
            frame->free_func(frame);
        }
        // This pause limits the polling rate and can itself add about a millisecond or more to a
        // sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both connections go before the server they talk to is stopped.
    vex_net_destroy_connection(subscriber);
    vex_net_destroy_connection(publisher);
    opus_encoder_destroy(encoder);
    sfu.Stop();

    std::printf(
        "write-to-read latency over %d s of media, buffering_duration %lld (goal p50: audio 60 "
        "ms, video 50 ms)\n",
        seconds, static_cast<long long>(buffering));
    // The first second holds the start-up of the buffers; it is left out.
    const size_t skipAudio = std::min<size_t>(2, audioLatency.size());
    // 25 frames of 40 ms make one second, as do two bursts 500 ms apart. The minimum keeps the
    // start iterator in range: with 10 samples it skips 10 and reports an empty set.
    const size_t skipVideo = std::min<size_t>(25, videoLatency.size());
    ReportLatency("audio",
                  std::vector<double>(audioLatency.begin() + skipAudio, audioLatency.end()));
    ReportLatency("video",
                  std::vector<double>(videoLatency.begin() + skipVideo, videoLatency.end()));
    return 0;
}
