/*
 * Runs one timed end-to-end session: it publishes generated audio and video to a loopback server,
 * subscribes to the same stream and measures what comes back. A sender thread paces and writes
 * frames, a reader thread saves and checks received ones, and the main thread answers key requests
 * and samples statistics once a second. The threads share atomic counters, a latency tracker and a
 * stop flag, while library callbacks deposit their messages in a mutex-guarded EngineReports. At
 * the end the threads are joined, the connections closed, and the samples become an HTML report
 * and a console summary.
 */
#include "demo/demo_run.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "demo/audio_source.h"
#include "demo/connection.h"
#include "demo/engine_messages.h"
#include "demo/host_cipher.h"
#include "demo/key_client.h"
#include "demo/latency.h"
#include "demo/report.h"
#include "demo/video_encoder.h"
#include "demo/writers.h"

namespace demo {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the steady clock, counted from its own epoch. That lets the value be turned back
// into a Clock::time_point for sleep_until and wait_until, and wall-clock changes do not disturb
// the pacing.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// What the engine reports through the message callbacks of both connections.
struct EngineReports {
    // Guards the data below, which OnMessage writes while the main thread reads it or empties the
    // key queue.
    std::mutex lock;
    std::map<std::string, std::string> publisher;   // last line of message 141
    std::map<std::string, std::string> subscriber;  // last long line of message 105
    double nacks_sent = 0;                          // summed from the subscriber's lines
    double video_lost = 0;
    std::deque<std::string> key_fetches;  // texts of message 106
    int connection_lost = 0;              // message 20055
    std::condition_variable wake;
};

// The opaque pointer given to each connection: it tells the shared callback which side is speaking
// and where to store the result. It must outlive that connection.
struct Side {
    EngineReports* reports = nullptr;
    bool publisher = false;
};

// Message sink for both connections. The text is converted before the lock is taken, to keep the
// locked part short. Statistics are accepted only from the side they belong to, while key and
// connection-lost messages count from either. Other ids are ignored.
int OnMessage(void* opaque, int id, void* text, int64_t length) {
    auto* side = static_cast<Side*>(opaque);
    EngineReports& r = *side->reports;
    const std::string desc = MessageDesc(static_cast<const char*>(text), length);
    std::lock_guard<std::mutex> g(r.lock);
    if (id == kMsgPublishStatistics && side->publisher) {
        r.publisher = ParseStatLine(desc);
    } else if (id == kMsgStatistics && !side->publisher && desc.rfind("ts:", 0) == 0) {
        r.subscriber = ParseStatLine(desc);
        // The line carries per-second rates, so they are scaled by the interval it covers:
        // timeInterval 2000 with videoNackPerSec 5 adds 10 to the total.
        const double interval = StatValue(r.subscriber, "timeInterval", 1000) / 1000.0;
        r.nacks_sent += StatValue(r.subscriber, "videoNackPerSec") * interval;
        r.video_lost += StatValue(r.subscriber, "videoPktLostPerSec") * interval;
    } else if (id == kMsgKeyFetch) {
        r.key_fetches.push_back(desc);
        // Wakes the main thread from its wait for the next tick, so the key is requested without
        // that delay.
        r.wake.notify_all();
    } else if (id == kMsgConnectionLost) {
        ++r.connection_lost;
    }
    return 0;
}

// Host-side counts of what was written and read.
struct Counters {
    // Atomic because one thread increments while the main thread reads. The sender owns this first
    // line of counters, the reader the two below. They only grow; per-second figures come from
    // differences.
    std::atomic<uint64_t> audio_sent{0}, video_sent{0}, write_refused{0};
    std::atomic<uint64_t> audio_read{0}, video_read{0}, video_incomplete{0}, video_mismatch{0};
    std::atomic<uint64_t> audio_blocks_off{0}, audio_blocks{0};
};

// A zero whole gives 0.0% instead of a division by zero; 3 of 8 gives 37.5%.
std::string Percent(double part, double whole) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return buf;
}

