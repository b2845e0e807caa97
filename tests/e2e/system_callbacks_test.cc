// The header lets a host's callbacks call back into the library. Here a log callback calls
// every getter of both connections and a message callback calls every control call that
// leaves the connection open, while media flows from a publisher to a subscriber; and a
// cipher's decrypt callback calls into the subscriber while it decrypts its stream; a log
// callback subscribes and unsubscribes while the server drops the sessions, a facade is stopped
// while its log callback calls it, and a cipher's free callback takes the lock a reading host
// thread holds. Nothing may hang: media keeps flowing, the callbacks keep returning and every
// stop and destroy returns.

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/engine_messages.h"
#include "demo/host_cipher.h"
#include "system_host.h"
#include "testsfu/key_service.h"
#include "vexnet/lur_player.h"
#include "vexnet/qorm_context2.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the callbacks work on. Process-wide, as the log sink of the player table is.
struct CallingHost {
    std::atomic<bool> calling{false};
    // The stream-info getters settle what the stream carries when one kind is late ("audio
    // only"), so they are asked once video plays, as a host asks for the format it plays; both
    // connections are open by then.
    std::atomic<bool> videoPlays{false};
    std::atomic<int> inFlight{0};
    std::atomic<int> logCalls{0};
    std::atomic<int> messageCalls{0};
    std::atomic<bool> decryptCalling{false};
    std::atomic<int> decryptCalls{0};
    // One callback at a time adds and removes a stream: each one's worker logs in turn.
    std::atomic<bool> resubscribing{false};
    std::atomic<int> resubscribeCalls{0};
    std::atomic<void*> publisher{nullptr};
    std::atomic<void*> subscriber{nullptr};
    std::string publisherUrl;
    std::string subscriberUrl;
    std::string extraUrl;
};

CallingHost& Host() {
    static CallingHost host;
    return host;
}

