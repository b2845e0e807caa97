#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/conn_manager.h"
#include "api/qorm_context1.h"
#include "support/recording_sink.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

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
        ASSERT_NE(nullptr, mHandle);
        net_stream_cfg_t stream;
        memset(&stream, 0, sizeof(stream));
        std::string url = std::string(kUrl) + "@sfu_ip=127.0.0.1&sfu_port=9";
        stream.url = url.c_str();
        ASSERT_EQ(1, vex_net_subscribe_open(mHandle, &stream));
        mCtx = vex_net_find_handle(mHandle, true)->context;
    }
    void TearDown() override { EXPECT_EQ(0, vex_net_destroy_connection(mHandle)); }

    int Ioctl(const char* cmd, void* arg, int stream = 1) {
        return vex_net_ioctl(mHandle, stream, cmd, arg);
    }
    int64_t Buffering() { return mCtx->GetSetting()->mRemote.mBufferingMs; }
    bool Logged(const std::string& piece) {
        for (const auto& l : mLog.Logs()) {
            if (l.text.find(piece) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    RecordingSink mLog;
    net_connection_t* mHandle = nullptr;
    QormContext1* mCtx = nullptr;
};

TEST_F(ControlTest, HandleStreamAndCommandChecks) {
    EXPECT_EQ(-22, Ioctl("frobnicate", nullptr, 3));
    EXPECT_EQ(-22, Ioctl("frobnicate", nullptr, -1));
    EXPECT_EQ(-22, Ioctl(nullptr, nullptr));
    EXPECT_FALSE(Logged("Unsupported command"));
    int dummy = 0;
    EXPECT_EQ(-22, vex_net_ioctl(&dummy, 1, "reload", nullptr));
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    net_connection_t* unopened = vex_net_create_connection(&cfg);
    EXPECT_EQ(-22, vex_net_ioctl(unopened, 1, "reload", nullptr));
    EXPECT_EQ(-22, vex_net_set_param(unopened, 1, 2, 500));
    vex_net_destroy_connection(unopened);

    EXPECT_EQ(-19, Ioctl("frobnicate", nullptr, 2));
    auto logs = mLog.Logs();
    bool found = false;
    for (const auto& l : logs) {
        long long tick = 0;
        if (sscanf(l.text.c_str(), "Unsupported command frobnicate @%lld\n", &tick) == 1) {
            found = true;
            EXPECT_EQ(0, l.level);
            EXPECT_GT(tick, 0);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ControlTest, CommandsThatReadThroughArgRefuseNull) {
    const struct {
        const char* cmd;
        int result;
    } cases[] = {
        {"set_input_video_bitrate", -22},
        {"get_state", -22},
        {"InfoInterval", -22},
        {"set_player_delay", -22},
        {"disableKiv", -22},
        {"set_aes_key", -22},
        {"get_stream_info", -22},
        {"get_pub_info", -22},
        {"get_stream_info2", -1},
        {"set_key_value", -1},
        {"get_uid_value", -1},
        {"subscribe", -1},
        {"unsubscribe", -22},
        {"AesInitCallback", -22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl(c.cmd, nullptr)) << c.cmd;
    }
    vex_net_uid_query_t q = {nullptr, 0};
    EXPECT_EQ(-1, Ioctl("get_uid_value", &q));
    vex_net_subscribe_arg_t s = {nullptr, true, true};
    EXPECT_EQ(-1, Ioctl("subscribe", &s));
}

TEST_F(ControlTest, SetKeyValueAndBufferDuration) {
    const struct {
        const char* text;
        int result;
        int64_t buffering;  // after the call; -2: unchanged
    } cases[] = {
        {"BufferingDuration=50", 0, 100},
        {"BufferingDuration=5000", 0, 1000},
        {"Buffering=300", 0, 300},
        {"B=400", 0, 400},
        {"BufferingDuration=0", -22, -2},
        {"BufferingDuration=abc", -22, -2},
        {"BufferingDuration=", -1, -2},
        {"=500", -1, -2},
        {"BufferingDuration", -1, -2},
        {"BufferingDurationX=700", 0, -2},
        {"Other=700", 0, -2},
    };
    for (const auto& c : cases) {
        int64_t before = Buffering();
        EXPECT_EQ(c.result, Ioctl("set_key_value", const_cast<char*>(c.text))) << c.text;
        EXPECT_EQ(c.buffering == -2 ? before : c.buffering, Buffering()) << c.text;
    }
    EXPECT_EQ(0, vex_net_set_param(mHandle, 1, 2, 5000));
    EXPECT_EQ(1000, Buffering());
    EXPECT_EQ(0, vex_net_set_param(mHandle, 1, 2, 20));
    EXPECT_EQ(100, Buffering());
    EXPECT_EQ(-22, vex_net_set_param(mHandle, 1, 5, 20));
    EXPECT_EQ(-22, vex_net_set_param(mHandle, 2, 2, 500));
    EXPECT_EQ(100, Buffering());
    EXPECT_EQ(0, vex_net_set_param(mHandle, 1, 3, 1000));
    int64_t interval = 2000;
    EXPECT_EQ(0, Ioctl("InfoInterval", &interval));
    int64_t out = 0;
    EXPECT_EQ(-22, vex_net_get_param(mHandle, 1, 1, &out));
    EXPECT_EQ(-22, vex_net_get_param(mHandle, 1, 0, nullptr));
}

TEST_F(ControlTest, AesCallbacksAndTelemetryFlag) {
    void* saved = __cb_aes_create;
    const struct {
        const char* text;
        int result;
        void* after;
    } cases[] = {
        {"0", -22, saved},
        {"abc", -22, saved},
        {"", -22, saved},
        {"12345", 0, reinterpret_cast<void*>(12345)},
        {"0", -22, reinterpret_cast<void*>(12345)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl("AesCreateCallback", const_cast<char*>(c.text))) << c.text;
        EXPECT_EQ(c.after, __cb_aes_create) << c.text;
    }
    __cb_aes_create = saved;
    EXPECT_EQ(-19, vex_net_set_aes_handle("AesOtherCallback", "5"));
    EXPECT_EQ(-22, vex_net_set_aes_handle(nullptr, "5"));
    void* p = nullptr;
    EXPECT_EQ(0, vex_net_cstring_trans_pointer("18446744073709551615", &p));
    EXPECT_EQ(reinterpret_cast<void*>(UINTPTR_MAX), p);

    EXPECT_EQ(0, Ioctl("disableKiv", const_cast<char*>("true")));
    EXPECT_FALSE(allow_data_to_kiv);
    EXPECT_EQ(0, Ioctl("disableKiv", const_cast<char*>("yes")));
    EXPECT_TRUE(allow_data_to_kiv);
}

TEST_F(ControlTest, AesKeyTextNeverLogged) {
    const char kSecret[] = "S3CRETKEYMATERIAL";
    const struct {
        std::string text;
        int result;
        bool parsed;
    } cases[] = {
        {std::string("Msid:m1;KeyID:x7;Plaintext:") + kSecret, -1, false},
        {std::string("Msid:m1;Plaintext:") + kSecret + ";KeyID:3", -1, false},
        {std::string(";Plaintext:") + kSecret + ";KeyID:3Msid:m1", -1, false},
        {std::string("KeyID:3;Plaintext:") + kSecret, -1, false},
        // Parsed; the key store holds no msid m1, so it refuses.
        {std::string("Msid:m1;KeyID:3;Plaintext:") + kSecret, -1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, Ioctl("set_aes_key", const_cast<char*>(c.text.c_str()))) << c.text;
    }
    std::string viaParam = std::string("Msid:m2;KeyID:4;Plaintext:") + kSecret;
    EXPECT_EQ(
        -1, vex_net_set_param(mHandle, 1, 4,
                              static_cast<int64_t>(reinterpret_cast<intptr_t>(viaParam.c_str()))));
    EXPECT_TRUE(Logged("key id 3"));
    EXPECT_TRUE(Logged("key id 4"));
    EXPECT_TRUE(Logged("[x7]"));
    for (const auto& l : mLog.Logs()) {
        EXPECT_EQ(std::string::npos, l.text.find(kSecret)) << l.text;
    }
}

TEST_F(ControlTest, SubscribeQueriesAndActions) {
    vex_net_uid_query_t q = {kUrl, 0};
    EXPECT_EQ(0, Ioctl("get_uid_value", &q));
    EXPECT_GE(q.uid, 11);
    EXPECT_EQ(-1, Ioctl("unsubscribe", const_cast<char*>("rtmp://127.0.0.1/live/never")));

    const char second[] = "rtmp://127.0.0.1/live/second";
    vex_net_subscribe_arg_t s = {second, true, false};
    EXPECT_EQ(0, Ioctl("subscribe", &s));
    vex_net_uid_query_t q2 = {second, 0};
    EXPECT_EQ(0, Ioctl("get_uid_value", &q2));
    EXPECT_GT(q2.uid, q.uid);
    EXPECT_EQ(0, Ioctl("unsubscribe", const_cast<char*>(second)));
    EXPECT_EQ(-1, Ioctl("get_uid_value", &q2));

    int32_t type = 2;
    EXPECT_EQ(0, Ioctl("get_state", &type));
    type = 1;
    EXPECT_EQ(-1, Ioctl("get_state", &type));  // no output buffers yet
    vex_net_player_delay_t delay = {10, 20, 1000};
    EXPECT_EQ(0, Ioctl("set_player_delay", &delay));
    EXPECT_EQ(0, Ioctl("send_pli_request", nullptr));
    int32_t bps = 800000;
    EXPECT_EQ(0, Ioctl("set_input_video_bitrate", &bps));
}

}  // namespace
}  // namespace vextest
