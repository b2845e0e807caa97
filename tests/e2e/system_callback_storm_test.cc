// A host whose every callback calls the library: the log sink (holding its own lock for each
// line), the message callback, the cipher's and the AAC decoder's callbacks and the free
// functions of written frames, and the host's reading thread after each frame it frees. A
// seeded generator picks in some of them a call: a statistics getter, a read, or a subscribe,
// unsubscribe or both of a stream of the connection, its own stream where the callback runs on
// that stream's worker. Three streams play on each of two connections: one plain, one
// encrypted, one with AAC audio. After a few seconds of it nothing hangs, every subscription
// still open plays, a read takes whatever frame waits, and the destroys end every thread the
// connections started. Each call is printed as it is made; VEX_STORM_SEED=<seed> runs one seed
// again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo/audio_source.h"
#include "demo/engine_messages.h"
#include "demo/host_cipher.h"
#include "demo/video_encoder.h"
#include "system_host.h"
#include "testsfu/key_service.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kStreams = 3;
constexpr int kCipherStream = 1;
constexpr int kAacStream = 2;
const char* const kStreamNames[kStreams] = {"storm-plain", "storm-cipher", "storm-aac"};
constexpr int kSubscribers = 2;
constexpr auto kStormTime = seconds(3);
// Subscribes and unsubscribes are spaced so that the streams also play in between, and those of
// each site on their own, so that the callbacks that come most often do not take every turn.
constexpr auto kStructuralSpacing = milliseconds(50);
constexpr auto kSiteStructuralSpacing = milliseconds(250);

// Where a call comes from. A log line comes as logged, on the thread that logged it, or as a held
// line passed on later.
enum Site { kLog, kHeldLog, kMessage, kCipher, kAacDecoder, kWrittenFree, kReadFree, kSites };
const char* const kSiteNames[kSites] = {"log", "held log",   "message",  "cipher",
                                        "aac", "write-free", "read-free"};
// One callback in this many makes a call, by how often each comes.
constexpr int kCallOdds[kSites] = {2, 8, 1, 20, 20, 40, 60};

std::string StreamOf(int stream) {
    return std::string("rtmp://127.0.0.1/live/") + kStreamNames[stream];
}

