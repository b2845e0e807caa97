// CPU time of the library's own threads for one published and one subscribed audio+video
// stream (Opus 48 kHz, H.264 at the set rate and 30 fps) through the flat API against the
// in-process loopback media server. Threads are told apart by when they appear: those that
// exist before the first connection (the host's, the server's) are left out, the ones that
// start with the publisher count for it, the rest for the subscriber. Per-thread figures come
// from /proc/self/task/<tid>/schedstat (time on CPU; stat user + system where it is missing).
//
// Most of a thread's cost on an idle stream is waking up. Bare threads that only sleep the
// way the library's loops do run through the same window; each library thread is set against
// the one of its loop, which splits its figure into the wake-up floor and the work above it.
// Heap allocations are counted per thread by this executable's own malloc (not under a
// sanitizer, whose allocator must stay in charge).
//
//   vex_bench_system_cpu [seconds [video_kbps]]   (defaults 20 and 2000)

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "system_load.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEX_BENCH_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEX_BENCH_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VEX_BENCH_COUNT_ALLOCATIONS
#define VEX_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {

// One thread's allocation count, claimed by its id on its first allocation. The table is
// static storage, so counting never allocates; a thread that finds it full goes uncounted.
struct AllocSlot {
    std::atomic<int> tid{0};
    std::atomic<uint64_t> count{0};
};
constexpr size_t kAllocSlots = 4096;
AllocSlot gAllocSlots[kAllocSlots];

#if VEX_BENCH_COUNT_ALLOCATIONS
thread_local AllocSlot* tAllocSlot = nullptr;

void CountAllocation() {
    AllocSlot* slot = tAllocSlot;
    if (slot == nullptr) {
        const int tid = static_cast<int>(syscall(SYS_gettid));
        for (size_t i = 0; i < kAllocSlots && slot == nullptr; ++i) {
            AllocSlot& s = gAllocSlots[(static_cast<size_t>(tid) + i) % kAllocSlots];
            int expected = 0;
            if (s.tid.compare_exchange_strong(expected, tid) || expected == tid) {
                slot = &s;
            }
        }
        if (slot == nullptr) {
            return;
        }
        tAllocSlot = slot;
    }
    slot->count.fetch_add(1, std::memory_order_relaxed);
}
#endif

// Allocations so far by thread id.
std::map<int, uint64_t> AllocationsByThread() {
    std::map<int, uint64_t> out;
    for (const AllocSlot& s : gAllocSlots) {
        const int tid = s.tid.load();
        if (tid != 0) {
            out[tid] = s.count.load(std::memory_order_relaxed);
        }
    }
    return out;
}

}  // namespace

#if VEX_BENCH_COUNT_ALLOCATIONS
// glibc's own entry points; free, and everything else, stay glibc's.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

extern "C" void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
#endif

using namespace sysbench;

namespace {

// The sleeps of the library's loops; bare reference threads run each.
// kWaitOnly: a thread with no timer, woken only when it has work (log output); no floor.
enum class Loop { kSleep5, kPacer5, kSleep10, kSleep40, kNanosleep50, kWaitOnly, kNone };

struct LoopInfo {
    Loop loop;
    const char* what;
};
const LoopInfo kLoops[] = {
    {Loop::kSleep5, "5 ms sleep per turn (workers, audio sender, jitter buffer)"},
    {Loop::kPacer5, "5 ms rounds on a monotonic schedule (pacer)"},
    {Loop::kSleep10, "10 ms idle sleep (socket reader)"},
    {Loop::kSleep40, "40 ms sleep (message output, command queues)"},
    {Loop::kNanosleep50, "50 ms sleep (log service)"},
};
constexpr int kSleepersPerLoop = 2;

// The loop a library thread runs, by its name as /proc shows it (15 characters at most).
Loop LoopOf(const std::string& comm) {
    static const std::map<std::string, Loop> kByName = {
        {"PacedSenderThr", Loop::kPacer5},   {"SocketReaderThr", Loop::kSleep10},
        {"LocalStateCheck", Loop::kSleep5},  {"RemoteStateChec", Loop::kSleep5},
        {"AudioSenderThr", Loop::kSleep5},   {"AJBThr", Loop::kSleep5},
        {"MessageOutputTh", Loop::kSleep40}, {"QormContext1Com", Loop::kSleep40},
        {"Api0CmdQueueThr", Loop::kSleep40}, {"KivServiceThr", Loop::kNanosleep50},
        {"LogOutputThr", Loop::kWaitOnly},
    };
    const auto it = kByName.find(comm);
    return it == kByName.end() ? Loop::kNone : it->second;
}

// A thread that only sleeps as one loop does, until it is destroyed.
class Sleeper {
public:
    explicit Sleeper(Loop loop) : loop_(loop), thread_([this] { Run(); }) {}
    ~Sleeper() {
        stop_ = true;
        thread_.join();
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    Loop loop() const { return loop_; }
    int tid() const {
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
        return tid_.load();
    }

private:
    void Run() {
        tid_ = static_cast<int>(syscall(SYS_gettid));
        const auto start = std::chrono::steady_clock::now();
        int64_t schedule = 0;
        while (!stop_) {
            switch (loop_) {
                case Loop::kSleep5:
                    usleep(5000);
                    break;
                case Loop::kPacer5: {
                    schedule += 5;
                    const auto wake = start + std::chrono::milliseconds(schedule);
                    if (std::chrono::steady_clock::now() < wake) {
                        std::this_thread::sleep_until(wake);
                    }
                    break;
                }
                case Loop::kSleep10:
                    usleep(10000);
                    break;
                case Loop::kSleep40:
                    usleep(40000);
                    break;
                case Loop::kNanosleep50:
                case Loop::kWaitOnly:
                case Loop::kNone: {
                    const timespec t{0, 50 * 1000 * 1000};
                    nanosleep(&t, nullptr);
                    break;
                }
            }
        }
    }

    const Loop loop_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tid_{0};
    std::thread thread_;
};

struct Window {
    std::map<int, TaskTime> before;
    std::map<int, TaskTime> after;
    std::map<int, uint64_t> allocBefore;
    std::map<int, uint64_t> allocAfter;
    double wallMs = 0;

