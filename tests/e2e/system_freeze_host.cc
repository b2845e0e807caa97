// A host process for the freeze test: it publishes and plays one stream on two connections,
// as a host application does, and reports on standard output every 20 ms what it has read:
// "<steady ms> <audio ms read> <video frames read> <sessions started by the player> <sessions
// started by the publisher>". The
// test freezes and resumes this whole process; the host ends when its standard input closes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/engine_messages.h"
#include "system_host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <stream url>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    systest::Publisher pub(url);
    if (!pub.ok()) {
        std::fprintf(stderr, "publisher: %s\n", pub.error().c_str());
        return 1;
    }
    pub.Start();
    systest::Player player(url);
    if (!player.ok()) {
        std::fprintf(stderr, "player: %s\n", player.error().c_str());
        return 1;
    }
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                systest::Clock::now().time_since_epoch());
            std::printf("%lld %lld %d %d %d\n", static_cast<long long>(now.count()),
                        static_cast<long long>(player.Audio().duration_ms), player.video_count(),
                        player.messages().Count(vexqorm::kEngineMsgSfuAddress),
                        pub.messages().Count(vexqorm::kEngineMsgSfuAddress));
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    done = true;
    reporter.join();
    player.StopReading();
    pub.Stop();
    return 0;
}