// A path that already exists counts as success, so runs can reuse a folder. mkdir creates only the
// last component, so the parent must exist.
bool MakeDir(const std::string& path, std::string* why) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    *why = "cannot create the output folder " + path;
    return false;
}

// Server-side counters of the video stream from the query port.
struct ServerVideo {
    uint64_t lost = 0, nacks_served = 0;
};

// Walks the answer line by line and takes the first video line whose two counters both parse:
// "lost=7 nacks_served=5" yields 7 and 5. On false, out is left untouched, so the caller keeps its
// previous values.
bool AskServerVideo(const QueryClient& q, ServerVideo* out) {
    std::string answer;
    if (!q.Ask("stats", &answer, 200)) return false;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t nl = answer.find('\n', pos);
        // The last line may lack a newline; it then runs to the end of the text.
        if (nl == std::string::npos) nl = answer.size();
        const std::string line = answer.substr(pos, nl - pos);
        unsigned long long lost = 0, served = 0;
        const size_t v = line.find(" video ");
        if (v != std::string::npos &&
            std::sscanf(line.c_str() + line.find("lost="), "lost=%llu nacks_served=%llu", &lost,
                        &served) == 2) {
            out->lost = lost;
            out->nacks_served = served;
            return true;
        }
        pos = nl + 1;
    }
    return false;
}

}  // namespace

