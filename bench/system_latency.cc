// Write-to-read latency through the flat API, first on a clean loopback path and then, in the
// same run, with delay added on the server's sends (the loopback server's impairment:
// `delay` ms ± `jitter` ms, order kept). Each phase has its own server and connections; one
// publisher writes canned Opus and H.264 (frames carry their index; audio has a loud burst every
// 500 ms, timed from its write to the first loud PCM frame read) and a subscriber reads them
// back, all on one clock. The added buffering is the latency beyond the clean path's and the
// mean added path delay.
//
//   vex_bench_system_latency [seconds [delay_ms [jitter_ms [buffering_ms [video_kbps]]]]]
//   (defaults 20, 50, 10, -1 (the record's default), 2000)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "system_load.h"

using namespace sysbench;

namespace {

constexpr double kWindowMs = 5000;

struct Latencies {
    std::vector<double> audio;
    std::vector<double> video;
    // Video latencies by 5 s window of the write time: how the buffering settles.
    std::vector<std::vector<double>> video_windows;
};

void ReportWindows(const Latencies& l) {
    std::printf("  video p50 per %.0f s window:", kWindowMs / 1000);
    for (const auto& w : l.video_windows) {
        std::printf(" %.0f", Percentile(w, 0.50));
    }
    std::printf(" ms\n");
}

bool RunPhase(const CannedMedia& media, int seconds, int delayMs, int jitterMs, int64_t buffering,
              Latencies* out) {
    testsfu::TestSfu sfu(ServerOptions());
    if (!StartServer(sfu)) {
        return false;
    }
    if (delayMs > 0) {
        testsfu::ImpairmentConfig delay;
        delay.delay_ms = delayMs - jitterMs;
        delay.jitter_ms = 2 * jitterMs;
        sfu.SetImpairment(testsfu::Direction::kToClient, delay);
    }
    const std::string url = StreamUrl(sfu.port(), "latency");
    void* publisher = OpenPublisher(url);
    if (publisher == nullptr) {
        return false;
    }
    Reader reader;
    reader.handle = OpenSubscriber(url, buffering);
    if (reader.handle == nullptr) {
        return false;
    }
    PacedPublisher pub(publisher, media, NowMs());
    std::vector<double> bursts;
    size_t nextBurst = 0;
    const double start = NowMs();
    // The first two seconds hold the start-up of the buffers; they are left out.
    const double counted = start + 2000;
    const double end = counted + seconds * 1000.0;
    while (NowMs() < end + 2000) {
        const double now = NowMs();
        if (now < end) {
            const double burstAt = pub.Pump(now);
            if (burstAt > 0) {
                bursts.push_back(burstAt);
            }
        }
        reader.Drain(
            [&](int index, double t) {
                const double written = pub.VideoWrittenAt(index);
                if (written >= counted && written < end) {
                    out->video.push_back(t - written);
                    const size_t window = static_cast<size_t>((written - counted) / kWindowMs);
                    if (out->video_windows.size() <= window) {
                        out->video_windows.resize(window + 1);
                    }
                    out->video_windows[window].push_back(t - written);
                }
            },
            [&](double t) {
                // The latest burst written before this read is the one heard.
                while (nextBurst + 1 < bursts.size() && bursts[nextBurst + 1] < t) {
                    ++nextBurst;
                }
                if (nextBurst < bursts.size() && bursts[nextBurst] < t) {
                    if (bursts[nextBurst] >= counted) {
                        out->audio.push_back(t - bursts[nextBurst]);
                    }
                    ++nextBurst;
                }
            });
        usleep(1000);
    }
    vex_net_destroy_connection(reader.handle);
    vex_net_destroy_connection(publisher);
    sfu.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 50;
    const int jitterMs = argc > 3 ? std::min(std::atoi(argv[3]), delayMs) : 10;
    const int64_t buffering = argc > 4 ? std::atoll(argv[4]) : -1;
    const int videoKbps = argc > 5 ? std::atoi(argv[5]) : 2000;
    const CannedMedia media(videoKbps, 30);

    Latencies clean;
    Latencies delayed;
    if (!RunPhase(media, seconds, 0, 0, buffering, &clean) ||
        !RunPhase(media, seconds, delayMs, jitterMs, buffering, &delayed)) {
        return 1;
    }
    std::printf(
        "write-to-read latency over %d s of media per phase, video %d kbit/s at 30 fps, "
        "buffering_duration %lld (goal p50 on the clean path: audio 60 ms, video 50 ms)\n",
        seconds, videoKbps, static_cast<long long>(buffering));
    std::printf("clean path:\n");
    ReportLatency("audio", clean.audio);
    ReportLatency("video", clean.video);
    ReportWindows(clean);
    std::printf("%d ms +- %d ms added on the server's sends:\n", delayMs, jitterMs);
    ReportLatency("audio", delayed.audio);
    ReportLatency("video", delayed.video);
    ReportWindows(delayed);
    std::printf("added buffering beyond the clean path and the %d ms mean added delay:\n", delayMs);
    for (const auto& [what, a, b] : {std::make_tuple("audio", &clean.audio, &delayed.audio),
                                     std::make_tuple("video", &clean.video, &delayed.video)}) {
        std::printf("  %-6s p50 %+6.1f ms  p95 %+6.1f ms\n", what,
                    Percentile(*b, 0.50) - Percentile(*a, 0.50) - delayMs,
                    Percentile(*b, 0.95) - Percentile(*a, 0.95) - delayMs);
    }
    return 0;
}
