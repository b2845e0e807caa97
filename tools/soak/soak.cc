// vexnet-soak: the demo's publish/subscribe pair (its H.264 test pattern and Opus tone sweep,
// through the flat API) against the loopback media server in this process, whose impairment of
// the path to the clients changes every phase. Prints resident memory, threads, descriptors and
// the loss/NACK/recovery counters over time and ends with a verdict line.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo/audio_source.h"
#include "demo/connection.h"
#include "demo/engine_messages.h"
#include "demo/latency.h"
#include "demo/video_encoder.h"
#include "testsfu/test_sfu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Publish times, phase starts and process samples are all measured from the same start on the
// steady clock, which is why they can be compared with each other directly.
double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A figure that /proc does not yield stays 0.
struct ProcessSample {
    double t = 0;
    long rss_kb = 0;
    long threads = 0;
    long fds = 0;
};

// The sample covers the whole process: the loopback server, both encoders and both clients share
// it, so growth in any of them shows here.
ProcessSample SampleProcess(double t) {
    ProcessSample s;
    s.t = t;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. strtol then skips the blanks and stops at the
        // unit, so "VmRSS:   51200 kB" gives 51200.
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            // Leaves out "." and "..", which are not descriptors.
            if (e->d_name[0] != '.') ++s.fds;
        }
        closedir(d);
        --s.fds;  // the listing's own descriptor
    }
    return s;
}

// One impairment phase of the path to the clients.
struct Phase {
    double start = 0;
    testsfu::ImpairmentConfig config;
    // Loss, delay and rate low enough that retransmission has time to repair every loss.
    bool recoverable = false;
    std::string text;
};

// Draws come from rng in a fixed order, so the same seed and number of phases repeat the same
// impairments. Index 0 draws nothing, 1 is wide, 2 narrow, 3 and 4 wide, 5 narrow. Adding or
// moving a draw changes every later phase of a given seed.
Phase PickPhase(int index, std::mt19937& rng, double start) {
    Phase p;
    p.start = start;
    testsfu::ImpairmentConfig& c = p.config;
    c.seed = static_cast<uint64_t>(index) + 1;
    // The first phase is clean so the session settles; every third one stays within what
    // retransmission can repair, so that claim is checked throughout; the others take anything
    // in the ranges.
    if (index % 3 == 2) {
        // These ranges end exactly at the limits tested below: loss up to 10 %, delay up to 80
        // plus jitter up to 20 making 100 ms, rate none or 3000. Widening one of them here would
        // let this branch produce phases that are not held to full recovery.
        c.loss = static_cast<int>(rng() % 11) / 100.0;
        c.delay_ms = static_cast<int>(rng() % 81);
        c.jitter_ms = static_cast<int>(rng() % 21);
        c.reorder = rng() % 3 == 0 ? 0.02 : 0;
        c.rate_kbps = rng() % 2 ? 3000 : 0;
    } else if (index > 0) {
        const int loss_pct = static_cast<int>(rng() % 21);
        c.loss = loss_pct / 100.0;
        c.delay_ms = static_cast<int>(rng() % 301);
        c.jitter_ms = rng() % 2 ? static_cast<int>(rng() % 41) : 0;
        c.reorder = rng() % 3 == 0 ? 0.02 : 0;
        // Zero stands twice, so half the draws have no rate limit; 1200 alone makes a phase
        // unrecoverable.
        const int rates[] = {0, 0, 3000, 1200};
        c.rate_kbps = rates[rng() % 4];
    }
    // Decided from the drawn numbers, not from the branch, so a mild draw of the wide branch is
    // held to the same standard. Delay 70 with jitter 20 can pass, while delay 90 with jitter 20
    // makes 110 and cannot. Reordering plays no part.
    p.recoverable = c.loss <= 0.10 && c.delay_ms + c.jitter_ms <= 100 &&
                    (c.rate_kbps == 0 || c.rate_kbps >= 3000);
    char buf[160];
    // The temporary rate string lives until the end of this whole statement, so its c_str() is
    // still valid while snprintf reads it.
    std::snprintf(buf, sizeof(buf),
                  "loss %2.0f%% delay %3d ms jitter %2d ms reorder %3.0f%% rate %s", c.loss * 100,
                  c.delay_ms, c.jitter_ms, c.reorder * 100,
                  c.rate_kbps ? (std::to_string(c.rate_kbps) + " kbit/s").c_str() : "none");
    p.text = buf;
    return p;
}

