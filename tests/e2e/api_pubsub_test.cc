// Whole sessions through the public header against the loopback media server: the same
// publish-and-subscribe body built as C and as C++, and destroying connections while media
// flow.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opus/opus.h>

#include "api_e2e_body.h"
#include "support/accepting_server.h"
#include "support/bitstream_fixtures.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace {

class ApiPubSubTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no session runs without a server.
    void SetUp() override { ASSERT_TRUE(vextest::StartAcceptingServer(mSfu)); }
    void TearDown() override { mSfu.Stop(); }

    void CheckSession(const e2e_result& r) {
        EXPECT_TRUE(r.ok) << r.message;
        // Video comes back from the first key frame the subscriber saw on, every frame checked
        // byte for byte inside the body.
        EXPECT_GT(r.video_written, 90);
        // A lower bound that leaves 50 frames for the time before the subscriber's first key
        // frame: 100 written need at least 50 read.
        EXPECT_GE(r.video_read, r.video_written - 50);
        EXPECT_GT(r.audio_read, 100);
        // The first 25 PCM frames are left out as start-up, and nine tenths of the rest must carry
        // the tone: 125 read need 90 loud.
        EXPECT_GE(r.audio_loud, (r.audio_read - 25) * 9 / 10);
        // Every frame the library took with a free_func was released through it exactly once;
        // the frames written without one stayed with the host.
        EXPECT_GT(r.kept_by_host, 40);
        // A missed release makes the right side too small, a double release too large.
        EXPECT_EQ(r.frames_taken, r.host_frees + r.kept_by_host);
        EXPECT_EQ(48000, r.stream_info_rate);
        EXPECT_EQ(320, r.stream_info_width);
        EXPECT_EQ(240, r.stream_info_height);
    }

    testsfu::TestSfu mSfu;
};

// Writes Opus and H.264 to a publishing handle from its own thread until stopped.
class MediaWriter {
public:
    explicit MediaWriter(void* handle) : mHandle(handle) {
        int err = 0;
        mEncoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
        // Started last, because Run() uses the encoder at once.
        mThread = std::thread([this] { Run(); });
    }
    ~MediaWriter() {
        // The order matters: the thread must see the stop flag and be joined before the encoder it
        // uses is destroyed. The join can wait for the rest of a 20 ms pause.
        mStop = true;
        mThread.join();
        opus_encoder_destroy(mEncoder);
    }
    int Written() const { return mWritten.load(); }

private:
    // Touches only the frame and no writer state, so a frame the library still holds can be
    // released after the writer is gone.
    static void Free(lur_frame* frame) {
        delete[] frame->data;
        delete frame;
    }
    void Write(const uint8_t* data, int size, int type, int64_t pts, uint32_t flag) {
        auto* frame = new lur_frame();
        frame->data = new uint8_t[size];
        std::memcpy(frame->data, data, size);
        frame->size = size;
        frame->type = type;
        frame->pts = pts;
        frame->dts = pts;
        frame->flag = flag;
        frame->free_func = &MediaWriter::Free;
        // A successful write hands the frame to the library, which releases it through free_func.
        // After a failed write it still belongs to the writer, which must free it here. The count
        // covers audio and video together.
        if (vex_net_write(mHandle, 0, &frame) == VEXNET_OK) {
            ++mWritten;
        } else {
            Free(frame);
        }
    }
    void Run() {
        std::vector<int16_t> pcm(960);
        uint8_t packet[1500];
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !mStop; ++i) {
            for (int k = 0; k < 960; ++k) {
                // A sawtooth between -2000 and 1999, within the int16_t range, that shifts by one
                // with each frame.
                pcm[k] = static_cast<int16_t>((k * 37 + i) % 4000 - 2000);
            }
            const int bytes = opus_encode(mEncoder, pcm.data(), 960, packet, sizeof(packet));
            if (bytes > 0) {
                Write(packet, bytes, 1, i * 20, 0);
            }
            // Every second 20 ms step carries video, which makes 25 frames a second. A key frame
            // comes every 50 steps, so at i = 50 its pts is 1000 ms.
            if (i % 2 == 0) {
                const bool key = i % 50 == 0;
                std::vector<uint8_t> video = vextest::H264Baseline320x240UnitStart(key);
                // H.264 NAL unit headers: 0x65 starts an IDR slice, 0x41 a non-IDR slice.
                video.push_back(key ? 0x65 : 0x41);
                // The filler is never zero, so the payload cannot contain a start code that would
                // split the NAL unit.
                video.insert(video.end(), key ? 2500 : 400, static_cast<uint8_t>(1 + i % 200));
                Write(video.data(), static_cast<int>(video.size()), 0, i * 20, key ? 5u : 0u);
            }
            // Media pace: one audio frame per 20 ms.
            next += std::chrono::milliseconds(20);
            // Sleeping until an absolute time keeps encoding time from adding up, and a late step
            // is caught up by the next ones.
            std::this_thread::sleep_until(next);
        }
    }

    // Borrowed: the connection must outlive the writer, which never destroys it.
    void* mHandle;
    OpusEncoder* mEncoder = nullptr;
    std::atomic<bool> mStop{false};
    std::atomic<int> mWritten{0};
    std::thread mThread;
};

