/*
 * Drives the library's text-command call vex_net_ioctl, the numeric vex_net_set_param and the
 * preconfig keys, checking result codes, the settings they change and the lines they log. The
 * fixture opens one subscribing handle for each test, so commands sent to stream 1 have something
 * to act on. Effects are read back from the handle's context, from process-wide settings and
 * callback slots, and from a recording log sink. The callback slots and global settings outlive a
 * handle, so tests that overwrite them save the old values first and put them back at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/conn_manager.h"
#include "api/global_settings.h"
#include "api/qorm_context1.h"
#include "base/engine_service.h"
#include "support/recording_sink.h"
#include "vexnet/lur_player.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

// The bare url, without the "@sfu_ip=..." options that SetUp appends. SubscribeQueriesAndActions
// looks the uid up by this short form, so the options are not part of what identifies a
// subscription.
constexpr char kUrl[] = "rtmp://127.0.0.1/live/control";

// A subscribing handle with the log lines it writes recorded.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.log_callback = &RecordingSink::OnLog;
        cfg.log_opaque = &mLog;
        mHandle = vex_net_create_connection(&cfg);
        // A fatal failure here skips the test body, but gtest still runs TearDown afterwards.
        ASSERT_NE(nullptr, mHandle);
        net_stream_cfg_t stream;
        // Cleared first, because only url is set below and the other fields would otherwise hold
        // whatever was on the stack.
        memset(&stream, 0, sizeof(stream));
        std::string url = std::string(kUrl) + "@sfu_ip=127.0.0.1&sfu_port=9";
        stream.url = url.c_str();
        ASSERT_EQ(1, vex_net_subscribe_open(mHandle, &stream));
        mCtx = vex_net_find_handle(mHandle, true)->context;
    }
    void TearDown() override { EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(mHandle)); }

    // What arg must point to depends on the command: text for set_key_value, a number for
    // InfoInterval, a struct for subscribe. Nothing checks the type, so each caller has to match
    // it by hand.
    int Ioctl(const char* cmd, void* arg, int stream = 1) {
        return vex_net_ioctl(mHandle, stream, cmd, arg);
    }
    // The value in milliseconds as the handle holds it, after any limit has been applied to the
    // requested one.
    int64_t Buffering() { return mCtx->GetSetting()->mRemote.mBufferingMs; }
    bool Logged(const std::string& piece) { return mLog.HasLog(piece); }
    // A line logged under a lock may reach the sink from another thread a little later.
    bool LogArrives(const std::string& piece) {
        // The steady clock does not jump when the system time is changed, so the wait stays
        // bounded at about ten seconds.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Logged(piece) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Looked up once more, so a line that arrives just as the time runs out still counts.
        return Logged(piece);
    }

    // Its address is handed to the handle as the log callback's opaque value, so it must outlive
    // the handle. That holds because TearDown destroys the handle before the fixture's members go
    // away.
    RecordingSink mLog;
    net_connection_t* mHandle = nullptr;
    // Borrowed from the handle and never freed here; use it only while the handle exists.
    QormContext1* mCtx = nullptr;
};

// The command name is looked at last. A bad stream number, a null command, a foreign pointer or an
// unopened handle gives VEXNET_EINVAL, and only a call that passes those checks can get
// VEXNET_ENODEV for an unknown name.
TEST_F(ControlTest, HandleStreamAndCommandChecks) {
    EXPECT_EQ(VEXNET_EINVAL, Ioctl("frobnicate", nullptr, 3));
    EXPECT_EQ(VEXNET_EINVAL, Ioctl("frobnicate", nullptr, -1));
    EXPECT_EQ(VEXNET_EINVAL, Ioctl(nullptr, nullptr));
    // This check does not wait, and it has to stand before the stream 2 call below, which does log
    // such a line.
    EXPECT_FALSE(Logged("Unsupported command"));
    int dummy = 0;
    EXPECT_EQ(VEXNET_EINVAL, vex_net_ioctl(&dummy, 1, "reload", nullptr));
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    // Created but never opened: the handle itself is genuine, yet both ioctl and set_param refuse
    // it.
    net_connection_t* unopened = vex_net_create_connection(&cfg);
    EXPECT_EQ(VEXNET_EINVAL, vex_net_ioctl(unopened, 1, "reload", nullptr));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_set_param(unopened, 1, 2, 500));
    vex_net_destroy_connection(unopened);

    // Stream 2 passes the range check that 3 and -1 failed, so the unknown name now decides the
    // result.
    EXPECT_EQ(VEXNET_ENODEV, Ioctl("frobnicate", nullptr, 2));
    EXPECT_TRUE(LogArrives("Unsupported command frobnicate"));
    auto logs = mLog.Logs();
    bool found = false;
    for (const auto& l : logs) {
        long long tick = 0;
        // sscanf returns 1 only when the fixed text matches up to the "@" and a number follows.
        // "Unsupported command frobnicate @1234" gives tick 1234, while other log lines give 0 and
        // are passed over.
        if (sscanf(l.text.c_str(), "Unsupported command frobnicate @%lld\n", &tick) == 1) {
            found = true;
            EXPECT_EQ(vexqorm::EngineService::kLogError, l.level);
            EXPECT_GT(tick, 0);
        }
    }
    EXPECT_TRUE(found);
}

// The refusal code is not uniform: get_stream_info2, get_uid_value and subscribe answer a null
// argument with VEXNET_EFAIL, the other commands in the table with VEXNET_EINVAL. A caller that
// tells the two apart depends on this.
TEST_F(ControlTest, CommandsThatReadThroughArgRefuseNull) {
    const struct {
        const char* cmd;
        int result;
    } cases[] = {
        {"set_input_video_bitrate", VEXNET_EINVAL},
        {"get_state", VEXNET_EINVAL},
        {"InfoInterval", VEXNET_EINVAL},
        {"set_player_delay", VEXNET_EINVAL},
        {"disableKiv", VEXNET_EINVAL},
        {"set_aes_key", VEXNET_EINVAL},
        {"get_stream_info", VEXNET_EINVAL},
        {"get_pub_info", VEXNET_EINVAL},
        {"get_stream_info2", VEXNET_EFAIL},
        {"set_key_value", VEXNET_EINVAL},
        {"get_uid_value", VEXNET_EFAIL},
        {"subscribe", VEXNET_EFAIL},
        {"unsubscribe", VEXNET_EINVAL},
        {"AesInitCallback", VEXNET_EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl(c.cmd, nullptr)) << c.cmd;
    }
    // The struct is present but its url is null, which has to be refused just like a missing
    // struct.
    vex_net_uid_query_t q = {nullptr, 0};
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("get_uid_value", &q));
    vex_net_subscribe_arg_t s = {nullptr, true, true};
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("subscribe", &s));
}

// A key may be shortened: "B" and "Buffering" both reach BufferingDuration, while a longer or
// different key is accepted and changes nothing. Values are limited to 100..1000, so 50 becomes
// 100 and 5000 becomes 1000, but 0 is refused instead of being raised to 100. Text with no key, no
// "=" or no value gives VEXNET_EFAIL.
TEST_F(ControlTest, SetKeyValueAndBufferDuration) {
    const struct {
        const char* text;
        int result;
        int64_t buffering;  // after the call; -2: unchanged
    } cases[] = {
        {"BufferingDuration=50", VEXNET_OK, 100},
        {"BufferingDuration=5000", VEXNET_OK, 1000},
        {"Buffering=300", VEXNET_OK, 300},
        {"B=400", VEXNET_OK, 400},
        {"BufferingDuration=0", VEXNET_EINVAL, -2},
        {"BufferingDuration=abc", VEXNET_EINVAL, -2},
        {"BufferingDuration=", VEXNET_EFAIL, -2},
        {"=500", VEXNET_EFAIL, -2},
        {"BufferingDuration", VEXNET_EFAIL, -2},
        {"BufferingDurationX=700", VEXNET_OK, -2},
        {"Other=700", VEXNET_OK, -2},
    };
    for (const auto& c : cases) {
        // The rows share one handle, so "unchanged" means the value left by the rows before: from
        // "B=400" on, that is 400.
        int64_t before = Buffering();
        // The cast is there only because arg is a plain void*. The texts are string literals, so
        // the command must not write to them.
        EXPECT_EQ(c.result, Ioctl("set_key_value", const_cast<char*>(c.text))) << c.text;
        EXPECT_EQ(c.buffering == -2 ? before : c.buffering, Buffering()) << c.text;
    }
    // Parameter 2 sets the same buffering value under the same limits: 5000 becomes 1000 and 20
    // becomes 100.
    EXPECT_EQ(VEXNET_OK, vex_net_set_param(mHandle, 1, 2, 5000));
    EXPECT_EQ(1000, Buffering());
    EXPECT_EQ(VEXNET_OK, vex_net_set_param(mHandle, 1, 2, 20));
    EXPECT_EQ(100, Buffering());
    // An id of 5, or id 2 on the second stream, is refused, and the 100 from the call before must
    // survive both.
    EXPECT_EQ(VEXNET_EINVAL, vex_net_set_param(mHandle, 1, 5, 20));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_set_param(mHandle, 2, 2, 500));
    EXPECT_EQ(100, Buffering());
    EXPECT_EQ(VEXNET_OK, vex_net_set_param(mHandle, 1, 3, 1000));
    int64_t interval = 2000;
    EXPECT_EQ(VEXNET_OK, Ioctl("InfoInterval", &interval));
    int64_t out = 0;
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_param(mHandle, 1, 1, &out));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_param(mHandle, 1, 0, nullptr));
}

// Decimal text, since the keys take digits only; a hexadecimal form such as "0x1F" is among the
// refused ones.
std::string Address(const void* p) {
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

uintptr_t AsNumber(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Shows what preconfig stored: the defaults are filled in first, then the collected process-wide
// values are laid over them.
net_conn_cfg_t Collected() {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    qorm_collect_config(&cfg);
    return cfg;
}

// The tests need only the addresses of these functions. The bodies do nothing, so a call that does
// reach one has no effect.
int HostLog(void*, int, const char*, va_list) { return 0; }
int HostMessage(void*, int, void*, int64_t) { return 0; }
void* HostAacCreate(int, int) { return nullptr; }
int HostAacDecode(void*, const uint8_t*, int, uint8_t*, unsigned*) { return -1; }
void HostAacClose(void*) {}

// Every key that takes a number, set first to a good value and then offered each bad form:
// each is refused and the good value stays. A text such as "12abc" that passed as 12 would
// have given the process a callback at address 12.
TEST_F(ControlTest, EveryNumericKeyRefusesPartlyNumericText) {
    const lur_funcs_t* player = get_lur_funcs(2);
    ASSERT_NE(nullptr, player);
    // The order create, init, decrypt, free must match the indexes used in the restore at the end.
    void* const savedAes[] = {__cb_aes_create, __cb_aes_init, __cb_aes_decrypt, __cb_aes_free};
    const vexqorm::CdnSettings savedSettings = global_settings;
    // Static, so the addresses stored process-wide do not point into a stack frame that has ended.
    static int logParam = 0;
    static int messageParam = 0;
    // Both helpers return a setter bound to one key or command. The name is captured as a bare
    // pointer, so it must be a literal or live as long as the table.
    auto pre = [player](const char* key) {
        return [player, key](const std::string& v) { return player->preconfig(key, v.c_str()); };
    };
    auto ioctl = [this](const char* cmd) {
        return
            [this, cmd](const std::string& v) { return Ioctl(cmd, const_cast<char*>(v.c_str())); };
    };
    struct Key {
        // Not just a label: the prefix "set_key_value" also selects the expected code for empty
        // text in the loop below.
        std::string name;
        std::function<int(const std::string&)> set;
        std::function<uint64_t()> current;
        std::string good;
        uint64_t goodValue;
        int refusal;  // the result of a refused text
    };
    // Each good value has to read back unchanged, so the buffering rows stay inside 100..1000. The
    // numbers put into the AES slots are not real functions, which is why the slots must be
    // restored before anything calls them.
    const std::vector<Key> keys = {
        {"BufferingDuration", pre("BufferingDuration"),
         [] { return static_cast<uint64_t>(Collected().remote.buffering_duration); }, "300", 300,
         VEXNET_EINVAL},
        {"LogLevel", pre("LogLevel"), [] { return static_cast<uint64_t>(Collected().log_level); },
         "1", 1, VEXNET_EINVAL},
        {"AudioSampleRate", pre("AudioSampleRate"),
         [] { return static_cast<uint64_t>(Collected().local.sample_rate); }, "16000", 16000,
         VEXNET_EINVAL},
        {"AudioChannels", pre("AudioChannels"),
         [] { return static_cast<uint64_t>(Collected().local.channels); }, "2", 2, VEXNET_EINVAL},
        {"LogCallback", pre("LogCallback"),
         [] { return AsNumber(reinterpret_cast<void*>(Collected().log_callback)); },
         Address(reinterpret_cast<void*>(&HostLog)), AsNumber(reinterpret_cast<void*>(&HostLog)),
         VEXNET_EINVAL},
        {"LogCbParam", pre("LogCbParam"), [] { return AsNumber(Collected().log_opaque); },
         Address(&logParam), AsNumber(&logParam), VEXNET_EINVAL},
        {"MessageCallback", pre("MessageCallback"),
         [] { return AsNumber(reinterpret_cast<void*>(Collected().message_callback)); },
         Address(reinterpret_cast<void*>(&HostMessage)),
         AsNumber(reinterpret_cast<void*>(&HostMessage)), VEXNET_EINVAL},
        {"MessageCbParam", pre("MessageCbParam"),
         [] { return AsNumber(Collected().message_opaque); }, Address(&messageParam),
         AsNumber(&messageParam), VEXNET_EINVAL},
        {"AacdCreateCallback", pre("AacdCreateCallback"),
         [] { return AsNumber(reinterpret_cast<void*>(Collected().aacd_create)); },
         Address(reinterpret_cast<void*>(&HostAacCreate)),
         AsNumber(reinterpret_cast<void*>(&HostAacCreate)), VEXNET_EINVAL},
        {"AacdDecodeCallback", pre("AacdDecodeCallback"),
         [] { return AsNumber(reinterpret_cast<void*>(Collected().aacd_decode)); },
         Address(reinterpret_cast<void*>(&HostAacDecode)),
         AsNumber(reinterpret_cast<void*>(&HostAacDecode)), VEXNET_EINVAL},
        {"AacdCloseCallback", pre("AacdCloseCallback"),
         [] { return AsNumber(reinterpret_cast<void*>(Collected().aacd_close)); },
         Address(reinterpret_cast<void*>(&HostAacClose)),
         AsNumber(reinterpret_cast<void*>(&HostAacClose)), VEXNET_EINVAL},
        {"preconfig AesCreateCallback", pre("AesCreateCallback"),
         [] { return AsNumber(__cb_aes_create); }, "4096", 4096, VEXNET_EINVAL},
        {"preconfig AesInitCallback", pre("AesInitCallback"),
         [] { return AsNumber(__cb_aes_init); }, "8192", 8192, VEXNET_EINVAL},
        {"ioctl AesDecryptCallback", ioctl("AesDecryptCallback"),
         [] { return AsNumber(__cb_aes_decrypt); }, "12288", 12288, VEXNET_EINVAL},
        {"ioctl AesFreeCallback", ioctl("AesFreeCallback"), [] { return AsNumber(__cb_aes_free); },
         "16384", 16384, VEXNET_EINVAL},
        {"set_key_value BufferingDuration",
         [this](const std::string& v) {
             std::string text = "BufferingDuration=" + v;
             return Ioctl("set_key_value", const_cast<char*>(text.c_str()));
         },
         [this] { return static_cast<uint64_t>(Buffering()); }, "400", 400, VEXNET_EINVAL},
    };
    // Several of these would pass a plain strtoull, which skips leading blanks, takes a sign and
    // stops at the first character that is no digit. The last is 2 to the power 64, one more than
    // 64 bits hold; unchecked arithmetic would wrap it to 0.
    const char* const badForms[] = {"12abc",
                                    "2x",
                                    "-1",
                                    "-0",
                                    " 7",
                                    "7 ",
                                    "+7",
                                    "0x1F",
                                    "1e3",
                                    "3.0",
                                    "3\n",
                                    "",
                                    "184467440737095516160",
                                    "18446744073709551616"};
    for (const Key& k : keys) {
        // Asserted, because the "value stays" checks below mean nothing unless the good value was
        // stored.
        ASSERT_EQ(VEXNET_OK, k.set(k.good)) << k.name;
        ASSERT_EQ(k.goodValue, k.current()) << k.name;
        for (const char* bad : badForms) {
            // An empty value is a malformed "key=value" text there.
            const int want =
                k.name.rfind("set_key_value", 0) == 0 && *bad == '\0' ? VEXNET_EFAIL : k.refusal;
            EXPECT_EQ(want, k.set(bad)) << k.name << " = [" << bad << "]";
            EXPECT_EQ(k.goodValue, k.current()) << k.name << " = [" << bad << "]";
        }
    }
    // Starts at a known address, so that a refusal which still wrote to the output would show.
    void* p = &logParam;
    for (const char* bad : badForms) {
        EXPECT_EQ(VEXNET_EINVAL, vex_net_cstring_trans_pointer(bad, &p)) << bad;
        EXPECT_EQ(&logParam, p) << bad;
    }
    // The key id of a stream key: a refused id is a parse failure, logged with the id text.
    for (const char* bad : badForms) {
        // For "2x" the text is "Msid:m1;KeyID:2x;Plaintext:k" and the log must hold "bad key id
        // [2x]". The brackets keep blanks visible, as in "[ 7]".
        std::string text = std::string("Msid:m1;KeyID:") + bad + ";Plaintext:k";
        EXPECT_EQ(VEXNET_EFAIL, Ioctl("set_aes_key", const_cast<char*>(text.c_str()))) << bad;
        EXPECT_TRUE(LogArrives(std::string("bad key id [") + bad + "]")) << bad;
    }
    // All digits, but one above the largest 32-bit signed number, so it is refused for its size
    // and not its form.
    std::string tooLarge = "Msid:m1;KeyID:2147483648;Plaintext:k";
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("set_aes_key", const_cast<char*>(tooLarge.c_str())));
    EXPECT_TRUE(LogArrives("bad key id [2147483648]"));

    __cb_aes_create = savedAes[0];
    __cb_aes_init = savedAes[1];
    __cb_aes_decrypt = savedAes[2];
    __cb_aes_free = savedAes[3];
    global_settings = savedSettings;
    EXPECT_EQ(VEXNET_OK, player->preconfig("LogLevel", "2"));
}

// The rows depend on their order: "0" is refused both before and after 12345 is stored, which
// shows that a zero address cannot be used to clear the slot.
TEST_F(ControlTest, AesCallbacksAndTelemetryFlag) {
    void* saved = __cb_aes_create;
    const struct {
        const char* text;
        int result;
        void* after;
    } cases[] = {
        {"0", VEXNET_EINVAL, saved},
        {"abc", VEXNET_EINVAL, saved},
        {"", VEXNET_EINVAL, saved},
        {"12345", VEXNET_OK, reinterpret_cast<void*>(12345)},
        {"0", VEXNET_EINVAL, reinterpret_cast<void*>(12345)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl("AesCreateCallback", const_cast<char*>(c.text))) << c.text;
        EXPECT_EQ(c.after, __cb_aes_create) << c.text;
    }
    // Put back at once, since 12345 is not the address of a function.
    __cb_aes_create = saved;
    EXPECT_EQ(VEXNET_ENODEV, vex_net_set_aes_handle("AesOtherCallback", "5"));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_set_aes_handle(nullptr, "5"));
    void* p = nullptr;
    // The largest 64-bit value is still accepted; the number one higher is in the refused list of
    // the test above.
    EXPECT_EQ(VEXNET_OK, vex_net_cstring_trans_pointer("18446744073709551615", &p));
    EXPECT_EQ(reinterpret_cast<void*>(UINTPTR_MAX), p);

    // "true" turns the flag off and "yes" turns it on again, so the flag is left on after this
    // test.
    EXPECT_EQ(VEXNET_OK, Ioctl("disableKiv", const_cast<char*>("true")));
    EXPECT_FALSE(allow_data_to_kiv);
    EXPECT_EQ(VEXNET_OK, Ioctl("disableKiv", const_cast<char*>("yes")));
    EXPECT_TRUE(allow_data_to_kiv);
}

// The log may name key ids but must not contain the key text, whether the text was parsed or not.
// The refused layouts have a letter in the id, Plaintext ahead of KeyID, Msid at the end, or no
// Msid.
TEST_F(ControlTest, AesKeyTextNeverLogged) {
    const char kSecret[] = "S3CRETKEYMATERIAL";
    const struct {
        std::string text;
        int result;
        bool parsed;
    } cases[] = {
        {std::string("Msid:m1;KeyID:x7;Plaintext:") + kSecret, VEXNET_EFAIL, false},
        {std::string("Msid:m1;Plaintext:") + kSecret + ";KeyID:3", VEXNET_EFAIL, false},
        {std::string(";Plaintext:") + kSecret + ";KeyID:3Msid:m1", VEXNET_EFAIL, false},
        {std::string("KeyID:3;Plaintext:") + kSecret, VEXNET_EFAIL, false},
        // Parsed; the key store holds no msid m1, so it refuses.
        {std::string("Msid:m1;KeyID:3;Plaintext:") + kSecret, VEXNET_EFAIL, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl("set_aes_key", const_cast<char*>(c.text.c_str()))) << c.text;
    }
    // Parameter 4 takes the key text as an address packed into the int64_t value, so the string
    // must stay alive during the call.
    std::string viaParam = std::string("Msid:m2;KeyID:4;Plaintext:") + kSecret;
    EXPECT_EQ(
        VEXNET_EFAIL,
        vex_net_set_param(mHandle, 1, 4,
                          static_cast<int64_t>(reinterpret_cast<intptr_t>(viaParam.c_str()))));
    // These waits come before the scan, so that the lines about the keys are in the sink;
    // otherwise the loop could pass on an incomplete log.
    EXPECT_TRUE(LogArrives("key id 3"));
    EXPECT_TRUE(LogArrives("key id 4"));
    EXPECT_TRUE(LogArrives("[x7]"));
    for (const auto& l : mLog.Logs()) {
        EXPECT_EQ(std::string::npos, l.text.find(kSecret)) << l.text;
    }
}

TEST_F(ControlTest, SubscribeQueriesAndActions) {
    vex_net_uid_query_t q = {kUrl, 0};
    EXPECT_EQ(VEXNET_OK, Ioctl("get_uid_value", &q));
    // Uids are expected to be 11 or more, and the later subscription below has to get a larger
    // one.
    EXPECT_GE(q.uid, 11);
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("unsubscribe", const_cast<char*>("rtmp://127.0.0.1/live/never")));

    const char second[] = "rtmp://127.0.0.1/live/second";
    vex_net_subscribe_arg_t s = {second, true, false};
    EXPECT_EQ(VEXNET_OK, Ioctl("subscribe", &s));
    vex_net_uid_query_t q2 = {second, 0};
    EXPECT_EQ(VEXNET_OK, Ioctl("get_uid_value", &q2));
    EXPECT_GT(q2.uid, q.uid);
    EXPECT_EQ(VEXNET_OK, Ioctl("unsubscribe", const_cast<char*>(second)));
    // The url resolves to a uid only while it is subscribed.
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("get_uid_value", &q2));

    // The same command gives different results by type: 2 can be answered already, 1 cannot.
    int32_t type = 2;
    EXPECT_EQ(VEXNET_OK, Ioctl("get_state", &type));
    type = 1;
    EXPECT_EQ(VEXNET_EFAIL, Ioctl("get_state", &type));  // no output buffers yet
    vex_net_player_delay_t delay = {10, 20, 1000};
    EXPECT_EQ(VEXNET_OK, Ioctl("set_player_delay", &delay));
    EXPECT_EQ(VEXNET_OK, Ioctl("send_pli_request", nullptr));
    // An int32_t here but an int64_t for InfoInterval: the width must fit the command, as the
    // compiler cannot check it through void*.
    int32_t bps = 800000;
    EXPECT_EQ(VEXNET_OK, Ioctl("set_input_video_bitrate", &bps));
}

}  // namespace
}  // namespace vextest
