/*
 * Exercises the string-keyed function table returned by get_lur_funcs(2). Its preconfig call
 * writes to process-wide state, qorm_collect_config copies that state into a net_conn_cfg_t, and
 * open builds a stream from it. The tests therefore set keys, collect the result and compare
 * fields, or open a stream and inspect the context behind it. Because the state outlives a test,
 * most settings are put back at the end, while the message callback and its sink stay registered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/conn_manager.h"
#include "api/global_settings.h"
#include "api/qorm_context1.h"
#include "base/engine_messages.h"
#include "base/store_handle.h"
#include "support/recording_sink.h"
#include "vexnet/lur_player.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

// Static because its address remains preconfigured after a test ends and may still be used by a
// later open.
RecordingSink& PlayerSink() {
    static RecordingSink sink;
    return sink;
}

void* AacCreate(int, int) { return nullptr; }
int AacDecode(void*, const uint8_t*, int, uint8_t*, unsigned*) { return -1; }
void AacClose(void*) {}

// preconfig takes only strings, so a pointer travels as a decimal number.
std::string Address(const void* p) {
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

// A snapshot laid over the defaults: a later preconfig call does not change it, so tests collect
// again after each change.
net_conn_cfg_t Collected() {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    qorm_collect_config(&cfg);
    return cfg;
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFuncs = get_lur_funcs(2);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // table without checking it.
        ASSERT_NE(nullptr, mFuncs);
    }
    int Pre(const char* key, const char* value) { return mFuncs->preconfig(key, value); }

    const lur_funcs_t* mFuncs = nullptr;
};

TEST_F(PlayerTest, TableVersions) {
    EXPECT_EQ(nullptr, get_lur_funcs(1));
    EXPECT_EQ(nullptr, get_lur_funcs(3));
    EXPECT_EQ(2, mFuncs->version);
    EXPECT_NE(nullptr, mFuncs->open);
    EXPECT_NE(nullptr, mFuncs->close);
    EXPECT_NE(nullptr, mFuncs->ioctl);
    EXPECT_NE(nullptr, mFuncs->read);
    EXPECT_NE(nullptr, mFuncs->write);
}

TEST_F(PlayerTest, PreconfigurationKeys) {
    // Whole-record copy, put back at the end so that the values set here do not leak into other
    // tests.
    const vexqorm::CdnSettings saved = global_settings;
    // The rows run in order and build on each other: a refused value leaves the earlier one in
    // place, as mp3 does after aac-he2. The return code alone does not tell whether a key took
    // effect: VideoCodec yields VEXNET_ENODEV just as NoSuchKey does, yet the collected codec is
    // H.265.
    const struct {
        const char* key;
        const char* value;
        int result;
    } cases[] = {
        {"BufferingDuration", "0", VEXNET_EINVAL},
        {"BufferingDuration", "abc", VEXNET_EINVAL},
        {"BufferingDuration", "20", VEXNET_OK},
        {"LogLevel", "4", VEXNET_EINVAL},
        {"LogLevel", "x", VEXNET_EINVAL},
        {"AudioFormat", "aac-he2", VEXNET_OK},
        {"AudioFormat", "mp3", VEXNET_EINVAL},
        {"AudioSampleRate", "96000", VEXNET_EINVAL},
        {"AudioSampleRate", "16000x", VEXNET_EINVAL},
        {"AudioSampleRate", "16000", VEXNET_OK},
        {"AudioChannels", "3", VEXNET_EINVAL},
        {"AudioChannels", "2", VEXNET_OK},
        {"VideoCodec", "hevc", VEXNET_ENODEV},
        {"disablePadding", "true", VEXNET_ENODEV},
        {"disableKiv", "true", VEXNET_ENODEV},
        {"RtcMode", "true", VEXNET_OK},
        {"HighInterleaveDelay", "yes", VEXNET_OK},
        {"LogToFile", "true", VEXNET_OK},
        {"LogCallback", "0", VEXNET_EINVAL},
        {"MessageCbParam", "zz", VEXNET_EINVAL},
        {"AacdCreateCallback", "0", VEXNET_EINVAL},
        {"AesFreeCallback", "0", VEXNET_EINVAL},
        {"HelpSupportIDPrefix", "my app/1", VEXNET_ENODEV},
        {"NoSuchKey", "1", VEXNET_ENODEV},
        {nullptr, "1", VEXNET_EINVAL},
        {"LogLevel", nullptr, VEXNET_EINVAL},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, hence the substitute text for the row
        // without a key.
        EXPECT_EQ(c.result, Pre(c.key, c.value)) << (c.key ? c.key : "null");
    }
    net_conn_cfg_t cfg = Collected();
    // 20 is accepted but collected as 100, whereas 0 is refused outright.
    EXPECT_EQ(100, cfg.remote.buffering_duration);
    EXPECT_FALSE(cfg.remote.dynamic_jitter_buffer);
    EXPECT_EQ(VEXNET_LOG_INFO, cfg.log_level);
    EXPECT_EQ(VEXNET_AUDIO_AAC, cfg.local.audio_format);
    EXPECT_EQ(28, cfg.local.aac_profile);
    // One key sets both rates. The refused 16000x shows that trailing characters are not ignored.
    EXPECT_EQ(16000, cfg.local.sample_rate);
    EXPECT_EQ(16000, cfg.local.sample_rate2);
    EXPECT_EQ(2, cfg.local.channels);
    EXPECT_EQ(VEXNET_VIDEO_H265, cfg.local.video_codec);
    EXPECT_EQ(0, cfg.local.padding);
    // The value yes is accepted without an error but does not switch the option on.
    EXPECT_FALSE(cfg.high_interleave_delay);
    EXPECT_TRUE(cfg.log_to_file);
    // Stored in form encoding: the space becomes + and the slash %2F.
    EXPECT_STREQ("my+app%2F1", cfg.help_prefix);
    // Not carried by the record: they act on the process-wide record only.
    EXPECT_FALSE(global_settings.mTelemetry);
    EXPECT_EQ(0, global_settings.mLocal.mTrackMode);
    EXPECT_EQ(0, global_settings.mRemote.mTrackMode);

    // The formats without AAC profiles come after aac-he on purpose: the profile has to drop from
    // 4 back to 0 and not linger.
    const struct {
        const char* value;
        int32_t format;
        int32_t profile;
    } formats[] = {{"aac", VEXNET_AUDIO_AAC, 1},
                   {"aac-lc", VEXNET_AUDIO_AAC, 1},
                   {"aac-he", VEXNET_AUDIO_AAC, 4},
                   {"opus", VEXNET_AUDIO_OPUS, 0},
                   {"g722", VEXNET_AUDIO_G722, 0}};
    for (const auto& f : formats) {
        EXPECT_EQ(VEXNET_OK, Pre("AudioFormat", f.value));
        cfg = Collected();
        EXPECT_EQ(f.format, cfg.local.audio_format) << f.value;
        EXPECT_EQ(f.profile, cfg.local.aac_profile) << f.value;
    }
    // 3 is the highest level accepted, as 4 was refused above.
    EXPECT_EQ(VEXNET_OK, Pre("LogLevel", "3"));
    EXPECT_EQ(VEXNET_LOG_DETAIL, Collected().log_level);

    EXPECT_EQ(VEXNET_OK, Pre("LogLevel", "2"));
    EXPECT_EQ(VEXNET_OK, Pre("LogToFile", "false"));
    EXPECT_EQ(VEXNET_ENODEV, Pre("HelpSupportIDPrefix", ""));
    global_settings = saved;
}

TEST_F(PlayerTest, CallbackKeys) {
    EXPECT_EQ(VEXNET_OK,
              Pre("AacdCreateCallback", Address(reinterpret_cast<void*>(&AacCreate)).c_str()));
    EXPECT_EQ(VEXNET_OK,
              Pre("AacdDecodeCallback", Address(reinterpret_cast<void*>(&AacDecode)).c_str()));
    EXPECT_EQ(VEXNET_OK,
              Pre("AacdCloseCallback", Address(reinterpret_cast<void*>(&AacClose)).c_str()));
    EXPECT_EQ(VEXNET_OK, Pre("MessageCallback",
                             Address(reinterpret_cast<void*>(&RecordingSink::OnMessage)).c_str()));
    EXPECT_EQ(VEXNET_OK, Pre("MessageCbParam", Address(&PlayerSink()).c_str()));
    net_conn_cfg_t cfg = Collected();
    EXPECT_EQ(&AacCreate, cfg.aacd_create);
    EXPECT_EQ(&AacDecode, cfg.aacd_decode);
    EXPECT_EQ(&AacClose, cfg.aacd_close);
    EXPECT_EQ(&RecordingSink::OnMessage, cfg.message_callback);
    EXPECT_EQ(&PlayerSink(), cfg.message_opaque);

    // This callback is read from its global variable, not from the collected record. 4096 is no
    // callable function, so the old pointer must be back before anything decrypts.
    void* saved = __cb_aes_decrypt;
    EXPECT_EQ(VEXNET_OK, Pre("AesDecryptCallback", "4096"));
    EXPECT_EQ(reinterpret_cast<void*>(4096), __cb_aes_decrypt);
    __cb_aes_decrypt = saved;
}

TEST_F(PlayerTest, PeerAddressKeys) {
    // Row order matters: the same token URL is refused while no auth info is set and accepted once
    // the 16-character value is in. In between, plain http and a URL with a path are refused even
    // with auth info present. The last two rows clear the URL and then the auth info.
    const struct {
        const char* key;
        const char* value;
        int result;
    } cases[] = {
        {"FallbackSfuAddress", "not-an-address", VEXNET_EINVAL},
        {"FallbackSfuAddress", "10.1.2.3", VEXNET_OK},
        {"FallbackSfuAddress", "", VEXNET_OK},
        {"TelemetryAuthInfo", "short", VEXNET_EINVAL},
        {"TelemetryTokenUrl", "https://tokens.example", VEXNET_EINVAL},  // no AuthInfo yet
        {"TelemetryAuthInfo", "0123456789abcdef", VEXNET_OK},
        {"TelemetryTokenUrl", "http://tokens.example", VEXNET_EINVAL},
        {"TelemetryTokenUrl", "https://tokens.example/path", VEXNET_EINVAL},
        {"TelemetryTokenUrl", "https://tokens.example", VEXNET_OK},
        {"TelemetryLogEndpoint", "ftp://logs.example", VEXNET_EINVAL},
        {"TelemetryTokenUrl", "", VEXNET_OK},
        {"TelemetryAuthInfo", "", VEXNET_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Pre(c.key, c.value)) << c.key << "=" << c.value;
    }
}

TEST_F(PlayerTest, OpenReadWriteAndClose) {
    // Modes are case sensitive and must ask for reading or writing; wb is accepted further down.
    for (const char* mode : {"x", "", "a", "R"}) {
        EXPECT_EQ(nullptr, mFuncs->open("rtmp://127.0.0.1/live/p", mode)) << mode;
    }
    EXPECT_EQ(nullptr, mFuncs->open(nullptr, "r"));
    EXPECT_EQ(nullptr, mFuncs->open("rtmp://127.0.0.1/live/p", nullptr));
    // Each call reports a null stream with its own code, and close just accepts it.
    EXPECT_EQ(VEXNET_EFAIL, mFuncs->ioctl(nullptr, "reload", nullptr));
    lur_frame* frame = nullptr;
    EXPECT_EQ(VEXNET_EREAD, mFuncs->read(&frame, nullptr));
    EXPECT_EQ(VEXNET_EINVAL, mFuncs->write(&frame, nullptr));
    mFuncs->close(nullptr);

    // Set again here so that this test does not rely on CallbackKeys having run first.
    EXPECT_EQ(VEXNET_OK, Pre("MessageCallback",
                             Address(reinterpret_cast<void*>(&RecordingSink::OnMessage)).c_str()));
    EXPECT_EQ(VEXNET_OK, Pre("MessageCbParam", Address(&PlayerSink()).c_str()));
    EXPECT_EQ(VEXNET_ENODEV, Pre("HelpSupportIDPrefix", "my app"));
    // The part after @ names the server in the URL itself. No server is started here, so the
    // checks below rely on what the library does by itself.
    qorm_stream_t* pub = mFuncs->open("rtmp://127.0.0.1/live/p@sfu_ip=127.0.0.1&sfu_port=9", "wb");
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(0, pub->stream_index);
    // A stream opened for writing cannot be read, and the caller's frame pointer stays null.
    EXPECT_EQ(VEXNET_EREAD, mFuncs->read(&frame, pub));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(VEXNET_ENODEV, mFuncs->ioctl(pub, "frobnicate", nullptr));

    // Encoded at preconfiguration and once more at the open: a space ends up as %2B.
    QormContext1* ctx = vex_net_find_handle(pub->handle, true)->context;
    std::string id = Plexa::StoreHandle(ctx->GetStore(), 0, Plexa::StoreHandle::kState)
                         .GetString("help_support_id");
    // The prefix goes from my app to my+app and then to my%2Bapp, and the dots of the host become
    // %2E. Position 0 means that the id starts with this text; what follows is left open.
    EXPECT_EQ(0u, id.find("my%2Bapp-127%2E0%2E0%2E1-mac-")) << id;

    // Several messages share this code, so the text has to match as well.
    auto hasEntry = [](const char* text) {
        for (const auto& m : PlayerSink().Messages()) {
            if (m.code == vexqorm::kEngineMsgStreamOpened &&
                m.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hasEntry("entry:old, mode:pub") && std::chrono::steady_clock::now() < deadline) {
        PlayerSink().WaitForMessages(PlayerSink().Messages().size() + 1,
                                     std::chrono::milliseconds(200));
    }
    // Only the second entry is waited for; this one must have arrived by then.
    EXPECT_TRUE(hasEntry("entry:all, mode:pub"));
    EXPECT_TRUE(hasEntry("entry:old, mode:pub"));
    mFuncs->close(pub);
    // Clears the process-wide prefix so that later opens do not pick it up; the code returned is
    // the same as when setting it.
    EXPECT_EQ(VEXNET_ENODEV, Pre("HelpSupportIDPrefix", ""));
}

}  // namespace
}  // namespace vextest
