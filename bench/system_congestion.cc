// Congestion control through the loopback server's rate limit: one publisher writes canned Opus
// and H.264 through the flat API while the server's impairment on what it receives models the
// uplink (a rate limit with a drop-tail queue, then a fixed delay). Two schedules, each with its
// own server and connection: a steady link, and a link whose rate changes at run time on the
// same server and connection. Per second it prints the controller's targets (the publisher
// statistics of message 141 at a 1 s interval, and the video target of message 221), what left
// the link (bytes the server received), and the time packets spent in the rate-limit queue
// (from their arrival into it to the end of their sending). Per step: mean target and
// achieved rate, utilisation (achieved / link rate), p50/p95 queueing delay, queue drops, and
// how long the stable target took to settle.
//
// By default the host's encoder follows the video target of message 221 (between 100 and 4000
// kbit/s), as a host that adapts its encoder does, and padding is allowed (the record's
// default). "fixed" keeps the encoder at 2 Mbit/s; "nopadding" forbids padding.
//
//   vex_bench_system_congestion [steady_s [step_s [delay_ms [queue_ms]]]] [fixed] [nopadding]
//   (defaults 30, 20, 100, 1000)

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/engine_messages.h"
#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "system_load.h"

using namespace sysbench;

namespace {

constexpr int kFps = 30;
constexpr int kFixedKbps = 2000;
constexpr int kMinEncoderKbps = 100;
constexpr int kMaxEncoderKbps = 4000;
constexpr int kRateStepKbps = 50;  // the encoder's rate moves in steps of this
constexpr double kSettleBand = 0.10;

// The controller's figures as the host sees them in engine messages.
struct Targets {
    int64_t stable = -1;      // "stableTargetRateBps" of message 141
    int64_t delay_bwe = -1;   // "delayBweRateBps"
    int64_t loss_bwe = -1;    // "lossBweRateBps"
    int64_t link_cap = -1;    // "linkCapacityRateBps"
    int64_t ack = -1;         // "ackRateBps"
    int64_t rtt = -1;         // "rtt"
    int64_t video_sent = -1;  // "videoSendRateBps": the pacer's send rate, padding included
    int64_t audio_sent = -1;  // "audioSendRateBps"
    int64_t video = -1;       // "video_stable_target_rate_bps" of message 221
    int video_messages = 0;   // messages 221 seen
};

class TargetWatch {
public:
    static int OnMessage(void* opaque, int id, void* text, int64_t length) {
        if (text == nullptr || length <= 0) {
            return 0;
        }
        auto* self = static_cast<TargetWatch*>(opaque);
        const std::string t(static_cast<const char*>(text),
                            strnlen(static_cast<const char*>(text), static_cast<size_t>(length)));
        osal::lock_guard<osal::mutex> lock(self->mLock);
        Targets& g = self->mTargets;
        if (id == vexqorm::kEngineMsgVideoTargetRate) {
            Field(t, "video_stable_target_rate_bps:", &g.video);
            ++g.video_messages;
        } else if (id == vexqorm::kEngineMsgPublishStatistics) {
            Field(t, "stableTargetRateBps:", &g.stable);
            Field(t, "delayBweRateBps:", &g.delay_bwe);
            Field(t, "lossBweRateBps:", &g.loss_bwe);
            Field(t, "linkCapacityRateBps:", &g.link_cap);
            Field(t, "ackRateBps:", &g.ack);
            Field(t, "rtt:", &g.rtt);
            Field(t, "videoSendRateBps:", &g.video_sent);
            Field(t, "audioSendRateBps:", &g.audio_sent);
        }
        return 0;
    }

    Targets Get() const {
        osal::lock_guard<osal::mutex> g(mLock);
        return mTargets;
    }

private:
    // The number after `key` in a "key:value," list.
    static void Field(const std::string& text, const char* key, int64_t* out) {
        const size_t at = text.find(key);
        if (at != std::string::npos) {
            *out = std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
        }
    }

