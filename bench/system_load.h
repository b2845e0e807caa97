// Shared pieces of the whole-system benchmarks: canned Opus and H.264 media written through the
// flat API at real pace, and the process's own figures from /proc (per-thread CPU time, resident
// memory, thread count).
#pragma once

#include <dirent.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bitstream_fixtures.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace sysbench {

using Clock = std::chrono::steady_clock;

constexpr int kAudioStepMs = 20;
constexpr int kBurstEveryFrames = 25;  // a loud burst every 500 ms
constexpr int kBurstFrames = 5;        // 100 ms of it
constexpr double kLoudRms = 1500.0;

inline double NowMs() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// One thread of this process: its name and the CPU time it has used (user + system).
struct TaskTime {
    std::string comm;
    double cpu_ms = 0;
    uint64_t switches = 0;  // voluntary and involuntary context switches: about its wake-ups
};

// Every thread of this process by id, from /proc/self/task/<tid>/stat and schedstat.
inline std::map<int, TaskTime> TaskTimes() {
    std::map<int, TaskTime> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return out;
    }
    const double tickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) {
            continue;
        }
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue;
        }
        // "tid (comm) state ..." where comm may hold spaces: fields count from the last ')'.
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        std::string f;
        while (rest >> f) {
            fields.push_back(f);
        }
        // After the name: state is field 3 of the line, utime 14 and stime 15.
        if (fields.size() < 13) {
            continue;
        }
        TaskTime t;
        t.comm = line.substr(open + 1, close - open - 1);
        t.cpu_ms = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * tickMs;
        // The scheduler's own count is in ns where the kernel keeps it, finer than clock ticks.
        std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        double runNs = 0;
        if (sched >> runNs) {
            t.cpu_ms = runNs / 1e6;
        }
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string row;
        while (std::getline(status, row)) {
            if (row.find("ctxt_switches:") != std::string::npos) {
                t.switches += std::strtoull(row.c_str() + row.find(':') + 1, nullptr, 10);
            }
        }
        out[tid] = t;
    }
    closedir(dir);
    return out;
}

inline std::set<int> TaskIds() {
    std::set<int> ids;
    for (const auto& [tid, t] : TaskTimes()) {
        ids.insert(tid);
    }
    return ids;
}

// A field of /proc/self/status in its own unit (kB for memory).
inline long StatusField(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':') {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

inline long RssKb() { return StatusField("VmRSS"); }
inline long ThreadCount() { return StatusField("Threads"); }

// CPU used by `tids` between two samples, summed per thread name.
struct CpuByName {
    std::map<std::string, double> ms;
    std::map<std::string, int> threads;
    std::map<std::string, uint64_t> switches;
    double total_ms = 0;
};

inline CpuByName CpuDelta(const std::map<int, TaskTime>& before,
                          const std::map<int, TaskTime>& after, const std::set<int>& tids) {
    CpuByName out;
    for (const auto& [tid, t] : after) {
        if (tids.count(tid) == 0) {
            continue;
        }
        const auto b = before.find(tid);
        const double used = t.cpu_ms - (b == before.end() ? 0.0 : b->second.cpu_ms);
        out.ms[t.comm] += used;
        out.threads[t.comm] += 1;
        out.switches[t.comm] += t.switches - (b == before.end() ? 0 : b->second.switches);
        out.total_ms += used;
    }
    return out;
}

inline void PrintCpu(const char* what, const CpuByName& cpu, double wallMs, double perUnits) {
    std::printf("%s: %.2f %% of one core", what, 100.0 * cpu.total_ms / wallMs);
    if (perUnits > 1) {
        std::printf(" (%.3f %% per connection)", 100.0 * cpu.total_ms / wallMs / perUnits);
    }
    std::printf("\n");
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, ms] : cpu.ms) {
        rows.emplace_back(ms, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [ms, name] : rows) {
        const int n = cpu.threads.at(name);
        std::printf("    %-16s x%-3d %7.3f %%  %7.0f wake-ups/s per thread\n", name.c_str(), n,
                    100.0 * ms / wallMs, cpu.switches.at(name) * 1000.0 / wallMs / n);
    }
}

inline std::set<int> NewIds(const std::set<int>& before, const std::set<int>& after) {
    std::set<int> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(out, out.end()));
    return out;
}

inline void FreeHostFrame(lur_frame* frame) {
    delete[] frame->data;
    delete frame;
}

inline bool Write(void* handle, const std::vector<uint8_t>& bytes, int type, int64_t pts,
                  uint32_t flag) {
    auto* frame = new lur_frame();
    frame->data = new uint8_t[bytes.size()];
    std::memcpy(frame->data, bytes.data(), bytes.size());
    frame->size = static_cast<int32_t>(bytes.size());
    frame->type = type;
    frame->pts = pts;
    frame->dts = pts;
    frame->flag = flag;
    frame->free_func = FreeHostFrame;
    if (vex_net_write(handle, 0, &frame) == VEXNET_OK) {
        return true;
    }
    FreeHostFrame(frame);
    return false;
}