// Counts a callback's calls into the library, so that the test knows when none runs.
class InFlight {
public:
    InFlight() { ++Host().inFlight; }
    ~InFlight() { --Host().inFlight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

void CallEveryGetter(void* h, int index, const std::string& url) {
    int64_t value = 0;
    lur_worker_demux_info info;
    std::memset(&info, 0, sizeof(info));
    int32_t pub[2] = {0, 0};
    int uid = 0;
    vex_net_get_video_cache_size(h, index, &value);
    vex_net_get_pub_info(h, 0, pub);
    vex_net_get_uid_with_url(h, url.c_str(), &uid);
    vex_net_get_param(h, index, 0, &value);
    int32_t type = 1;
    vex_net_ioctl(h, index, "get_state", &type);
    vex_net_ioctl(h, 0, "get_pub_info", pub);
    vex_net_uid_query_t query = {url.c_str(), 0};
    vex_net_ioctl(h, index, "get_uid_value", &query);
    if (Host().videoPlays) {
        vex_net_get_stream_info(h, index, 0, &info);
        vex_net_ioctl(h, index, "get_stream_info", &info);
        vex_net_stream_info2_t info2;
        std::memset(&info2, 0, sizeof(info2));
        info2.uid = uid;
        vex_net_ioctl(h, index, "get_stream_info2", &info2);
    }
}

// Cipher callbacks for the calls that set them; the stream here is not encrypted.
void* CipherCreate() { return nullptr; }
int CipherInit(void*, const uint8_t*, int) { return -1; }
int CipherDecrypt(void*, const uint8_t*, uint8_t*, int, uint8_t*) { return -1; }
void CipherFree(void*) {}

std::string AddressText(void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

void CallEveryControl(void* h, int index, const std::string& url, const std::string& extra) {
    vex_net_ioctl(h, index, "send_pli_request", nullptr);
    int32_t bitrate = 300000;
    vex_net_ioctl(h, index, "set_input_video_bitrate", &bitrate);
    vex_net_ioctl(h, index, "set_aes_key", const_cast<char*>("Msid:none;KeyID:1;Plaintext:k"));
    vex_net_ioctl(h, index, "set_key_value", const_cast<char*>("BufferingDuration=500"));
    vex_net_ioctl(h, index, "set_key_value", const_cast<char*>("Other=1"));
    int64_t interval = 200;
    vex_net_ioctl(h, index, "InfoInterval", &interval);
    vex_net_player_delay_t delay = {10, 20, 30};
    vex_net_ioctl(h, index, "set_player_delay", &delay);
    const std::pair<const char*, std::string> ciphers[] = {
        {"AesInitCallback", AddressText(reinterpret_cast<void*>(&CipherInit))},
        {"AesCreateCallback", AddressText(reinterpret_cast<void*>(&CipherCreate))},
        {"AesDecryptCallback", AddressText(reinterpret_cast<void*>(&CipherDecrypt))},
        {"AesFreeCallback", AddressText(reinterpret_cast<void*>(&CipherFree))},
    };
    // The process-wide settings are plain data that the header asks to be set from one
    // thread, and an open reads them: only the publisher's callback touches them, once both
    // connections are open.
    const bool processWide = index == 0 && Host().videoPlays;
    if (processWide) {
        vex_net_ioctl(h, index, "disableKiv", const_cast<char*>("false"));
        for (const auto& cipher : ciphers) {
            vex_net_ioctl(h, index, cipher.first, const_cast<char*>(cipher.second.c_str()));
            vex_net_set_aes_handle(cipher.first, cipher.second.c_str());
        }
    }
    vex_net_set_param(h, index, 1, 300000);
    vex_net_set_param(h, index, 2, 500);
    vex_net_set_param(h, index, 3, 200);
    static const char kKeyText[] = "Msid:none;KeyID:2;Plaintext:k";
    vex_net_set_param(h, index, 4, static_cast<int64_t>(reinterpret_cast<intptr_t>(kKeyText)));
    vex_net_set_input_video_bitrate(h, index, 300000);
    vex_net_set_buffer_duration(h, index, 500);
    vex_net_set_infocb_invoke_interval(h, index, 200);
    vex_net_set_aes_key(h, index, "Msid:none;KeyID:3;Plaintext:k");
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    vex_net_publish_update(h, 0, &stream);
    vex_net_subscribe_update(h, 1, &stream);
    vex_net_publish_close(h, 0);
    vex_net_subscribe_close(h, 1);
    if (index == 1) {
        // The subscription's own stream is found, another one is added and removed again.
        vex_net_subscribe_arg_t own = {url.c_str(), true, true};
        vex_net_ioctl(h, index, "subscribe", &own);
        vex_net_subscribe(h, url.c_str(), true, true);
        vex_net_subscribe_arg_t other = {extra.c_str(), true, true};
        vex_net_ioctl(h, index, "subscribe", &other);
        vex_net_ioctl(h, index, "unsubscribe", const_cast<char*>(extra.c_str()));
        vex_net_subscribe(h, extra.c_str(), true, false);
        vex_net_unsubscribe(h, extra.c_str());
    }
    void* pointer = nullptr;
    vex_net_cstring_trans_pointer(ciphers[0].second.c_str(), &pointer);
    if (processWide) {
        net_conn_cfg_t record;
        qorm_collect_config(&record);
    }
}

int CallingLog(void*, int, const char*, va_list) {
    CallingHost& host = Host();
    if (!host.calling) {
        return 0;
    }
    InFlight counted;
    ++host.logCalls;
    if (void* h = host.publisher.load()) {
        CallEveryGetter(h, 0, host.publisherUrl);
    }
    if (void* h = host.subscriber.load()) {
        CallEveryGetter(h, 1, host.subscriberUrl);
    }
    return 0;
}

// Calls every getter of both connections; on a worker's last line, logged as the thread that
// is being joined ends, it also adds and removes a stream of the subscriber's own. (Doing that
// on every line would keep the connection's command queue from ever falling idle.)
int ResubscribingLog(void*, int, const char* format, va_list) {
    CallingHost& host = Host();
    if (!host.calling) {
        return 0;
    }
    InFlight counted;
    ++host.logCalls;
    if (void* h = host.publisher.load()) {
        CallEveryGetter(h, 0, host.publisherUrl);
    }
    void* h = host.subscriber.load();
    if (h == nullptr) {
        return 0;
    }
    CallEveryGetter(h, 1, host.subscriberUrl);
    if (std::strstr(format, "Quit thread") != nullptr && !host.resubscribing.exchange(true)) {
        ++host.resubscribeCalls;
        vex_net_subscribe(h, host.extraUrl.c_str(), true, true);
        vex_net_unsubscribe(h, host.extraUrl.c_str());
        host.resubscribing = false;
    }
    return 0;
}

void OnMessage(void* handle, int index, const std::string& url) {
    CallingHost& host = Host();
    if (!host.calling) {
        return;
    }
    InFlight counted;
    ++host.messageCalls;
    CallEveryControl(handle, index, url, host.extraUrl);
}

// The host's decrypt (mbed TLS, on the demo host's contexts) calls into the subscriber as it
// decrypts: a key frame request and a getter now and then, and less often a stream of its
// own subscribed and unsubscribed again, which takes the transport's listener lock.
int CallingDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    CallingHost& host = Host();
    void* h = host.subscriber.load();
    if (host.decryptCalling && h != nullptr) {
        InFlight counted;
        const int call = host.decryptCalls.fetch_add(1);
        if (call % 16 == 0) {
            vex_net_ioctl(h, 1, "send_pli_request", nullptr);
            int64_t cache = 0;
            vex_net_get_video_cache_size(h, 1, &cache);
        }
        if (call % 128 == 0) {
            vex_net_subscribe(h, host.extraUrl.c_str(), true, true);
            vex_net_unsubscribe(h, host.extraUrl.c_str());
        }
    }
    if (length <= 0 || length % 16 != 0) {
        return -1;
    }
    return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(context), MBEDTLS_AES_DECRYPT,
                                 static_cast<size_t>(length), iv, in, out);
}

// Names both connections' stream and the extra one after `name`, and makes `log` the log
// callback the player table takes from the process-wide preconfiguration.
::testing::AssertionResult PrepareCallingHost(LoopbackServer& server, const std::string& name,
                                              int (*log)(void*, int, const char*, va_list)) {
    CallingHost& host = Host();
    host.publisherUrl = server.Url(name);
    host.subscriberUrl = host.publisherUrl;
    host.extraUrl = server.Url(name + "-extra");
    const lur_funcs_t* funcs = get_lur_funcs(2);
    if (funcs == nullptr ||
        funcs->preconfig("LogCallback", AddressText(reinterpret_cast<void*>(log)).c_str()) !=
            VEXNET_OK ||
        funcs->preconfig("LogCbParam", AddressText(&host).c_str()) != VEXNET_OK) {
        return ::testing::AssertionFailure() << "the log callback was refused";
    }
    return ::testing::AssertionSuccess();
}

TEST(SystemHostCallbacks, CallbacksThatCallTheLibraryHangNeitherTheMediaNorTheDestroy) {
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    ASSERT_TRUE(PrepareCallingHost(server, "callbacks", &CallingLog));
    CallingHost& host = Host();

    auto pub = std::make_unique<Publisher>(host.publisherUrl, true);
    ASSERT_TRUE(pub->ok()) << pub->error();
    void* pubHandle = pub->connection()->handle();
    pub->messages().SetHook(
        [pubHandle](int, const std::string&) { OnMessage(pubHandle, 0, Host().publisherUrl); });
    host.publisher = pubHandle;
    host.calling = true;
    watchdog.Stage("media with the callbacks calling in", seconds(90));
    pub->Start();
    auto player = std::make_unique<Player>(host.subscriberUrl, true);
    ASSERT_TRUE(player->ok()) << player->error();
    void* subHandle = player->connection()->handle();
    player->messages().SetHook(
        [subHandle](int, const std::string&) { OnMessage(subHandle, 1, Host().subscriberUrl); });
    host.subscriber = subHandle;

    ASSERT_TRUE(WaitUntil([&] { return player->video_count() >= 30; }, seconds(30)))
        << "video read: " << player->video_count() << ", written: " << pub->video_written();
    host.videoPlays = true;
    // Several seconds of media with both callbacks calling in all along.
    const int before = player->video_count();
    const auto callsBefore = host.logCalls.load() + host.messageCalls.load();
    EXPECT_TRUE(WaitUntil([&] { return player->video_count() >= before + 150; }, seconds(30)))
        << "video read: " << player->video_count() << " of " << before + 150;
    EXPECT_GT(host.logCalls.load(), 0);
    EXPECT_GT(host.messageCalls.load(), 0);
    EXPECT_GT(host.logCalls.load() + host.messageCalls.load(), callsBefore);

    // The header asks a host not to call into a handle that it destroys: the callbacks stop
    // first, and those that run must return.
    host.calling = false;
    watchdog.Stage("the callbacks' return", seconds(20));
    EXPECT_TRUE(WaitUntil([&] { return host.inFlight.load() == 0; }, seconds(10)))
        << host.inFlight.load() << " callbacks still inside the library";
    host.publisher = nullptr;
    host.subscriber = nullptr;
    watchdog.Stage("destroying the connections", seconds(60));
    player.reset();
    pub.reset();
}

TEST(SystemHostCallbacks, ADecryptCallbackThatCallsTheLibraryHangsNeitherTheMediaNorTheDestroy) {
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    testsfu::KeyService keys(testsfu::RandomKey());
    const std::vector<uint8_t> contentKey = testsfu::RandomKey();
    ASSERT_TRUE(server.sfu().EncryptStream("rtmp://127.0.0.1/live/cipher-calls", 7, contentKey,
                                           keys.WrapKey(contentKey)));
    ASSERT_EQ(VEXNET_OK, demo::InstallHostCipher());
    ASSERT_EQ(VEXNET_OK, vex_net_set_aes_handle(
                             "AesDecryptCallback",
                             AddressText(reinterpret_cast<void*>(&CallingDecrypt)).c_str()));
    CallingHost& host = Host();
    host.subscriberUrl = server.Url("cipher-calls");
    host.extraUrl = server.Url("cipher-calls-extra");

    auto pub = std::make_unique<Publisher>(host.subscriberUrl);
    ASSERT_TRUE(pub->ok()) << pub->error();
    pub->Start();
    auto player = std::make_unique<Player>(host.subscriberUrl);
    ASSERT_TRUE(player->ok()) << player->error();
    host.subscriber = player->connection()->handle();
    host.decryptCalling = true;
    watchdog.Stage("media with the decrypt callback calling in", seconds(90));
    // Each key fetch (message 106) is answered with the key service's plaintext key.
    size_t answered = 0;
    auto answerFetches = [&] { answered = AnswerKeyFetches(*player, keys, answered); };
    ASSERT_TRUE(WaitUntil(
        [&] {
            answerFetches();
            return player->video_count() >= 30;
        },
        seconds(30)))
        << "video read: " << player->video_count() << ", fetches: " << answered;
    // Several seconds of decrypted media with the callback calling in all along.
    const int before = player->video_count();
    const int callsBefore = host.decryptCalls.load();
    EXPECT_TRUE(WaitUntil(
        [&] {
            answerFetches();
            return player->video_count() >= before + 150;
        },
        seconds(30)))
        << "video read: " << player->video_count() << " of " << before + 150;
    EXPECT_GT(host.decryptCalls.load(), callsBefore + 128);

    host.decryptCalling = false;
    watchdog.Stage("the callbacks' return", seconds(20));
    EXPECT_TRUE(WaitUntil([&] { return host.inFlight.load() == 0; }, seconds(10)))
        << host.inFlight.load() << " callbacks still inside the library";
    host.subscriber = nullptr;
    watchdog.Stage("destroying the connections", seconds(60));
    player.reset();
    pub.reset();
}

// The server goes silent for a while, then drops both sessions and answers only new ones. Each
// session break joins the subscriber's and the publisher's workers, whose last lines reach a log
// callback that adds and removes streams. The subscription then plays again.
TEST(SystemHostCallbacks, CallbacksThatSubscribeAndUnsubscribeHangNothingThroughAnOutage) {
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    ASSERT_TRUE(PrepareCallingHost(server, "outage-calls", &ResubscribingLog));
    CallingHost& host = Host();

    auto pub = std::make_unique<Publisher>(host.publisherUrl, true);
    ASSERT_TRUE(pub->ok()) << pub->error();
    pub->SetKeyFrameInterval(1);
    host.publisher = pub->connection()->handle();
    host.calling = true;
    watchdog.Stage("media with the callbacks calling in", seconds(90));
    pub->Start();
    auto player = std::make_unique<Player>(host.subscriberUrl, true);
    ASSERT_TRUE(player->ok()) << player->error();
    host.subscriber = player->connection()->handle();
    ASSERT_TRUE(WaitUntil([&] { return player->video_count() >= 30; }, seconds(30)))
        << "video read: " << player->video_count() << ", written: " << pub->video_written();
    host.videoPlays = true;
    const auto published = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(1));
    const auto subscribed = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSub, 0), seconds(1));
    ASSERT_TRUE(published && subscribed);

    watchdog.Stage("the outage and the sessions' return", seconds(150));
    const int callsBefore = host.resubscribeCalls.load();
    const int pubConnects = pub->messages().Count(vexqorm::kEngineMsgConnected);
    const int playerConnects = player->messages().Count(vexqorm::kEngineMsgConnected);
    // The server is away for 3 s, then comes back without the sessions it had.
    server.sfu().SetSilent(true);
    std::this_thread::sleep_for(seconds(3));
    for (const testsfu::Endpoint& end : {published->from, subscribed->from}) {
        testsfu::ImpairmentConfig cut;
        cut.loss = 1.0;
        server.sfu().SetImpairment(testsfu::Direction::kToClient, cut, end);
    }
    server.sfu().SetSilent(false);
    // Both connections connect anew, and a worker that a session break joined has added and
    // removed a stream as it ended.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return pub->messages().Count(vexqorm::kEngineMsgConnected) > pubConnects &&
                   player->messages().Count(vexqorm::kEngineMsgConnected) > playerConnects &&
                   host.resubscribeCalls.load() > callsBefore;
        },
        seconds(60)))
        << "publisher messages: " << pub->messages().Summary()
        << "; player messages: " << player->messages().Summary()
        << "; resubscribed: " << host.resubscribeCalls.load() - callsBefore;
    // And the subscription subscribes again: the host reads video and audio at the tone's
    // level once more, not the concealment of a stream that never comes back.
    watchdog.Stage("media after the outage", seconds(60));
    const int videoBefore = player->video_count();
    const AudioStats audioBefore = player->Audio();
    const auto heard = [](const AudioStats& a) { return a.blocks - a.off_level; };
    EXPECT_TRUE(WaitUntil(
        [&] {
            return player->video_count() >= videoBefore + 30 &&
                   heard(player->Audio()) >= heard(audioBefore) + 50;
        },
        seconds(20)))
        << "video read after the outage: " << player->video_count() - videoBefore
        << ", audio blocks heard: " << heard(player->Audio()) - heard(audioBefore)
        << "; player messages: " << player->messages().Summary();

    host.calling = false;
    watchdog.Stage("the callbacks' return", seconds(20));
    EXPECT_TRUE(WaitUntil([&] { return host.inFlight.load() == 0; }, seconds(10)))
        << host.inFlight.load() << " callbacks still inside the library";
    host.publisher = nullptr;
    host.subscriber = nullptr;
    watchdog.Stage("destroying the connections", seconds(60));
    player.reset();
    pub.reset();
}

