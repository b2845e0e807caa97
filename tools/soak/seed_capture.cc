// vexnet-seed-capture: records real datagrams of both directions between the library and the
// loopback media server, as inputs to seed the fuzz targets with. A publisher and a subscriber
// (the demo's media, an encrypted stream) talk to the server through a recording relay on
// 127.0.0.1 while the server also sends each of its own requests and feedback; every datagram
// goes to OUT/<up|down>-<kind>-<n>, a few of each kind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/audio_source.h"
#include "demo/connection.h"
#include "demo/video_encoder.h"
#include "testsfu/test_sfu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens a UDP socket on the loopback address. The port is left at zero, so the system picks a free
// one, which PortOf can read back. Returns -1 on failure.
int BoundSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in a = {};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Relays between clients and the server: one socket faces the clients, one socket per client
// faces the server, so the server tells the clients apart.
class Relay {
public:
    explicit Relay(uint16_t server_port) : mServerPort(server_port) {
        // The socket must exist before the thread starts, because Run polls it from its first
        // pass.
        mFront = BoundSocket();
        mThread = std::thread([this] { Run(); });
    }
    ~Relay() {
        // Run notices the flag within about 50 ms, the poll timeout. The sockets are closed only
        // after the join, as the thread uses them, and mClients, until then.
        mStop = true;
        mThread.join();
        close(mFront);
        for (const auto& c : mClients) close(c.second);
    }
    uint16_t port() const { return PortOf(mFront); }
    // Returns a copy and leaves the record in place. The bool is true for a datagram from the
    // server to a client and false for the other direction.
    std::vector<std::pair<bool, testsfu::Bytes>> Take() {
        std::lock_guard<std::mutex> g(mLock);
        return mSeen;
    }

private:
    void Run() {
        std::vector<uint8_t> buf(65536);
        while (!mStop) {
            // Rebuilt on every pass, so the socket of a client met in one pass is polled from the
            // next. Entry 0 is the client-facing socket; keys runs parallel to fds and names the
            // client behind each later entry.
            std::vector<pollfd> fds{{mFront, POLLIN, 0}};
            std::vector<uint64_t> keys{0};
            for (const auto& c : mClients) {
                fds.push_back({c.second, POLLIN, 0});
                keys.push_back(c.first);
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from = {};
                socklen_t n = sizeof(from);
                const ssize_t got = recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &n);
                if (got <= 0) continue;
                {
                    std::lock_guard<std::mutex> g(mLock);
                    // Recorded before it is forwarded, so the record keeps the order in which the
                    // relay received the datagrams. Only the copy into mSeen needs the lock,
                    // because Take runs on another thread.
                    mSeen.emplace_back(i != 0, testsfu::Bytes(buf.begin(), buf.begin() + got));
                }
                if (i == 0) {
                    const uint64_t key = (uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
                    auto it = mClients.find(key);
                    if (it == mClients.end()) {
                        // A sender not seen before gets its own socket toward the server, and its
                        // address is kept for the way back. Both maps are filled together, so the
                        // return path finds an address for every client socket.
                        it = mClients.emplace(key, BoundSocket()).first;
                        mAddresses[key] = from;
                    }
                    sockaddr_in to = {};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(mServerPort);
                    sendto(it->second, buf.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof(to));
                } else {
                    const sockaddr_in& to = mAddresses[keys[i]];
                    // Replies leave from the front socket, so the client sees them come from the
                    // address it sent to.
                    sendto(mFront, buf.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                }
            }
        }
    }

    uint16_t mServerPort;
    int mFront = -1;
    std::map<uint64_t, int> mClients;  // only the relay thread touches these two
    std::map<uint64_t, sockaddr_in> mAddresses;
    // Guards mSeen, which the relay thread fills and Take reads.
    std::mutex mLock;
    std::vector<std::pair<bool, testsfu::Bytes>> mSeen;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Names a datagram for its output file and for the per-kind limit. Signalling that does not decode
// still gets a plain name, so it is kept as a seed too.
std::string KindOf(const testsfu::Bytes& b) {
    std::string error;
    switch (testsfu::Classify(b.data(), b.size())) {
        case testsfu::DatagramKind::kSignalling:
            if (auto m = testsfu::DecodeSignalling(b.data(), b.size(), &error)) {
                std::string k = testsfu::SubTypeName(m->subtype) + "-" + testsfu::KindName(m->kind);
                if (m->notify_type) k += "-" + std::to_string(*m->notify_type);
                return k;
            }
            return "signalling";
        case testsfu::DatagramKind::kRtp:
            // The mask drops the RTP marker bit, so packets of one payload type share a name: 0xE0
            // and 0x60 both give rtp-pt96.
            return "rtp-pt" + std::to_string(b[1] & 0x7F);
        case testsfu::DatagramKind::kRtcp:
            // In RTCP the whole second byte is the packet type, so a receiver report gives
            // rtcp-201.
            return "rtcp-" + std::to_string(b[1]);
        default:
            return "other";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vexnet-seed-capture OUT\n");
        return 2;
    }
    const std::string out = argv[1];
    // The result is not checked, so an existing directory is simply used, and files of the same
    // name in it are overwritten.
    mkdir(out.c_str(), 0755);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    testsfu::TestSfu sfu;
    testsfu::Script pub;
    pub.echo_ssrcs = true;
    pub.token = "seed-token";
    pub.playconfig = "{\"jitter\":300}";
    sfu.SetScript(testsfu::kPub, pub);
    std::string why;
    if (!sfu.Start(&why)) {
        std::fprintf(stderr, "seed-capture: %s\n", why.c_str());
        return 1;
    }
    Relay relay(sfu.port());
    // The plain URL names the stream in calls to the server. The clients get the longer one, whose
    // port is the relay's, so that their traffic passes through the recorder.
    const std::string plain = "rtmp://127.0.0.1/live/seed";
    const std::string url = plain + "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(relay.port());
    sfu.EncryptStream(plain, 3, std::vector<uint8_t>(16, 0x42), "keyinfo-seed", 2);

    demo::VideoEncoder video(demo::VideoSettings{});
    demo::AudioEncoder audio;
    auto p = demo::OpenFlat(demo::Role::kPublish, url, nullptr, nullptr, &why);
    if (!p || !video.ok(&why) || !audio.ok(&why)) {
        std::fprintf(stderr, "seed-capture: %s\n", why.c_str());
        return 1;
    }
    // Empty until tick 50, one second in; the read loop below tests for that.
    std::unique_ptr<demo::Connection> s;
    const auto start = Clock::now();
    std::vector<uint8_t> packet;
    demo::EncodedVideo frame;
    for (int i = 0; i < 300; ++i) {
        // Each tick is timed from start, not from the previous tick, so time spent encoding does
        // not add up. 300 ticks of 20 ms make 6 s.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        if (audio.EncodeNext(&packet)) {
            lur_frame* f = demo::NewHostFrame(packet.data(), packet.size());
            f->type = 1;
            f->pts = f->dts = 20 * i;
            f->duration = 20;
            // A refused frame still belongs to this side and has to be freed here.
            if (p->Write(&f) != 0) demo::FreeHostFrame(f);
        }
        // Video goes out on every second tick, which is 25 frames a second: tick 4 is frame 2 with
        // a pts of 80 ms.
        if (i % 2 == 0 && video.Encode(i / 2, 20 * i, &frame)) {
            lur_frame* f = demo::NewHostFrame(frame.annexb.data(), frame.annexb.size());
            f->type = 0;
            f->pts = f->dts = 20 * i;
            f->flag = frame.key ? 5u : 0u;
            if (p->Write(&f) != 0) demo::FreeHostFrame(f);
        }
        // The subscriber comes once the publication is there, as a viewer would.
        if (i == 50 && !(s = demo::OpenFlat(demo::Role::kSubscribe, url, nullptr, nullptr, &why))) {
            std::fprintf(stderr, "seed-capture: %s\n", why.c_str());
            return 1;
        }
        lur_frame* r = nullptr;
        // Takes all frames waiting at this tick, not just one. r is cleared after each release, so
        // a stale pointer is never tested or freed again.
        while (s && s->Read(&r) == 1 && r != nullptr) {
            r->free_func(r);
            r = nullptr;
        }
        // Three seconds in, the subscriber has been open for two, and the three seconds left give
        // both clients time to answer while the relay records.
        if (i == 150) {
            // The server's own requests and feedback toward both clients.
            for (const testsfu::StreamStats& st : sfu.Streams()) {
                sfu.RequestNack(st.ssrc, {1, 2, 5});
                sfu.RequestPli(st.ssrc);
                sfu.RequestFir(st.ssrc);
                sfu.RequestRrtr(st.ssrc);
            }
            sfu.SendUpstreamInfo(800, 400);
            sfu.SendNotify(1, testsfu::Bytes{'s', 'e', 'e', 'd'});
            sfu.SendControl(plain, 1, {"seed-msid"});
            sfu.SendAddressChange();
        }
    }
    sfu.SendStreamStop(plain, 404, "seed stop");
    // Gives the stop message time to pass through the relay before the clients close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.reset();
    p.reset();
    std::map<std::string, int> per_kind;
    for (const auto& [down, bytes] : relay.Take()) {
        const std::string kind = std::string(down ? "down-" : "up-") + KindOf(bytes);
        // Key-info payloads on their own too: the key store reads them without the message.
        std::string error;
        const auto m = testsfu::DecodeSignalling(bytes.data(), bytes.size(), &error);
        // This runs ahead of the limit below, which therefore does not apply to it. The count has
        // not been raised yet, so the first payload is numbered 1.
        if (down && m && m->notify_type == 6) {
            std::ofstream(out + "/keyinfo-payload-" + std::to_string(per_kind[kind] + 1),
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(m->notify_data.data()),
                       static_cast<std::streamsize>(m->notify_data.size()));
        }
        // The count goes up even when the datagram is skipped. The first three see 0, 1 and 2 and
        // become files 1 to 3; the fourth sees 3 and is dropped, so the table printed at the end
        // shows how many were seen, not written.
        if (per_kind[kind]++ >= 3) continue;
        std::ofstream(out + "/" + kind + "-" + std::to_string(per_kind[kind]), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    for (const auto& [kind, n] : per_kind) std::fprintf(stderr, "%-32s %d\n", kind.c_str(), n);
    sfu.Stop();
    return 0;
}