// Canned media: a loop of Opus packets (a quiet tone with a loud burst every 500 ms) and H.264
// frames of the set rate that carry their index, so a reader can time each one.
class CannedMedia {
public:
    CannedMedia(int videoKbps, int fps) : fps_(fps) {
        int err = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        std::vector<int16_t> pcm(960);
        std::vector<uint8_t> packet(1500);
        for (int f = 0; f < kBurstEveryFrames; ++f) {
            const double level = f < kBurstFrames ? 8000 : 300;
            for (int i = 0; i < 960; ++i) {
                pcm[i] = static_cast<int16_t>(level *
                                              std::sin(2 * M_PI * 440 * (f * 960 + i) / 48000.0));
            }
            const int bytes = opus_encode(encoder, pcm.data(), 960, packet.data(), 1500);
            audio_.emplace_back(packet.begin(), packet.begin() + std::max(bytes, 0));
        }
        opus_encoder_destroy(encoder);
        // A key frame every 2 s four times the size of the others, together at `videoKbps`.
        const int gop = 2 * fps;
        const double bytesPerGop = videoKbps * 1000.0 / 8 * 2;
        delta_bytes_ = static_cast<size_t>(bytesPerGop / (gop - 1 + 4));
        key_bytes_ = 4 * delta_bytes_;
        gop_ = gop;
    }

    int video_step_ms() const { return 1000 / fps_; }
    bool IsKey(int index) const { return index % gop_ == 0; }
    const std::vector<uint8_t>& Audio(int index) const { return audio_[index % audio_.size()]; }
    static bool IsBurstStart(int index) { return index % kBurstEveryFrames == 0; }

    std::vector<uint8_t> Video(int index) const {
        const bool key = IsKey(index);
        std::vector<uint8_t> v = vextest::H264Baseline320x240UnitStart(key);
        v.push_back(key ? 0x65 : 0x41);
        v.push_back(0x88);
        for (int i = 0; i < 4; ++i) {
            v.push_back(static_cast<uint8_t>(0x80 | ((index >> (7 * i)) & 0x7f)));
        }
        v.insert(v.end(), key ? key_bytes_ : delta_bytes_, static_cast<uint8_t>(1 + index % 200));
        return v;
    }

    static int VideoIndex(const lur_frame& f) {
        for (int i = 0; i + 10 <= f.size; ++i) {
            const uint8_t* d = f.data + i;
            if (d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] == 0x65 || d[3] == 0x41) &&
                d[4] == 0x88) {
                int index = 0;
                for (int k = 0; k < 4; ++k) {
                    index |= (d[5 + k] & 0x7f) << (7 * k);
                }
                return index;
            }
        }
        return -1;
    }

private:
    int fps_;
    int gop_ = 60;
    size_t key_bytes_ = 0;
    size_t delta_bytes_ = 0;
    std::vector<std::vector<uint8_t>> audio_;
};

// Writes one publisher's media at real pace from the host's loop.
class PacedPublisher {
public:
    PacedPublisher(void* handle, const CannedMedia& media, double start)
        : handle_(handle), media_(media), next_audio_(start), next_video_(start) {}

    // Writes what is due at `now`; returns the write time of a burst's first packet, or -1.
    double Pump(double now) {
        double burstAt = -1;
        while (now >= next_audio_) {
            if (Write(handle_, media_.Audio(audio_index_), 1, int64_t(audio_index_) * kAudioStepMs,
                      0) &&
                CannedMedia::IsBurstStart(audio_index_)) {
                burstAt = NowMs();
                last_burst_pts_ = int64_t(audio_index_) * kAudioStepMs;
            }
            ++audio_index_;
            next_audio_ += kAudioStepMs;
        }
        while (now >= next_video_) {
            const int step = media_.video_step_ms();
            if (Write(handle_, media_.Video(video_index_), 0, int64_t(video_index_) * step,
                      media_.IsKey(video_index_) ? 5u : 0u)) {
                video_written_[video_index_] = NowMs();
                video_written_.erase(video_written_.begin(),
                                     video_written_.lower_bound(video_index_ - 300));
            }
            ++video_index_;
            next_video_ += step;
        }
        return burstAt;
    }

    // When the frame of `index` was written, or -1.
    double VideoWrittenAt(int index) const {
        const auto it = video_written_.find(index);
        return it == video_written_.end() ? -1 : it->second;
    }
    int64_t VideoPtsWritten(int index) const { return int64_t(index) * media_.video_step_ms(); }
    // The pts written with the burst Pump last reported.
    int64_t LastBurstPts() const { return last_burst_pts_; }

private:
    void* handle_;
    const CannedMedia& media_;
    double next_audio_;
    double next_video_;
    int audio_index_ = 0;
    int video_index_ = 0;
    int64_t last_burst_pts_ = 0;
    std::map<int, double> video_written_;
};

inline double Rms(const lur_frame& f) {
    const auto* s = reinterpret_cast<const int16_t*>(f.data);
    const int n = f.size / 2;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(s[i]) * s[i];
    }
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