    mutable osal::mutex mLock;
    Targets mTargets VEX_GUARDED_BY(mLock);
};

// Canned video at the rate the encoder is set to, one set of frames per rate step.
class AdaptiveSource {
public:
    AdaptiveSource() : audio_(kFixedKbps, kFps) {}

    const CannedMedia& Audio() const { return audio_; }
    const CannedMedia& VideoAt(int kbps) {
        const int step = std::max(kMinEncoderKbps, std::min(kMaxEncoderKbps, kbps)) / kRateStepKbps;
        std::unique_ptr<CannedMedia>& m = by_step_[step];
        if (!m) {
            m = std::make_unique<CannedMedia>(step * kRateStepKbps, kFps);
        }
        return *m;
    }

private:
    CannedMedia audio_;
    std::map<int, std::unique_ptr<CannedMedia>> by_step_;
};

struct Step {
    int kbps = 0;
    int seconds = 0;
};

// One second of the run.
struct Second {
    int link_kbps = 0;
    Targets targets;
    int encoder_kbps = 0;
    uint64_t bytes_left = 0;  // bytes that left the link in this second
    std::vector<double> queue_ms;
    uint64_t queue_drops = 0;
};

struct Setup {
    int delay_ms = 100;
    int queue_ms = 1000;
    bool follow = true;
    bool padding = true;
};

void* OpenWatchedPublisher(const std::string& url, bool padding, TargetWatch* watch) {
    net_conn_cfg_t cfg = PublisherConfig();
    cfg.local.padding = padding ? 1 : 0;
    cfg.message_callback = &TargetWatch::OnMessage;
    cfg.message_opaque = watch;
    void* handle = OpenPublisherWith(url, cfg);
    if (handle != nullptr) {
        vex_net_set_infocb_invoke_interval(handle, 0, 1000);
    }
    return handle;
}

double Kbps(int64_t bps) { return bps < 0 ? -1 : bps / 1000.0; }

// The first second of [from, to) after which the stable target stays within the band around
// its level over the last quarter of the step; -1 when it never does.
int SettleSecond(const std::vector<Second>& run, int from, int to, double* level) {
    const int tail = std::max(1, (to - from) / 4);
    double sum = 0;
    for (int s = to - tail; s < to; ++s) {
        sum += Kbps(run[s].targets.stable);
    }
    *level = sum / tail;
    int settled = -1;
    for (int s = to - 1; s >= from; --s) {
        const double v = Kbps(run[s].targets.stable);
        if (v <= 0 || std::abs(v - *level) > kSettleBand * *level) {
            break;
        }
        settled = s;
    }
    return settled;
}

// The mean of the known values (above 0).
double MeanKnown(const std::vector<double>& v) {
    double sum = 0;
    int n = 0;
    for (double x : v) {
        if (x > 0) {
            sum += x;
            ++n;
        }
    }
    return n > 0 ? sum / n : -1;
}

// Seconds from the start of [from, to) until the stable target reaches the link: at or below
// it when the step opened above it, else within 90 % of it; -1 when it does not.
int ReachSeconds(const std::vector<Second>& run, int from, int to, int linkKbps) {
    double opening = -1;
    for (int s = from; s < to && opening <= 0; ++s) {
        opening = Kbps(run[s].targets.stable);
    }
    for (int s = from; s < to; ++s) {
        const double v = Kbps(run[s].targets.stable);
        if (v > 0 && (opening > linkKbps ? v <= linkKbps : v >= 0.9 * linkKbps)) {
            return s - from;
        }
    }
    return -1;
}

void Summarise(const std::vector<Second>& run, const std::vector<Step>& steps) {
    std::printf(
        "  step   link | stable  video | achieved  utilisation | queue p50    p95 | drops | "
        "reaches link | settles (within %.0f %% of its final level)\n",
        kSettleBand * 100);
    int from = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const int to = std::min<int>(from + steps[i].seconds, static_cast<int>(run.size()));
        std::vector<double> stable, video, queue;
        double achieved = 0;
        uint64_t drops = 0;
        for (int s = from; s < to; ++s) {
            stable.push_back(Kbps(run[s].targets.stable));
            video.push_back(Kbps(run[s].targets.video));
            achieved += run[s].bytes_left * 8 / 1000.0;
            drops += run[s].queue_drops;
            queue.insert(queue.end(), run[s].queue_ms.begin(), run[s].queue_ms.end());
        }
        achieved /= std::max(1, to - from);
        double level = 0;
        const int settled = SettleSecond(run, from, to, &level);
        const int reach = ReachSeconds(run, from, to, steps[i].kbps);
        std::printf("  %4zu %6d | %6.0f %6.0f | %8.0f %10.1f %% | %6.1f %6.1f ms | %5llu | ", i + 1,
                    steps[i].kbps, MeanKnown(stable), MeanKnown(video), achieved,
                    100.0 * achieved / steps[i].kbps, Percentile(queue, 0.50),
                    Percentile(queue, 0.95), static_cast<unsigned long long>(drops));
        if (reach < 0) {
            std::printf("       never | ");
        } else {
            std::printf("after %4d s | ", reach);
        }
        if (settled < 0) {
            std::printf("not within the step (final level %.0f kbit/s)\n", level);
        } else {
            std::printf("after %d s at %.0f kbit/s\n", settled - from, level);
        }
        from = to;
    }
    std::printf(
        "  (rates in kbit/s; means of the stable and video targets over the seconds "
        "where they are known)\n");
}

