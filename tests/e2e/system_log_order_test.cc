// A log callback that adds and removes a stream of the subscriber's every so often, while media
// flows from a publisher to a subscriber that a host thread reads: the removal joins the
// stream's worker, whose last lines are logged under the library's locks as it ends. The
// removal returns as fast as it does from any other host thread, the reads go on meanwhile, and
// the lines reach the callback in the order they were logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system_host.h"
#include "vexnet/lur_player.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct ResubscribingHost {
    std::atomic<void*> subscriber{nullptr};
    std::string extraUrl;
    std::atomic<int> lines{0};
    // Callbacks that may still call into the subscriber.
    std::atomic<int> inFlight{0};
    // One callback at a time adds and removes the stream.
    std::atomic<bool> resubscribing{false};
    std::mutex lock;
    std::vector<milliseconds> unsubscribes;
    std::vector<std::string> texts;
};

ResubscribingHost& Host() {
    static ResubscribingHost host;
    return host;
}

int ResubscribingLog(void*, int, const char* format, va_list args) {
    ResubscribingHost& host = Host();
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    {
        std::lock_guard<std::mutex> g(host.lock);
        host.texts.push_back(text);
    }
    ++host.inFlight;
    void* h = host.subscriber.load();
    if (h != nullptr && ++host.lines % 20 == 0 && !host.resubscribing.exchange(true)) {
        vex_net_subscribe(h, host.extraUrl.c_str(), true, true);
        const auto start = Clock::now();
        vex_net_unsubscribe(h, host.extraUrl.c_str());
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        {
            std::lock_guard<std::mutex> g(host.lock);
            host.unsubscribes.push_back(took);
        }
        host.resubscribing = false;
    }
    --host.inFlight;
    return 0;
}

size_t Unsubscribes() {
    std::lock_guard<std::mutex> g(Host().lock);
    return Host().unsubscribes.size();
}

TEST(SystemLogOrder, AnUnsubscribeFromTheLogCallbackReturnsPromptlyWhileReadsGoOn) {
    LoopbackServer server;
    ResubscribingHost& host = Host();
    const std::string url = server.Url("log-order");
    host.extraUrl = server.Url("log-order-extra");
    const lur_funcs_t* funcs = get_lur_funcs(2);
    ASSERT_NE(nullptr, funcs);
    const std::string callback =
        std::to_string(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(&ResubscribingLog)));
    ASSERT_EQ(VEXNET_OK, funcs->preconfig("LogCallback", callback.c_str()));

    auto pub = std::make_unique<Publisher>(url, true);
    ASSERT_TRUE(pub->ok()) << pub->error();
    pub->Start();
    auto player = std::make_unique<Player>(url, true);
    ASSERT_TRUE(player->ok()) << player->error();
    ASSERT_TRUE(WaitUntil([&] { return player->video_count() >= 30; }, seconds(30)))
        << "video read: " << player->video_count() << ", written: " << pub->video_written();

    host.subscriber = player->connection()->handle();
    const int before = player->video_count();
    EXPECT_TRUE(WaitUntil(
        [&] { return Unsubscribes() >= 4 && player->video_count() >= before + 60; }, seconds(60)))
        << "unsubscribes: " << Unsubscribes() << ", video read: " << player->video_count() << " of "
        << before + 60;
    host.subscriber = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return host.inFlight.load() == 0; }, seconds(10)));

    std::vector<milliseconds> unsubscribes;
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> g(host.lock);
        unsubscribes = host.unsubscribes;
        texts = host.texts;
    }
    // The reader kept to the pictures' own schedule: each read's offset from the first, less the
    // picture's time from the first one's, stays within a band.
    const std::vector<ReadVideo> video = player->Video();
    double earliest = 0;
    double latest = 0;
    for (size_t i = before; i < video.size(); ++i) {
        const double late =
            std::chrono::duration<double, std::milli>(video[i].read_at - video[before].read_at)
                .count() -
            static_cast<double>(video[i].pts - video[before].pts);
        earliest = std::min(earliest, late);
        latest = std::max(latest, late);
    }
    EXPECT_LT(latest - earliest, 100) << "from " << earliest << " ms to " << latest << " ms";
    ASSERT_FALSE(unsubscribes.empty());
    EXPECT_LT(std::max_element(unsubscribes.begin(), unsubscribes.end())->count(), 50);

    // The session logs its publish only once the server has accepted the connection.
    const auto connected = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Connect result: 200", 0) == 0;
    });
    const auto published = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Publish ........", 0) == 0;
    });
    ASSERT_NE(texts.end(), published);
    EXPECT_LT(connected - texts.begin(), published - texts.begin());

    player.reset();
    pub.reset();
}

}  // namespace
}  // namespace systest