// What the subscriber's statistics lines report (engine message 105, summed over time).
struct Reports {
    // OnMessage adds under this lock and the main loop copies under it for each printed row.
    std::mutex lock;
    double nacks_sent = 0;
    double video_lost = 0;
    int connection_lost = 0;
};

// The publisher is opened with a null opaque, so its messages stop at the null check and only the
// subscriber's are counted.
int OnMessage(void* opaque, int id, void* text, int64_t length) {
    auto* r = static_cast<Reports*>(opaque);
    if (r == nullptr) return 0;
    const std::string desc = demo::MessageDesc(static_cast<const char*>(text), length);
    std::lock_guard<std::mutex> g(r->lock);
    if (id == demo::kMsgStatistics && desc.rfind("ts:", 0) == 0) {
        const auto m = demo::ParseStatLine(desc);
        // The line gives rates per second, so each is multiplied by the interval's length to get a
        // count: 12 NACKs per second over 2000 ms add 24.
        const double interval = demo::StatValue(m, "timeInterval", 1000) / 1000.0;
        r->nacks_sent += demo::StatValue(m, "videoNackPerSec") * interval;
        r->video_lost += demo::StatValue(m, "videoPktLostPerSec") * interval;
    } else if (id == demo::kMsgConnectionLost) {
        ++r->connection_lost;
    }
    return 0;
}

// Published video frames by content, so a read frame is checked byte for byte.
class Published {
public:
    // The sender calls this before it writes the frame, so the reader cannot receive a frame that
    // is not yet recorded. Both sides reduce the data to canonical units first, which makes the
    // hash and the comparison independent of the form the raw bytes came in.
    void Add(const std::vector<uint8_t>& annexb, int64_t index, double t) {
        const auto units = demo::CanonicalUnits(annexb.data(), annexb.size());
        std::lock_guard<std::mutex> g(mLock);
        mByHash[demo::Fnv1a(units.data(), units.size())] = {index, t, units};
        // Indexes passed over are filled with -1. With times stored up to frame 4, adding frame 7
        // grows the vector from 5 to 8 entries and leaves 5 and 6 at -1.
        if (mTimes.size() <= static_cast<size_t>(index)) mTimes.resize(index + 1, -1);
        mTimes[index] = t;
    }
    // When frame `index` was published; -1 when it was not (the encoder gave nothing).
    double PublishTime(int64_t index) {
        std::lock_guard<std::mutex> g(mLock);
        return index >= 0 && static_cast<size_t>(index) < mTimes.size() ? mTimes[index] : -1;
    }
    // The index and publish time of the frame with exactly these units; false when none.
    bool Find(const uint8_t* data, size_t size, int64_t* index, double* t) {
        const auto units = demo::CanonicalUnits(data, size);
        std::lock_guard<std::mutex> g(mLock);
        const auto it = mByHash.find(demo::Fnv1a(units.data(), units.size()));
        // The units are compared as well as the hash, so two different frames with the same hash
        // are not taken for each other. The outputs stay untouched on false.
        if (it == mByHash.end() || it->second.units != units) return false;
        *index = it->second.index;
        *t = it->second.t;
        // Frames older than the match can no longer arrive in order; forget them.
        for (auto i = mByHash.begin(); i != mByHash.end();) {
            // The map is ordered by hash, not by index, so the whole of it is walked. The newest
            // 300 indexes before the match are kept: a match on 1000 drops those below 700. erase
            // returns the next iterator, which keeps the loop valid.
            i = i->second.index < *index - 300 ? mByHash.erase(i) : std::next(i);
        }
        return true;
    }

private:
    struct Frame {
        int64_t index;
        double t;
        std::vector<uint8_t> units;
    };
    // Guards both containers, which the sender fills while the reader searches them.
    std::mutex mLock;
    std::map<uint64_t, Frame> mByHash;
    // Not trimmed along with mByHash, since the reader asks for the times of frames that never
    // arrived.
    std::vector<double> mTimes;  // by frame index
};