std::string AddressText(void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

class StormSubscriber;

// The subscribing connection whose stream's worker the calling thread is, told by the worker's
// start line, with the uid of that stream.
thread_local StormSubscriber* tOwnConnection = nullptr;
thread_local uint32_t tOwnUid = 0;
// A thread inside a read, whose callbacks read no more, and one inside the storm's own call.
thread_local bool tReading = false;
thread_local bool tInCall = false;

// What the callbacks share: the generator, the sink's lock, the lock over the host's view of what
// is subscribed, and the counts. Process-wide, as the cipher's and the AAC decoder's callbacks are.
class Storm {
public:
    void Reset(int seed) {
        std::lock_guard<std::mutex> g(mPickLock);
        mRng.seed(static_cast<uint32_t>(seed));
        mStart = Clock::now();
        mLastStructural = Clock::time_point();
        for (auto& last : mLastSiteStructural) last = Clock::time_point();
        for (auto& n : mEntered) n = 0;
        mStats = mReads = mStructural = 0;
    }
    void SetSubscribers(std::vector<StormSubscriber*> subscribers) {
        std::lock_guard<std::mutex> g(mPickLock);
        mSubscribers = std::move(subscribers);
    }
    // While on, the callbacks make their calls.
    void SetCalling(bool on) { mCalling = on; }
    // Callbacks of the host's that run now: a connection is destroyed only while none does.
    int inFlight() const { return mInFlight.load(); }
    std::recursive_mutex& sinkLock() { return mSinkLock; }
    // The host's view of the subscriptions, changed only under this lock.
    std::mutex& structureLock() { return mStructureLock; }

    void Enter() { ++mInFlight; }
    void Leave() { --mInFlight; }

    // A callback of `site`; `own` is its connection when it has one.
    void Hook(Site site, StormSubscriber* own);

    std::string Summary() const {
        std::string out = "calls: " + std::to_string(mStructural.load()) + " subscribe or " +
                          "unsubscribe, " + std::to_string(mStats.load()) + " statistics, " +
                          std::to_string(mReads.load()) + " reads; callbacks:";
        for (int i = 0; i < kSites; ++i) {
            out += std::string(" ") + kSiteNames[i] + " " + std::to_string(mEntered[i].load());
        }
        return out;
    }
    int entered(Site site) const { return mEntered[site].load(); }

private:
    enum Op { kStatsOp, kReadOp, kSubscribeOp, kUnsubscribeOp, kResubscribeOp };
    struct Pick {
        Op op = kStatsOp;
        StormSubscriber* connection = nullptr;
        int stream = 0;
        int variant = 0;
        int holdMs = 0;
    };
    bool PickCall(Site site, StormSubscriber* own, Pick* pick);
    void Structural(Site site, const Pick& pick);

    std::mutex mPickLock;
    std::mt19937 mRng;
    Clock::time_point mStart;
    Clock::time_point mLastStructural;
    Clock::time_point mLastSiteStructural[kSites];
    std::vector<StormSubscriber*> mSubscribers;
    std::atomic<bool> mCalling{false};
    std::atomic<int> mInFlight{0};
    std::recursive_mutex mSinkLock;
    std::mutex mStructureLock;
    std::atomic<int> mEntered[kSites] = {};
    std::atomic<int> mStats{0};
    std::atomic<int> mReads{0};
    std::atomic<int> mStructural{0};
};

Storm& TheStorm() {
    static Storm storm;
    return storm;
}

// Counts a callback as inside the library for the host until it returns.
class InCallback {
public:
    InCallback() { TheStorm().Enter(); }
    ~InCallback() { TheStorm().Leave(); }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

int StormLog(void* opaque, int, const char* format, va_list args);

// One subscribing connection with the three streams, read on a host thread of its own.
class StormSubscriber : public CountingReader {
public:
    StormSubscriber(int index, const testsfu::KeyService& keys) : mIndex(index), mKeys(keys) {}

    ~StormSubscriber() {
        StopReading();
        if (mHandle != nullptr) vex_net_destroy_connection(mHandle);
    }
    StormSubscriber(const StormSubscriber&) = delete;
    StormSubscriber& operator=(const StormSubscriber&) = delete;

    bool Open(const std::string& openUrl, std::string* why) {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.log_callback = &StormLog;
        cfg.log_opaque = this;
        cfg.message_callback = &StormSubscriber::OnMessage;
        cfg.message_opaque = this;
        cfg.aacd_create = &AacCreate;
        cfg.aacd_decode = &AacDecode;
        cfg.aacd_close = &AacClose;
        cfg.local.audio_format = VEXNET_AUDIO_OPUS;
        cfg.local.aac_profile = 0;
        mHandle = vex_net_create_connection(&cfg);
        net_stream_cfg_t open = {0, openUrl.c_str(), 0};
        if (mHandle == nullptr || vex_net_subscribe_open(mHandle, &open) != 1) {
            *why = "the subscribe open failed";
            return false;
        }
        mOpen[0] = true;
        for (int s = 1; s < kStreams; ++s) {
            if (vex_net_subscribe(mHandle, StreamOf(s).c_str(), true, true) != VEXNET_OK) {
                *why = "adding " + StreamOf(s) + " failed";
                return false;
            }
            mOpen[s] = true;
        }
        StartReading([this] { return ReadOnce(); });
        return true;
    }

    int index() const { return mIndex; }
    void* handle() const { return mHandle; }
    // Key fetches are answered until the host begins to destroy the connection.
    void StopAnswering() { mAnswering = false; }
    // The host's view of the stream: subscribed or not. Under the storm's structure lock.
    bool open(int stream) const { return mOpen[stream]; }
    void SetOpen(int stream, bool open) { mOpen[stream] = open; }
    int OpenCount() const {
        int n = 0;
        for (bool open : mOpen) n += open ? 1 : 0;
        return n;
    }

    // The uid the library has for the stream; 0 when it has none.
    uint32_t Uid(int stream) const {
        int uid = 0;
        return vex_net_get_uid_with_url(mHandle, StreamOf(stream).c_str(), &uid) == VEXNET_OK
                   ? static_cast<uint32_t>(uid)
                   : 0;
    }
    // A read from a callback, when no other read of this connection runs: 1 with a frame.
    int ReadFromCallback() {
        if (tReading) return 0;
        std::unique_lock<std::mutex> g(mReadLock, std::try_to_lock);
        return g.owns_lock() ? ReadLocked() : 0;
    }

private:
    static int OnMessage(void* opaque, int id, void* text, int64_t length) {
        InCallback in;
        auto* self = static_cast<StormSubscriber*>(opaque);
        if (id == demo::kMsgKeyFetch && self->mAnswering) {
            const std::string fetch = demo::MessageDesc(static_cast<const char*>(text), length);
            const std::string answer = self->mKeys.Answer("key " + fetch);
            if (answer.find("ok ") == 0) {
                const std::string key =
                    fetch.substr(0, fetch.find(";KeyInfo:")) + ";Plaintext:" + answer.substr(3);
                vex_net_set_aes_key(self->mHandle, 1, key.c_str());
            }
        }
        TheStorm().Hook(kMessage, self);
        return 0;
    }

    // A decoder that puts out one access unit of silence for whatever it is given.
    static void* AacCreate(int, int channels) {
        TheStorm().Hook(kAacDecoder, tOwnConnection);
        return new int(channels > 0 ? channels : 1);
    }
    static int AacDecode(void* decoder, const uint8_t*, int, uint8_t* out, unsigned* outBytes) {
        TheStorm().Hook(kAacDecoder, tOwnConnection);
        const unsigned bytes = 1024u * static_cast<unsigned>(*static_cast<int*>(decoder)) * 2u;
        if (*outBytes < bytes) return -1;
        std::memset(out, 0, bytes);
        *outBytes = bytes;
        return 0;
    }
    static void AacClose(void* decoder) {
        TheStorm().Hook(kAacDecoder, tOwnConnection);
        delete static_cast<int*>(decoder);
    }

    int ReadLocked() {
        lur_frame* f = nullptr;
        tReading = true;
        const int got = vex_net_read(mHandle, 1, &f);
        tReading = false;
        return Take(got, f);
    }

    // The host's own read, after which it may call in as well.
    int ReadOnce() {
        int got = 0;
        {
            std::lock_guard<std::mutex> g(mReadLock);
            got = ReadLocked();
        }
        if (got == 1) TheStorm().Hook(kReadFree, this);
        return got;
    }

    const int mIndex;
    const testsfu::KeyService& mKeys;
    net_connection_t* mHandle = nullptr;
    std::atomic<bool> mAnswering{true};
    bool mOpen[kStreams] = {};
    std::mutex mReadLock;
};

int StormLog(void* opaque, int, const char* format, va_list args) {
    // A sink that serialises the lines of several threads holds its lock for the whole line,
    // whatever it does meanwhile.
    std::lock_guard<std::recursive_mutex> sink(TheStorm().sinkLock());
    auto* connection = static_cast<StormSubscriber*>(opaque);
    const uint32_t worker = WorkerUid(format, args);
    if (worker != 0 && connection != nullptr) {
        tOwnConnection = connection;
        tOwnUid = worker;
    }
    TheStorm().Hook(LoggedAsItIs(format) ? kLog : kHeldLog, connection);
    return 0;
}

bool Storm::PickCall(Site site, StormSubscriber* own, Pick* pick) {
    bool ownStream = false;
    {
        std::lock_guard<std::mutex> g(mPickLock);
        if (mSubscribers.empty() || mRng() % kCallOdds[site] != 0) return false;
        pick->connection = own != nullptr ? own : mSubscribers[mRng() % mSubscribers.size()];
        pick->stream = static_cast<int>(mRng() % kStreams);
        // On a stream's own worker, half the calls are about that stream.
        ownStream = own != nullptr && own == tOwnConnection && mRng() % 2 == 0;
        pick->variant = static_cast<int>(mRng() % 6);
        pick->holdMs = static_cast<int>(mRng() % 21);
        const unsigned kind = mRng() % 10;
        const auto now = Clock::now();
        if (kind < 4 || now - mLastStructural < kStructuralSpacing ||
            now - mLastSiteStructural[site] < kSiteStructuralSpacing) {
            pick->op = kind % 2 == 0 ? kStatsOp : kReadOp;
        } else {
            mLastStructural = now;
            mLastSiteStructural[site] = now;
            pick->op = kind < 6 ? kSubscribeOp : kind < 8 ? kUnsubscribeOp : kResubscribeOp;
        }
    }
    for (int s = 0; ownStream && s < kStreams; ++s) {
        if (own->Uid(s) == tOwnUid) pick->stream = s;
    }
    return true;
}

void Storm::Hook(Site site, StormSubscriber* own) {
    InCallback in;
    if (!mCalling || tInCall) return;
    ++mEntered[site];
    Pick pick;
    if (!PickCall(site, own, &pick)) return;
    tInCall = true;
    void* h = pick.connection->handle();
    switch (pick.op) {
        case kStatsOp: {
            ++mStats;
            int64_t value = 0;
            int uid = 0;
            int32_t type = 1;
            lur_worker_demux_info info;
            std::memset(&info, 0, sizeof(info));
            vex_net_stream_info2_t info2;
            std::memset(&info2, 0, sizeof(info2));
            const std::string stream = StreamOf(pick.stream);
            switch (pick.variant) {
                case 0:
                    vex_net_get_video_cache_size(h, 1, &value);
                    break;
                case 1:
                    vex_net_get_stream_info(h, 1, pick.connection->Uid(pick.stream), &info);
                    break;
                case 2:
                    vex_net_get_uid_with_url(h, stream.c_str(), &uid);
                    break;
                case 3:
                    vex_net_ioctl(h, 1, "get_state", &type);
                    break;
                case 4:
                    info2.uid = static_cast<int32_t>(pick.connection->Uid(pick.stream));
                    vex_net_ioctl(h, 1, "get_stream_info2", &info2);
                    break;
                default:
                    vex_net_get_param(h, 1, 0, &value);
                    break;
            }
            break;
        }
        case kReadOp:
            ++mReads;
            pick.connection->ReadFromCallback();
            break;
        default:
            Structural(site, pick);
            break;
    }
    tInCall = false;
}

void Storm::Structural(Site site, const Pick& pick) {
    StormSubscriber& c = *pick.connection;
    const std::string stream = StreamOf(pick.stream);
    {
        // One change at a time, so that the host's view follows the library's; a callback
        // that finds another one changing skips its own.
        std::unique_lock<std::mutex> g(mStructureLock, std::try_to_lock);
        if (!g.owns_lock()) return;
        Op op = pick.op;
        // Each connection keeps one stream at least, so that there is something to play.
        if (!c.open(pick.stream) || (op == kUnsubscribeOp && c.OpenCount() < 2)) {
            op = kSubscribeOp;
        }
        const char* const names[] = {"", "", "subscribe", "unsubscribe", "unsubscribe, subscribe"};
        // Printed before the calls, so that a hang shows the call it hangs in.
        const auto at = std::chrono::duration_cast<milliseconds>(Clock::now() - mStart).count();
        std::fprintf(stderr, "storm +%lldms %s on conn %d: %s %s%s, then %d ms\n",
                     static_cast<long long>(at), kSiteNames[site], c.index(), names[op],
                     kStreamNames[pick.stream],
                     op == kSubscribeOp && c.open(pick.stream) ? " again" : "", pick.holdMs);
        if (op != kSubscribeOp) {
            vex_net_unsubscribe(c.handle(), stream.c_str());
            c.SetOpen(pick.stream, false);
        }
        if (op != kUnsubscribeOp) {
            vex_net_subscribe(c.handle(), stream.c_str(), true, true);
            c.SetOpen(pick.stream, true);
        }
    }
    ++mStructural;
    // The callback returns a little later, as a host's does that does more than this.
    std::this_thread::sleep_for(milliseconds(pick.holdMs));
}

// The cipher of the host's, with a call of the storm in each of its callbacks.
using CreateFn = void* (*)();
using InitFn = int (*)(void*, const uint8_t*, int);
using DecryptFn = int (*)(void*, const uint8_t*, uint8_t*, int, uint8_t*);
using FreeFn = void (*)(void*);
CreateFn gInnerCreate = nullptr;
InitFn gInnerInit = nullptr;
DecryptFn gInnerDecrypt = nullptr;
FreeFn gInnerFree = nullptr;

void* StormCipherCreate() {
    TheStorm().Hook(kCipher, tOwnConnection);
    return gInnerCreate();
}
int StormCipherInit(void* context, const uint8_t* key, int length) {
    TheStorm().Hook(kCipher, tOwnConnection);
    return gInnerInit(context, key, length);
}
int StormCipherDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    TheStorm().Hook(kCipher, tOwnConnection);
    return gInnerDecrypt(context, in, out, length, iv);
}
void StormCipherFree(void* context) {
    TheStorm().Hook(kCipher, tOwnConnection);
    gInnerFree(context);
}

int InstallStormCipher() {
    const int rc = demo::InstallHostCipher();
    if (rc != VEXNET_OK) return rc;
    gInnerCreate = reinterpret_cast<CreateFn>(__cb_aes_create);
    gInnerInit = reinterpret_cast<InitFn>(__cb_aes_init);
    gInnerDecrypt = reinterpret_cast<DecryptFn>(__cb_aes_decrypt);
    gInnerFree = reinterpret_cast<FreeFn>(__cb_aes_free);
    const std::pair<const char*, void*> table[] = {
        {"AesCreateCallback", reinterpret_cast<void*>(&StormCipherCreate)},
        {"AesInitCallback", reinterpret_cast<void*>(&StormCipherInit)},
        {"AesDecryptCallback", reinterpret_cast<void*>(&StormCipherDecrypt)},
        {"AesFreeCallback", reinterpret_cast<void*>(&StormCipherFree)},
    };
    for (const auto& entry : table) {
        const int set = vex_net_set_aes_handle(entry.first, AddressText(entry.second).c_str());
        if (set != VEXNET_OK) return set;
    }
    return VEXNET_OK;
}

// Publishes a small test pattern and Opus, or stand-in AAC access units, from its own thread;
// each written frame's free function calls in as well.
class StormPublisher {
public:
    StormPublisher(const std::string& url, bool aac) : mAac(aac) {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.log_callback = &StormLog;
        cfg.message_callback = &StormPublisher::OnMessage;
        cfg.message_opaque = this;
        cfg.local.audio_format = aac ? VEXNET_AUDIO_AAC : VEXNET_AUDIO_OPUS;
        cfg.local.aac_profile = aac ? 1 : 0;
        mHandle = vex_net_create_connection(&cfg);
        net_stream_cfg_t open = {0, url.c_str(), 0};
        mOpened = mHandle != nullptr && vex_net_publish_open(mHandle, &open) == 0;
    }
    ~StormPublisher() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mHandle != nullptr) vex_net_destroy_connection(mHandle);
    }
    StormPublisher(const StormPublisher&) = delete;
    StormPublisher& operator=(const StormPublisher&) = delete;

    bool ok() const { return mOpened; }
    void Start() {
        int32_t info[2] = {0, 0};
        WaitUntil([&] { return vex_net_get_pub_info(mHandle, 0, info) == 0; }, seconds(10));
        mThread = std::thread([this] { Run(); });
    }