    double CpuMs(int tid) const {
        const auto a = after.find(tid);
        if (a == after.end()) {
            return 0;
        }
        const auto b = before.find(tid);
        return a->second.cpu_ms - (b == before.end() ? 0.0 : b->second.cpu_ms);
    }
    uint64_t Switches(int tid) const {
        const auto a = after.find(tid);
        if (a == after.end()) {
            return 0;
        }
        const auto b = before.find(tid);
        return a->second.switches - (b == before.end() ? 0 : b->second.switches);
    }
    uint64_t Allocations(int tid) const {
        const auto a = allocAfter.find(tid);
        if (a == allocAfter.end()) {
            return 0;
        }
        const auto b = allocBefore.find(tid);
        return a->second - (b == allocBefore.end() ? 0 : b->second);
    }
    double PerSecond(double count) const { return count * 1000.0 / wallMs; }
    double Percent(double ms) const { return 100.0 * ms / wallMs; }
};

// The reference threads' CPU per loop, as the mean of one thread.
std::map<Loop, double> FloorMs(const Window& w,
                               const std::vector<std::unique_ptr<Sleeper>>& sleepers) {
    std::map<Loop, double> sum;
    std::map<Loop, int> n;
    for (const auto& s : sleepers) {
        sum[s->loop()] += w.CpuMs(s->tid());
        n[s->loop()] += 1;
    }
    std::map<Loop, double> out;
    for (const auto& [loop, ms] : sum) {
        out[loop] = ms / n[loop];
    }
    return out;
}

void PrintFloor(const Window& w, const std::vector<std::unique_ptr<Sleeper>>& sleepers) {
    const std::map<Loop, double> floor = FloorMs(w, sleepers);
    std::printf("wake-up floor: bare threads that only sleep as the loops do, same window\n");
    for (const LoopInfo& info : kLoops) {
        uint64_t switches = 0;
        for (const auto& s : sleepers) {
            if (s->loop() == info.loop) {
                switches += w.Switches(s->tid());
            }
        }
        std::printf("    %-58s %6.3f %%  %5.0f wake-ups/s\n", info.what,
                    w.Percent(floor.at(info.loop)),
                    w.PerSecond(static_cast<double>(switches)) / kSleepersPerLoop);
    }
}

// One stream's threads: measured, the floor of its thread set, the work above it.
void PrintSplit(const char* what, const Window& w, const std::set<int>& tids,
                const std::map<Loop, double>& floor) {
    struct Row {
        int threads = 0;
        double ms = 0;
        double floorMs = 0;
        bool known = true;
        uint64_t switches = 0;
        uint64_t allocations = 0;
    };
    std::map<std::string, Row> rows;
    Row total;
    for (const int tid : tids) {
        const auto a = w.after.find(tid);
        if (a == w.after.end()) {
            continue;
        }
        Row& r = rows[a->second.comm];
        const Loop loop = LoopOf(a->second.comm);
        const double floorMs =
            loop == Loop::kNone || loop == Loop::kWaitOnly ? 0.0 : floor.at(loop);
        r.threads += 1;
        r.ms += w.CpuMs(tid);
        r.floorMs += floorMs;
        r.known = r.known && loop != Loop::kNone;
        r.switches += w.Switches(tid);
        r.allocations += w.Allocations(tid);
        total.ms += w.CpuMs(tid);
        total.floorMs += floorMs;
        total.allocations += w.Allocations(tid);
    }
    std::printf(
        "%s: %.2f %% of one core = wake-up floor %.2f %% + work %.2f %%; %.0f allocations/s\n",
        what, w.Percent(total.ms), w.Percent(total.floorMs), w.Percent(total.ms - total.floorMs),
        w.PerSecond(static_cast<double>(total.allocations)));
    std::printf("    %-16s %-4s %9s %9s %9s %11s %10s\n", "thread", "n", "measured", "floor",
                "work", "wake-ups/s", "allocs/s");
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, r] : rows) {
        order.emplace_back(r.ms, name);
    }
    std::sort(order.rbegin(), order.rend());
    for (const auto& [ms, name] : order) {
        const Row& r = rows.at(name);
        char floorText[16] = "?";
        char workText[16] = "?";
        if (r.known) {
            std::snprintf(floorText, sizeof(floorText), "%.3f %%", w.Percent(r.floorMs));
            std::snprintf(workText, sizeof(workText), "%.3f %%", w.Percent(r.ms - r.floorMs));
        }
        std::printf("    %-16s x%-3d %7.3f %% %9s %9s %11.0f %10.0f\n", name.c_str(), r.threads,
                    w.Percent(r.ms), floorText, workText,
                    w.PerSecond(static_cast<double>(r.switches)) / r.threads,
                    w.PerSecond(static_cast<double>(r.allocations)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int videoKbps = argc > 2 ? std::atoi(argv[2]) : 2000;
    const CannedMedia media(videoKbps, 30);
    testsfu::TestSfu sfu(ServerOptions());
    if (!StartServer(sfu)) {
        return 1;
    }
    const std::string url = StreamUrl(sfu.port(), "cpu");
    const std::set<int> outside = TaskIds();

    void* publisher = OpenPublisher(url);
    if (publisher == nullptr) {
        return 1;
    }
    PacedPublisher pub(publisher, media, NowMs());
    // The publisher's threads are those that start while it opens and sends its first media.
    const double settle = NowMs() + 500;
    while (NowMs() < settle) {
        pub.Pump(NowMs());
        usleep(1000);
    }
    const std::set<int> withPublisher = TaskIds();
    const std::set<int> publisherIds = NewIds(outside, withPublisher);

    Reader reader;
    reader.handle = OpenSubscriber(url);
    if (reader.handle == nullptr) {
        return 1;
    }
    // Warm-up: the subscription starts and its buffers fill before the window opens.
    const double warm = NowMs() + 3000;
    while (NowMs() < warm) {
        pub.Pump(NowMs());
        reader.Drain();
        usleep(1000);
    }
    const std::set<int> subscriberIds = NewIds(withPublisher, TaskIds());

    std::vector<std::unique_ptr<Sleeper>> sleepers;
    std::set<int> sleeperIds;
    for (const LoopInfo& info : kLoops) {
        for (int k = 0; k < kSleepersPerLoop; ++k) {
            sleepers.push_back(std::make_unique<Sleeper>(info.loop));
            sleeperIds.insert(sleepers.back()->tid());
        }
    }

    const uint64_t videoBefore = reader.video_frames;
    const uint64_t samplesBefore = reader.audio_samples;
    Window w;
    w.allocBefore = AllocationsByThread();
    w.before = TaskTimes();
    const double start = NowMs();
    const double end = start + seconds * 1000.0;
    while (NowMs() < end) {
        pub.Pump(NowMs());
        reader.Drain();
        usleep(1000);
    }
    w.after = TaskTimes();
    w.allocAfter = AllocationsByThread();
    w.wallMs = NowMs() - start;
    const double wall = w.wallMs;
    const std::set<int> lateIds =
        NewIds(sleeperIds, NewIds(outside, NewIds(publisherIds, NewIds(subscriberIds, TaskIds()))));

    std::printf(
        "CPU of the library's threads over %.1f s, video %d kbit/s at 30 fps, Opus 48 kHz "
        "(goal: at most 1.5 %% of one core each)\n",
        wall / 1000, videoKbps);
    PrintFloor(w, sleepers);
    const std::map<Loop, double> floor = FloorMs(w, sleepers);
    PrintSplit("published stream", w, publisherIds, floor);
    PrintSplit("subscribed stream", w, subscriberIds, floor);
    if (!lateIds.empty()) {
        PrintSplit("threads started in the window", w, lateIds, floor);
    }
    std::set<int> host;
    host.insert(getpid());
    PrintCpu("host thread (writes, reads, polling; reference)", CpuDelta(w.before, w.after, host),
             wall, 1);
    PrintCpu("loopback server and other threads present before (reference)",
             CpuDelta(w.before, w.after, NewIds(host, outside)), wall, 1);
    if (VEX_BENCH_COUNT_ALLOCATIONS) {
        uint64_t all = 0;
        for (const auto& [tid, n] : w.allocAfter) {
            all += n - (w.allocBefore.count(tid) ? w.allocBefore.at(tid) : 0);
        }
        std::printf("heap allocations of the whole process: %.0f per second\n",
                    w.PerSecond(static_cast<double>(all)));
    } else {
        std::printf("heap allocations: not counted under a sanitizer\n");
    }
    std::printf("delivered in the window: %.1f video frames/s, %.0f audio samples/s\n",
                (reader.video_frames - videoBefore) * 1000.0 / wall,
                (reader.audio_samples - samplesBefore) * 1000.0 / wall);

    sleepers.clear();
    vex_net_destroy_connection(reader.handle);
    vex_net_destroy_connection(publisher);
    sfu.Stop();
    return 0;
}
