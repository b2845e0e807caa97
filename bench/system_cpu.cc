// CPU time of the library's own threads for one published and one subscribed audio+video
// stream (Opus 48 kHz, H.264 at the set rate and 30 fps) through the flat API against the
// in-process loopback media server. Threads are told apart by when they appear: those that
// exist before the first connection (the host's, the server's) are left out, the ones that
// start with the publisher count for it, the rest for the subscriber. Per-thread figures come
// from /proc/self/task/<tid>/schedstat (time on CPU; stat user + system where it is missing).
//
//   vex_bench_system_cpu [seconds [video_kbps]]   (defaults 20 and 2000)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "system_load.h"

using namespace sysbench;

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

    const uint64_t videoBefore = reader.video_frames;
    const uint64_t samplesBefore = reader.audio_samples;
    const auto before = TaskTimes();
    const double start = NowMs();
    const double end = start + seconds * 1000.0;
    while (NowMs() < end) {
        pub.Pump(NowMs());
        reader.Drain();
        usleep(1000);
    }
    const auto after = TaskTimes();
    const double wall = NowMs() - start;
    const std::set<int> lateIds =
        NewIds(outside, NewIds(publisherIds, NewIds(subscriberIds, TaskIds())));

    std::printf(
        "CPU of the library's threads over %.1f s, video %d kbit/s at 30 fps, Opus 48 kHz "
        "(goal: at most 1.5 %% of one core each)\n",
        wall / 1000, videoKbps);
    PrintCpu("published stream", CpuDelta(before, after, publisherIds), wall, 1);
    PrintCpu("subscribed stream", CpuDelta(before, after, subscriberIds), wall, 1);
    if (!lateIds.empty()) {
        PrintCpu("threads started in the window", CpuDelta(before, after, lateIds), wall, 1);
    }
    std::set<int> host;
    host.insert(getpid());
    PrintCpu("host thread (writes, reads, polling; reference)", CpuDelta(before, after, host), wall,
             1);
    PrintCpu("loopback server and other threads present before (reference)",
             CpuDelta(before, after, NewIds(host, outside)), wall, 1);
    std::printf("delivered in the window: %.1f video frames/s, %.0f audio samples/s\n",
                (reader.video_frames - videoBefore) * 1000.0 / wall,
                (reader.audio_samples - samplesBefore) * 1000.0 / wall);

    vex_net_destroy_connection(reader.handle);
    vex_net_destroy_connection(publisher);
    sfu.Stop();
    return 0;
}
