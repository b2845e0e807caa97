// Every host function of the public header is reached from a real session: the log and message
// callbacks, the AAC decoder's create, decode and close, the cipher's callbacks and the free
// function of a written frame. The library holds none of its locks while calling them: a debug
// build stops where one is reached with a lock held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "demo/host_cipher.h"
#include "system_host.h"
#include "testsfu/key_service.h"
#include "vexnet/vexnet.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the host's functions saw. Process-wide, as the library keeps the first AAC decoder set.
struct HostCalls {
    // From zero for each run, so a case can be repeated in one process.
    void Reset() {
        for (std::atomic<int>* count :
             {&log, &message, &create, &decode, &close, &freed, &createRate}) {
            count->store(0);
        }
    }

    std::atomic<int> log{0};
    std::atomic<int> message{0};
    std::atomic<int> create{0};
    std::atomic<int> decode{0};
    std::atomic<int> close{0};
    std::atomic<int> freed{0};
    std::atomic<int> createRate{0};
    // Called at each decode, when set, before the decoder puts out its frame.
    std::atomic<void (*)()> decodeHook{nullptr};
};

HostCalls& Calls() {
    static HostCalls calls;
    return calls;
}

int HostLog(void*, int, const char*, va_list) {
    ++Calls().log;
    return 0;
}

int HostMessage(void* opaque, int id, void* text, int64_t length) {
    ++Calls().message;
    return MessageLog::OnMessage(opaque, id, text, length);
}

// An AAC decoder that puts out one access unit of silence for whatever it is given.
constexpr unsigned kAccessUnitSamples = 1024;

struct AacHandle {
    int channels = 1;
};

void* AacCreate(int sampleRate, int channels) {
    ++Calls().create;
    Calls().createRate = sampleRate;
    return new AacHandle{channels > 0 ? channels : 1};
}

int AacDecode(void* decoder, const uint8_t*, int, uint8_t* out, unsigned* outBytes) {
    ++Calls().decode;
    if (void (*hook)() = Calls().decodeHook.load()) {
        hook();
    }
    const unsigned bytes =
        kAccessUnitSamples * static_cast<unsigned>(static_cast<AacHandle*>(decoder)->channels) * 2;
    std::memset(out, 0, bytes);
    *outBytes = bytes;
    return 0;
}

void AacClose(void* decoder) {
    ++Calls().close;
    delete static_cast<AacHandle*>(decoder);
}

void FreeWritten(lur_frame* frame) {
    ++Calls().freed;
    delete[] frame->data;
    delete frame;
}