private:
    static int OnMessage(void* opaque, int id, void*, int64_t) {
        auto* self = static_cast<StormPublisher*>(opaque);
        if (id == demo::kMsgKeyFrameRequest) self->mKeyWanted = true;
        TheStorm().Hook(kMessage, nullptr);
        return 0;
    }
    static void FreeWritten(lur_frame* frame) {
        TheStorm().Hook(kWrittenFree, nullptr);
        delete[] frame->data;
        delete frame;
    }
    void Write(const uint8_t* data, size_t size, int type, int64_t pts, uint32_t flag,
               uint32_t duration) {
        auto* f = new lur_frame();
        f->data = new uint8_t[size];
        std::memcpy(f->data, data, size);
        f->size = static_cast<int32_t>(size);
        f->type = type;
        f->pts = f->dts = pts;
        f->flag = flag;
        f->duration = duration;
        f->free_func = &FreeWritten;
        if (vex_net_write(mHandle, 0, &f) != VEXNET_OK) {
            delete[] f->data;
            delete f;
        }
    }
    void Run() {
        demo::VideoSettings settings;
        settings.width = 320;
        settings.height = 180;
        settings.kbps = 200;
        // A new subscription gets its first picture soon.
        settings.keyint_seconds = 1;
        demo::VideoEncoder video(settings);
        demo::AudioEncoder opus;
        if (!video.ok(nullptr) || !opus.ok(nullptr)) return;
        // One AAC access unit is 1024 samples at 48 kHz.
        const double audioMs = mAac ? 1024.0 / 48.0 : demo::kAudioFrameMs;
        const std::vector<uint8_t> accessUnit(48, 0x21);
        const auto start = Clock::now();
        int64_t audioIndex = 0;
        int64_t videoIndex = 0;
        std::vector<uint8_t> packet;
        demo::EncodedVideo frame;
        while (!mStop) {
            const int64_t audioDue =
                static_cast<int64_t>(static_cast<double>(audioIndex) * audioMs);
            const int64_t videoDue = videoIndex * 1000 / settings.fps;
            std::this_thread::sleep_until(start + milliseconds(std::min(audioDue, videoDue)));
            if (audioDue <= videoDue) {
                if (mAac) {
                    Write(accessUnit.data(), accessUnit.size(), 1, audioDue, 0,
                          static_cast<uint32_t>(audioMs));
                } else if (opus.EncodeNext(&packet)) {
                    Write(packet.data(), packet.size(), 1, audioDue, 0, demo::kAudioFrameMs);
                }
                ++audioIndex;
                continue;
            }
            if (video.Encode(videoIndex, videoDue, &frame, mKeyWanted.exchange(false))) {
                Write(frame.annexb.data(), frame.annexb.size(), 0, videoDue, frame.key ? 5u : 0u,
                      0);
            }
            ++videoIndex;
        }
    }

    const bool mAac;
    net_connection_t* mHandle = nullptr;
    bool mOpened = false;
    std::atomic<bool> mKeyWanted{false};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

