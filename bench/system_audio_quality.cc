// Audio playout quality of the whole receive path: flat-API publishers write canned Opus and
// H.264 at real pace through the in-process loopback media server to subscribing participants
// (their audio jitter buffer, playout engine and render thread), and the playout engine's own
// network statistics are read over a window that leaves the start-up out. Three phases, each
// on a fresh server and fresh connections:
//   clean  no impairment, no redundancy (the publish answer sets audioRedNum=0);
//   loss   every 10th audio packet of each stream to each subscriber is lost, no redundancy;
//   red    the same loss with redundancy negotiated (audioRedNum=1).
// Per phase: expand, speech expand, accelerate and preemptive expand rates, the sum of expand,
// accelerate and preemptive, the engine's packet loss, secondary-decoded and discard rates
// (packets that came too late, resends among them), against the
// goals; with more than one subscriber the min / median / max over streams and the worst one.
// The secondary-decoded rate stays 0 by design: the jitter buffer splits the redundancy before
// the engine, which sees every block as a primary packet.
//
// The start-up left out (30 s by default) covers the connection, the buffer fill and the
// audio delay target walking down from the video estimator's first 400 ms, which the engine
// follows by accelerating; its windows are shown too. With redundancy the first seconds carry
// no copies (the sender's level starts at 0 until the congestion controller's first update)
// while the subscriber, seeing the redundancy format, no longer asks for audio resends.
//
//   vex_bench_system_audio_quality [seconds [subscribers [publishers [phases [start-up]]]]]
//       defaults 20, 1, 1, clean,loss,red, 30; subscriber i plays publisher i % publishers.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "participants/remote_participant.h"
#include "playout/neteq/network_statistics.h"
#include "session/frame_sink.h"
#include "session/qorm_transport.h"
#include "signalling/settings.h"
#include "system_load.h"

using namespace sysbench;

namespace {

constexpr int kVideoKbps = 2000;
constexpr int kFps = 30;
// The engine's interval counters also restart after a minute of output, so no window of
// statistics may reach that: runs add up shorter windows.
constexpr double kWindowMs = 5000;
constexpr int kDropEvery = 10;

struct Phase {
    const char* name;
    bool loss;
    bool red;
};

constexpr Phase kPhases[] = {{"clean", false, false}, {"loss", true, false}, {"red", true, true}};

// Counts what the render thread and the video path deliver and keeps the newest PCM time for
// the host loop, which hands it back as the flat API's read does.
class CountingSink : public vexqorm::FrameSink {
public:
    void onVideoFrame(uint32_t, Plexa::StreamFrameVideo&) override { video.fetch_add(1); }
    void onPcmFrame(uint32_t, Plexa::StreamFramePcm& frame) override {
        samples.fetch_add(static_cast<uint64_t>(frame.GetSamples()));
        pts.store(frame.GetPts());
    }

    std::atomic<uint64_t> video{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<int64_t> pts{-1};
};

// Datagrams the kernel dropped for a full receive buffer, machine-wide (/proc/net/snmp).
long long UdpReceiveBufferErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.compare(0, 4, "Udp:") != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") {
                return std::atoll(value.c_str());
            }
        }
    }
    return -1;
}

double ProcessCpuMs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