// A subscription through the flat API with every host function of the connection record set,
// read on its own thread.
class Subscriber {
public:
    explicit Subscriber(const std::string& url) : mUrl(url) {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.log_callback = &HostLog;
        cfg.message_callback = &HostMessage;
        cfg.message_opaque = &mMessages;
        cfg.aacd_create = &AacCreate;
        cfg.aacd_decode = &AacDecode;
        cfg.aacd_close = &AacClose;
        mHandle = vex_net_create_connection(&cfg);
        net_stream_cfg_t open = {0, mUrl.c_str(), 0};
        mOpened = mHandle != nullptr && vex_net_subscribe_open(mHandle, &open) == 1;
        mReader = std::thread([this] { Read(); });
    }
    ~Subscriber() {
        mStop = true;
        mReader.join();
        if (mHandle != nullptr) {
            vex_net_destroy_connection(mHandle);
        }
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool opened() const { return mOpened; }
    void* handle() const { return mHandle; }
    MessageLog& messages() { return mMessages; }
    int audio() const { return mAudio.load(); }
    int video() const { return mVideo.load(); }
    int videoOf(uint32_t uid) const {
        std::lock_guard<std::mutex> g(mLock);
        const auto it = mVideoOf.find(uid);
        return it == mVideoOf.end() ? 0 : it->second;
    }

private:
    void Read() {
        while (!mStop) {
            lur_frame* frame = nullptr;
            if (mHandle == nullptr || vex_net_read(mHandle, 1, &frame) != 1 || frame == nullptr) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            ++(frame->type == 1 ? mAudio : mVideo);
            if (frame->type == 0) {
                std::lock_guard<std::mutex> g(mLock);
                ++mVideoOf[frame->uid];
            }
            frame->free_func(frame);
        }
    }

    const std::string mUrl;
    MessageLog mMessages;
    net_connection_t* mHandle = nullptr;
    bool mOpened = false;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAudio{0};
    std::atomic<int> mVideo{0};
    mutable std::mutex mLock;
    std::map<uint32_t, int> mVideoOf;
    std::thread mReader;
};

// The published tracks, as the publisher offered them, with the audio described as `codec` at
// `rate` and the SSRCs `ssrcs` (audio first) when given.
testsfu::MiniSdp Described(const testsfu::MiniSdp& published, uint8_t codec, uint32_t rate,
                           const std::vector<uint32_t>& ssrcs) {
    testsfu::MiniSdp sdp = published;
    for (testsfu::AudioTrack& audio : sdp.audios) {
        audio.audio_config = testsfu::AudioConfig(codec, rate, 1);
        audio.aac_config.clear();
        audio.opus_config.clear();
    }
    if (ssrcs.size() >= 2 && !sdp.audios.empty() && !sdp.videos.empty()) {
        sdp.audios[0].ssrc = ssrcs[0];
        sdp.videos[0].ssrc = ssrcs[1];
    }
    return sdp;
}

struct AudioFormat {
    uint8_t codec;
    uint32_t rate;
};

struct HostCallCase {
    const char* name;
    AudioFormat subscribed;
    // The format a subscribe update describes next; codec 0 for none.
    AudioFormat updated;
    bool encrypted;
};

void PrintTo(const HostCallCase& c, std::ostream* os) { *os << c.name; }

// The rate the host's AAC decoder is made at: that of the case's AAC description.
uint32_t AacRate(const HostCallCase& c) {
    return c.subscribed.codec == testsfu::kAudioAac ? c.subscribed.rate : c.updated.rate;
}

class SystemHostCalls : public ::testing::TestWithParam<HostCallCase> {};

TEST_P(SystemHostCalls, EveryHostFunctionIsReachedWithoutALibraryLock) {
    const HostCallCase& c = GetParam();
    Calls().Reset();
    LoopbackServer server;
    const std::string name = "host-calls";
    const std::string url = server.Url(name);
    const std::string stream = "rtmp://127.0.0.1/live/" + name;
    testsfu::KeyService keys(testsfu::RandomKey());
    if (c.encrypted) {
        const std::vector<uint8_t> key = testsfu::RandomKey();
        ASSERT_TRUE(server.sfu().EncryptStream(stream, 7, key, keys.WrapKey(key)));
        ASSERT_EQ(0, demo::InstallHostCipher());
    }

    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    const auto offer =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, testsfu::kRequest), seconds(20));
    ASSERT_TRUE(offer && offer->msg && offer->msg->sdp);
    const testsfu::MiniSdp published = *offer->msg->sdp;
    if (c.subscribed.codec != testsfu::kAudioOpus) {
        testsfu::Script sub;
        sub.sdp = Described(published, c.subscribed.codec, c.subscribed.rate, {});
        server.sfu().SetScript(testsfu::kSub, sub);
    }

    auto subscriber = std::make_unique<Subscriber>(url);
    Subscriber& sub = *subscriber;
    ASSERT_TRUE(sub.opened());
    size_t answered = 0;
    const auto flowing = [&](int audioFrom, int decodeFrom) {
        const std::vector<std::string> fetches = sub.messages().Texts(106);
        for (; answered < fetches.size(); ++answered) {
            const std::string& fetch = fetches[answered];
            const std::string answer = keys.Answer("key " + fetch);
            std::string text =
                fetch.substr(0, fetch.find(";KeyInfo:")) + ";Plaintext:" + answer.substr(3);
            vex_net_set_aes_key(sub.handle(), 1, text.c_str());
        }
        const bool aac = Calls().decode.load() >= decodeFrom + 50;
        return sub.audio() >= audioFrom + 100 && sub.video() >= 20 && (aac || decodeFrom < 0);
    };
    const bool aacFirst = c.subscribed.codec == testsfu::kAudioAac;
    ASSERT_TRUE(WaitUntil([&] { return flowing(0, aacFirst ? 0 : -1); }, seconds(30)))
        << "audio " << sub.audio() << " video " << sub.video() << " decodes "
        << Calls().decode.load();
    // A written frame with a free function of the host's, beside the publisher's own.
    lur_frame* written = new lur_frame();
    written->data = new uint8_t[1]{0xF8};
    written->size = 1;
    written->type = 1;
    written->free_func = &FreeWritten;
    ASSERT_EQ(0, vex_net_write(pub.connection()->handle(), 0, &written));

    if (c.updated.codec != 0) {
        const auto request =
            server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSub, testsfu::kRequest), seconds(1));
        ASSERT_TRUE(request && request->msg && request->msg->url);
        const std::vector<uint32_t> ssrcs =
            server.sfu().SubscribedSsrcs(request->from, *request->msg->url);
        ASSERT_EQ(2u, ssrcs.size());
        testsfu::Script update;
        update.sdp = Described(published, c.updated.codec, c.updated.rate, ssrcs);
        server.sfu().SetScript(testsfu::kSubu, update);
        // Asking for video alone makes the subscription send an update, which the server answers
        // with the new description; asking for both again settles it.
        const size_t from = server.sfu().RecordCount();
        vex_net_subscribe(sub.handle(), stream.c_str(), false, true);
        ASSERT_TRUE(server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSubu, testsfu::kRequest),
                                         seconds(20), from));
        vex_net_subscribe(sub.handle(), stream.c_str(), true, true);
        const int audioNow = sub.audio();
        const int decodesNow = Calls().decode.load();
        const bool toAac = c.updated.codec == testsfu::kAudioAac;
        // Audio that is no longer AAC has the host's decoder closed while the stream plays on.
        const auto aacClosed = [&] {
            return toAac || Calls().close.load() == Calls().create.load();
        };
        ASSERT_TRUE(WaitUntil(
            [&] { return flowing(audioNow, toAac ? decodesNow : -1) && aacClosed(); }, seconds(30)))
            << "audio " << sub.audio() << " since " << audioNow << ", decodes "
            << Calls().decode.load() << " since " << decodesNow << ", creates "
            << Calls().create.load() << " closes " << Calls().close.load();
    }
    subscriber.reset();
    pub.Stop();

    EXPECT_EQ(Calls().create.load(), Calls().close.load());
    EXPECT_GT(Calls().log.load(), 0);
    EXPECT_GT(Calls().message.load(), 0);
    EXPECT_GT(Calls().create.load(), 0);
    EXPECT_EQ(static_cast<int>(AacRate(c)), Calls().createRate.load());
    EXPECT_EQ(1, Calls().freed.load());
    if (c.encrypted) {
        EXPECT_GE(answered, 1u);
    }
}

