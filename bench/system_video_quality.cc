// Video receive figures of the whole path: one publisher writes canned Opus and H.264 through the
// flat API, the in-process loopback server relays it, and a subscriber reads it back, all on one
// clock. The library is linked statically so the video jitter buffer's pop hook reports, for
// every frame it outputs, when the frame became complete and when it left. Between the server
// and the subscriber sits a small UDP forwarder that can hold back chosen video packets (and
// their resends) and sees the subscriber's NACKs and PLIs on their way to the server.
//
// One subscriber, phases in sequence on the same connection:
//   clean       the time the jitter buffer held each complete frame, with the estimator's
//               target over time (it starts at 400 ms and falls to its floor)
//   repaired    a middle packet of a video frame held back now and then; the time from the loss
//               being detectable (the next packet reaching the subscriber) to the resend arriving
//   undecodable the same packet and every resend of it held back; the time from the buffer
//               giving the frame up to the PLI reaching the server
// and in every phase the freezes the host sees (gaps between delivered frames above three frame
// intervals).
//
//   vex_bench_system_video_quality [clean_s [repaired_s [undecodable_s [video_kbps]]]]
//   (defaults 60, 20, 24, 2000)
//   vex_bench_system_video_quality scale subscribers publishers [seconds [video_kbps]]
//   (clean path only: min / median / max over the streams; the full-scale figure is 50 10)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/engine_messages.h"
#include "receive/video_jitter_buffer.h"
#include "system_load.h"

using namespace sysbench;

namespace {

constexpr double kFrameMs = 1000.0 / 30;
constexpr double kFreezeGapMs = 3 * kFrameMs;
constexpr double kWindowMs = 5000;
constexpr double kPliGoalMs = 200;
// Frames of the start, released before the buffer's steady rules apply, are left out.
constexpr size_t kStartPops = 6;

// The engine's clock (wall time in ms), finer than its millisecond ticks.
double WallMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

// Every frame each jitter buffer output, from the pop hook.
std::mutex gPopMu;
std::map<const Plexa::VideoJitterBuffer*, std::vector<Plexa::VideoPopRecord>> gPops;

void OnPop(const Plexa::VideoPopRecord& r) {
    std::lock_guard<std::mutex> g(gPopMu);
    gPops[r.buffer].push_back(r);
}

std::vector<std::vector<Plexa::VideoPopRecord>> TakePops() {
    std::lock_guard<std::mutex> g(gPopMu);
    std::vector<std::vector<Plexa::VideoPopRecord>> out;
    for (auto& [buffer, pops] : gPops) {
        out.push_back(std::move(pops));
    }
    gPops.clear();
    return out;
}

// From the subscribers' statistics lines: the RTT samples ("vjb_min_rtt:", "vjb_max_rtt:") and,
// by uid, the audio jitter buffer's delay ("cacheDuration:") on the engine clock.
std::mutex gStatsMu;
std::vector<int> gRttSamples;
std::map<int, std::vector<std::pair<double, int>>> gAudioDelay;

int ReadField(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::strlen(key));
}

int OnMessage(void*, int id, void* text, int64_t) {
    if (id != vexqorm::kEngineMsgStatistics || text == nullptr) {
        return 0;
    }
    const std::string line(static_cast<const char*>(text));
    const int low = ReadField(line, "vjb_min_rtt:");
    const int high = ReadField(line, "vjb_max_rtt:");
    const int uid = ReadField(line, ",id:");
    const int audioDelay = ReadField(line, "cacheDuration:");
    std::lock_guard<std::mutex> g(gStatsMu);
    for (int v : {low, high}) {
        if (v >= 0) {
            gRttSamples.push_back(v);
        }
    }
    if (uid >= 0 && audioDelay >= 0) {
        gAudioDelay[uid].emplace_back(WallMs(), audioDelay);
    }
    return 0;
}

// The median audio delay `uid` reported in [from, to), or -1.
double AudioDelayMs(int uid, double from, double to) {
    std::lock_guard<std::mutex> g(gStatsMu);
    std::vector<double> v;
    for (const auto& [at, ms] : gAudioDelay[uid]) {
        if (at >= from && at < to) {
            v.push_back(ms);
        }
    }
    return v.empty() ? -1 : Percentile(v, 0.5);
}

