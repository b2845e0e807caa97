// Many connections in one process against one in-process loopback media server: N subscribe
// connections (each audio+video) and M publish connections, subscriptions spread round robin
// over the published streams. Reports the CPU of the library's threads, resident memory and
// thread count, in total and per connection, and what each subscription delivered (video
// frame rate, the slowest and longest-frozen stream, audio sample rate) to show the streams
// stay healthy at that scale.
//
//   vex_bench_system_scale [subscribers [publishers [seconds [video_kbps]]]]
//   (defaults 10, 2, 20, 2000; the full-scale figure is 50 10)

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "system_load.h"

using namespace sysbench;

namespace {

// Bytes the allocator has handed out and not had back, mapped blocks included.
long HeapKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct Subscription {
    Reader reader;
    double last_video = 0;
    double longest_gap = 0;  // the longest time without a video frame in the window
    uint64_t video_start = 0;
    uint64_t samples_start = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int subscribers = argc > 1 ? std::atoi(argv[1]) : 10;
    const int publishers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    const int videoKbps = argc > 4 ? std::atoi(argv[4]) : 2000;
    const CannedMedia media(videoKbps, 30);
    testsfu::TestSfu sfu(ServerOptions());
    if (!StartServer(sfu)) {
        return 1;
    }
    const std::set<int> outside = TaskIds();
    const long rssBase = RssKb();
    const long threadsBase = ThreadCount();
    const long heapBase = HeapKb();

    Publishers pubs;
    if (!pubs.Open(sfu.port(), "scale", publishers, media)) {
        return 1;
    }
    const auto pump = [&] { pubs.Pump(); };
    const double settle = NowMs() + 500;
    while (NowMs() < settle) {
        pump();
        usleep(1000);
    }
    const long rssPub = RssKb();
    const long threadsPub = ThreadCount();
    const long heapPub = HeapKb();

    // Subscribers open on their own thread while the host keeps writing: opens that held up
    // the writes would send the publishers' backlog as a burst, and the first audio/video
    // alignment of a subscription would keep that offset for good.
    std::vector<Subscription> subs(subscribers);
    std::vector<std::atomic<void*>> opened(subscribers);
    std::atomic<bool> openFailed{false};
    std::thread opener([&] {
        for (int s = 0; s < subscribers && !openFailed; ++s) {
            void* h =
                OpenSubscriber(StreamUrl(sfu.port(), "scale" + std::to_string(s % publishers)));
            if (h == nullptr) {
                openFailed = true;
            }
            opened[s] = h;
        }
    });
    for (int s = 0; s < subscribers && !openFailed;) {
        pump();
        if (opened[s] != nullptr) {
            subs[s].reader.handle = opened[s];
            ++s;
        }
        for (int k = 0; k < s; ++k) {
            subs[k].reader.Drain();
        }
        usleep(1000);
    }
    opener.join();
    if (openFailed) {
        return 1;
    }
    const auto drainAll = [&](bool inWindow) {
        for (auto& s : subs) {
            s.reader.Drain(
                [&](int, double t) {
                    if (inWindow && s.last_video > 0) {
                        s.longest_gap = std::max(s.longest_gap, t - s.last_video);
                    }
                    s.last_video = t;
                },
                [](double) {});
        }
    };
    const double warm = NowMs() + 3000;
    while (NowMs() < warm) {
        pump();
        drainAll(false);
        usleep(1000);
    }
    const std::set<int> libraryIds = NewIds(outside, TaskIds());

    for (auto& s : subs) {
        s.video_start = s.reader.video_frames;
        s.samples_start = s.reader.audio_samples;
    }
    const auto before = TaskTimes();
    const double start = NowMs();
    const double end = start + seconds * 1000.0;
    while (NowMs() < end) {
        pump();
        drainAll(true);
        usleep(1000);
    }
    const auto after = TaskTimes();
    const double wall = NowMs() - start;
    const long rssAll = RssKb();
    const long threadsAll = ThreadCount();
    const long heapAll = HeapKb();

    const int connections = subscribers + publishers;
    std::printf(
        "%d subscribe and %d publish connections over %.1f s, video %d kbit/s at 30 fps, "
        "Opus 48 kHz\n",
        subscribers, publishers, wall / 1000, videoKbps);
    PrintCpu("library threads", CpuDelta(before, after, libraryIds), wall, connections);
    std::set<int> host;
    host.insert(getpid());
    PrintCpu("host thread (reference)", CpuDelta(before, after, host), wall, 1);
    PrintCpu("loopback server (reference)", CpuDelta(before, after, NewIds(host, outside)), wall,
             1);
    std::printf(
        "resident memory: %ld kB before, %+ld kB with the publishers (%.0f kB each), %+ld "
        "kB with the subscribers (%.0f kB each)\n",
        rssBase, rssPub - rssBase, double(rssPub - rssBase) / publishers, rssAll - rssPub,
        subscribers > 0 ? double(rssAll - rssPub) / subscribers : 0.0);
    std::printf(
        "heap in use: %ld kB before, %+ld kB with the publishers (%.0f kB each), %+ld kB "
        "with the subscribers (%.0f kB each)\n",
        heapBase, heapPub - heapBase, double(heapPub - heapBase) / publishers, heapAll - heapPub,
        subscribers > 0 ? double(heapAll - heapPub) / subscribers : 0.0);
    std::printf(
        "threads: %ld before, %+ld with the publishers (%.1f each), %+ld with the "
        "subscribers (%.1f each)\n",
        threadsBase, threadsPub - threadsBase, double(threadsPub - threadsBase) / publishers,
        threadsAll - threadsPub,
        subscribers > 0 ? double(threadsAll - threadsPub) / subscribers : 0.0);
    if (subscribers > 0) {
        double minFps = 1e9;
        double maxGap = 0;
        double minRate = 1e9;
        for (const auto& s : subs) {
            minFps = std::min(minFps, (s.reader.video_frames - s.video_start) * 1000.0 / wall);
            maxGap = std::max(maxGap, s.longest_gap);
            minRate = std::min(minRate, (s.reader.audio_samples - s.samples_start) * 1000.0 / wall);
        }
        std::printf(
            "subscriptions: slowest %.1f video frames/s, longest video gap %.0f ms, "
            "slowest audio %.0f samples/s\n",
            minFps, maxGap, minRate);
    }

    // What the connections hold at the end of the window: closing them gives it back. The
    // figures above also count what the publishers and the loopback server's relay history
    // gained during the window.
    for (auto& s : subs) {
        vex_net_destroy_connection(s.reader.handle);
    }
    const long heapNoSubs = HeapKb();
    pubs.Close();
    const long heapNoPubs = HeapKb();
    std::printf(
        "heap given back at the end: %ld kB closing the subscribers (%.0f kB each), %ld kB "
        "closing the publishers (%.0f kB each)\n",
        heapAll - heapNoSubs, subscribers > 0 ? double(heapAll - heapNoSubs) / subscribers : 0.0,
        heapNoSubs - heapNoPubs, double(heapNoSubs - heapNoPubs) / publishers);
    sfu.Stop();
    return 0;
}