// A facade's log callback asks the facade for its user count; Stop joins the threads that log.
struct FacadeHost {
    QormContext2* facade = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<int> callsWhileStopping{0};
    std::atomic<int> inFlight{0};
};

int FacadeCallingLog(void* opaque, int, const char*, va_list) {
    auto* host = static_cast<FacadeHost*>(opaque);
    ++host->inFlight;
    if (host->stopping) {
        ++host->callsWhileStopping;
    }
    host->facade->GetUserCount();
    --host->inFlight;
    return 0;
}

TEST(SystemHostCallbacks, AFacadeStopsWhileItsLogCallbackCallsTheFacade) {
    Watchdog watchdog;
    watchdog.Stage("starting the facade", seconds(60));
    LoopbackServer server;
    setenv("SFUIP", "127.0.0.1", 1);
    setenv("SFUPORT", std::to_string(server.port()).c_str(), 1);
    const std::string url = "rtmp://127.0.0.1/live/facade-calls";
    FacadeHost host;
    QormContext2 facade("facade-calls");
    host.facade = &facade;
    facade.Start(nullptr, url.c_str(), &FacadeCallingLog, &host, nullptr, nullptr, true);
    ASSERT_TRUE(server.sfu().WaitFor(testsfu::IsMsg(testsfu::kCon, 0), seconds(10)));
    const uint32_t kept = facade.AddRemoteParticipant(url.c_str());
    const uint32_t removed = facade.AddRemoteParticipant((url + "-removed").c_str());
    facade.Subscribe(kept, true, true);
    facade.Subscribe(removed, true, true);
    ASSERT_TRUE(server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSub, 0), seconds(10)));
    // Removing a user joins its worker, as Stop joins every thread of the context.
    watchdog.Stage("removing a user", seconds(20));
    facade.Subscribe(removed, false, false);
    EXPECT_EQ(1, facade.GetUserCount());
    watchdog.Stage("stopping the facade", seconds(30));
    host.stopping = true;
    facade.Stop();
    host.stopping = false;
    EXPECT_GT(host.callsWhileStopping.load(), 0);
    EXPECT_EQ(0, facade.GetUserCount());
    EXPECT_EQ(0, host.inFlight.load());
    unsetenv("SFUIP");
    unsetenv("SFUPORT");
}