// Each case runs in a process of its own, as the library keeps the first AAC decoder set.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SystemHostCalls,
    ::testing::Values(HostCallCase{"OpusThenAacAt44kInAnUpdate",
                                   {testsfu::kAudioOpus, 48000},
                                   {testsfu::kAudioAac, 44100},
                                   false},
                      HostCallCase{"AacAt44kThenOpusInAnUpdate",
                                   {testsfu::kAudioAac, 44100},
                                   {testsfu::kAudioOpus, 48000},
                                   false},
                      // The same rate, and the publisher's one payload type for both codecs.
                      HostCallCase{"OpusThenAacAt48kInAnUpdate",
                                   {testsfu::kAudioOpus, 48000},
                                   {testsfu::kAudioAac, 48000},
                                   false},
                      HostCallCase{"AacAt48kThenOpusInAnUpdate",
                                   {testsfu::kAudioAac, 48000},
                                   {testsfu::kAudioOpus, 48000},
                                   false},
                      HostCallCase{"EncryptedAacAt44k", {testsfu::kAudioAac, 44100}, {0, 0}, true}),
    [](const ::testing::TestParamInfo<HostCallCase>& info) { return info.param.name; });

// What the decoding host works on as its AAC decoder calls the library.
struct CallingDecoder {
    std::atomic<void*> handle{nullptr};
    // The connection's other stream, set before the handle.
    std::string other;
    std::atomic<int> resubscribes{0};
    std::atomic<int> reads{0};
    // Calls that did not answer what the header says.
    std::atomic<int> failures{0};
    std::atomic<int> inFlight{0};
};

CallingDecoder& Decoding() {
    static CallingDecoder host;
    return host;
}

// Reads at every decode, and every tenth decode, which takes longer than a packet's spacing (a
// host decoder held up by its own work), removes the connection's other stream and subscribes
// it again.
void CallFromTheDecoder() {
    CallingDecoder& host = Decoding();
    ++host.inFlight;
    if (void* h = host.handle.load()) {
        lur_frame* frame = nullptr;
        if (vex_net_read(h, 1, &frame) == 1 && frame != nullptr) {
            ++host.reads;
            frame->free_func(frame);
        }
        if (Calls().decode.load() % 10 == 0) {
            std::this_thread::sleep_for(milliseconds(30));
            host.failures += vex_net_unsubscribe(h, host.other.c_str()) != 0;
            host.failures += vex_net_subscribe(h, host.other.c_str(), true, true) != 0;
            ++host.resubscribes;
        }
    }
    --host.inFlight;
}

