// A host log callback that calls back into the library: every getter, one of which logs on
// each call. Without a guard each logged line enters the callback again until the stack runs
// out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api/conn_manager.h"
#include "api/qorm_context1.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

constexpr char kUrl[] = "rtmp://127.0.0.1/live/reentry";

struct Host {
    std::atomic<void*> handle{nullptr};  // null: the callback only counts
    std::atomic<int> inFlight{0};
    std::atomic<int> deepest{0};
    // Lines of the buffered-media getter and of the unknown one that reached the host.
    std::atomic<int> cacheLines{0};
    std::atomic<int> unsupportedLines{0};
};

thread_local int tDepth = 0;

void CallEveryGetter(void* h) {
    int64_t value = 0;
    lur_worker_demux_info info;
    int32_t pub[2] = {0, 0};
    int uid = 0;
    vex_net_get_video_cache_size(h, 1, &value);
    vex_net_get_stream_info(h, 1, 0, &info);
    vex_net_get_pub_info(h, 0, pub);
    vex_net_get_uid_with_url(h, kUrl, &uid);
    vex_net_get_param(h, 1, 0, &value);
    int32_t type = 1;
    vex_net_ioctl(h, 1, "get_state", &type);
    vex_net_ioctl(h, 1, "get_stream_info", &info);
    vex_net_stream_info2_t info2;
    memset(&info2, 0, sizeof(info2));
    vex_net_ioctl(h, 1, "get_stream_info2", &info2);
    vex_net_ioctl(h, 0, "get_pub_info", pub);
    vex_net_uid_query_t query = {kUrl, 0};
    vex_net_ioctl(h, 1, "get_uid_value", &query);
    // Logged at level 0 on every call.
    vex_net_ioctl(h, 1, "no_such_getter", nullptr);
}

int CallingLog(void* opaque, int, const char* format, va_list) {
    Host* host = static_cast<Host*>(opaque);
    ++host->inFlight;
    const int depth = ++tDepth;
    int deepest = host->deepest.load();
    while (depth > deepest && !host->deepest.compare_exchange_weak(deepest, depth)) {
    }
    if (std::strncmp(format, "jitterbufferDuration", 20) == 0) {
        ++host->cacheLines;
    }
    if (std::strncmp(format, "Unsupported command", 19) == 0) {
        ++host->unsupportedLines;
    }
    void* h = host->handle.load();
    if (h != nullptr) {
        CallEveryGetter(h);
    }
    --tDepth;
    --host->inFlight;
    return 0;
}

TEST(LogReentryTest, CallbackThatCallsEveryGetterIsNotEnteredAgain) {
    Host host;
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.log_callback = &CallingLog;
    cfg.log_opaque = &host;
    net_connection_t* handle = vex_net_create_connection(&cfg);
    ASSERT_NE(nullptr, handle);
    const std::string url = std::string(kUrl) + "@sfu_ip=127.0.0.1&sfu_port=9";
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    ASSERT_EQ(1, vex_net_subscribe_open(handle, &stream));
    // Empty output buffers for the handle's user: the buffered-media getter logs every call.
    QormContext1* ctx = vex_net_find_handle(handle, true)->context;
    const uint32_t uid = static_cast<uint32_t>(ctx->GetAppPrivData());
    ctx->UnlockUser(ctx->LockUser(uid, true));

    // The test's own calls are the only ones outside the callback: what the callback's calls
    // log is dropped. A line may reach the host from another thread of the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto arrives = [&](const std::atomic<int>& lines) {
        while (lines.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return lines.load();
    };
    host.handle = handle;
    int64_t cache = -5;
    EXPECT_EQ(VEXNET_OK, vex_net_get_video_cache_size(handle, 1, &cache));
    EXPECT_EQ(0, cache);
    EXPECT_EQ(1, arrives(host.cacheLines));
    // The guard ends with the callback: the next line reaches the host again.
    EXPECT_EQ(VEXNET_ENODEV, vex_net_ioctl(handle, 1, "no_such_getter", nullptr));
    EXPECT_EQ(1, arrives(host.unsupportedLines));

    host.handle = nullptr;
    while (host.inFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(0, host.inFlight.load());
    EXPECT_EQ(1, host.deepest.load());
    EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(handle));
}

}  // namespace
}  // namespace vextest
