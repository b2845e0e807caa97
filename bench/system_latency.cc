// Write-to-read latency through the flat API, first on a clean loopback path and then, in the
// same run, with delay added on the server's sends (the loopback server's impairment:
// `delay` ms ± `jitter` ms, order kept). Each phase has its own server and connections; one
// publisher writes canned Opus and H.264 (frames carry their index; audio has a loud burst every
// 500 ms, timed from its write to the first loud PCM frame read) and a subscriber reads them
// back, all on one clock. The added buffering is the latency beyond the clean path's and the
// mean added path delay. With the dynamic jitter buffer (the record's default) the playout delay
// starts high and falls for about half a minute, so each figure is given over the whole run and
// over the part written after `settle_s`.
//
// The subscriber anchors its audio and video time lines on the first packets it gets (each
// kind on the other's latest pts), and the video is read out once the audio has reached it,
// so any shift between the two time lines adds to the video latency for the whole session. It
// depends on which packet happens to come first after the forwarding starts; each phase
// prints it (read pts minus written pts, video minus audio) so that a video figure can be told
// apart from the start's draw.
//
//   vex_bench_system_latency [seconds [delay_ms [jitter_ms [buffering_ms [video_kbps
//                            [settle_s]]]]]]
//   (defaults 60, 50, 10, -1 (the record's default), 2000, 35)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "system_load.h"

using namespace sysbench;

namespace {

constexpr double kWindowMs = 5000;

// One kind's samples: write time (from the start of the counted window) and latency.
struct Samples {
    std::vector<std::pair<double, double>> at;

    std::vector<double> From(double fromMs) const {
        std::vector<double> v;
        for (const auto& [written, latency] : at) {
            if (written >= fromMs) {
                v.push_back(latency);
            }
        }
        return v;
    }
};

struct Latencies {
    Samples audio;
    Samples video;
    // Read pts minus written pts, per frame read.
    std::vector<double> audioShift;
    std::vector<double> videoShift;
};

void ReportWindows(const char* what, const Samples& s) {
    std::vector<std::vector<double>> windows;
    for (const auto& [written, latency] : s.at) {
        const auto w = static_cast<size_t>(written / kWindowMs);
        if (windows.size() <= w) {
            windows.resize(w + 1);
        }
        windows[w].push_back(latency);
    }
    std::printf("  %s p50 per %.0f s window:", what, kWindowMs / 1000);
    for (const auto& w : windows) {
        std::printf(" %.0f", w.empty() ? 0.0 : Percentile(w, 0.50));
    }
    std::printf(" ms\n");
}

void ReportPhase(const Latencies& l, double settleMs) {
    ReportLatency("audio", l.audio.From(0));
    ReportLatency("video", l.video.From(0));
    ReportWindows("audio", l.audio);
    ReportWindows("video", l.video);
    std::printf("  settled (written %.0f s in and later):\n", settleMs / 1000);
    ReportLatency("audio", l.audio.From(settleMs));
    ReportLatency("video", l.video.From(settleMs));
    if (!l.audioShift.empty() && !l.videoShift.empty()) {
        std::printf("  video time line behind the audio's by %.0f ms\n",
                    Percentile(l.videoShift, 0.50) - Percentile(l.audioShift, 0.50));
    }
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
    std::vector<int64_t> burstPts;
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
                burstPts.push_back(pub.LastBurstPts());
            }
        }
        reader.Drain(
            [&](int index, double t) {
                const double written = pub.VideoWrittenAt(index);
                if (written >= counted && written < end) {
                    out->video.at.emplace_back(written - counted, t - written);
                    out->videoShift.push_back(
                        static_cast<double>(reader.read_pts - pub.VideoPtsWritten(index)));
                }
            },
            [&](double t) {
                // The latest burst written before this read is the one heard.
                while (nextBurst + 1 < bursts.size() && bursts[nextBurst + 1] < t) {
                    ++nextBurst;
                }
                if (nextBurst < bursts.size() && bursts[nextBurst] < t) {
                    if (bursts[nextBurst] >= counted) {
                        out->audio.at.emplace_back(bursts[nextBurst] - counted,
                                                   t - bursts[nextBurst]);
                        out->audioShift.push_back(
                            static_cast<double>(reader.read_pts - burstPts[nextBurst]));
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
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 50;
    const int jitterMs = argc > 3 ? std::min(std::atoi(argv[3]), delayMs) : 10;
    const int64_t buffering = argc > 4 ? std::atoll(argv[4]) : -1;
    const int videoKbps = argc > 5 ? std::atoi(argv[5]) : 2000;
    const double settleMs = (argc > 6 ? std::atof(argv[6]) : 35) * 1000;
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
    ReportPhase(clean, settleMs);
    std::printf("%d ms +- %d ms added on the server's sends:\n", delayMs, jitterMs);
    ReportPhase(delayed, settleMs);
    std::printf("added buffering beyond the clean path and the %d ms mean added delay:\n", delayMs);
    for (const double from : {0.0, settleMs}) {
        for (const auto& [what, a, b] : {std::make_tuple("audio", &clean.audio, &delayed.audio),
                                         std::make_tuple("video", &clean.video, &delayed.video)}) {
            const std::vector<double> x = a->From(from);
            const std::vector<double> y = b->From(from);
            std::printf("  %-6s %-8s p50 %+6.1f ms  p95 %+6.1f ms\n", what,
                        from > 0 ? "settled" : "all",
                        Percentile(y, 0.50) - Percentile(x, 0.50) - delayMs,
                        Percentile(y, 0.95) - Percentile(x, 0.95) - delayMs);
        }
    }
    return 0;
}