// The host keeps its cipher contexts under the lock its reading thread holds around each read,
// so the free callback waits for a read to end and a read must never wait for a free.
struct LockingCipher {
    std::mutex lock;
    std::set<void*> live;
    int freed = 0;
};

LockingCipher& Cipher() {
    static LockingCipher cipher;
    return cipher;
}

void* LockingCreate() {
    auto* context = new mbedtls_aes_context;
    mbedtls_aes_init(context);
    std::lock_guard<std::mutex> g(Cipher().lock);
    Cipher().live.insert(context);
    return context;
}

void LockingFree(void* context) {
    {
        std::lock_guard<std::mutex> g(Cipher().lock);
        Cipher().live.erase(context);
        ++Cipher().freed;
    }
    auto* aes = static_cast<mbedtls_aes_context*>(context);
    mbedtls_aes_free(aes);
    delete aes;
}

int FreedContexts() {
    std::lock_guard<std::mutex> g(Cipher().lock);
    return Cipher().freed;
}

TEST(SystemHostCallbacks, ACipherFreedWhileAHostThreadReadsHangsNeitherTheReadNorTheFree) {
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    testsfu::KeyService keys(testsfu::RandomKey());
    const std::vector<uint8_t> contentKey = testsfu::RandomKey();
    const std::string url = server.Url("cipher-free");
    ASSERT_TRUE(server.sfu().EncryptStream("rtmp://127.0.0.1/live/cipher-free", 7, contentKey,
                                           keys.WrapKey(contentKey)));
    ASSERT_EQ(VEXNET_OK, demo::InstallHostCipher());
    ASSERT_EQ(VEXNET_OK,
              vex_net_set_aes_handle("AesCreateCallback",
                                     AddressText(reinterpret_cast<void*>(&LockingCreate)).c_str()));
    ASSERT_EQ(VEXNET_OK,
              vex_net_set_aes_handle("AesFreeCallback",
                                     AddressText(reinterpret_cast<void*>(&LockingFree)).c_str()));

    auto pub = std::make_unique<Publisher>(url);
    ASSERT_TRUE(pub->ok()) << pub->error();
    pub->SetKeyFrameInterval(1);
    pub->Start();
    auto player = std::make_unique<Player>(url, false, false);
    ASSERT_TRUE(player->ok()) << player->error();
    demo::Connection* conn = player->connection();
    std::atomic<bool> done{false};
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
    std::thread reader([&] {
        while (!done) {
            lur_frame* f = nullptr;
            int got = 0;
            {
                std::lock_guard<std::mutex> g(Cipher().lock);
                got = conn->Read(&f);
            }
            if (got != 1 || f == nullptr) {
                std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            ++(f->type == 1 ? audio : video);
            f->free_func(f);
        }
    });
    size_t answered = 0;
    auto answerFetches = [&] { answered = AnswerKeyFetches(*player, keys, answered); };
    watchdog.Stage("decrypted media", seconds(60));
    EXPECT_TRUE(WaitUntil(
        [&] {
            answerFetches();
            return video.load() >= 30 && audio.load() >= 30;
        },
        seconds(30)))
        << "video read: " << video.load() << ", audio read: " << audio.load();

    // A reload ends the subscriber's session: its stream's decryptors are freed while the
    // reader goes on reading, and the new session decrypts with new contexts.
    watchdog.Stage("the reload's free and the media after it", seconds(90));
    const int freedBefore = FreedContexts();
    EXPECT_EQ(0, vex_net_reload(conn->handle()));
    EXPECT_TRUE(WaitUntil([&] { return FreedContexts() > freedBefore; }, seconds(20)));
    const int before = video.load();
    EXPECT_TRUE(WaitUntil(
        [&] {
            answerFetches();
            return video.load() >= before + 30;
        },
        seconds(30)))
        << "video read after the reload: " << video.load() - before;

    watchdog.Stage("destroying the connections", seconds(60));
    done = true;
    reader.join();
    player.reset();
    pub.reset();
    std::lock_guard<std::mutex> g(Cipher().lock);
    EXPECT_TRUE(Cipher().live.empty()) << Cipher().live.size() << " cipher contexts left";
}

}  // namespace
}  // namespace systest
