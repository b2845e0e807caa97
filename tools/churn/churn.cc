// vexnet-churn: host threads create, open, write, read, reload and destroy connections at
// random against the loopback media server, which restarts now and then. Meant to run under
// ThreadSanitizer or AddressSanitizer: the sanitizer's report is the real verdict; this program
// adds its own (every call returned one of its documented codes, every handle made was
// destroyed).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Totals for the whole run. main owns the one instance and lends it by reference to the workers,
// their observers and the restart loop, which raise the fields at the same time without a lock,
// hence the atomics. The verdict reads them only after the workers are joined.
struct Counts {
    std::atomic<uint64_t> made{0}, destroyed{0}, opened{0}, publishes{0}, subscribes{0};
    std::atomic<uint64_t> writes{0}, reads{0}, frames_read{0}, reloads{0}, queries{0};
    std::atomic<uint64_t> restarts{0}, bad{0};
};

// A call that returned a code outside its documented set: printed once per call site.
void Bad(Counts& c, const char* call, int rc) {
    // Both statics are shared by every thread that gets here, and the lock covers the lookup and
    // the print together. The key is the text of call, so vex_net_get_stream_info failing in an
    // observer and in an owner prints one line, with the first code seen.
    static std::mutex lock;
    static std::set<std::string> seen;
    // Raised before the duplicate check: ten failures of one call print one line but add ten to
    // the total, and a single one fails the run.
    ++c.bad;
    std::lock_guard<std::mutex> g(lock);
    if (seen.insert(call).second) {
        std::fprintf(stderr, "churn: %s returned %d\n", call, rc);
    }
}

// Releases a frame made by NewFrame, payload first because its pointer is read out of the frame.
// It serves as the frame's free_func and is called directly when a write leaves the frame with the
// caller.
void FreeFrame(lur_frame* f) {
    if (f == nullptr) return;
    std::free(f->data);
    std::free(f);
}

// Copies bytes into a heap frame that the caller owns until a write accepts it. The allocations
// must stay malloc and calloc, since FreeFrame releases them with free. calloc also leaves flag at
// zero for the caller to set on video.
lur_frame* NewFrame(const std::vector<uint8_t>& bytes, int type, int64_t pts) {
    auto* f = static_cast<lur_frame*>(std::calloc(1, sizeof(lur_frame)));
    f->data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(f->data, bytes.data(), bytes.size());
    f->size = static_cast<int32_t>(bytes.size());
    f->type = type;
    f->pts = f->dts = pts;
    // Type 1 is audio, and 20 matches the length in ms of the Opus silence packet; video frames,
    // type 0, carry no duration.
    f->duration = type == 1 ? 20 : 0;
    f->free_func = &FreeFrame;
    return f;
}

// A 20 ms Opus frame of silence.
const std::vector<uint8_t> kOpusSilence = {0xF8, 0xFF, 0xFE};

