// Opened handles against the loopback media server: open rules, the calls on a publishing and
// a subscribing handle, and what write does with the host's frame in every case.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/conn_manager.h"
#include "api/qorm_context1.h"
#include "base/store_handle.h"
#include "support/accepting_server.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

using namespace std::chrono_literals;

// The free function receives only the frame, so the count has to live outside it.
int g_frees = 0;
// The payload goes first, as its pointer is stored in the frame. Both deletes match the
// allocations in HostFrame.
void CountingFree(lur_frame* frame) {
    ++g_frees;
    delete[] frame->data;
    delete frame;
}

// Builds a frame the way a host hands one over: frame and payload are separate heap blocks, and
// whoever ends up owning them releases both through free_func. The write cases use type 0 for
// video and 1 for audio.
lur_frame* HostFrame(const std::vector<uint8_t>& bytes, int type) {
    auto* frame = new lur_frame();
    // The spare byte is not counted in size.
    frame->data = new uint8_t[bytes.size() + 1];
    std::memcpy(frame->data, bytes.data(), bytes.size());
    frame->size = static_cast<int32_t>(bytes.size());
    frame->type = type;
    frame->free_func = CountingFree;
    return frame;
}

class ConnOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vextest::StartAcceptingServer(mSfu));
        // The port is known only once the server runs, so the URL is built after the start. Its
        // options direct the session to this server.
        mUrl =
            "rtmp://127.0.0.1/live/open@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(mSfu.port());
        g_frees = 0;
    }
    void TearDown() override { mSfu.Stop(); }

    // OPUS with profile 0 passes create's normalisation unchanged. The local record may end with
    // this function because create copies it.
    net_connection_t* Create(int32_t audioFormat = VEXNET_AUDIO_OPUS, int32_t profile = 0) {
        net_conn_cfg_t cfg;
        net_conn_cfg_init(&cfg);
        cfg.local.audio_format = audioFormat;
        cfg.local.aac_profile = profile;
        return vex_net_create_connection(&cfg);
    }

    testsfu::TestSfu mSfu;
    std::string mUrl;
};

TEST_F(ConnOpenTest, PublishingHandle) {
    net_connection_t* h = Create();
    net_stream_cfg_t stream = {0, mUrl.c_str(), 0};
    ASSERT_EQ(VEXNET_OK, vex_net_publish_open(h, &stream));
    ASSERT_NE(nullptr, h->context);
    // Kept to show that the refused opens below neither replace nor drop the running session.
    QormContext1* first = h->context;
    // One open per handle, whichever kind; the first session keeps running.
    EXPECT_EQ(VEXNET_EFAIL, vex_net_publish_open(h, &stream));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_subscribe_open(h, &stream));
    EXPECT_EQ(first, h->context);

    // The session facts of the connection.
    {
        Plexa::StoreHandle facts(h->context, 0, Plexa::StoreHandle::kState);
        // The record sets no prefix, so create's emptyappid is used. Position 0 means the id
        // begins with this text; the time and random parts are left unchecked.
        EXPECT_EQ(0u, facts.GetString("help_support_id").find("emptyappid-127%2E0%2E0%2E1-mac-"));
        EXPECT_EQ("Mac", facts.GetString("os"));
        EXPECT_NE("", facts.GetString("sdk_version"));
        EXPECT_GT(facts.GetInt64("open_time"), 0);
    }

    // The participant sees the URL without its options.
    int uid = 0;
    EXPECT_EQ(VEXNET_OK, vex_net_get_uid_with_url(h, "rtmp://127.0.0.1/live/open", &uid));
    // The publisher's own participant has uid 1, whereas the subscribing test expects 10 or more.
    EXPECT_EQ(1, uid);
    EXPECT_EQ(VEXNET_EFAIL, vex_net_get_uid_with_url(h, "rtmp://127.0.0.1/live/other", &uid));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_uid_with_url(h, nullptr, &uid));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_uid_with_url(h, "rtmp://127.0.0.1/live/open", nullptr));

    int32_t pub[2] = {0, 0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Publish info is not ready right after the open, so it is polled. On a timeout the loop
    // simply ends and the checks on pub report the failure.
    while (vex_net_get_pub_info(h, 0, pub) != VEXNET_OK &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(1, pub[0]);
    EXPECT_EQ(1, pub[1]);
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_pub_info(h, 1, pub));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_pub_info(h, 0, nullptr));
    lur_frame* out = nullptr;
    // A publishing handle has nothing to read, so this code comes back for either index, even with
    // a null output.
    EXPECT_EQ(VEXNET_EREAD, vex_net_read(h, 0, &out));
    EXPECT_EQ(VEXNET_EREAD, vex_net_read(h, 1, nullptr));

    // Two units, each behind a four-byte big-endian length: 5 covers 0x65 to 4 and 7 covers 0x41
    // to 6, so 4 + 5 + 4 + 7 accounts for all 20 bytes.
    const std::vector<uint8_t> lengthPrefixed = {0, 0, 0, 5,    0x65, 1, 2, 3, 4, 0,
                                                 0, 0, 7, 0x41, 1,    2, 3, 4, 5, 6};
    std::vector<uint8_t> shortByOne = lengthPrefixed;
    // With a 21st byte the lengths still add up to 20 and no longer reach the end of the data.
    shortByOne.push_back(9);
    struct WriteCase {
        const char* name;
        std::vector<uint8_t> bytes;
        int type;
        int stream;
        bool nullData;
        int32_t size;  // -1: the bytes' size
        int want;
        // 1 means write took the frame and released it; 0 means it refused and the frame still
        // belongs to the caller.
        int wantFrees;
        // The rows share one connection, so their order matters: the value stays -1 through
        // refused video and audio, and turns to 1 with the first accepted video frame.
        int wantFraming;
    } const cases[] = {
        {"null data", {1, 2, 3}, 1, 0, true, -1, VEXNET_EINVAL, 0, -1},
        {"size 0", {1, 2, 3}, 1, 0, false, 0, VEXNET_EINVAL, 0, -1},
        {"negative size", {1, 2, 3}, 0, 0, false, -5, VEXNET_EINVAL, 0, -1},
        {"subscribe stream index", {1, 2, 3}, 1, 1, false, -1, VEXNET_EINVAL, 0, -1},
        {"video of 4 bytes", {0, 0, 0, 1}, 0, 0, false, -1, VEXNET_EFAIL, 0, -1},
        {"lengths one byte short", shortByOne, 0, 0, false, -1, VEXNET_EFAIL, 0, -1},
        {"opus audio", {0xF8, 0xFF, 0xFE}, 1, 0, false, -1, VEXNET_OK, 1, -1},
        {"length-prefixed video", lengthPrefixed, 0, 0, false, -1, VEXNET_OK, 1, 1},
        {"framing stays for the connection", lengthPrefixed, 0, 0, false, -1, VEXNET_OK, 1, 1},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_frees = 0;
        lur_frame* frame = HostFrame(c.bytes, c.type);
        // A row may null the frame's pointer, and the payload could not be released without this
        // copy.
        uint8_t* data = frame->data;
        if (c.nullData) {
            frame->data = nullptr;
        }
        if (c.size != -1) {
            frame->size = c.size;
        }
        EXPECT_EQ(c.want, vex_net_write(h, c.stream, &frame));
        // Read straight after the call, so a wanted 1 also requires the release to happen before
        // write returns.
        EXPECT_EQ(c.wantFrees, g_frees);
        EXPECT_EQ(c.wantFraming, h->context->GetH26XNaluPrefixType());
        // An accepted frame is already deleted and must not be touched. A refused one gets its
        // pointer back first, since delete[] on null would leak the payload.
        if (g_frees == 0) {
            frame->data = data;
            CountingFree(frame);
        }
    }
    lur_frame* none = nullptr;
    EXPECT_EQ(VEXNET_EINVAL, vex_net_write(h, 0, &none));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_write(h, 0, nullptr));

    EXPECT_EQ(VEXNET_OK, vex_net_reload(h));
    EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(h));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(h));
}

