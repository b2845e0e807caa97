// Reconnect times through the flat API against the in-process loopback server: one publisher
// of canned Opus and H.264 (it answers a picture request with a key frame, as a host's encoder
// does) and one subscriber, read back on one clock. Each round ends both sessions while media
// flow and times the first video frame the subscriber reads of those written since:
//   reload  both hosts call vex_net_reload; timed from the calls;
//   outage  the server answers and relays nothing for `outage_s`, then comes back without the
//           sessions it had (nothing more reaches their sockets), so both time out and connect
//           anew; timed from its return.
// At the server each round also gives the time from the answered connect of each new session
// to its publish or subscribe request. Min, median and max over the rounds.
//
//   vex_bench_system_reconnect [rounds [outage_s [video_kbps]]]
//   (defaults 5, 3, 1000)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "system_load.h"

using namespace sysbench;

namespace {

constexpr int kFps = 30;
constexpr int kPictureRequest = 201;
constexpr double kGiveUpMs = 40000;

// Frame `index` of the canned stream, a key frame when `key`, laid out as CannedMedia's frames
// (the index follows the slice header, so VideoIndex reads it back).
std::vector<uint8_t> VideoFrame(int index, bool key, size_t deltaBytes) {
    std::vector<uint8_t> v = vextest::H264Baseline320x240UnitStart(key);
    v.push_back(key ? 0x65 : 0x41);
    v.push_back(0x88);
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(0x80 | ((index >> (7 * i)) & 0x7f)));
    }
    v.insert(v.end(), key ? 4 * deltaBytes : deltaBytes, static_cast<uint8_t>(1 + index % 200));
    return v;
}

std::atomic<bool> gKeyWanted{false};

int OnPublisherMessage(void*, int id, void*, int64_t) {
    if (id == kPictureRequest) {
        gKeyWanted = true;
    }
    return 0;
}

// The publisher and the subscriber, worked from the bench's one loop.
class Session {
public:
    // A key frame every 2 s four times the size of the others, together at `videoKbps`.
    Session(const CannedMedia& media, int videoKbps)
        : media_(media),
          deltaBytes_(static_cast<size_t>(videoKbps * 1000.0 / 8 * 2 / (2 * kFps - 1 + 4))) {}

    bool Open(uint16_t port) {
        const std::string url = StreamUrl(port, "reconnect");
        net_conn_cfg_t cfg = PublisherConfig();
        cfg.message_callback = &OnPublisherMessage;
        pub_ = OpenPublisherWith(url, cfg);
        reader_.handle = OpenSubscriber(url);
        start_ = next_audio_ = next_video_ = NowMs();
        return pub_ != nullptr && reader_.handle != nullptr;
    }

    void Close() {
        if (pub_ != nullptr) {
            vex_net_destroy_connection(pub_);
        }
        if (reader_.handle != nullptr) {
            vex_net_destroy_connection(reader_.handle);
        }
    }

    // Writes what is due and reads what waits; notes the first frame read from `from_index` on.
    void Pump() {
        const double now = NowMs();
        while (now >= next_audio_) {
            Write(pub_, media_.Audio(audio_index_), 1, int64_t(audio_index_) * kAudioStepMs, 0);
            ++audio_index_;
            next_audio_ += kAudioStepMs;
        }
        while (now >= next_video_) {
            const bool key = video_index_ % (2 * kFps) == 0 || gKeyWanted.exchange(false);
            Write(pub_, VideoFrame(video_index_, key, deltaBytes_), 0,
                  int64_t(video_index_) * 1000 / kFps, key ? 5u : 0u);
            ++video_index_;
            next_video_ = start_ + video_index_ * 1000.0 / kFps;
        }
        reader_.Drain(
            [&](int index, double t) {
                if (index >= from_index_ && first_read_ < 0) {
                    first_read_ = t;
                }
            },
            [](double) {});
    }

    // Pumps for `ms`.
    void Run(double ms) {
        const double until = NowMs() + ms;
        while (NowMs() < until) {
            Pump();
            usleep(2000);
        }
    }

    // From now on the first frame read of those written from now on is noted.
    void MarkFrames() {
        from_index_ = video_index_;
        first_read_ = -1;
    }

    // Pumps until such a frame is read: its read time, or -1 after `kGiveUpMs`.
    double RunToFirstFrame() {
        const double until = NowMs() + kGiveUpMs;
        while (first_read_ < 0 && NowMs() < until) {
            Pump();
            usleep(1000);
        }
        return first_read_;
    }

    void* publisher() const { return pub_; }
    void* subscriber() const { return reader_.handle; }

private:
    const CannedMedia& media_;
    size_t deltaBytes_;
    void* pub_ = nullptr;
    Reader reader_;
    double start_ = 0;
    double next_audio_ = 0;
    double next_video_ = 0;
    int audio_index_ = 0;
    int video_index_ = 0;
    int from_index_ = 0;
    double first_read_ = -1;
};

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The last request of `subtype` at or after record `from`.
std::optional<testsfu::Received> LastRequest(const testsfu::TestSfu& sfu, uint8_t subtype,
                                             size_t from) {
    std::optional<testsfu::Received> last;
    while (auto r = sfu.WaitFor(testsfu::IsMsg(subtype, testsfu::kRequest),
                                std::chrono::milliseconds(0), from)) {
        from = r->seq + 1;
        last = r;
    }
    return last;
}