// An H.264 access unit: a key frame with SPS and PPS, or a slice, its body random bytes (the
// library carries slice data without decoding it).
std::vector<uint8_t> VideoFrame(bool key, std::mt19937& rng) {
    std::vector<uint8_t> au;
    if (key) {
        const uint8_t sps_pps[] = {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x1E, 0xDA,
                                   0x02, 0x80, 0xBF, 0xE5, 0x9C, 0x04, 0x40, 0,    0,
                                   3,    0,    0x40, 0,    0,    0x0F, 0x03, 0xC5, 0x8B,
                                   0xA8, 0,    0,    0,    1,    0x68, 0xCE, 0x3C, 0x80};
        // The parameter sets go ahead of the slice in the same access unit, so a decoder that
        // starts at this key frame has what it needs to read it.
        au.assign(std::begin(sps_pps), std::end(sps_pps));
    }
    const uint8_t slice[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88};
    au.insert(au.end(), std::begin(slice), std::end(slice));
    // The body is 200 to 3199 bytes long, so units range from well under to well over a usual
    // 1500-byte network packet.
    const size_t body = 200 + rng() % 3000;
    for (size_t i = 0; i < body; ++i) {
        // Never two zero bytes in a row, so the body holds no start code.
        au.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    return au;
}

// Defaults for the command line. main admits 1 to 100000 for each value, and OneConnection relies
// on that when it takes a remainder by streams, which must not be zero.
struct Config {
    int seconds = 300;
    int threads = 6;
    unsigned seed = 1;
    int streams = 3;
};

// One connection's life: create, open for a random role and stream, a random run of calls,
// destroy.
void OneConnection(const Config& cfg, uint16_t port, std::mt19937& rng, Counts& c,
                   const Clock::time_point end) {
    net_conn_cfg_t conf;
    // conf is declared without an initializer, so this call has to come before single fields are
    // set.
    net_conn_cfg_init(&conf);
    conf.local.audio_format = VEXNET_AUDIO_OPUS;
    conf.local.aac_profile = 0;
    std::strncpy(conf.help_prefix, "vexnet-churn", sizeof(conf.help_prefix) - 1);
    net_connection_t* h = vex_net_create_connection(&conf);
    // Without a handle there is nothing to destroy, so this path leaves before made is raised and
    // the two totals can still agree; the raised bad count fails the run anyway.
    if (h == nullptr) {
        Bad(c, "vex_net_create_connection", 0);
        return;
    }
    ++c.made;
    const bool publish = rng() % 2 == 0;
    // The names are few and shared by all workers so that connections of different threads meet on
    // one stream. With the default of 3 they are churn0 to churn2, and two publishers may well
    // pick the same one.
    const std::string url = "rtmp://127.0.0.1/live/churn" + std::to_string(rng() % cfg.streams) +
                            "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
    net_stream_cfg_t stream = {};
    // The stream settings borrow url's buffer. url lives at function scope, so the pointer stays
    // valid until after the handle is destroyed.
    stream.url = url.c_str();
    const int rc = publish ? vex_net_publish_open(h, &stream) : vex_net_subscribe_open(h, &stream);
    // Success is 0 for a publish open but 1 for a subscribe open. After any other code the run of
    // calls is skipped, yet the handle still reaches the destroy call below.
    if (rc != (publish ? 0 : 1)) {
        Bad(c, publish ? "vex_net_publish_open" : "vex_net_subscribe_open", rc);
    } else {
        ++c.opened;
        ++(publish ? c.publishes : c.subscribes);
        // Half the handles also get a second host thread asking for statistics and changing
        // settings while the owner writes or reads, as a player's UI thread would; it ends
        // before the handle is destroyed.
        std::atomic<bool> owner_done{false};
        std::thread observer;
        if (rng() % 2 == 0) {
            // The seed is drawn here, on the owner's thread, because one generator must not be
            // used by two threads at once. owner_done and c are captured by reference, which holds
            // because the observer is joined before this block ends.
            observer = std::thread([&, publish, h, seed = static_cast<unsigned>(rng())] {
                std::mt19937 orng(seed);
                const int index = publish ? 0 : 1;
                while (!owner_done) {
                    int32_t pub[2] = {0, 0};
                    int64_t value = 0;
                    switch (orng() % 5) {
                        case 0: {
                            lur_worker_demux_info info = {};
                            const int r = vex_net_get_stream_info(h, index, 0, &info);
                            // Not being connected, or being told to try again, is an expected
                            // answer: the observer may ask at any point of the session, a server
                            // restart included.
                            if (r != VEXNET_OK && r != VEXNET_ENOTCONN && r != VEXNET_EAGAIN)
                                Bad(c, "vex_net_get_stream_info", r);
                            break;
                        }
                        case 1: {
                            // Type 1: the buffered media in ms is the result, -1 when unknown.
                            int32_t type = 1;
                            const int r = vex_net_ioctl(h, index, "get_state", &type);
                            if (r < -1) Bad(c, "vex_net_ioctl get_state", r);
                            break;
                        }
                        case 2: {
                            const int r = vex_net_set_buffer_duration(h, index, 100 + orng() % 900);
                            if (r != VEXNET_OK) Bad(c, "vex_net_set_buffer_duration", r);
                            break;
                        }
                        case 3: {
                            const int r =
                                vex_net_set_infocb_invoke_interval(h, index, 500 + orng() % 4000);
                            if (r != VEXNET_OK) Bad(c, "vex_net_set_infocb_invoke_interval", r);
                            break;
                        }
                        default: {
                            if (publish) {
                                const int r = vex_net_get_pub_info(h, 0, pub);
                                if (r != VEXNET_OK && r != VEXNET_EAGAIN)
                                    Bad(c, "vex_net_get_pub_info", r);
                            } else {
                                const int r = vex_net_get_param(h, 1, 0, &value);
                                if (r != VEXNET_OK && r != VEXNET_EFAIL)
                                    Bad(c, "vex_net_get_param", r);
                            }
                        }
                    }
                    ++c.queries;
                    // Besides pacing the queries, this pause of 0 to 19 ms limits how long the
                    // owner waits in join once owner_done is set, apart from a call still in
                    // progress.
                    std::this_thread::sleep_for(std::chrono::milliseconds(orng() % 20));
                }
            });
        }
        // Some handles are destroyed at once, most live a while.
        const int steps = rng() % 8 == 0 ? 0 : static_cast<int>(rng() % 400);
        // Media time in ms, moved on by 20 after each write, audio or video, accepted or refused.
        // Reloads and queries leave it where it is.
        int64_t pts = 0;
        for (int i = 0; i < steps && Clock::now() < end; ++i) {
            const unsigned pick = rng() % 100;
            // Out of 100 values, 0 and 1 reload, 2 to 5 query, and the other 94 write or read
            // according to the role.
            if (pick < 2) {
                const int r = vex_net_reload(h);
                if (r != VEXNET_OK) Bad(c, "vex_net_reload", r);
                ++c.reloads;
            } else if (pick < 6) {
                lur_worker_demux_info info = {};
                const int r = vex_net_get_stream_info(h, publish ? 0 : 1, 0, &info);
                if (r != VEXNET_OK && r != VEXNET_ENOTCONN && r != VEXNET_EAGAIN)
                    Bad(c, "vex_net_get_stream_info", r);
                int64_t cache = 0;
                const int g = vex_net_get_video_cache_size(h, publish ? 0 : 1, &cache);
                if (g != VEXNET_OK && g != VEXNET_EFAIL) Bad(c, "vex_net_get_video_cache_size", g);
                ++c.queries;
            } else if (publish) {
                // pick is 6 to 99 here, and 32 of those 94 values divide by 3, so about a third of
                // the writes are video.
                const bool video = pick % 3 == 0;
                lur_frame* f = video ? NewFrame(VideoFrame(i % 60 == 0, rng), 0, pts)
                                     : NewFrame(kOpusSilence, 1, pts);
                // This test must match the one passed to VideoFrame, so that the flag and the
                // bytes agree on what a key frame is. It goes by step number: a video write at
                // step 60 is a key frame, one at step 61 is a slice.
                if (video) f->flag = i % 60 == 0 ? (1u | 4u) : 0u;
                // An accepted frame belongs to the library and is not touched again here; after
                // any other result it is still ours and must be freed. VEXNET_EFAIL is an expected
                // refusal and is not counted as bad.
                const int w = vex_net_write(h, 0, &f);
                if (w != VEXNET_OK) {
                    FreeFrame(f);
                    if (w != VEXNET_EFAIL) Bad(c, "vex_net_write", w);
                }
                ++c.writes;
                pts += 20;
            } else {
                lur_frame* f = nullptr;
                const int r = vex_net_read(h, 1, &f);
                // 1 with a frame is a delivery and 0 means no frame this time. A 1 with a null
                // pointer falls through to the last branch and counts as bad.
                if (r == 1 && f != nullptr) {
                    // The frame came from the library, so it is released through the function it
                    // carries and not through FreeFrame.
                    f->free_func(f);
                    ++c.frames_read;
                } else if (r != 0) {
                    Bad(c, "vex_net_read", r);
                }
                ++c.reads;
            }
            // Real hosts pace their calls; a few milliseconds lets sessions get somewhere.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 10));
        }
        // The order matters: the observer uses h until it sees this flag, so it has to be told to
        // stop and joined before the destroy call. Leaving the block with the thread still
        // joinable would also terminate the process.
        owner_done = true;
        if (observer.joinable()) observer.join();
    }
    const int d = vex_net_destroy_connection(h);
    if (d != 0) {
        Bad(c, "vex_net_destroy_connection", d);
    } else {
        ++c.destroyed;
    }
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "%s%susage: vexnet-churn [--seconds N] [--threads N] [--seed N] [--streams N]\n",
                 why, *why ? "\n" : "");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage(("vexnet-churn: " + a + " needs a value").c_str());
        // Text without a leading number parses as 0 and fails the lower bound. The value is
        // checked before the option's name, so an unknown option with a bad value is reported as a
        // bad value.
        const long v = std::strtol(argv[++i], nullptr, 10);
        if (v < 1 || v > 100000) return Usage(("vexnet-churn: bad value for " + a).c_str());
        if (a == "--seconds") {
            cfg.seconds = static_cast<int>(v);
        } else if (a == "--threads") {
            cfg.threads = static_cast<int>(v);
        } else if (a == "--seed") {
            cfg.seed = static_cast<unsigned>(v);
        } else if (a == "--streams") {
            cfg.streams = static_cast<int>(v);
        } else {
            return Usage(("vexnet-churn: unknown option " + a).c_str());
        }
    }
    // The library's diagnostics on standard output would drown the figures; they go away,
    // and the figures go to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    // The server's record of every datagram would grow the process; a few are enough here.
    testsfu::Options server_options;
    server_options.max_records = 1000;
    testsfu::TestSfu sfu(server_options);
    sfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    std::string error;
    if (!sfu.Start(&error)) {
        std::fprintf(stderr, "churn: the loopback server did not start: %s\n", error.c_str());
        return 1;
    }
    const uint16_t port = sfu.port();
    Counts c;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(cfg.seconds);

    std::vector<std::thread> workers;
    for (int t = 0; t < cfg.threads; ++t) {
        workers.emplace_back([&, t] {
            // Each worker gets its own sequence: seed 1 gives 7919, 7920 and so on, seed 2 starts
            // at 15838. The same seed repeats the random draws, not the timing between threads.
            std::mt19937 rng(cfg.seed * 7919u + static_cast<unsigned>(t));
            while (Clock::now() < end) OneConnection(cfg, port, rng, c, end);
        });
    }
    // The server restarts every 3 to 8 s, dropping every session it holds.
    std::mt19937 rng(cfg.seed);
    auto next_restart = start + std::chrono::milliseconds(3000 + rng() % 5000);
    auto next_line = start + std::chrono::seconds(10);
    while (Clock::now() < end) {
        // Sleeps until the nearest of the three events, so a due restart, a progress line and the
        // end of the run are each met without polling.
        const auto wake = std::min({next_restart, next_line, end});
        std::this_thread::sleep_until(wake);
        const auto now = Clock::now();
        // No restart is begun once the time is up, when the workers are already closing their last
        // connections.
        if (now >= next_restart && now < end) {
            if (!sfu.Restart(&error)) {
                std::fprintf(stderr, "churn: the loopback server did not restart: %s\n",
                             error.c_str());
                ++c.bad;
            }
            ++c.restarts;
            // Counted from this wake-up, so late restarts do not bunch up. The progress line below
            // instead advances from its own previous mark and keeps to multiples of 10 s.
            next_restart = now + std::chrono::milliseconds(3000 + rng() % 5000);
        }
        if (now >= next_line) {
            // The counters are read one by one while workers run, so made is normally ahead of
            // destroyed here by the connections still alive.
            std::fprintf(stderr, "churn: %3lld s  made %llu destroyed %llu restarts %llu\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                         static_cast<unsigned long long>(c.made.load()),
                         static_cast<unsigned long long>(c.destroyed.load()),
                         static_cast<unsigned long long>(c.restarts.load()));
            next_line += std::chrono::seconds(10);
        }
    }
    // The workers finish first, so their last calls and destroys still have a server to talk to
    // and the totals are final when the verdict is taken.
    for (std::thread& w : workers) w.join();
    sfu.Stop();

    // A run that made no connection fails too, since 0 made and 0 destroyed would otherwise count
    // as a match.
    const bool ok = c.bad == 0 && c.made == c.destroyed && c.made > 0;
    std::fprintf(
        stderr,
        "churn: %s, %d s, %d threads: %llu connections made, %llu destroyed (%llu publish, "
        "%llu subscribe opens), %llu writes, %llu reads (%llu frames), %llu reloads, "
        "%llu queries, %llu server restarts, %llu unexpected results\n",
        ok ? "PASS" : "FAIL", cfg.seconds, cfg.threads,
        static_cast<unsigned long long>(c.made.load()),
        static_cast<unsigned long long>(c.destroyed.load()),
        static_cast<unsigned long long>(c.publishes.load()),
        static_cast<unsigned long long>(c.subscribes.load()),
        static_cast<unsigned long long>(c.writes.load()),
        static_cast<unsigned long long>(c.reads.load()),
        static_cast<unsigned long long>(c.frames_read.load()),
        static_cast<unsigned long long>(c.reloads.load()),
        static_cast<unsigned long long>(c.queries.load()),
        static_cast<unsigned long long>(c.restarts.load()),
        static_cast<unsigned long long>(c.bad.load()));
    return ok ? 0 : 1;
}