// What one subscription delivered: frames, audio samples, and the loud bursts heard.
struct Reader {
    void* handle = nullptr;
    uint64_t video_frames = 0;
    uint64_t audio_frames = 0;
    uint64_t audio_samples = 0;
    bool loud = false;
    // The pts of the frame the callbacks of Drain are told of.
    int64_t read_pts = 0;

    // Reads everything waiting; `onVideo(index, t)` and `onBurst(t)` see what arrived.
    template <typename OnVideo, typename OnBurst>
    void Drain(OnVideo onVideo, OnBurst onBurst) {
        lur_frame* frame = nullptr;
        while (vex_net_read(handle, 1, &frame) == 1) {
            const double t = NowMs();
            read_pts = frame->pts;
            if (frame->type == 0) {
                ++video_frames;
                onVideo(CannedMedia::VideoIndex(*frame), t);
            } else {
                ++audio_frames;
                audio_samples += frame->size / 2;
                const bool isLoud = Rms(*frame) > kLoudRms;
                if (isLoud && !loud) {
                    onBurst(t);
                }
                loud = isLoud;
            }
            frame->free_func(frame);
        }
    }
    void Drain() {
        Drain([](int, double) {}, [](double) {});
    }
};

inline std::string StreamUrl(uint16_t port, const std::string& name) {
    return "rtmp://127.0.0.1/live/" + name + "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

// The loopback server keeps the last datagram only: its record of every datagram would
// otherwise be most of the heap measured.
inline testsfu::Options ServerOptions() {
    testsfu::Options o;
    o.max_records = 1;
    return o;
}

// The loopback server with publish answers that accept the offered tracks.
inline bool StartServer(testsfu::TestSfu& sfu) {
    if (!sfu.Start()) {
        std::fprintf(stderr, "loopback media server did not start\n");
        return false;
    }
    sfu.SetScript(testsfu::kPub, testsfu::Script::EchoOffer());
    return true;
}

// A publisher on a connection record the caller filled; returns once the publish is answered
// (or after 10 s).
inline void* OpenPublisherWith(const std::string& url, const net_conn_cfg_t& cfg) {
    void* handle = vex_net_create_connection(&cfg);
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    if (handle == nullptr || vex_net_publish_open(handle, &stream) != VEXNET_OK) {
        std::fprintf(stderr, "publish open failed\n");
        return nullptr;
    }
    int32_t info[2] = {0, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (vex_net_get_pub_info(handle, 0, info) != VEXNET_OK && Clock::now() < deadline) {
        usleep(5000);
    }
    return handle;
}

// The record the canned media needs: Opus audio, H.264 video.
inline net_conn_cfg_t PublisherConfig() {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.local.audio_format = VEXNET_AUDIO_OPUS;
    cfg.local.aac_profile = 0;
    return cfg;
}

inline void* OpenPublisher(const std::string& url) {
    return OpenPublisherWith(url, PublisherConfig());
}

// A subscriber on a connection record the caller filled (callbacks, buffering).
inline void* OpenSubscriberWith(const std::string& url, const net_conn_cfg_t& cfg) {
    void* handle = vex_net_create_connection(&cfg);
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    if (handle == nullptr || vex_net_subscribe_open(handle, &stream) != 1) {
        std::fprintf(stderr, "subscribe open failed\n");
        return nullptr;
    }
    return handle;
}

inline void* OpenSubscriber(const std::string& url, int64_t buffering = -1) {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.remote.buffering_duration = buffering;
    return OpenSubscriberWith(url, cfg);
}

// M publishers of the canned media on streams "<prefix>0" ... written at real pace by Pump.
class Publishers {
public:
    bool Open(uint16_t port, const std::string& prefix, int count, const CannedMedia& media) {
        for (int p = 0; p < count; ++p) {
            void* h = OpenPublisher(StreamUrl(port, prefix + std::to_string(p)));
            if (h == nullptr) {
                return false;
            }
            handles_.push_back(h);
            paced_.push_back(std::make_unique<PacedPublisher>(h, media, NowMs()));
        }
        return true;
    }

    void Pump() {
        const double now = NowMs();
        for (auto& p : paced_) {
            p->Pump(now);
        }
    }

    void Close() {
        for (void* h : handles_) {
            vex_net_destroy_connection(h);
        }
        handles_.clear();
        paced_.clear();
    }

    ~Publishers() { Close(); }

private:
    std::vector<void*> handles_;
    std::vector<std::unique_ptr<PacedPublisher>> paced_;
};

// The value at fraction q of a sorted, non-empty sample.
inline double SortedAt(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, size_t(q * sorted.size()))];
}

inline void ReportLatency(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-6s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-6s samples %4zu  p50 %6.1f ms  p95 %6.1f ms  min %6.1f ms  max %6.1f ms\n",
                what, v.size(), SortedAt(v, 0.50), SortedAt(v, 0.95), v.front(), v.back());
}

inline double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return SortedAt(v, q);
}

}  // namespace sysbench