// Returns 0 only if both audio and video were received and the report was written; otherwise
// returns 1 with the reason in why.
int RunDemo(const DemoOptions& o, std::string* why) {
    std::FILE* con = o.console != nullptr ? o.console : stdout;
    if (!MakeDir(o.out_dir, why)) return 1;
    VideoEncoder video(VideoSettings{});
    AudioEncoder audio;
    if (!video.ok(why) || !audio.ok(why)) return 1;
    if (o.encrypt) {
        if (o.query_port == 0) {
            *why = "encryption needs the loopback server's query port (--query-port)";
            return 1;
        }
        if (InstallHostCipher() != VEXNET_OK) {
            *why = "the library refused the host cipher callbacks";
            return 1;
        }
    }
    const QueryClient query(o.query_port);
    const std::string url = o.url + "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(o.sfu_port);

    // Declared before the connections, so destroyed after them on every return path: the callbacks
    // hold pointers to these objects for as long as a connection lives.
    EngineReports reports;
    Side pub_side{&reports, true};
    Side sub_side{&reports, false};
    // Both openers share one signature, so the rest of the run does not depend on which API was
    // chosen.
    auto open = o.player ? &OpenPlayer : &OpenFlat;
    std::unique_ptr<Connection> pub = open(Role::kPublish, url, &OnMessage, &pub_side, why);
    if (!pub) return 1;
    int64_t interval = 1000;
    pub->Ioctl("InfoInterval", &interval);

    // Media go out once the publisher reports its tracks published, or after a few seconds
    // in any case (frames written earlier are dropped by the library).
    std::fprintf(con, "publishing %s to the loopback server on 127.0.0.1:%u ...\n", o.url.c_str(),
                 o.sfu_port);
    std::fflush(con);
    const int64_t publish_deadline = NowMs() + 3000;
    int32_t pub_info[2] = {0, 0};
    // Polls every 50 ms until the command returns 0 or the three seconds are over. Running out of
    // time is not an error.
    while (pub->Ioctl("get_pub_info", pub_info) != 0 && NowMs() < publish_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pub_info[0] == 0 && pub_info[1] == 0) {
        std::fprintf(con, "  the publish is not confirmed yet; sending anyway\n");
    }

    Counters c;
    LatencyTracker latency;
    std::atomic<bool> stop{false};
    // Taken after the publish wait, so that the wait does not eat into the run and the first
    // frames are due at once with pts 0.
    const int64_t start = NowMs();
    const int64_t end = start + static_cast<int64_t>(o.duration_s) * 1000;

    // One clock stamps both kinds: pts is milliseconds since the start of the run.
    std::thread sender([&] {
        int64_t next_audio = start, audio_index = 0, video_index = 0;
        std::vector<uint8_t> packet;
        EncodedVideo frame;
        while (!stop && NowMs() < end) {
            // Due times are computed from the frame index, not by adding up sleeps, so rounding
            // and late wake-ups do not accumulate. At 30 fps the frames fall due at 0, 33, 66 and
            // 100 ms. A sender that falls behind catches up, since sleep_until returns at once for
            // a past time.
            const int64_t next_video = start + video_index * 1000 / video.settings().fps;
            const int64_t due = std::min(next_audio, next_video);
            std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(due)));
            // The stop flag may have been set during the sleep.
            if (stop) break;
            // Each pass handles one frame, whichever is due first, and audio wins a tie. At the
            // start both are due at 0: audio goes first, its next slot moves to 20 ms, and the
            // following pass takes video.
            if (next_audio <= next_video) {
                if (audio.EncodeNext(&packet)) {
                    lur_frame* f = NewHostFrame(packet.data(), packet.size());
                    f->type = 1;
                    f->pts = f->dts = audio_index * kAudioFrameMs;
                    f->duration = kAudioFrameMs;
                    // Kept in a local because a successful Write hands the frame over, after which
                    // f must not be used. After a refusal the sender still owns the frame and
                    // frees it.
                    const int64_t pts = f->pts;
                    if (pub->Write(&f) == 0) {
                        latency.OnAudioWritten(pts, NowMs());
                        ++c.audio_sent;
                    } else {
                        FreeHostFrame(f);
                        ++c.write_refused;
                    }
                }
                // Advances even when encoding failed or the write was refused, so later frames
                // keep their place on the clock: index 50 is always pts 1000.
                ++audio_index;
                next_audio = start + audio_index * kAudioFrameMs;
                continue;
            }
            // The same formula as next_video without the start, so pts equals the frame's
            // scheduled offset, not the moment it was really sent.
            const int64_t pts = video_index * 1000 / video.settings().fps;
            if (video.Encode(video_index, pts, &frame)) {
                lur_frame* f = NewHostFrame(frame.annexb.data(), frame.annexb.size());
                f->type = 0;
                f->pts = f->dts = pts;
                f->flag = frame.key ? (1u | 4u) : 0u;  // key frames carry SPS and PPS
                f->delay_stamp1 = NowMs();
                // Recorded before Write, so the reader thread cannot receive the frame before the
                // tracker has been told of it.
                latency.OnVideoWritten(frame.annexb.data(), frame.annexb.size(), pts, NowMs());
                if (pub->Write(&f) == 0) {
                    ++c.video_sent;
                } else {
                    FreeHostFrame(f);
                    ++c.write_refused;
                }
            }
            ++video_index;
        }
    });

    // The sender is already running here, so media is being published while the subscriber opens.
    std::unique_ptr<Connection> sub = open(Role::kSubscribe, url, &OnMessage, &sub_side, why);
    if (!sub) {
        // From here on, each early return must stop and join the sender first: destroying a
        // joinable std::thread terminates the process, and the thread still uses pub and locals of
        // this function.
        stop = true;
        sender.join();
        return 1;
    }
    sub->Ioctl("InfoInterval", &interval);

    WavWriter wav;
    AnnexBWriter h264;
    std::string file_error;
    if (!h264.Open(o.out_dir + "/received.h264", &file_error)) {
        *why = file_error;
        stop = true;
        sender.join();
        return 1;
    }
    std::thread reader([&] {
        while (!stop) {
            lur_frame* f = nullptr;
            if (sub->Read(&f) != 1 || f == nullptr) {
                // Nothing waiting: the library has no read-ready notification, so poll.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // Taken before the file writes and level check, so their cost does not count as
            // latency.
            const int64_t now = NowMs();
            if (f->type == 1) {
                // The WAV file is opened at the first audio block, because its rate and channel
                // count are known only then. The rate stays 48000 if the library cannot report
                // one.
                if (!wav.is_open()) {
                    lur_worker_demux_info info = {};
                    int rate = 48000;
                    if (sub->Ioctl("get_stream_info", &info) == 0 && info.audio_sample_rate > 0) {
                        rate = info.audio_sample_rate;
                    }
                    // The record's channel count may be the codec's nominal one; the block
                    // size and duration tell how many the PCM really has.
                    int channels = 1;
                    if (f->duration > 0) {
                        // Samples per millisecond over all channels, at two bytes each. A 20 ms
                        // block of 1920 bytes gives 48, which at 48000 Hz is one channel; 3840
                        // bytes gives two. Without a duration the file is taken as mono.
                        const double per_ms = f->size / 2.0 / f->duration;
                        channels = std::lround(per_ms * 1000.0 / rate) >= 2 ? 2 : 1;
                    }
                    wav.Open(o.out_dir + "/received.wav", rate, channels, &file_error);
                }
                wav.Write(f->data, static_cast<size_t>(f->size));
                ++c.audio_read;
                // Counts 16-bit values across all channels, which is what RmsLevel expects.
                const size_t samples = static_cast<size_t>(f->size) / 2;
                const bool off =
                    ToneLevelIsOff(RmsLevel(reinterpret_cast<const int16_t*>(f->data), samples));
                ++c.audio_blocks;
                if (off) ++c.audio_blocks_off;
                latency.OnAudioRead(f->pts, now);
            } else {
                h264.Write(f->data, static_cast<size_t>(f->size));
                ++c.video_read;
                if (f->flag & 2u) ++c.video_incomplete;
                if (!latency.OnVideoRead(f->data, static_cast<size_t>(f->size), f->pts, now)) {
                    ++c.video_mismatch;
                }
            }
            // Released through the frame's own function, since received frames come from the
            // library and not from NewHostFrame.
            f->free_func(f);
        }
    });

    // The loop below fills the series by position, so the order of names in these plots must match
    // the indices used there.
    Plot rate{"Bitrate", "kbit/s", {{"target", {}}, {"sent", {}}}};
    Plot lat{"Write-to-read latency",
             "ms",
             {{"audio p50", {}}, {"audio p95", {}}, {"video p50", {}}, {"video p95", {}}}};
    Plot abuf{"Audio buffer and concealment", "ms / %", {{"buffer ms", {}}, {"off-level %", {}}}};
    Plot vbuf{"Video buffering", "ms", {{"jitter buffer target", {}}, {"output queue", {}}}};
    Plot loss{"Loss and NACKs",
              "packets/s",
              {{"lost", {}}, {"NACKs sent", {}}, {"resent by server", {}}}};

    // Totals as of the previous tick; subtracting them from the current ones gives the figures for
    // one second.
    uint64_t last_audio_sent = 0, last_video_sent = 0, last_audio_read = 0, last_video_read = 0;
    uint64_t last_blocks = 0, last_off = 0;
    double last_jb = 0;
    double last_nacks = 0, last_lost = 0;
    ServerVideo server_before, server_now;
    std::vector<std::string> key_notes;
    // Ticks sit at fixed offsets from start, so a slow pass does not shift later ones. For a run
    // of 10 s the tenth tick coincides with end, and the loop stops after it.
    for (int second = 1; NowMs() < end; ++second) {
        const int64_t tick = start + static_cast<int64_t>(second) * 1000;
        // The main thread also answers key fetches as soon as they come.
        while (NowMs() < tick) {
            std::unique_lock<std::mutex> lk(reports.lock);
            // The predicate covers spurious wake-ups as well as a request queued before the wait
            // began. On timeout the queue is empty and the outer loop ends.
            reports.wake.wait_until(lk, Clock::time_point(std::chrono::milliseconds(tick)),
                                    [&] { return !reports.key_fetches.empty(); });
            while (!reports.key_fetches.empty()) {
                const std::string fetch = reports.key_fetches.front();
                reports.key_fetches.pop_front();
                // The lock is dropped while the key is requested and set, because OnMessage needs
                // it and would otherwise hold up the library's threads. The request text was
                // copied out and removed first, so the queue may change meanwhile.
                lk.unlock();
                std::string key_text, reason;
                if (query.FetchKey(fetch, &key_text, &reason)) {
                    const int rc = sub->Ioctl("set_aes_key", const_cast<char*>(key_text.c_str()));
                    key_notes.push_back(rc == VEXNET_OK ? "stream key fetched and set"
                                                        : "the library refused the stream key");
                } else {
                    key_notes.push_back("key fetch failed: " + reason);
                }
                std::fprintf(con, "  %s\n", key_notes.back().c_str());
                lk.lock();
            }
        }
        std::map<std::string, std::string> p, s;
        double nacks = 0, lost = 0;
        {
            // Takes one consistent copy, so the server query and printing below run without the
            // lock.
            std::lock_guard<std::mutex> g(reports.lock);
            p = reports.publisher;
            s = reports.subscriber;
            nacks = reports.nacks_sent;
            lost = reports.video_lost;
        }
        const double t = second;
        // Converts bit/s to kbit/s and keeps a negative value out of the plot.
        const double target = std::max(0.0, StatValue(p, "stableTargetRateBps") / 1000.0);
        const double sent = StatValue(p, "vidkbpsout") + StatValue(p, "audkbpsout");
        const auto window = latency.Take();
        const uint64_t blocks = c.audio_blocks - last_blocks, off = c.audio_blocks_off - last_off;
        // Packets come in at the pace they are played out, so the playout buffer grows only
        // by stretching (preemptive expand) and shrinks only by squeezing (accelerate): its
        // change over the second is the net stretch, in percent of the time played.
        const double jb = StatValue(s, "cacheDuration");
        // Milliseconds gained over 1000 ms, as a percentage: a buffer going from 120 to 150 ms
        // gives +3.0%. The first second has no earlier value to compare with, so it shows 0.
        const double stretch = second > 1 ? (jb - last_jb) / 10.0 : 0.0;
        const double conceal = blocks > 0 ? 100.0 * static_cast<double>(off) / blocks : 0.0;
        if (o.query_port != 0) AskServerVideo(query, &server_now);
        // After a failed query server_now is unchanged, so this second shows 0 and the next
        // successful one includes the missed packets. Without a query port it stays 0.
        const double resent =
            static_cast<double>(server_now.nacks_served - server_before.nacks_served);
        server_before = server_now;
        std::fprintf(
            con,
            "[%3d/%d s] sent a %3llu v %2llu | recv a %3llu v %2llu | target %5.0f sent %5.0f "
            "kbps | conceal %4.1f%% stretch %+5.1f%% | jb %4.0f vjb %4.0f ms | nack %3.0f "
            "resent %3.0f | lat a %3.0f/%3.0f v %3.0f/%3.0f ms\n",
            second, o.duration_s, static_cast<unsigned long long>(c.audio_sent - last_audio_sent),
            static_cast<unsigned long long>(c.video_sent - last_video_sent),
            static_cast<unsigned long long>(c.audio_read - last_audio_read),
            static_cast<unsigned long long>(c.video_read - last_video_read), target, sent, conceal,
            stretch, jb, StatValue(s, "vjb_target_delay"), nacks - last_nacks, resent,
            Quantile(window.audio, 0.5), Quantile(window.audio, 0.95), Quantile(window.video, 0.5),
            Quantile(window.video, 0.95));
        std::fflush(con);
        rate.series[0].points.push_back({t, target});
        rate.series[1].points.push_back({t, sent});
        lat.series[0].points.push_back({t, Quantile(window.audio, 0.5)});
        lat.series[1].points.push_back({t, Quantile(window.audio, 0.95)});
        lat.series[2].points.push_back({t, Quantile(window.video, 0.5)});
        lat.series[3].points.push_back({t, Quantile(window.video, 0.95)});
        abuf.series[0].points.push_back({t, jb});
        abuf.series[1].points.push_back({t, conceal});
        vbuf.series[0].points.push_back({t, StatValue(s, "vjb_target_delay")});
        vbuf.series[1].points.push_back({t, StatValue(s, "videoQueueDuration")});
        loss.series[0].points.push_back({t, lost - last_lost});
        loss.series[1].points.push_back({t, nacks - last_nacks});
        loss.series[2].points.push_back({t, resent});
        last_audio_sent = c.audio_sent;
        last_video_sent = c.video_sent;
        last_audio_read = c.audio_read;
        last_video_read = c.video_read;
        last_blocks = c.audio_blocks;
        last_off = c.audio_blocks_off;
        last_jb = jb;
        last_nacks = nacks;
        last_lost = lost;
    }

    // The order matters: both threads must finish before the connections they use are destroyed,
    // and the reader must be done before its files are closed. The counters are final after the
    // joins.
    stop = true;
    sender.join();
    reader.join();
    sub.reset();
    pub.reset();
    wav.Close();
    h264.Close();

    const auto all = latency.All();
    Report report;
    report.title = "vexnet demo: " + std::to_string(o.duration_s) + " s over the loopback server";
    auto add = [&](const std::string& k, const std::string& v) {
        report.summary.push_back({k, v});
    };
    auto num = [](uint64_t v) { return std::to_string(v); };
    add("path impairment", o.impairment.empty() ? "none" : o.impairment);
    add("encryption", o.encrypt ? "on (key from the server's key service)" : "off");
    add("API", o.player ? "player plug-in table" : "flat connection API");
    add("audio frames sent / PCM blocks read", num(c.audio_sent) + " / " + num(c.audio_read));
    add("video frames sent / read", num(c.video_sent) + " / " + num(c.video_read));
    add("video frames identical to what was sent", num(latency.video_matched()));
    add("video frames marked incomplete", num(c.video_incomplete));
    add("writes refused", num(c.write_refused));
    add("audio blocks off the tone's level (concealment estimate)",
        Percent(static_cast<double>(c.audio_blocks_off), static_cast<double>(c.audio_blocks)));
    add("video latency p50 / p95",
        std::to_string(static_cast<int>(Quantile(all.video, 0.5))) + " / " +
            std::to_string(static_cast<int>(Quantile(all.video, 0.95))) + " ms");
    add("audio latency p50 / p95",
        std::to_string(static_cast<int>(Quantile(all.audio, 0.5))) + " / " +
            std::to_string(static_cast<int>(Quantile(all.audio, 0.95))) + " ms");
    {
        // Callbacks write these fields under the same lock.
        std::lock_guard<std::mutex> g(reports.lock);
        add("NACKs sent by the subscriber", std::to_string(static_cast<long>(reports.nacks_sent)));
        add("connection-lost messages", std::to_string(reports.connection_lost));
    }
    // The total from the last query that succeeded, as the server reported it.
    if (o.query_port != 0) add("video packets resent by the server", num(server_now.nacks_served));
    for (const std::string& note : key_notes) add("key", note);
    add("files", o.out_dir + "/received.wav, " + o.out_dir + "/received.h264");
    report.plots = {rate, lat, abuf, vbuf, loss};
    const std::string html = o.out_dir + "/report.html";
    // Written before the check for received media, so a run that received nothing still leaves a
    // report to examine.
    if (!WriteHtmlReport(html, report, why)) return 1;

    std::fprintf(con, "\nsummary\n");
    for (const auto& kv : report.summary)
        std::fprintf(con, "  %-56s %s\n", kv.first.c_str(), kv.second.c_str());
    std::fprintf(con, "  %-56s %s\n", "report", html.c_str());
    // Receiving only one of the two kinds also fails the run, and the reason names the missing
    // one.
    if (c.audio_read == 0 || c.video_read == 0) {
        *why = c.audio_read == 0 && c.video_read == 0
                   ? "nothing was received (is the loopback server running on 127.0.0.1:" +
                         std::to_string(o.sfu_port) + "?)"
               : c.audio_read == 0 ? "no audio was received"
                                   : "no video was received";
        return 1;
    }
    return 0;
}

}  // namespace demo