// What happened to one held-back packet, on the engine clock.
struct LossEvent {
    bool repaired = false;  // its resends go through
    uint16_t seq = 0;
    double dropped = 0;
    double detectable = 0;  // the next video packet went on to the subscriber
    double nacked = 0;      // the subscriber's first NACK naming it reached the forwarder
    double resent = 0;      // the server's first resend of it
    int resends = 0;
};

enum class DropMode { kNone, kRepaired, kUnrepaired };

// Forwards one subscriber's datagrams to the server and back, holding back chosen video packets
// and noting NACKs and PLIs. The server sees the subscriber at upstream().
class LossProxy {
public:
    ~LossProxy() { Stop(); }

    bool Start(uint16_t serverPort) {
        client_ = Bind(0);
        server_ = Bind(0);
        if (client_ < 0 || server_ < 0) {
            return false;
        }
        sockaddr_in to = Loopback(serverPort);
        if (connect(server_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int* fd : {&client_, &server_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    uint16_t port() const { return PortOf(client_); }
    testsfu::Endpoint upstream() const { return {"127.0.0.1", PortOf(server_)}; }

    void SetVideoSsrc(uint32_t ssrc) {
        std::lock_guard<std::mutex> g(mu_);
        video_ssrc_ = ssrc;
    }
    // From now on one packet every `periodMs`.
    void SetMode(DropMode mode, double periodMs) {
        std::lock_guard<std::mutex> g(mu_);
        mode_ = mode;
        period_ms_ = periodMs;
        next_drop_ = WallMs() + periodMs / 2;
    }
    std::vector<LossEvent> Events() const {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<double> Plis() const {
        std::lock_guard<std::mutex> g(mu_);
        return plis_;
    }

private:
    static int Bind(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        const int bytes = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        sockaddr_in a = Loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static uint16_t PortOf(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
    static uint32_t U32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    static bool IsRtcp(const uint8_t* p, size_t n) {
        return n >= 4 && (p[0] >> 6) == 2 &&
               (p[1] == 192 || p[1] == 195 || (p[1] >= 200 && p[1] <= 207));
    }

    void Run() {
        std::vector<uint8_t> buf(65536);
        pollfd fds[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
        while (!stop_) {
            if (poll(fds, 2, 10) <= 0) {
                continue;
            }
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(client_, buf.data(), buf.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    break;
                }
                client_addr_ = from;
                have_client_ = true;
                FromClient(buf.data(), static_cast<size_t>(n));
                send(server_, buf.data(), static_cast<size_t>(n), 0);
            }
            for (;;) {
                const ssize_t n = recv(server_, buf.data(), buf.size(), 0);
                if (n < 0) {
                    break;
                }
                if (have_client_ && Pass(buf.data(), static_cast<size_t>(n))) {
                    sendto(client_, buf.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&client_addr_), sizeof(client_addr_));
                }
            }
        }
    }

    // RTCP walk of what the subscriber sends: generic NACK (205/1) FCI items are PID and BLP
    // (bit i asks for PID + i + 1); PLI is 206/1.
    //   0               1               2               3
    //   |V=2|P| FMT   |      PT       |          length (words - 1)  |
    //   |                  sender SSRC                               |
    //   |                  media SSRC                                |
    //   |          PID                |             BLP              |  (NACK, repeated)
    void FromClient(const uint8_t* p, size_t n) {
        if (!IsRtcp(p, n)) {
            return;
        }
        const double now = WallMs();
        std::lock_guard<std::mutex> g(mu_);
        size_t at = 0;
        while (at + 4 <= n && (p[at] >> 6) == 2) {
            const size_t size = (size_t(U16(p + at + 2)) + 1) * 4;
            if (at + size > n) {
                break;
            }
            const uint8_t fmt = p[at] & 0x1f;
            if (p[at + 1] == 205 && fmt == 1) {
                for (size_t i = at + 12; i + 4 <= at + size; i += 4) {
                    const uint16_t pid = U16(p + i);
                    const uint16_t blp = U16(p + i + 2);
                    Nacked(pid, now);
                    for (int b = 0; b < 16; ++b) {
                        if (blp & (1 << b)) {
                            Nacked(static_cast<uint16_t>(pid + b + 1), now);
                        }
                    }
                }
            } else if (p[at + 1] == 206 && fmt == 1) {
                plis_.push_back(now);
            }
            at += size;
        }
    }
    // The held-back packet of `seq` among the latest few; sequence numbers wrap, so only
    // recent events can match.
    LossEvent* Recent(uint16_t seq) {
        const size_t first = events_.size() > kRecentEvents ? events_.size() - kRecentEvents : 0;
        for (size_t i = events_.size(); i-- > first;) {
            if (events_[i].seq == seq) {
                return &events_[i];
            }
        }
        return nullptr;
    }
    void Nacked(uint16_t seq, double now) {
        LossEvent* e = Recent(seq);
        if (e != nullptr && e->nacked == 0) {
            e->nacked = now;
        }
    }

    // Whether a datagram from the server goes on to the subscriber.
    bool Pass(const uint8_t* p, size_t n) {
        if (n < 12 || IsRtcp(p, n) || (p[0] >> 6) != 2) {
            return true;
        }
        const double now = WallMs();
        std::lock_guard<std::mutex> g(mu_);
        if (video_ssrc_ == 0 || U32(p + 8) != video_ssrc_) {
            return true;
        }
        const uint16_t seq = U16(p + 2);
        const bool marker = (p[1] & 0x80) != 0;
        if (LossEvent* e = Recent(seq)) {
            if (e->resends++ == 0) {
                e->resent = now;
            }
            return e->repaired;
        }
        if (!events_.empty() && events_.back().detectable == 0) {
            events_.back().detectable = now;
        }
        // A packet that neither starts nor ends its frame: the frame's ends stay known.
        const bool middle = !previous_marker_ && !marker;
        previous_marker_ = marker;
        if (mode_ != DropMode::kNone && middle && now >= next_drop_) {
            LossEvent e;
            e.repaired = mode_ == DropMode::kRepaired;
            e.seq = seq;
            e.dropped = now;
            events_.push_back(e);
            next_drop_ = now + period_ms_;
            return false;
        }
        return true;
    }

    static constexpr size_t kRecentEvents = 8;

    int client_ = -1;
    int server_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    sockaddr_in client_addr_{};
    bool have_client_ = false;
    mutable std::mutex mu_;
    uint32_t video_ssrc_ = 0;
    DropMode mode_ = DropMode::kNone;
    double period_ms_ = 0;
    double next_drop_ = 0;
    bool previous_marker_ = true;
    std::vector<LossEvent> events_;
    std::vector<double> plis_;
};

// Host-side freezes: gaps between delivered video frames above three frame intervals.
struct Freezes {
    double last = 0;
    int count = 0;
    double total_ms = 0;
    double longest_ms = 0;

    void OnFrame(double t, bool counted) {
        if (counted && last > 0 && t - last > kFreezeGapMs) {
            ++count;
            total_ms += t - last;
            longest_ms = std::max(longest_ms, t - last);
        }
        last = t;
    }
};

void PrintFreezes(const char* what, const Freezes& f, double spanMs) {
    const double perMinute = 60000.0 / spanMs;
    std::printf("  %-12s %3d freezes  %5.2f per min  %7.0f ms per min  longest %5.0f ms\n", what,
                f.count, f.count * perMinute, f.total_ms * perMinute, f.longest_ms);
}

// pop - completion of the complete frames popped in [from, to) on the engine clock.
std::vector<double> HeldMs(const std::vector<Plexa::VideoPopRecord>& pops, double from, double to) {
    std::vector<double> out;
    for (size_t i = kStartPops; i < pops.size(); ++i) {
        const auto& r = pops[i];
        if (r.decodable && r.completionMs > 0 && r.popMs >= from && r.popMs < to) {
            out.push_back(static_cast<double>(r.popMs - r.completionMs));
        }
    }
    return out;
}

// The first pop from which the estimator's target stays within 5 ms of where the phase ends.
double SettledAt(const std::vector<Plexa::VideoPopRecord>& pops, double from, double to) {
    uint32_t final = 0;
    for (const auto& r : pops) {
        if (r.popMs >= from && r.popMs < to) {
            final = r.targetDelayMs;
        }
    }
    double settled = to;
    for (auto it = pops.rbegin(); it != pops.rend(); ++it) {
        if (it->popMs >= to) {
            continue;
        }
        if (it->popMs < from || it->targetDelayMs > final + 5) {
            break;
        }
        settled = static_cast<double>(it->popMs);
    }
    return settled;
}

void PrintHeld(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-26s no frames\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf(
        "  %-26s frames %5zu  p50 %5.1f ms  p95 %5.1f ms  max %6.1f ms  (%.0f %% of "
        "one interval at p95)\n",
        what, v.size(), SortedAt(v, 0.5), SortedAt(v, 0.95), v.back(),
        100 * SortedAt(v, 0.95) / kFrameMs);
}

void PrintStats(const char* what, std::vector<double> v, const char* unit = "ms") {
    if (v.empty()) {
        std::printf("  %-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-34s n %3zu  p50 %6.1f %s  p95 %6.1f %s  max %6.1f %s\n", what, v.size(),
                SortedAt(v, 0.5), unit, SortedAt(v, 0.95), unit, v.back(), unit);
}

// One subscriber through the forwarder, the three phases in sequence.
int RunSingle(int cleanS, int repairedS, int undecodableS, int videoKbps) {
    const CannedMedia media(videoKbps, 30);
    testsfu::TestSfu sfu(ServerOptions());
    if (!StartServer(sfu)) {
        return 1;
    }
    LossProxy proxy;
    if (!proxy.Start(sfu.port())) {
        std::fprintf(stderr, "forwarder did not start\n");
        return 1;
    }
    Plexa::VideoJitterBuffer::SetPopObserver(&OnPop);
    void* publisher = OpenPublisher(StreamUrl(sfu.port(), "vq"));
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.message_callback = &OnMessage;
    Reader reader;
    reader.handle = OpenSubscriberWith(StreamUrl(proxy.port(), "vq"), cfg);
    if (publisher == nullptr || reader.handle == nullptr) {
        return 1;
    }
    vex_net_set_infocb_invoke_interval(reader.handle, 1, 1000);
    PacedPublisher pub(publisher, media, NowMs());

    // Phase boundaries on the host clock and on the engine clock.
    const double startHost = NowMs();
    const double startWall = WallMs();
    const double lengths[3] = {cleanS * 1000.0, repairedS * 1000.0, undecodableS * 1000.0};
    const char* names[3] = {"clean", "repaired", "undecodable"};
    double endsHost[3];
    double endsWall[3];
    double at = 0;
    for (int i = 0; i < 3; ++i) {
        at += lengths[i];
        endsHost[i] = startHost + at;
        endsWall[i] = startWall + at;
    }
    Freezes freezes[3];
    int phase = 0;
    bool ssrcKnown = false;
    // The first two seconds hold the start-up of the buffers; freezes count from there.
    const double freezeFrom = startHost + 2000;
    while (NowMs() < endsHost[2] + 1000) {
        const double now = NowMs();
        if (now < endsHost[2]) {
            pub.Pump(now);
        }
        while (phase < 2 && now >= endsHost[phase]) {
            ++phase;
            proxy.SetMode(phase == 1 ? DropMode::kRepaired : DropMode::kUnrepaired,
                          phase == 1 ? 1000 : 3000);
        }
        if (!ssrcKnown) {
            for (const auto& s : sfu.Streams()) {
                const auto ssrcs = sfu.SubscribedSsrcs(proxy.upstream(), s.url);
                if (ssrcs.size() >= 2) {
                    proxy.SetVideoSsrc(ssrcs[1]);
                    ssrcKnown = true;
                }
            }
        }
        const int p = phase;
        reader.Drain(
            [&](int, double t) { freezes[p].OnFrame(t, t >= freezeFrom && t < endsHost[2]); },
            [](double) {});
        usleep(1000);
    }
    proxy.SetMode(DropMode::kNone, 0);
    vex_net_destroy_connection(reader.handle);
    vex_net_destroy_connection(publisher);
    Plexa::VideoJitterBuffer::SetPopObserver(nullptr);
    proxy.Stop();
    sfu.Stop();

    auto streams = TakePops();
    std::vector<Plexa::VideoPopRecord> pops;
    for (auto& s : streams) {
        pops.insert(pops.end(), s.begin(), s.end());
    }
    std::sort(pops.begin(), pops.end(),
              [](const auto& a, const auto& b) { return a.popMs < b.popMs; });

    std::printf(
        "video receive figures of the whole path: video %d kbit/s at 30 fps (one frame "
        "interval %.1f ms), Opus 48 kHz, one subscriber\n",
        videoKbps, kFrameMs);
    std::printf(
        "(a) clean path, %d s: time the video jitter buffer held a complete frame "
        "(pop - completion; goal p95 <= %.0f ms)\n",
        cleanS, kFrameMs);
    const double settled = SettledAt(pops, startWall, endsWall[0]);
    PrintHeld("whole phase", HeldMs(pops, startWall, endsWall[0]));
    char label[64];
    std::snprintf(label, sizeof(label), "settled (from %.0f s)", (settled - startWall) / 1000);
    PrintHeld(label, HeldMs(pops, settled, endsWall[0]));
    // The due rule releases a complete frame once its decoding time is less than 50 ms ahead of
    // the audio playback position; a frame held longer waited for audio.
    std::vector<double> ahead;
    for (const auto& r : pops) {
        if (r.decodable && r.popMs >= settled && r.popMs < endsWall[0]) {
            ahead.push_back(static_cast<double>(r.decodingMs - r.playbackMs));
        }
    }
    PrintStats("settled: dts - audio position at pop", ahead);
    if (!pops.empty()) {
        std::printf(
            "  settled: audio jitter buffer delay (statistics) %.0f ms; a frame waits "
            "about that less the 50 ms margin\n",
            AudioDelayMs(static_cast<int>(pops.back().uid), settled, endsWall[0]));
    }
    std::printf("  per %.0f s window: estimator target at the window's end, held p50 / p95\n   ",
                kWindowMs / 1000);
    for (double w = startWall; w < endsWall[0]; w += kWindowMs) {
        uint32_t target = 0;
        for (const auto& r : pops) {
            if (r.popMs < w + kWindowMs) {
                target = r.targetDelayMs;
            }
        }
        const auto held = HeldMs(pops, w, w + kWindowMs);
        std::printf(" %3.0fs:%u/%.0f/%.0f", (w - startWall) / 1000, target, Percentile(held, 0.5),
                    Percentile(held, 0.95));
    }
    std::printf(" ms\n");

    const auto events = proxy.Events();
    const auto plis = proxy.Plis();
    std::vector<int> rtts;
    {
        std::lock_guard<std::mutex> g(gStatsMu);
        rtts = gRttSamples;
    }
    const int rttMax = rtts.empty() ? 0 : *std::max_element(rtts.begin(), rtts.end());
    // The subscriber's NACK interval: its filtered RTT x 0.9 clamped to [20, 400] ms; the filter
    // reads 100 ms while every sample is 0.
    const int filtered = rttMax > 0 ? rttMax : 100;
    const int nackWait = std::min(400, std::max(20, filtered * 90 / 100));
    std::vector<double> repair;
    std::vector<double> toNack;
    std::vector<double> nackToResend;
    int repairedLosses = 0;
    int repairedOk = 0;
    for (const auto& e : events) {
        if (!e.repaired) {
            continue;
        }
        ++repairedLosses;
        if (e.resent > 0 && e.detectable > 0) {
            ++repairedOk;
            repair.push_back(e.resent - e.detectable);
        }
        if (e.nacked > 0 && e.detectable > 0) {
            toNack.push_back(e.nacked - e.detectable);
        }
        if (e.nacked > 0 && e.resent > 0) {
            nackToResend.push_back(e.resent - e.nacked);
        }
    }
    std::printf(
        "(b) repaired loss, %d s, one video packet a second held back: %d losses, %d "
        "repaired\n",
        repairedS, repairedLosses, repairedOk);
    std::printf(
        "  RTT from the statistics: %d ms (max sample); NACK wait by the interval rule "
        "%d ms; goal RTT + NACK wait = %d ms\n",
        rttMax, nackWait, rttMax + nackWait);
    PrintStats("loss detectable -> resend arrives", repair);
    PrintStats("  of it: detectable -> NACK sent", toNack);
    PrintStats("  of it: NACK -> resend (path RTT)", nackToResend);

    std::vector<double> pliAfterGiveUp;
    std::vector<double> pliAfterDetect;
    std::vector<double> waited;
    int undecodable = 0;
    int keyFirst = 0;
    int unanswered = 0;
    for (const auto& e : events) {
        if (e.repaired) {
            continue;
        }
        ++undecodable;
        // The frame the held-back packet belonged to leaves undecodable after the drop.
        const auto pop = std::find_if(pops.begin(), pops.end(), [&](const auto& r) {
            return !r.decodable && r.popMs >= e.dropped - 1;
        });
        if (pop == pops.end()) {
            continue;
        }
        waited.push_back(static_cast<double>(pop->popMs - pop->arrivalMs));
        // A decodable key frame already queued behind it clears the request before a PLI is due.
        const auto key =
            std::find_if(pop, pops.end(), [](const auto& r) { return r.decodable && r.key; });
        const auto pli = std::lower_bound(plis.begin(), plis.end(), pop->popMs - 1.0);
        if (pli != plis.end() && (key == pops.end() || *pli <= key->popMs + 1.0)) {
            pliAfterGiveUp.push_back(*pli - pop->popMs);
            pliAfterDetect.push_back(*pli - e.detectable);
        } else if (key != pops.end()) {
            ++keyFirst;
        } else {
            ++unanswered;
        }
    }
    std::printf(
        "(c) undecodable frame, %d s, one packet every 3 s held back with its resends: %d "
        "frames\n",
        undecodableS, undecodable);
    PrintStats("buffer gives up -> PLI at server", pliAfterGiveUp);
    std::printf(
        "  %d more were followed by a key frame already queued, which cleared the "
        "request before a PLI was due; %d saw neither before the run ended\n",
        keyFirst, unanswered);
    std::printf("  goal %.0f ms after the frame became undecodable\n", kPliGoalMs);
    PrintStats("  the frame's wait before give-up", waited);
    PrintStats("  loss detectable -> PLI (reference)", pliAfterDetect);

    std::printf("(d) freezes seen by the host (gaps above %.0f ms between delivered frames):\n",
                kFreezeGapMs);
    for (int i = 0; i < 3; ++i) {
        const double from = i == 0 ? freezeFrom : endsHost[i - 1];
        PrintFreezes(names[i], freezes[i], endsHost[i] - from);
    }
    return 0;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void PrintSpread(const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) {
        std::printf("  %-32s no streams\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-32s min %7.2f  median %7.2f  max %7.2f %s\n", what, v.front(), Median(v),
                v.back(), unit);
}

// N subscribers over M publishers on a clean path; per-stream figures, spread over the streams.
int RunScale(int subscribers, int publishers, int seconds, int videoKbps) {
    const CannedMedia media(videoKbps, 30);
    testsfu::TestSfu sfu(ServerOptions());
    if (!StartServer(sfu)) {
        return 1;
    }
    Plexa::VideoJitterBuffer::SetPopObserver(&OnPop);
    Publishers pubs;
    if (!pubs.Open(sfu.port(), "vqs", publishers, media)) {
        return 1;
    }
    const auto pump = [&] { pubs.Pump(); };
    // Opening a subscription waits for its answer; the publishers keep writing at their pace
    // meanwhile, as a host's own threads would. A stall in their writes would send a burst, and
    // the subscribers' audio/video alignment, anchored on the first packets, would keep the
    // offset the burst gave it.
    const double opening = NowMs() + 1000;
    while (NowMs() < opening) {
        pump();
        usleep(1000);
    }
    std::vector<Reader> readers(subscribers);
    std::vector<Freezes> freezes(subscribers);
    std::atomic<int> opened{0};
    std::atomic<bool> failed{false};
    std::thread opener([&] {
        for (int s = 0; s < subscribers; ++s) {
            net_conn_cfg_t cfg;
            net_conn_cfg_init(&cfg);
            cfg.message_callback = &OnMessage;
            readers[s].handle = OpenSubscriberWith(
                StreamUrl(sfu.port(), "vqs" + std::to_string(s % publishers)), cfg);
            if (readers[s].handle == nullptr) {
                failed = true;
                return;
            }
            vex_net_set_infocb_invoke_interval(readers[s].handle, 1, 1000);
            opened = s + 1;
        }
    });
    while (opened < subscribers && !failed) {
        pump();
        for (int k = 0; k < opened; ++k) {
            readers[k].Drain();
        }
        usleep(1000);
    }
    opener.join();
    if (failed) {
        return 1;
    }
    const double startHost = NowMs();
    const double startWall = WallMs();
    const double endHost = startHost + seconds * 1000.0;
    const double endWall = startWall + seconds * 1000.0;
    const double freezeFrom = startHost + 2000;
    while (NowMs() < endHost) {
        pump();
        for (int s = 0; s < subscribers; ++s) {
            readers[s].Drain([&](int, double t) { freezes[s].OnFrame(t, t >= freezeFrom); },
                             [](double) {});
        }
        usleep(1000);
    }
    for (auto& r : readers) {
        vex_net_destroy_connection(r.handle);
    }
    pubs.Close();
    Plexa::VideoJitterBuffer::SetPopObserver(nullptr);
    sfu.Stop();

    std::vector<double> p50;
    std::vector<double> p95;
    std::vector<double> max;
    std::vector<double> settledP95;
    std::vector<double> settledAt;
    std::vector<double> frames;
    std::string over;
    for (const auto& pops : TakePops()) {
        const auto held = HeldMs(pops, startWall, endWall);
        if (held.empty()) {
            continue;
        }
        p50.push_back(Percentile(held, 0.5));
        p95.push_back(Percentile(held, 0.95));
        max.push_back(*std::max_element(held.begin(), held.end()));
        frames.push_back(static_cast<double>(held.size()));
        const double settled = SettledAt(pops, startWall, endWall);
        settledAt.push_back((settled - startWall) / 1000);
        settledP95.push_back(Percentile(HeldMs(pops, settled, endWall), 0.95));
        if (settledP95.back() > kFrameMs) {
            const auto held = HeldMs(pops, settled, endWall);
            char row[160];
            std::snprintf(row, sizeof(row),
                          "    uid %3u  held p50 %3.0f  p95 %3.0f ms  audio delay %4.0f ms\n",
                          pops.back().uid, Percentile(held, 0.5), Percentile(held, 0.95),
                          AudioDelayMs(static_cast<int>(pops.back().uid), settled, endWall));
            over += row;
        }
    }
    std::vector<double> count;
    std::vector<double> total;
    std::vector<double> longest;
    const double perMinute = 60000.0 / (endHost - freezeFrom);
    for (const auto& f : freezes) {
        count.push_back(f.count * perMinute);
        total.push_back(f.total_ms * perMinute);
        longest.push_back(f.longest_ms);
    }
    std::printf(
        "%d subscribe and %d publish connections, clean path, %d s, video %d kbit/s at "
        "30 fps, Opus 48 kHz; spread over the %zu video streams\n",
        subscribers, publishers, seconds, videoKbps, p95.size());
    std::printf("time the video jitter buffer held a complete frame (goal p95 <= %.0f ms):\n",
                kFrameMs);
    PrintSpread("frames per stream", frames, "");
    PrintSpread("p50 held", p50, "ms");
    PrintSpread("p95 held", p95, "ms");
    PrintSpread("max held", max, "ms");
    PrintSpread("target settled after", settledAt, "s");
    PrintSpread("p95 held once settled", settledP95, "ms");
    std::printf(
        "  %zd of %zu streams above one interval once settled\n",
        std::count_if(settledP95.begin(), settledP95.end(), [](double v) { return v > kFrameMs; }),
        settledP95.size());
    std::printf("%s", over.c_str());
    std::printf("freezes seen by the host (gaps above %.0f ms), per subscription:\n", kFreezeGapMs);
    PrintSpread("freezes per minute", count, "");
    PrintSpread("frozen time per minute", total, "ms");
    PrintSpread("longest freeze", longest, "ms");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "scale") {
        const int subscribers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
        const int publishers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
        const int seconds = argc > 4 ? std::atoi(argv[4]) : 60;
        const int videoKbps = argc > 5 ? std::atoi(argv[5]) : 2000;
        return RunScale(subscribers, publishers, seconds, videoKbps);
    }
    const int cleanS = argc > 1 ? std::atoi(argv[1]) : 60;
    const int repairedS = argc > 2 ? std::atoi(argv[2]) : 20;
    const int undecodableS = argc > 3 ? std::atoi(argv[3]) : 24;
    const int videoKbps = argc > 4 ? std::atoi(argv[4]) : 2000;
    return RunSingle(cleanS, repairedS, undecodableS, videoKbps);
}
