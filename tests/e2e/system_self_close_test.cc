// A host callback that runs on one of a subscription's own threads removes that very
// subscription: the subscriber's log callback on its worker, the cipher's decrypt callback,
// which also runs on the worker, and the log callback on the audio render thread. The stream
// must close while the thread is still inside the callback, and the destroy must return.

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/host_cipher.h"
#include "system_host.h"
#include "testsfu/key_service.h"
#include "vexnet/lur_player.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::seconds;

// Names the library gives its threads, cut to the 15 characters Linux keeps.
constexpr const char* kSubscriberWorker = "RemoteStateChec";
constexpr const char* kRenderThread = "AJBThr";

// What the callbacks work on; process-wide, as the player table's log callback is.
struct SelfClosingHost {
    // The thread whose callback removes the subscription, or null while nothing is to happen.
    std::atomic<const char*> closeOn{nullptr};
    std::atomic<bool> fromDecrypt{false};
    std::atomic<void*> subscriber{nullptr};
    // The subscription's stream as the library keeps it, without the server options.
    std::string stream;
    std::atomic<bool> removed{false};
    std::atomic<int> removeResult{1};
    // Whether the callback subscribes the stream again right after, as a host that changes
    // what it plays does.
    std::atomic<bool> resubscribe{false};
    std::atomic<int> resubscribeResult{1};
    std::atomic<bool> returned{false};
    std::atomic<bool> deleted{false};
};

SelfClosingHost& Host() {
    static SelfClosingHost host;
    return host;
}

bool OnThread(const char* name) {
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof(own));
    return std::strcmp(own, name) == 0;
}

// Removes the subscription once, from the thread the case names, and notes that the
// callback came back out of the library.
void RemoveOwnStream() {
    SelfClosingHost& host = Host();
    const char* thread = host.closeOn.load();
    void* h = host.subscriber.load();
    if (thread == nullptr || h == nullptr || !OnThread(thread) || host.removed.exchange(true)) {
        return;
    }
    host.removeResult = vex_net_unsubscribe(h, host.stream.c_str());
    if (host.resubscribe) {
        host.resubscribeResult = vex_net_subscribe(h, host.stream.c_str(), true, true);
    }
    host.returned = true;
}

int SelfClosingLog(void*, int, const char* format, va_list) {
    if (std::strstr(format, "Deleted remote participant") != nullptr) {
        Host().deleted = true;
    }
    if (!Host().fromDecrypt) {
        RemoveOwnStream();
    }
    return 0;
}

int SelfClosingDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    if (Host().fromDecrypt) {
        RemoveOwnStream();
    }
    if (length <= 0 || length % 16 != 0) {
        return -1;
    }
    return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(context), MBEDTLS_AES_DECRYPT,
                                 static_cast<size_t>(length), iv, in, out);
}

std::string AddressText(void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

struct SelfCloseCase {
    const char* name;
    const char* thread;
    bool decrypt;
    // The render thread logs only as the first audio plays, so that case is set up before.
    bool beforeMedia;
    bool resubscribe;
};

TEST(SystemSelfClose, ACallbackOnASubscriptionsOwnThreadRemovesItAndTheDestroyReturns) {
    const lur_funcs_t* funcs = get_lur_funcs(2);
    ASSERT_NE(nullptr, funcs);
    ASSERT_EQ(VEXNET_OK,
              funcs->preconfig("LogCallback",
                               AddressText(reinterpret_cast<void*>(&SelfClosingLog)).c_str()));
    ASSERT_EQ(VEXNET_OK, demo::InstallHostCipher());
    ASSERT_EQ(VEXNET_OK, vex_net_set_aes_handle(
                             "AesDecryptCallback",
                             AddressText(reinterpret_cast<void*>(&SelfClosingDecrypt)).c_str()));
    const SelfCloseCase cases[] = {
        {"the worker's log callback", kSubscriberWorker, false, false, false},
        {"the decrypt callback", kSubscriberWorker, true, false, false},
        {"the render thread's log callback", kRenderThread, false, true, false},
        {"the worker's log callback, subscribing again", kSubscriberWorker, false, false, true},
    };
    Watchdog watchdog;
    for (const SelfCloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        watchdog.Stage(std::string("opening the connections, ") + c.name, seconds(60));
        SelfClosingHost& host = Host();
        host.closeOn = nullptr;
        host.fromDecrypt = c.decrypt;
        host.resubscribe = c.resubscribe;
        host.removed = false;
        host.returned = false;
        host.deleted = false;
        LoopbackServer server;
        testsfu::KeyService keys(testsfu::RandomKey());
        const std::vector<uint8_t> contentKey = testsfu::RandomKey();
        host.stream = "rtmp://127.0.0.1/live/self-close";
        ASSERT_TRUE(
            server.sfu().EncryptStream(host.stream, 7, contentKey, keys.WrapKey(contentKey)));
        const std::string url = server.Url("self-close");
        int uid = 0;
        auto pub = std::make_unique<Publisher>(url, true);
        ASSERT_TRUE(pub->ok()) << pub->error();
        pub->Start();
        if (c.beforeMedia) {
            host.closeOn = c.thread;
        }
        auto player = std::make_unique<Player>(url, true);
        ASSERT_TRUE(player->ok()) << player->error();
        host.subscriber = player->connection()->handle();
        ASSERT_EQ(VEXNET_OK, vex_net_get_uid_with_url(host.subscriber, host.stream.c_str(), &uid));
        // Each key fetch (message 106) is answered with the key service's plaintext key.
        size_t answered = 0;
        auto answerFetches = [&] { answered = AnswerKeyFetches(*player, keys, answered); };
        if (!c.beforeMedia) {
            watchdog.Stage(std::string("media, ") + c.name, seconds(60));
            ASSERT_TRUE(WaitUntil(
                [&] {
                    answerFetches();
                    return player->video_count() >= 10 && player->Audio().blocks >= 50;
                },
                seconds(30)))
                << "video read: " << player->video_count() << ", fetches: " << answered;
            host.closeOn = c.thread;
        }

        watchdog.Stage(std::string("the close, ") + c.name, seconds(40));
        EXPECT_TRUE(WaitUntil(
            [&] {
                answerFetches();
                return host.returned && host.deleted;
            },
            seconds(30)))
            << "removed: " << host.removed << ", returned: " << host.returned
            << ", deleted: " << host.deleted;
        EXPECT_EQ(VEXNET_OK, host.removeResult.load());
        int now = 0;
        if (c.resubscribe) {
            EXPECT_EQ(VEXNET_OK, host.resubscribeResult.load());
            EXPECT_EQ(VEXNET_OK,
                      vex_net_get_uid_with_url(host.subscriber, host.stream.c_str(), &now));
            EXPECT_NE(uid, now);
            // The new subscription plays on.
            const int read = player->video_count();
            EXPECT_TRUE(WaitUntil(
                [&] {
                    answerFetches();
                    return player->video_count() >= read + 20;
                },
                seconds(20)))
                << "video read: " << player->video_count() << " of " << read + 20;
        } else {
            EXPECT_EQ(VEXNET_EFAIL,
                      vex_net_get_uid_with_url(host.subscriber, host.stream.c_str(), &now));
        }

        host.closeOn = nullptr;
        host.subscriber = nullptr;
        watchdog.Stage(std::string("destroying the connections, ") + c.name, seconds(60));
        player.reset();
        pub.reset();
    }
}

}  // namespace
}  // namespace systest