std::string Staged(const std::string& what, int seed) {
    return what + " (storm seed " + std::to_string(seed) + ")";
}

class SystemCallbackStorm : public ::testing::TestWithParam<int> {};

TEST_P(SystemCallbackStorm, CallsFromEveryCallbackHangNothingAndLeaveEveryStreamPlaying) {
    int seed = GetParam();
    if (const char* replay = std::getenv("VEX_STORM_SEED")) {
        if (seed != 1) GTEST_SKIP() << "VEX_STORM_SEED runs one seed";
        seed = std::atoi(replay);
    }
    std::fprintf(stderr, "storm seed %d (VEX_STORM_SEED=%d runs it again)\n", seed, seed);
    Watchdog watchdog;
    watchdog.Stage(Staged("opening the connections", seed), seconds(60));
    LoopbackServer server;
    testsfu::KeyService keys(testsfu::RandomKey());
    const std::vector<uint8_t> contentKey = testsfu::RandomKey();
    ASSERT_TRUE(server.sfu().EncryptStream(StreamOf(kCipherStream), 7, contentKey,
                                           keys.WrapKey(contentKey)));
    ASSERT_EQ(VEXNET_OK, InstallStormCipher());
    Storm& storm = TheStorm();
    storm.Reset(seed);
    const std::map<int, std::string> threadsBefore = ProcessThreads();

    std::vector<std::unique_ptr<StormPublisher>> pubs;
    for (int s = 0; s < kStreams; ++s) {
        pubs.push_back(
            std::make_unique<StormPublisher>(server.Url(kStreamNames[s]), s == kAacStream));
        ASSERT_TRUE(pubs.back()->ok()) << kStreamNames[s];
        pubs.back()->Start();
    }
    std::vector<std::unique_ptr<StormSubscriber>> subs;
    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(std::make_unique<StormSubscriber>(i, keys));
        std::string why;
        ASSERT_TRUE(subs.back()->Open(server.Url(kStreamNames[0]), &why)) << why;
    }
    storm.SetSubscribers({subs[0].get(), subs[1].get()});

    // Every subscription plays before the storm, and again after it: frames of each read within
    // a few seconds.
    const auto playing = [&](const std::vector<std::pair<uint32_t, FrameCounts>>& from,
                             StormSubscriber& sub, int stream) {
        const uint32_t uid = sub.Uid(stream);
        FrameCounts base;
        for (const auto& f : from) {
            if (f.first == uid) base = f.second;
        }
        const FrameCounts now = sub.Read(uid);
        return uid != 0 && now.video >= base.video + 10 && now.audio >= base.audio + 10;
    };
    const auto allPlaying =
        [&](const std::vector<std::vector<std::pair<uint32_t, FrameCounts>>>& from,
            std::string* silent) {
            silent->clear();
            for (auto& sub : subs) {
                std::lock_guard<std::mutex> g(storm.structureLock());
                for (int s = 0; s < kStreams; ++s) {
                    if (sub->open(s) && !playing(from[sub->index()], *sub, s)) {
                        *silent += "conn " + std::to_string(sub->index()) + " " + kStreamNames[s] +
                                   " (" + std::to_string(sub->Read(sub->Uid(s)).video) +
                                   " video, " + std::to_string(sub->Read(sub->Uid(s)).audio) +
                                   " audio), ";
                    }
                }
            }
            return silent->empty();
        };
    const auto snapshot = [&] {
        std::vector<std::vector<std::pair<uint32_t, FrameCounts>>> out(kSubscribers);
        for (auto& sub : subs) {
            for (int s = 0; s < kStreams; ++s) {
                const uint32_t uid = sub->Uid(s);
                out[sub->index()].push_back({uid, sub->Read(uid)});
            }
        }
        return out;
    };
    std::string silent;
    watchdog.Stage(Staged("media of every subscription", seed), seconds(60));
    const auto beforeStorm = snapshot();
    ASSERT_TRUE(WaitUntil([&] { return allPlaying(beforeStorm, &silent); }, seconds(30)))
        << "not playing: " << silent;

    watchdog.Stage(Staged("the storm", seed), seconds(30));
    storm.SetCalling(true);
    std::this_thread::sleep_for(kStormTime);
    storm.SetCalling(false);
    // A call that hangs ends the test here, with the stage's name and the calls printed so far.
    watchdog.Stage(Staged("the callbacks' return", seed), seconds(15));
    WaitUntil([&] { return storm.inFlight() == 0; }, seconds(30));

    watchdog.Stage(Staged("media of the subscriptions left open", seed), seconds(20));
    for (auto& sub : subs) {
        std::lock_guard<std::mutex> g(storm.structureLock());
        for (int s = 0; s < kStreams; ++s) {
            EXPECT_EQ(sub->open(s), sub->Uid(s) != 0)
                << "conn " << sub->index() << " " << kStreamNames[s]
                << ": the library's view of the subscription differs from the calls made";
        }
    }
    const auto afterStorm = snapshot();
    EXPECT_TRUE(WaitUntil([&] { return allPlaying(afterStorm, &silent); }, seconds(3)))
        << "not playing 3 s after the storm: " << silent;

    watchdog.Stage(Staged("reads after a pause", seed), seconds(30));
    for (auto& sub : subs) {
        EXPECT_GE(sub->DrainAfterPause(), 10)
            << "conn " << sub->index()
            << ": frames read before a read returned 0, after 500 ms unread";
    }

    watchdog.Stage(Staged("destroying the connections", seed), seconds(60));
    for (auto& sub : subs) sub->StopAnswering();
    WaitUntil([&] { return storm.inFlight() == 0; }, seconds(10));
    storm.SetSubscribers({});
    subs.clear();
    pubs.clear();
    EXPECT_EQ("", ThreadsLeftSince(threadsBefore, milliseconds(500)))
        << "threads still running after every connection was destroyed";

    std::fprintf(stderr, "storm seed %d: %s\n", seed, storm.Summary().c_str());
    // The process keeps the first AAC decoder it is given: this test's, in a process of its own.
    for (int site = 0; site < kSites; ++site) {
        EXPECT_GT(storm.entered(static_cast<Site>(site)), 0) << kSiteNames[site];
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SystemCallbackStorm, ::testing::Range(1, 21),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace systest