bool WaitFor(const std::function<bool()>& pred, double timeoutMs) {
    const double deadline = NowMs() + timeoutMs;
    while (!pred()) {
        if (NowMs() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

// Rates of one stream in per cent, added up over windows weighted by their length.
struct Rates {
    double expand = 0;
    double speech_expand = 0;
    double accelerate = 0;
    double preemptive = 0;
    double loss = 0;
    double secondary = 0;
    double discard = 0;
    double weight = 0;
    double target_ms = 0;  // the engine's target at the last read

    void Add(const webrtc::NetEqNetworkStatistics& s, double ms) {
        auto pct = [](uint16_t q14) { return 100.0 * q14 / 16384.0; };
        expand += pct(s.expand_rate) * ms;
        speech_expand += pct(s.speech_expand_rate) * ms;
        accelerate += pct(s.accelerate_rate) * ms;
        preemptive += pct(s.preemptive_rate) * ms;
        loss += pct(s.packet_loss_rate) * ms;
        secondary += pct(s.secondary_decoded_rate) * ms;
        discard += pct(s.packet_discard_rate) * ms;
        target_ms = s.preferred_buffer_size_ms;
        weight += ms;
    }
    double Mean(double sum) const { return weight > 0 ? sum / weight : 0; }
    double Sum() const { return Mean(expand + accelerate + preemptive); }
};

// One subscribing connection: its own engine context and store, transport and participant,
// as a connection of the flat API has.
class Subscriber {
public:
    static constexpr uint32_t kUid = 11;

    Subscriber(uint16_t port, const std::string& url) {
        mStore.CreateTablesFor(0);
        mCtx.SetUserData(&mStore);
        mTransport = std::make_unique<vexqorm::QormTransport>(&mCtx);
        const std::string p = std::to_string(port);
        mTransport->StartTransport(url.c_str(), "127.0.0.1", p.c_str());
        // The flat API's defaults: 1500 ms buffering, the video estimator drives the delay.
        vexqorm::RemoteParticipantConfig config;
        config.mBufferingMs = 1500;
        config.mDynamicJitterBuffer = true;
        mParticipant = std::make_unique<vexqorm::RemoteParticipant>(&mCtx, kUid, mTransport.get(),
                                                                    url, &mSink, config);
    }
    ~Subscriber() {
        mParticipant.reset();
        mTransport->StopTransport();
        mTransport.reset();
        mCtx.StopMessageOutput();
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool Connected() const { return mTransport->GetConnState() == 2; }
    void Start() {
        mParticipant->Subscribe(true, true);
        mParticipant->OnSessionStarted();
    }
    bool Subscribed() const { return mParticipant->GetSubscribeStateForTest() == 3; }
    // What the flat API's read does with each PCM frame it hands out.
    void Pump() {
        const int64_t pts = mSink.pts.load();
        if (pts != mLastPts) {
            mParticipant->SetCurMediaTime(pts);
            mLastPts = pts;
        }
    }
    bool Statistics(webrtc::NetEqNetworkStatistics* stats) {
        return mParticipant->AudioNetworkStatistics(stats);
    }
    uint64_t Samples() const { return mSink.samples.load(); }
    int64_t AudioNacks() {
        Plexa::StoreHandle counters(&mStore, kUid, Plexa::StoreHandle::kCounters);
        return counters.GetInt64("audio_nack_count");
    }
    uint64_t VideoFrames() const { return mSink.video.load(); }

private:
    vexqorm::EngineServiceContext mCtx{"aq"};
    Plexa::DatabaseManager mStore;
    CountingSink mSink;
    std::unique_ptr<vexqorm::QormTransport> mTransport;
    std::unique_ptr<vexqorm::RemoteParticipant> mParticipant;
    int64_t mLastPts = -1;
};

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Runs one phase; false when a connection did not come up.
bool RunPhase(const Phase& phase, int seconds, int warmUpSeconds, int subscribers, int publishers) {
    const CannedMedia media(kVideoKbps, kFps);
    testsfu::TestSfu sfu(ServerOptions());
    if (!sfu.Start()) {
        std::fprintf(stderr, "loopback media server did not start\n");
        return false;
    }
    testsfu::Script pub = testsfu::Script::EchoOffer();
    pub.playconfig = phase.red ? "audioRedNum=1" : "audioRedNum=0";
    sfu.SetScript(testsfu::kPub, pub);
    if (phase.loss) {
        testsfu::ImpairmentConfig loss;
        loss.drop_every = kDropEvery;
        loss.drop_kind = testsfu::MediaKind::kAudio;
        sfu.SetImpairment(testsfu::Direction::kToClient, loss);
    }

    std::vector<void*> handles;
    std::vector<std::unique_ptr<PacedPublisher>> writers;
    std::vector<std::string> urls;
    for (int i = 0; i < publishers; ++i) {
        const std::string url = StreamUrl(sfu.port(), "aq" + std::to_string(i));
        void* handle = OpenPublisher(url);
        if (handle == nullptr) {
            return false;
        }
        handles.push_back(handle);
        writers.push_back(std::make_unique<PacedPublisher>(handle, media, NowMs()));
    }
    auto pump = [&] {
        const double now = NowMs();
        for (auto& w : writers) {
            w->Pump(now);
        }
    };
    // The subscription names a stream by the URL its publisher announced.
    const bool published = WaitFor(
        [&] {
            pump();
            urls.clear();
            for (const auto& s : sfu.Streams()) {
                if (!s.video) {
                    urls.push_back(s.url);
                }
            }
            return static_cast<int>(urls.size()) == publishers;
        },
        10000);
    if (!published) {
        std::fprintf(stderr, "publishers did not come up\n");
        return false;
    }
    std::sort(urls.begin(), urls.end());

    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < subscribers; ++i) {
        subs.push_back(std::make_unique<Subscriber>(sfu.port(), urls[i % publishers]));
    }
    auto pumpAll = [&] {
        pump();
        for (auto& s : subs) {
            s->Pump();
        }
    };
    const bool up = WaitFor(
        [&] {
            pumpAll();
            return std::all_of(subs.begin(), subs.end(),
                               [](const auto& s) { return s->Connected(); });
        },
        10000);
    for (auto& s : subs) {
        s->Start();
    }
    const bool subscribed =
        up && WaitFor(
                  [&] {
                      pumpAll();
                      return std::all_of(subs.begin(), subs.end(),
                                         [](const auto& s) { return s->Subscribed(); });
                  },
                  10000);
    if (!subscribed) {
        std::fprintf(stderr, "subscribers did not come up\n");
        return false;
    }
    // Windows from the moment every subscription stands: those within the start-up are shown
    // but not counted. The first read restarts the engine's interval counters and each
    // window's closing read restarts them for the next.
    for (auto& s : subs) {
        webrtc::NetEqNetworkStatistics discard;
        s->Statistics(&discard);
    }
    const double t0 = NowMs();
    const double countFrom = t0 + warmUpSeconds * 1000.0;
    const double end = countFrom + seconds * 1000.0;
    std::vector<Rates> startup(subs.size());
    std::vector<Rates> counted(subs.size());
    std::vector<uint64_t> samplesAt(subs.size(), 0);
    std::vector<int64_t> nacksAt(subs.size(), 0);
    std::vector<uint64_t> videoAt(subs.size(), 0);
    std::optional<testsfu::ImpairmentCounts> dropsAt;
    bool countingStarted = false;
    long long kernelDropsAt = 0;
    double cpuAt = 0;
    std::map<int, TaskTime> threadsAt;
    int unread = 0;
    std::printf("\n[%s] per %.0f s window from the subscription, median over streams:\n",
                phase.name, kWindowMs / 1000);
    for (double windowStart = t0; windowStart < end;) {
        const bool counting = windowStart >= countFrom;
        if (counting && !countingStarted) {
            countingStarted = true;
            dropsAt = sfu.GetImpairmentCounts(testsfu::Direction::kToClient);
            kernelDropsAt = UdpReceiveBufferErrors();
            cpuAt = ProcessCpuMs();
            threadsAt = TaskTimes();
            for (size_t i = 0; i < subs.size(); ++i) {
                samplesAt[i] = subs[i]->Samples();
                nacksAt[i] = subs[i]->AudioNacks();
                videoAt[i] = subs[i]->VideoFrames();
            }
        }
        // Windows end where the start-up ends, so none counts part of it.
        const double windowEnd = std::min(counting ? end : countFrom, windowStart + kWindowMs);
        while (NowMs() < windowEnd) {
            pumpAll();
            usleep(1000);
        }
        const double now = NowMs();
        const double length = now - windowStart;
        std::vector<Rates> window(subs.size());
        std::vector<double> buffered, preferred;
        for (size_t i = 0; i < subs.size(); ++i) {
            webrtc::NetEqNetworkStatistics stats;
            if (!subs[i]->Statistics(&stats)) {
                unread += counting ? 1 : 0;
                continue;
            }
            window[i].Add(stats, length);
            (counting ? counted : startup)[i].Add(stats, length);
            buffered.push_back(stats.current_buffer_size_ms);
            preferred.push_back(stats.preferred_buffer_size_ms);
        }
        auto med = [&](double Rates::*field) {
            std::vector<double> v;
            for (const Rates& r : window) {
                v.push_back(r.Mean(r.*field));
            }
            return Median(v);
        };
        double worstExpand = 0;
        for (const Rates& r : window) {
            worstExpand = std::max(worstExpand, r.Mean(r.expand));
        }
        std::printf(
            "  %5.1f s %-8s  expand %6.3f %% (max %6.3f %%)  accelerate %6.3f %%  preemptive "
            "%6.3f %%  buffer %4.0f ms  target %4.0f ms\n",
            (now - t0) / 1000, counting ? "counted" : "start-up", med(&Rates::expand), worstExpand,
            med(&Rates::accelerate), med(&Rates::preemptive), Median(buffered), Median(preferred));
        windowStart = now;
    }
    const double wall = NowMs() - countFrom;
    const auto dropsEnd = sfu.GetImpairmentCounts(testsfu::Direction::kToClient);
    const long long kernelDrops = UdpReceiveBufferErrors() - kernelDropsAt;
    const double cores = (ProcessCpuMs() - cpuAt) / wall;
    const auto threadsEnd = TaskTimes();

    std::printf(
        "[%s] %d subscriber(s) of %d publisher(s), %.1f s counted after a %d s start-up%s%s\n",
        phase.name, subscribers, publishers, wall / 1000, warmUpSeconds,
        phase.loss ? ", every 10th audio packet to each subscriber lost" : "",
        phase.red ? ", redundancy negotiated" : "");
    double nacks = 0;
    double delivered = 0;
    double video = 0;
    for (size_t i = 0; i < subs.size(); ++i) {
        video += static_cast<double>(subs[i]->VideoFrames() - videoAt[i]);
        nacks += static_cast<double>(subs[i]->AudioNacks() - nacksAt[i]);
        delivered += static_cast<double>(subs[i]->Samples() - samplesAt[i]);
    }
    const double perStreamSecond = 1000.0 / wall / static_cast<double>(subs.size());
    const double dropped =
        dropsAt && dropsEnd ? static_cast<double>(dropsEnd->lost - dropsAt->lost) : 0.0;
    std::printf(
        "  server dropped %.2f audio packets/s per stream (of 50/s); subscribers asked "
        "for %.2f audio resends/s per stream\n",
        dropped * perStreamSecond, nacks * perStreamSecond);
    std::printf(
        "  this process used %.2f cores; the kernel dropped %lld datagrams machine-wide "
        "for full receive buffers\n",
        cores, kernelDrops);
    std::set<int> tids;
    for (const auto& t : threadsEnd) {
        tids.insert(t.first);
    }
    PrintCpu("  threads of the process by name", CpuDelta(threadsAt, threadsEnd, tids), wall,
             subscribers + publishers);
    auto mean = [](double Rates::*field) {
        return [field](const Rates& r) { return r.Mean(r.*field); };
    };
    struct Column {
        const char* name;
        std::function<double(const Rates&)> get;
    };
    const Column columns[] = {{"expand", mean(&Rates::expand)},
                              {"speech expand", mean(&Rates::speech_expand)},
                              {"accelerate", mean(&Rates::accelerate)},
                              {"preemptive", mean(&Rates::preemptive)},
                              {"sum of the three", [](const Rates& r) { return r.Sum(); }},
                              {"packet loss", mean(&Rates::loss)},
                              {"secondary decoded", mean(&Rates::secondary)},
                              {"discarded (late)", mean(&Rates::discard)}};
    // What a phase is judged by: the sum on the clean path, expand under loss.
    const Column& judged = phase.loss ? columns[0] : columns[4];
    const bool bound = phase.loss && !phase.red;
    const double goal = bound ? 100.0 / kDropEvery : 0.5;
    const char* goalText = phase.red ? "expand near 0 (under the clean-path 0.5 %)"
                           : bound   ? "expand no higher than the 10 % loss rate"
                                     : "expand + accelerate + preemptive under 0.5 %";
    // With loss alone the goal is a bound that may be reached; the others are to stay under.
    auto met = [&](double v) { return bound ? v <= goal : v < goal; };
    size_t worst = 0;
    int failing = 0;
    for (size_t i = 0; i < counted.size(); ++i) {
        worst = judged.get(counted[i]) > judged.get(counted[worst]) ? i : worst;
        failing += met(judged.get(counted[i])) ? 0 : 1;
    }
    if (subs.size() == 1) {
        std::printf("  %-18s %9s  %9s\n", "", "counted", "start-up");
    } else {
        std::printf("  %-18s %-40s %s\n", "", "counted: min / median / max, worst stream",
                    "start-up median");
    }
    for (const Column& c : columns) {
        std::vector<double> v;
        std::vector<double> early;
        for (size_t i = 0; i < subs.size(); ++i) {
            v.push_back(c.get(counted[i]));
            early.push_back(c.get(startup[i]));
        }
        if (subs.size() == 1) {
            std::printf("  %-18s %7.3f %%  %7.3f %%\n", c.name, v[0], early[0]);
        } else {
            std::printf("  %-18s %7.3f / %7.3f / %7.3f %%, %7.3f %%   %7.3f %%\n", c.name,
                        *std::min_element(v.begin(), v.end()), Median(v),
                        *std::max_element(v.begin(), v.end()), v[worst], Median(early));
        }
    }
    // Every stream that misses the goal, and the three that expand most.
    std::vector<size_t> order(counted.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return counted[a].Mean(counted[a].expand) > counted[b].Mean(counted[b].expand);
    });
    for (size_t rank = 0; rank < order.size(); ++rank) {
        const size_t i = order[rank];
        const Rates& r = counted[i];
        const bool misses = !met(judged.get(r));
        if (!misses && (rank >= 3 || subs.size() == 1)) {
            continue;
        }
        std::printf(
            "    stream %zu (publisher %zu)%s: expand %.3f %%, speech expand %.3f %%, "
            "accelerate %.3f %%, preemptive %.3f %%, packet loss %.3f %%, %.2f audio "
            "resends asked/s, target %.0f ms at the end\n",
            i, i % static_cast<size_t>(publishers), misses ? " misses it" : "", r.Mean(r.expand),
            r.Mean(r.speech_expand), r.Mean(r.accelerate), r.Mean(r.preemptive), r.Mean(r.loss),
            static_cast<double>(subs[i]->AudioNacks() - nacksAt[i]) * 1000.0 / wall, r.target_ms);
    }
    std::printf("  goal: %s: %s (%d of %zu streams miss it; worst stream %zu at %.3f %%)\n",
                goalText, failing == 0 ? "met" : "MISSED", failing, subs.size(), worst,
                judged.get(counted[worst]));
    std::printf("  delivered %.0f audio samples/s and %.1f video frames/s per stream%s\n",
                delivered * perStreamSecond, video * perStreamSecond,
                unread > 0 ? "; some streams had no playing engine in a counted window" : "");

    subs.clear();
    for (void* h : handles) {
        vex_net_destroy_connection(h);
    }
    sfu.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int subscribers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int publishers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const std::string wanted = argc > 4 ? argv[4] : "clean,loss,red";
    const int warmUpSeconds = argc > 5 ? std::max(0, std::atoi(argv[5])) : 30;
    std::vector<const Phase*> phases;
    std::stringstream list(wanted);
    std::string name;
    while (std::getline(list, name, ',')) {
        const Phase* found = nullptr;
        for (const Phase& p : kPhases) {
            if (name == p.name) {
                found = &p;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "unknown phase '%s' (clean, loss, red)\n", name.c_str());
            return 2;
        }
        phases.push_back(found);
    }
    for (const Phase* p : phases) {
        if (!RunPhase(*p, seconds, warmUpSeconds, subscribers, publishers)) {
            return 1;
        }
    }
    return 0;
}
