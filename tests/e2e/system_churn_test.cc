// Many host threads creating, opening, writing or reading, and destroying connections at
// once while one publisher keeps sending: every call returns its documented code and nothing
// races (this test runs under ThreadSanitizer in the test run; a long version belongs to the
// reliability runs).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "system_host.h"

namespace systest {
namespace {

TEST(SystemChurn, CreateOpenUseDestroyAcrossThreads) {
    LoopbackServer server;
    const std::string url = server.Url("churn");
    Publisher steady(url);
    ASSERT_TRUE(steady.ok()) << steady.error();
    steady.Start();

    constexpr int kThreads = 4;
    const auto end = Clock::now() + std::chrono::seconds(4);
    std::atomic<int> cycles{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; Clock::now() < end; ++i) {
                net_conn_cfg_t cfg;
                net_conn_cfg_init(&cfg);
                cfg.local.audio_format = VEXNET_AUDIO_OPUS;
                cfg.local.aac_profile = 0;
                net_connection_t* h = vex_net_create_connection(&cfg);
                if (h == nullptr) {
                    ++bad;
                    continue;
                }
                net_stream_cfg_t stream = {};
                // Odd rounds publish streams of their own, even rounds play the steady one.
                const std::string own = server.Url("churn-" + std::to_string(t));
                stream.url = (i % 2) ? own.c_str() : url.c_str();
                const bool publish = i % 2 != 0;
                const int rc =
                    publish ? vex_net_publish_open(h, &stream) : vex_net_subscribe_open(h, &stream);
                if (rc != (publish ? 0 : 1)) ++bad;
                for (int k = 0; k < 20; ++k) {
                    if (publish) {
                        const uint8_t opus[] = {0xF8, 0xFF, 0xFE};  // one 20 ms silent frame
                        lur_frame* f = demo::NewHostFrame(opus, sizeof(opus));
                        f->type = 1;
                        f->pts = f->dts = k * 20;
                        f->duration = 20;
                        if (vex_net_write(h, 0, &f) != VEXNET_OK) demo::FreeHostFrame(f);
                    } else {
                        lur_frame* f = nullptr;
                        if (vex_net_read(h, 1, &f) == 1) f->free_func(f);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (vex_net_destroy_connection(h) != VEXNET_OK) ++bad;
                ++cycles;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    steady.Stop();
    EXPECT_EQ(0, bad.load());
    EXPECT_GE(cycles.load(), kThreads * 2);
}

}  // namespace
}  // namespace systest