// The host's AAC decoder runs on the audio render thread inside the playout engine, while the
// socket reader feeds that engine under the transport's and the subscriber's locks. A decoder
// that reads, removes the connection's other stream and subscribes it again as it decodes hangs
// nothing: both streams play on, and the destroy returns.
TEST(SystemAacDecoderCalls, ADecoderThatSubscribesAndReadsHangsNothing) {
    Calls().Reset();
    CallingDecoder& host = Decoding();
    Watchdog watchdog;
    watchdog.Stage("opening the connections", seconds(60));
    LoopbackServer server;
    const std::string name = "aac-calls";
    const std::string otherName = "aac-calls-other";
    Publisher pub(server.Url(name));
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    const auto offer =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, testsfu::kRequest), seconds(20));
    ASSERT_TRUE(offer && offer->msg && offer->msg->sdp);
    Publisher otherPub(server.Url(otherName));
    ASSERT_TRUE(otherPub.ok()) << otherPub.error();
    otherPub.Start();
    // The first stream is described as AAC, so the host's decoder plays it; the other one
    // keeps its Opus.
    testsfu::Script aac;
    aac.sdp = Described(*offer->msg->sdp, testsfu::kAudioAac, 48000, {});
    server.sfu().SetScript(testsfu::kSub, aac);
    auto subscriber = std::make_unique<Subscriber>(server.Url(name));
    Subscriber& sub = *subscriber;
    ASSERT_TRUE(sub.opened());
    ASSERT_TRUE(
        WaitUntil([&] { return Calls().decode.load() >= 50 && sub.video() >= 20; }, seconds(30)))
        << "decodes " << Calls().decode.load() << " video " << sub.video();
    server.sfu().SetScript(testsfu::kSub, testsfu::Script());
    // A stream added to the connection is named without the server's options: it is asked of
    // the connection's server.
    const std::string otherStream = "rtmp://127.0.0.1/live/" + otherName;
    host.other = otherStream;
    const auto otherVideo = [&] {
        int uid = 0;
        return vex_net_get_uid_with_url(sub.handle(), otherStream.c_str(), &uid) == 0
                   ? sub.videoOf(static_cast<uint32_t>(uid))
                   : 0;
    };
    ASSERT_EQ(0, vex_net_subscribe(sub.handle(), otherStream.c_str(), true, true));
    ASSERT_TRUE(WaitUntil([&] { return otherVideo() >= 20; }, seconds(30)))
        << "video of the other stream " << otherVideo();

    watchdog.Stage("media with the decoder calling in", seconds(90));
    host.handle = sub.handle();
    Calls().decodeHook = &CallFromTheDecoder;
    const int decodes = Calls().decode.load();
    const int video = sub.video();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return host.resubscribes.load() >= 30 && Calls().decode.load() >= decodes + 300 &&
                   sub.video() >= video + 60;
        },
        seconds(60)))
        << "resubscribes " << host.resubscribes.load() << ", decodes "
        << Calls().decode.load() - decodes << ", video " << sub.video() - video;
    EXPECT_GT(host.reads.load(), 0);
    EXPECT_EQ(0, host.failures.load());
    Calls().decodeHook = nullptr;
    watchdog.Stage("the decoder's return", seconds(20));
    EXPECT_TRUE(WaitUntil([&] { return host.inFlight.load() == 0; }, seconds(10)));
    host.handle = nullptr;

    // The stream subscribed last from the decoder plays, and so does the AAC one.
    watchdog.Stage("media after the calls", seconds(60));
    const int decodesAfter = Calls().decode.load();
    EXPECT_TRUE(
        WaitUntil([&] { return otherVideo() >= 20 && Calls().decode.load() >= decodesAfter + 50; },
                  seconds(30)))
        << "video of the other stream " << otherVideo() << ", decodes "
        << Calls().decode.load() - decodesAfter;

    watchdog.Stage("destroying the connections", seconds(60));
    subscriber.reset();
    otherPub.Stop();
    pub.Stop();
    EXPECT_EQ(Calls().create.load(), Calls().close.load());
}

}  // namespace
}  // namespace systest