// The first request of `subtype` at or after record `from` of the session that sent the last.
std::optional<testsfu::Received> FirstOfLastSession(const testsfu::TestSfu& sfu, uint8_t subtype,
                                                    size_t from) {
    const auto last = LastRequest(sfu, subtype, from);
    if (!last) {
        return last;
    }
    return sfu.WaitFor(
        [&](const testsfu::Received& r) {
            return r.Is(subtype, testsfu::kRequest) && r.from == last->from;
        },
        std::chrono::milliseconds(0), from);
}

// The time from the connect of `req`'s session that the server answered (the first copy that
// reached it from `answering` on; it answers as a request arrives) to `req`; -1 when none.
double ConnectToRequest(const testsfu::TestSfu& sfu, const testsfu::Received& req, size_t from,
                        Clock::time_point answering) {
    const auto con = sfu.WaitFor(
        [&](const testsfu::Received& r) {
            return r.Is(testsfu::kCon, testsfu::kRequest) && r.from == req.from &&
                   r.at >= answering;
        },
        std::chrono::milliseconds(0), from);
    return con && con->seq < req.seq ? MsBetween(con->at, req.at) : -1;
}

struct Figures {
    std::vector<double> first_media;
    std::vector<double> to_publish;
    std::vector<double> to_subscribe;
};

void Report(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-30s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-30s min %7.0f ms  median %7.0f ms  max %7.0f ms  (%zu rounds)\n", what,
                v.front(), SortedAt(v, 0.5), v.back(), v.size());
}

// Everything the server sends to a socket is lost: that session hears nothing more.
void CutOff(testsfu::TestSfu& sfu, const testsfu::Endpoint& end) {
    testsfu::ImpairmentConfig cut;
    cut.loss = 1.0;
    sfu.SetImpairment(testsfu::Direction::kToClient, cut, end);
}

// One round: `outageMs` 0 reloads both connections, otherwise the server goes away that long.
// It begins `phase` ms later than a round right after the one before would. A frame that no
// picture request brought waits for the publisher's next periodic key frame (every 2 s), so
// rounds in a fixed rhythm would all meet the same point of that period.
bool Round(testsfu::TestSfu& sfu, Session& session, double outageMs, double phase, Figures* out) {
    session.Run(phase);
    const size_t mark = sfu.RecordCount();
    const auto published = LastRequest(sfu, testsfu::kPub, 0);
    const auto subscribed = LastRequest(sfu, testsfu::kSub, 0);
    if (!published || !subscribed) {
        std::fprintf(stderr, "no publish or subscribe request seen\n");
        return false;
    }
    if (outageMs > 0) {
        sfu.SetSilent(true);
        session.Run(outageMs);
        CutOff(sfu, published->from);
        CutOff(sfu, subscribed->from);
        sfu.SetSilent(false);
    } else {
        vex_net_reload(session.publisher());
        vex_net_reload(session.subscriber());
    }
    const Clock::time_point answering = Clock::now();
    const double t0 = NowMs();
    session.MarkFrames();
    const double first = session.RunToFirstFrame();
    if (first < 0) {
        std::fprintf(stderr, "no media within %.0f s\n", kGiveUpMs / 1000);
        return false;
    }
    out->first_media.push_back(first - t0);
    // Two key frame periods of media before the next round, and the new sessions' requests
    // are in.
    session.Run(4000);
    const auto republished = FirstOfLastSession(sfu, testsfu::kPub, mark);
    const auto resubscribed = FirstOfLastSession(sfu, testsfu::kSub, mark);
    if (republished && !(republished->from == published->from)) {
        out->to_publish.push_back(ConnectToRequest(sfu, *republished, mark, answering));
    }
    if (resubscribed && !(resubscribed->from == subscribed->from)) {
        out->to_subscribe.push_back(ConnectToRequest(sfu, *resubscribed, mark, answering));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const double outageMs = (argc > 2 ? std::atof(argv[2]) : 3) * 1000;
    const int videoKbps = argc > 3 ? std::atoi(argv[3]) : 1000;
    const CannedMedia media(videoKbps, kFps);

    // Records enough to find each round's requests; the media of a round is a few thousand.
    testsfu::Options options;
    options.max_records = 20000;
    testsfu::TestSfu sfu(options);
    if (!StartServer(sfu)) {
        return 1;
    }
    Session session(media, videoKbps);
    if (!session.Open(sfu.port())) {
        return 1;
    }
    session.MarkFrames();
    if (session.RunToFirstFrame() < 0) {
        std::fprintf(stderr, "no media at the start\n");
        return 1;
    }
    session.Run(4000);

    Figures reload;
    Figures outage;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        ok = Round(sfu, session, 0, 2000.0 * r / rounds, &reload);
    }
    for (int r = 0; r < rounds && ok; ++r) {
        ok = Round(sfu, session, outageMs, 2000.0 * r / rounds, &outage);
    }
    session.Close();
    sfu.Stop();

    std::printf("reconnect times, video %d kbit/s at %d fps, %d rounds each\n", videoKbps, kFps,
                rounds);
    std::printf("both hosts reload (vex_net_reload), from the calls:\n");
    Report("first media at the subscriber", reload.first_media);
    Report("connect answer to publish", reload.to_publish);
    Report("connect answer to subscribe", reload.to_subscribe);
    std::printf("server away %.0f s, back without the sessions, from its return:\n",
                outageMs / 1000);
    Report("first media at the subscriber", outage.first_media);
    Report("connect answer to publish", outage.to_publish);
    Report("connect answer to subscribe", outage.to_subscribe);
    return ok ? 0 : 1;
}