TEST_F(ConnOpenTest, SubscribingHandleBeforeTheConnectIsAnswered) {
    // Set before the open so that the connect request stays unanswered and the handle remains
    // unconnected for all the checks below.
    mSfu.SetScript(testsfu::kCon, testsfu::Script::NoAnswer());
    net_connection_t* h = Create();
    const std::string url = mUrl + "&subvideo=no&jitterbuffer=50";
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    // Success is reported as 1 here, the same number the read and info calls below take as stream
    // index.
    ASSERT_EQ(1, vex_net_subscribe_open(h, &stream));
    EXPECT_EQ(100, h->context->GetSetting()->mRemote.mBufferingMs);
    int uid = 0;
    EXPECT_EQ(VEXNET_OK, vex_net_get_uid_with_url(h, "rtmp://127.0.0.1/live/open", &uid));
    EXPECT_GE(uid, 10);
    EXPECT_EQ(static_cast<uint64_t>(uid), h->context->GetAppPrivData());

    lur_worker_demux_info info;
    EXPECT_EQ(VEXNET_ENOTCONN, vex_net_get_stream_info(h, 1, 0, &info));
    // A wrong index or null output is reported as invalid even while unconnected, so the arguments
    // are judged before the connection state.
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_stream_info(h, 2, 0, &info));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_stream_info(h, 1, 0, nullptr));
    // A non-null marker that is never dereferenced; finding null afterwards proves that read wrote
    // the output. The result 0 means no frame yet, not an error.
    lur_frame* out = reinterpret_cast<lur_frame*>(&info);
    EXPECT_EQ(0, vex_net_read(h, 1, &out));
    EXPECT_EQ(nullptr, out);
    int64_t cache = 0;
    EXPECT_EQ(VEXNET_EFAIL, vex_net_get_video_cache_size(h, 1, &cache));
    EXPECT_EQ(VEXNET_EINVAL, vex_net_get_video_cache_size(h, 2, &cache));
    int32_t pub[2];
    EXPECT_EQ(VEXNET_EAGAIN, vex_net_get_pub_info(h, 0, pub));
    EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(h));
}

}  // namespace
}  // namespace vextest