// Exit status 2 marks a bad command line; 1 stands for a failed start or a FAIL verdict and 0 for
// a PASS.
int Usage() {
    std::fprintf(stderr,
                 "usage: vexnet-soak [--seconds N] [--phase N] [--seed N]\n"
                 "  --seconds N  length of the run (default 600)\n"
                 "  --phase N    seconds between impairment changes (default 30)\n"
                 "  --seed N     seed of the impairment choices (default 1)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 600, phase_s = 30;
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a last word without one is refused whatever it says.
        if (i + 1 >= argc) return Usage();
        const std::string v = argv[++i];
        const long n = std::strtol(v.c_str(), nullptr, 10);
        // Text without a number converts to 0 and is refused here too. The lower bound also keeps
        // phase_s from being 0, which the remainder and division in the main loop need.
        if (n < 1 || n > 1000000) return Usage();
        if (a == "--seconds") {
            seconds = static_cast<int>(n);
        } else if (a == "--phase") {
            phase_s = static_cast<int>(n);
        } else if (a == "--seed") {
            seed = static_cast<unsigned>(n);
        } else {
            return Usage();
        }
    }
    // The library prints diagnostics on standard output; the soak's lines go to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    // The server's record of every datagram would grow the process; a few are enough here.
    testsfu::Options server_options;
    server_options.max_records = 1000;
    testsfu::TestSfu sfu(server_options);
    sfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    std::string why;
    if (!sfu.Start(&why)) {
        std::fprintf(stderr, "soak: the loopback server did not start: %s\n", why.c_str());
        return 1;
    }
    demo::VideoEncoder video(demo::VideoSettings{});
    demo::AudioEncoder audio;
    // Checked once up front, because later an encoder that yields nothing only causes its slot to
    // be passed over.
    if (!video.ok(&why) || !audio.ok(&why)) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    // Built after Start, when the server's port can be asked for.
    const std::string url =
        "rtmp://127.0.0.1/live/soak@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(sfu.port());
    Reports reports;
    auto pub = demo::OpenFlat(demo::Role::kPublish, url, &OnMessage, nullptr, &why);
    if (!pub) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    // Taken once the publisher is open, so the time spent opening it does not shorten the run.
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<bool> stop{false};
    Published published;
    std::atomic<uint64_t> audio_sent{0}, video_sent{0}, write_refused{0};

    // The lambda works on main's locals by reference, so the thread has to be joined before any of
    // them goes away.
    std::thread sender([&] {
        const int fps = video.settings().fps;
        int64_t audio_index = 0, video_index = 0;
        std::vector<uint8_t> packet;
        demo::EncodedVideo frame;
        while (!stop && Clock::now() < end) {
            // Due times come from the index and the common start, not from the last wake-up, so
            // delays do not add up. At 30 fps, frame 100 is due 3333 ms after the start however
            // late frame 99 was. A thread that has fallen behind catches up without sleeping.
            const auto next_audio =
                start + std::chrono::milliseconds(audio_index * demo::kAudioFrameMs);
            const auto next_video = start + std::chrono::milliseconds(video_index * 1000 / fps);
            std::this_thread::sleep_until(std::min(next_audio, next_video));
            if (next_audio <= next_video) {
                if (audio.EncodeNext(&packet)) {
                    lur_frame* f = demo::NewHostFrame(packet.data(), packet.size());
                    f->type = 1;
                    f->pts = f->dts = audio_index * demo::kAudioFrameMs;
                    f->duration = demo::kAudioFrameMs;
                    // Write returning 0 takes the frame over; a refused one still belongs to this
                    // thread and is freed here.
                    if (pub->Write(&f) == 0) {
                        ++audio_sent;
                    } else {
                        demo::FreeHostFrame(f);
                        ++write_refused;
                    }
                }
                // Advances even when nothing was encoded or the write was refused; otherwise the
                // loop would come straight back to the same due time.
                ++audio_index;
                continue;
            }
            const int64_t pts = video_index * 1000 / fps;
            if (video.Encode(video_index, pts, &frame)) {
                // Recorded even if the write below is refused, so such a frame has a publish time
                // and can count as skipped.
                published.Add(frame.annexb, video_index, Seconds(start, Clock::now()));
                lur_frame* f = demo::NewHostFrame(frame.annexb.data(), frame.annexb.size());
                f->type = 0;
                f->pts = f->dts = pts;
                f->flag = frame.key ? (1u | 4u) : 0u;
                if (pub->Write(&f) == 0) {
                    ++video_sent;
                } else {
                    demo::FreeHostFrame(f);
                    ++write_refused;
                }
            }
            ++video_index;
        }
    });

    // The server answers a subscription to a stream nobody publishes yet with no tracks, so
    // the player comes once both tracks are published, as a viewer would.
    const auto publish_deadline = Clock::now() + std::chrono::seconds(10);
    // Waits ten seconds at most; after that the subscriber is opened whatever the server lists.
    while (sfu.Streams().size() < 2 && Clock::now() < publish_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto sub = demo::OpenFlat(demo::Role::kSubscribe, url, &OnMessage, &reports, &why);
    if (!sub) {
        // The sender has to end before this return: destroying a thread that is still joinable
        // terminates the process, and it also uses the publisher and the encoders.
        stop = true;
        sender.join();
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    int64_t interval = 1000;
    sub->Ioctl("InfoInterval", &interval);

    // Phases, so the reader can tell which phase a frame was published in.
    std::mutex phases_lock;
    std::vector<Phase> phases;
    struct PhaseCounts {
        // Filled by the reader: matched frames equal a published one, incomplete ones carry flag
        // bit 2, corrupt ones have neither property, and skipped ones were published but not
        // matched.
        uint64_t matched = 0, incomplete = 0, corrupt = 0, skipped = 0;
    };
    std::map<size_t, PhaseCounts> per_phase;  // under phases_lock
    const double settle_s = 5;  // frames of a phase's first seconds may suffer the last one's
    std::atomic<uint64_t> video_read{0}, video_incomplete{0}, video_corrupt{0}, audio_read{0};
    std::atomic<uint64_t> audio_gaps{0}, audio_backwards{0};
    std::thread reader([&] {
        // -1 means nothing seen yet, so the first audio block and the first matched frame are not
        // measured against anything.
        int64_t last_pts = -1, last_duration = 0, last_index = -1;
        while (!stop) {
            lur_frame* f = nullptr;
            if (sub->Read(&f) != 1 || f == nullptr) {
                // The library has no read-ready notification; poll.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (f->type == 1) {
                ++audio_read;
                if (last_pts >= 0) {
                    const int64_t advance = f->pts - last_pts;
                    if (advance < 0) ++audio_backwards;
                    // A gap is a step of more than 100 ms beyond the previous block's duration.
                    // After a 20 ms block, an advance of 120 ms passes and 121 ms counts.
                    if (advance > last_duration + 100) ++audio_gaps;
                }
                last_pts = f->pts;
                last_duration = f->duration;
            } else {
                ++video_read;
                int64_t index = 0;
                double t = 0;
                const bool found =
                    published.Find(f->data, static_cast<size_t>(f->size), &index, &t);
                // Taken after Find has released the lock of Published. PublishTime below takes
                // that lock while this one is held, so code holding the Published lock must not
                // wait for phases_lock.
                std::lock_guard<std::mutex> g(phases_lock);
                // Walks back from the newest phase to the last one that had started by that time.
                // With starts 0, 30 and 60, time 45 gives phase 1. Times before the first start
                // fall to phase 0.
                auto phase_of = [&](double when) {
                    size_t p = phases.empty() ? 0 : phases.size() - 1;
                    while (p > 0 && phases[p].start > when) --p;
                    return p;
                };
                // A frame without a match has no publish time; 1e9 lies beyond the longest run
                // allowed, so it is charged to the newest phase.
                PhaseCounts& pc = per_phase[found ? phase_of(t) : phase_of(1e9)];
                if (found) {
                    ++pc.matched;
                    // Frames between two delivered ones never came: each counts against the
                    // phase it was published in, once that phase has settled.
                    for (int64_t j = last_index + 1; last_index >= 0 && j < index; ++j) {
                        const double when = published.PublishTime(j);
                        const size_t q = phase_of(when);
                        // With last_index 10 and index 13, frames 11 and 12 are looked at. A time
                        // of -1 means nothing was encoded, so nothing was lost. In a phase
                        // starting at 30, a frame from 33 is ignored and one from 36 counts.
                        // Unmatched reads do not advance last_index, so a frame that arrived
                        // incomplete also shows up here.
                        if (when >= 0 && when >= phases[q].start + settle_s) ++per_phase[q].skipped;
                    }
                    // Never moves back, since a repeated or late frame would otherwise have the
                    // same missing ones counted twice.
                    last_index = std::max(last_index, index);
                } else if (f->flag & 2u) {
                    ++pc.incomplete;
                    ++video_incomplete;
                } else {
                    ++pc.corrupt;
                    ++video_corrupt;
                }
            }
            // Comes last because Find reads the frame's data in place.
            f->free_func(f);
        }
    });

    std::mt19937 rng(seed);
    std::vector<ProcessSample> samples;
    // The *_before values hold the totals at the last printed row, so that a row can show the
    // change since then.
    uint64_t lost_before = 0, served_before = 0, lost_done = 0;
    double nacks_before = 0;
    std::fprintf(stderr, "%6s %8s %7s %4s %8s %8s %8s %8s %8s %6s %6s  %s\n", "time", "rss-kB",
                 "threads", "fds", "v-sent", "v-read", "imp-lost", "nacks", "resent", "incmpl",
                 "corrupt", "phase");
    // Includes the second equal to the run's length: that pass takes a last sample but starts no
    // phase.
    for (int second = 0; second <= seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const double now = Seconds(start, Clock::now());
        // Each phase's impairment counts from zero: add up the finished phases' counts.
        uint64_t phase_lost = 0;
        if (auto counts = sfu.GetImpairmentCounts(testsfu::Direction::kToClient)) {
            phase_lost = counts->lost + counts->queue_drops;
        }
        if (second < seconds && second % phase_s == 0) {
            // The old phase's count is banked before SetImpairment restarts it, and phase_lost is
            // cleared so it is not added twice. If phase 0 ends with 40 lost, lost_done becomes
            // 40, and 5 more in phase 1 make 45.
            lost_done += phase_lost;
            phase_lost = 0;
            Phase p = PickPhase(second / phase_s, rng, now);
            sfu.SetImpairment(testsfu::Direction::kToClient, p.config);
            std::lock_guard<std::mutex> g(phases_lock);
            phases.push_back(p);
            std::fprintf(stderr, "-- %4d s phase %zu: %s%s\n", second, phases.size() - 1,
                         p.text.c_str(), p.recoverable ? " (recoverable)" : "");
        }
        // Taken every second although a row is printed only every tenth, which gives the growth
        // check below enough points for a mean.
        samples.push_back(SampleProcess(now));
        if (second % 10 != 0 || second == 0) continue;
        uint64_t served = 0;
        for (const testsfu::StreamStats& s : sfu.Streams()) {
            if (s.video) served += s.nacks_served;
        }
        const uint64_t lost = lost_done + phase_lost;
        double nacks = 0;
        {
            std::lock_guard<std::mutex> g(reports.lock);
            nacks = reports.nacks_sent;
        }
        const ProcessSample& s = samples.back();
        // The sent, read, incomplete and corrupt columns are running totals; lost, NACKs and
        // resent cover only the time since the previous row.
        std::fprintf(stderr, "%5ds %8ld %7ld %4ld %8llu %8llu %8llu %8.0f %8llu %6llu %6llu\n",
                     second, s.rss_kb, s.threads, s.fds,
                     static_cast<unsigned long long>(video_sent.load()),
                     static_cast<unsigned long long>(video_read.load()),
                     static_cast<unsigned long long>(lost - lost_before), nacks - nacks_before,
                     static_cast<unsigned long long>(served - served_before),
                     static_cast<unsigned long long>(video_incomplete.load()),
                     static_cast<unsigned long long>(video_corrupt.load()));
        lost_before = lost;
        served_before = served;
        nacks_before = nacks;
    }
    stop = true;
    // The last phase is not yet in lost_done, because only the start of a following phase adds it.
    uint64_t path_lost = lost_done;
    if (auto counts = sfu.GetImpairmentCounts(testsfu::Direction::kToClient)) {
        path_lost += counts->lost + counts->queue_drops;
    }
    // Both threads use the clients, so they are joined before the clients are reset. Joining the
    // reader also makes it valid to read phases and per_phase without the lock from here on.
    sender.join();
    reader.join();
    const auto samples_at_stop = SampleProcess(Seconds(start, Clock::now()));
    sub.reset();
    pub.reset();
    uint64_t total_served = 0;
    for (const testsfu::StreamStats& s : sfu.Streams()) {
        if (s.video) total_served += s.nacks_served;
    }
    sfu.Stop();

    // Growth: the last minute against the minute after the first (the first third and the
    // last third of the run when it is shorter than three minutes).
    const double warm = seconds >= 180 ? 60 : seconds / 3.0;
    // A run of 600 s compares samples from 60 to 120 s with those from 540 s on.
    const double tail = seconds >= 180 ? seconds - 60 : seconds * 2 / 3.0;
    // Gives the mean of resident memory and the peaks of memory, threads and descriptors; a window
    // without samples gives zeros.
    auto window = [&](double from, double to) {
        long rss_max = 0, threads_max = 0, fds_max = 0, n = 0;
        double rss_sum = 0;
        for (const ProcessSample& s : samples) {
            if (s.t < from || s.t > to) continue;
            rss_max = std::max(rss_max, s.rss_kb);
            threads_max = std::max(threads_max, s.threads);
            fds_max = std::max(fds_max, s.fds);
            rss_sum += static_cast<double>(s.rss_kb);
            ++n;
        }
        return std::make_tuple(n ? rss_sum / n : 0.0, rss_max, threads_max, fds_max);
    };
    const auto [rss_first, rss_first_max, threads_first, fds_first] = window(warm, warm + 60);
    // The extra second takes in the last sample, which is taken slightly after the nominal end.
    const auto [rss_last, rss_last_max, threads_last, fds_last] = window(tail, seconds + 1);
    (void)rss_first_max;
    (void)rss_last_max;
    // Allocator and buffer noise: a trend shows as the last minute's mean above the early one
    // by more than 10 % and 16 MB.
    const bool memory_ok = rss_last <= std::max(rss_first * 1.10, rss_first + 16 * 1024.0);
    // Peaks are compared with no allowance, so one more thread or descriptor fails the run. Memory
    // may rise by the larger of its two margins: from 200000 kB, 10 % allows 220000 and 16 MB only
    // 216384, so 220000 is the limit.
    const bool threads_ok = threads_last <= threads_first && fds_last <= fds_first;

    uint64_t skipped_recoverable = 0, incomplete_recoverable = 0, recoverable_phases = 0;
    uint64_t corrupt = 0;
    std::fprintf(stderr, "phase summary (frames by the phase they were published in):\n");
    for (size_t i = 0; i < phases.size(); ++i) {
        // Indexing creates a zero entry for a phase in which no frame was counted.
        const PhaseCounts& pc = per_phase[i];
        corrupt += pc.corrupt;
        // Corrupt frames count in every phase, lost ones only where retransmission is expected to
        // repair them.
        if (phases[i].recoverable) {
            ++recoverable_phases;
            skipped_recoverable += pc.skipped;
            incomplete_recoverable += pc.incomplete;
        }
        std::fprintf(stderr,
                     "  %2zu %-64s matched %5llu incomplete %4llu skipped %4llu corrupt %llu\n", i,
                     phases[i].text.c_str(), static_cast<unsigned long long>(pc.matched),
                     static_cast<unsigned long long>(pc.incomplete),
                     static_cast<unsigned long long>(pc.skipped),
                     static_cast<unsigned long long>(pc.corrupt));
    }
    // Incomplete frames are reported but do not decide the verdict themselves.
    const bool recovered_ok = skipped_recoverable == 0;
    const bool corrupt_ok = corrupt == 0;
    // Audio is judged over the whole run, so a single gap fails it even in a phase that is not
    // recoverable. Requiring a block keeps a silent stream from passing.
    const bool audio_ok = audio_backwards == 0 && audio_gaps == 0 && audio_read > 0;
    // Without this a run that delivered no video would pass the loss and corruption checks, as
    // both would count nothing.
    const bool flowing = video_read > 0;
    const bool ok = memory_ok && threads_ok && recovered_ok && corrupt_ok && audio_ok && flowing;
    std::fprintf(
        stderr,
        "soak: %s, %d s, %zu phases: rss %.0f -> %.0f kB (%s), threads %ld -> %ld, fds "
        "%ld -> %ld (%s); video sent %llu read %llu; %llu packets lost on the path, %llu "
        "resent by the server, %llu "
        "frames lost in %llu recoverable phases (%llu marked incomplete), %llu corrupt; "
        "audio blocks %llu, %llu gaps, %llu backward steps; threads at stop %ld\n",
        ok ? "PASS" : "FAIL", seconds, phases.size(), rss_first, rss_last,
        memory_ok ? "bounded" : "GROWING", threads_first, threads_last, fds_first, fds_last,
        threads_ok ? "bounded" : "GROWING", static_cast<unsigned long long>(video_sent.load()),
        static_cast<unsigned long long>(video_read.load()),
        static_cast<unsigned long long>(path_lost), static_cast<unsigned long long>(total_served),
        static_cast<unsigned long long>(skipped_recoverable),
        static_cast<unsigned long long>(recoverable_phases),
        static_cast<unsigned long long>(incomplete_recoverable),
        static_cast<unsigned long long>(corrupt),
        static_cast<unsigned long long>(audio_read.load()),
        static_cast<unsigned long long>(audio_gaps.load()),
        static_cast<unsigned long long>(audio_backwards.load()), samples_at_stop.threads);
    return ok ? 0 : 1;
}