std::string Url(uint16_t port, const char* stream) {
    return std::string("rtmp://127.0.0.1/live/") + stream +
           "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

TEST_F(ApiPubSubTest, DestroyWhileMediaFlow) {
    const std::string url = Url(mSfu.port(), "e2e-destroy");
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.local.audio_format = VEXNET_AUDIO_OPUS;
    cfg.local.aac_profile = 0;
    net_connection_t* pub = vex_net_create_connection(&cfg);
    ASSERT_EQ(VEXNET_OK, vex_net_publish_open(pub, &stream));
    // Set up afresh so that the publisher's local audio settings do not carry over to the
    // subscriber.
    net_conn_cfg_init(&cfg);
    net_connection_t* sub = vex_net_create_connection(&cfg);
    {
        // The inner scope joins the writer's thread before pub is destroyed below, while sub is
        // destroyed with the writer still running.
        MediaWriter writer(pub);
        int32_t info[2] = {0, 0};
        // One limit of ten seconds for both the wait for the publisher and the reading loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (vex_net_get_pub_info(pub, 0, info) != VEXNET_OK &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Success is 1 here, not VEXNET_OK as for the publish open.
        ASSERT_EQ(1, vex_net_subscribe_open(sub, &stream));
        // Read until both kinds flow, then destroy the subscriber with frames still queued
        // and packets still arriving.
        int audio = 0;
        int video = 0;
        while ((audio < 20 || video < 5) && std::chrono::steady_clock::now() < deadline) {
            lur_frame* frame = nullptr;
            if (vex_net_read(sub, 1, &frame) == 1) {
                (frame->type == 1 ? audio : video) += 1;
                // The reader owns a frame it was given and releases it through the frame's own
                // function.
                frame->free_func(frame);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        EXPECT_GE(audio, 20);
        EXPECT_GE(video, 5);
        EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(sub));
        EXPECT_GT(writer.Written(), 0);
    }
    lur_frame* frame = nullptr;
    // The destroyed handle is passed in deliberately: a read must be refused with an error, as
    // must the second destroy of pub below.
    EXPECT_EQ(VEXNET_EREAD, vex_net_read(sub, 1, &frame));
    EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(pub));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(pub));
}

TEST_F(ApiPubSubTest, PublishAndSubscribeFromC) {
    e2e_result r;
    vex_e2e_pubsub_c(mSfu.port(), "e2e-c", 4, &r);
    CheckSession(r);
}

TEST_F(ApiPubSubTest, PublishAndSubscribeFromCxx) {
    e2e_result r;
    vex_e2e_pubsub_cxx(mSfu.port(), "e2e-cxx", 4, &r);
    CheckSession(r);
}

}  // namespace