bool RunSchedule(const char* name, const std::vector<Step>& steps, const Setup& setup) {
    testsfu::Options options = ServerOptions();
    options.max_link_samples = 1 << 20;
    testsfu::TestSfu sfu(options);
    if (!StartServer(sfu)) {
        return false;
    }
    testsfu::ImpairmentConfig link;
    link.rate_kbps = steps.front().kbps;
    link.delay_ms = setup.delay_ms;
    link.queue_ms = setup.queue_ms;
    sfu.SetImpairment(testsfu::Direction::kToServer, link);

    TargetWatch watch;
    void* publisher =
        OpenWatchedPublisher(StreamUrl(sfu.port(), "congestion"), setup.padding, &watch);
    if (publisher == nullptr) {
        return false;
    }
    AdaptiveSource source;
    int total = 0;
    for (const Step& s : steps) {
        total += s.seconds;
    }
    std::vector<Second> run(static_cast<size_t>(total));
    const double start = NowMs();
    const auto startTp = Clock::now();
    auto binOf = [&](Clock::time_point t) {
        return static_cast<int>(std::chrono::duration<double>(t - startTp).count());
    };
    auto takeSamples = [&] {
        for (const testsfu::LinkSample& s : sfu.TakeLinkSamples()) {
            const int bin = binOf(s.left);
            if (bin < 0 || bin >= total) {
                continue;
            }
            run[bin].bytes_left += s.bytes;
            run[bin].queue_ms.push_back(
                std::chrono::duration<double, std::milli>(s.left - s.arrived).count());
        }
    };

    double nextAudio = start;
    double nextVideo = start;
    int audioIndex = 0;
    int videoIndex = 0;
    int encoderKbps = kFixedKbps;
    size_t step = 0;
    double stepEnd = start + steps[0].seconds * 1000.0;
    int second = 0;
    uint64_t dropsBefore = 0;
    double nextDrain = start + 100;
    std::printf("%s: link %d ms delay, drop-tail queue %d ms, encoder %s, padding %s\n", name,
                setup.delay_ms, setup.queue_ms,
                setup.follow ? "follows message 221" : "fixed at 2000 kbit/s",
                setup.padding ? "allowed" : "forbidden");
    std::printf(
        "     s  link | stable  video  delay-bwe  loss-bwe  link-cap    ack  rtt | encoder  "
        "v-sent a-sent | achieved | queue p50   p95 | drops   (kbit/s, ms)\n");
    while (second < total) {
        const double now = NowMs();
        while (now >= nextAudio) {
            Write(publisher, source.Audio().Audio(audioIndex), 1,
                  int64_t(audioIndex) * kAudioStepMs, 0);
            ++audioIndex;
            nextAudio += kAudioStepMs;
        }
        while (now >= nextVideo) {
            if (setup.follow) {
                const Targets t = watch.Get();
                if (t.video > 0) {
                    encoderKbps =
                        std::max(kMinEncoderKbps,
                                 std::min(kMaxEncoderKbps, static_cast<int>(t.video / 1000)));
                }
            }
            const CannedMedia& media = source.VideoAt(encoderKbps);
            Write(publisher, media.Video(videoIndex), 0,
                  int64_t(videoIndex) * media.video_step_ms(), media.IsKey(videoIndex) ? 5u : 0u);
            ++videoIndex;
            nextVideo += 1000.0 / kFps;
        }
        if (now >= nextDrain) {
            takeSamples();
            nextDrain += 100;
        }
        if (now >= start + (second + 1) * 1000.0) {
            Second& s = run[second];
            s.link_kbps = steps[step].kbps;
            s.targets = watch.Get();
            s.encoder_kbps = encoderKbps;
            const auto counts = sfu.GetImpairmentCounts(testsfu::Direction::kToServer);
            const uint64_t drops = counts ? counts->queue_drops : 0;
            s.queue_drops = drops - dropsBefore;
            dropsBefore = drops;
            ++second;
        }
        if (now >= stepEnd && step + 1 < steps.size()) {
            ++step;
            stepEnd += steps[step].seconds * 1000.0;
            link.rate_kbps = steps[step].kbps;
            sfu.UpdateImpairment(testsfu::Direction::kToServer, link);
        }
        usleep(1000);
    }
    takeSamples();
    for (int i = 0; i < total; ++i) {
        const Second& s = run[i];
        const Targets& t = s.targets;
        std::printf(
            "  %4d %5d | %6.0f %6.0f %10.0f %9.0f %9.0f %6.0f %4lld | %7d  %6.0f %6.0f | %8.0f | "
            "%9.1f %5.1f | %5llu\n",
            i + 1, s.link_kbps, Kbps(t.stable), Kbps(t.video), Kbps(t.delay_bwe), Kbps(t.loss_bwe),
            Kbps(t.link_cap), Kbps(t.ack), static_cast<long long>(t.rtt), s.encoder_kbps,
            Kbps(t.video_sent), Kbps(t.audio_sent), s.bytes_left * 8 / 1000.0,
            Percentile(s.queue_ms, 0.50), Percentile(s.queue_ms, 0.95),
            static_cast<unsigned long long>(s.queue_drops));
    }
    std::printf("  messages 221 (video target) seen: %d\n", watch.Get().video_messages);
    Summarise(run, steps);
    vex_net_destroy_connection(publisher);
    sfu.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int numbers[4] = {30, 20, 100, 1000};
    int given = 0;
    Setup setup;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "fixed") == 0) {
            setup.follow = false;
        } else if (std::strcmp(argv[i], "nopadding") == 0) {
            setup.padding = false;
        } else if (given < 4 && std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            numbers[given++] = std::atoi(argv[i]);
        } else {
            std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    const int steadySeconds = numbers[0];
    const int stepSeconds = numbers[1];
    setup.delay_ms = numbers[2];
    setup.queue_ms = numbers[3];
    if (steadySeconds <= 0 || stepSeconds <= 0) {
        std::fprintf(stderr, "the lengths must be positive\n");
        return 2;
    }
    if (!RunSchedule("steady 1000 kbit/s", {{1000, steadySeconds}}, setup)) {
        return 1;
    }
    std::printf("\n");
    if (!RunSchedule(
            "schedule 1000 -> 2500 -> 600 -> 1000 kbit/s",
            {{1000, stepSeconds}, {2500, stepSeconds}, {600, stepSeconds}, {1000, stepSeconds}},
            setup)) {
        return 1;
    }
    return 0;
}
