// A publishing and a subscribing connection through the flat API against the loopback media
// server, while the OS layer's test hook steps the wall clock under them: the heartbeats keep
// their one-second pace, neither session restarts, and the subscribe monitor reports once per
// period instead of flooding.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "osal/osal.h"
#include "support/accepting_server.h"
#include "support/bitstream_fixtures.h"
#include "testsfu/test_sfu.h"
#include "vexnet/vexnet.h"

namespace vextest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Either of these counts as the subscribe monitor's report for a period; PeriodMessages adds them
// up.
constexpr int kPeriodMessages[] = {vexqorm::kEngineMsgHighLoss, vexqorm::kEngineMsgLowLoss};

// Counts engine messages by id. The mutex lets the test read counts while the connections are
// still reporting. The object is passed as the callback's opaque pointer, so it must outlive the
// connection.
class MessageCounts {
public:
    static int OnMessage(void* opaque, int id, void*, int64_t) {
        auto* self = static_cast<MessageCounts*>(opaque);
        std::lock_guard<std::mutex> g(self->mLock);
        ++self->mCounts[id];
        return 0;
    }
    // An id that never arrived reads as 0, because the map lookup inserts a zero entry.
    int Count(int id) {
        std::lock_guard<std::mutex> g(mLock);
        return mCounts[id];
    }

private:
    std::mutex mLock;
    std::map<int, int> mCounts;
};

int DropLog(void*, int, const char*, va_list) { return 0; }

// Counterpart of NewFrame: the array form of delete matches its new[], and the frame itself goes
// last because it holds the data pointer.
void FreeFrame(lur_frame* frame) {
    delete[] frame->data;
    delete frame;
}

// Copies the bytes, so the vector may be a temporary. The frame carries its own release function,
// which lets whoever ends up owning it free it without knowing how it was allocated.
lur_frame* NewFrame(const std::vector<uint8_t>& bytes, int type, int64_t pts, uint32_t flag) {
    auto* frame = new lur_frame();
    frame->data = new uint8_t[bytes.size()];
    std::memcpy(frame->data, bytes.data(), bytes.size());
    frame->size = static_cast<int32_t>(bytes.size());
    frame->type = type;
    frame->pts = frame->dts = pts;
    frame->flag = flag;
    frame->free_func = FreeFrame;
    return frame;
}

void AppendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    static const uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal, nal + size);
}

// An Annex-B access unit of 1200 slice bytes: parameter sets and an IDR slice for a key frame,
// a non-IDR slice otherwise. The engine packetises it without decoding the slice.
std::vector<uint8_t> VideoUnit(int index, bool key) {
    std::vector<uint8_t> unit;
    if (key) {
        AppendNal(unit, kH264Sps320x240Baseline, kH264Sps320x240BaselineSize);
        AppendNal(unit, kH264Pps320x240Baseline, kH264Pps320x240BaselineSize);
    }
    std::vector<uint8_t> slice(1200);
    slice[0] = key ? 0x65 : 0x41;
    for (size_t i = 1; i < slice.size(); ++i) {
        // The top bit is set in each payload byte, so no zero byte occurs and no start code can
        // appear inside the slice. The index shifts the pattern from one frame to the next.
        slice[i] = static_cast<uint8_t>(0x80 | ((index + i) & 0x7f));
    }
    AppendNal(unit, slice.data(), slice.size());
    return unit;
}

// Returns an opened connection or null; a handle whose stream does not open is destroyed here, so
// callers have nothing to clean up.
net_connection_t* Open(MessageCounts& messages, bool publish, const std::string& url) {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.log_callback = DropLog;
    cfg.message_callback = &MessageCounts::OnMessage;
    cfg.message_opaque = &messages;
    cfg.local.audio_format = VEXNET_AUDIO_OPUS;
    cfg.local.aac_profile = 0;
    net_connection_t* h = vex_net_create_connection(&cfg);
    if (h == nullptr) {
        return nullptr;
    }
    net_stream_cfg_t stream = {0, url.c_str(), 0};
    const int index =
        publish ? vex_net_publish_open(h, &stream) : vex_net_subscribe_open(h, &stream);
    // Publishing must yield stream index 0 and subscribing 1, the fixed indices that Write and
    // Read pass later.
    if (index != (publish ? 0 : 1)) {
        vex_net_destroy_connection(h);
        return nullptr;
    }
    return h;
}

// The parameter is the wall-clock step in milliseconds, negative for a step back. Two connections
// and two worker threads run against one server for the whole of each test.
class ClockStepTest : public ::testing::TestWithParam<int64_t> {
protected:
    // A failed assertion here skips the test body but not TearDown, which is why TearDown checks
    // each thread and handle before using it.
    void SetUp() override {
        ASSERT_TRUE(StartAcceptingServer(mSfu));
        mUrl = "rtmp://127.0.0.1/live/clock-step@sfu_ip=127.0.0.1&sfu_port=" +
               std::to_string(mSfu.port());
        mPublisher = Open(mPubMessages, true, mUrl);
        ASSERT_NE(nullptr, mPublisher);
        mWriter = std::thread([this] { Write(); });
        // The server offers a subscriber only what is published already.
        int32_t published[2] = {0, 0};
        // Waits until both entries read 1, so the player does not subscribe to a half-published
        // stream.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return vex_net_get_pub_info(mPublisher, 0, published) == VEXNET_OK &&
                       published[0] == 1 && published[1] == 1;
            },
            10s));
        mPlayer = Open(mSubMessages, false, mUrl);
        ASSERT_NE(nullptr, mPlayer);
        mReader = std::thread([this] { Read(); });
    }

    void TearDown() override {
        // The threads use the connection handles, so they are stopped and joined before the
        // handles are destroyed; the server goes after its clients.
        mStop = true;
        if (mWriter.joinable()) mWriter.join();
        if (mReader.joinable()) mReader.join();
        if (mPlayer != nullptr) vex_net_destroy_connection(mPlayer);
        if (mPublisher != nullptr) vex_net_destroy_connection(mPublisher);
        mSfu.Stop();
        // Undoes the step so that the next parameter does not start from a shifted clock.
        OS_ResetWallClockForTest();
    }

    // Opus tone every 20 ms and 30 video frames a second (a key frame each second), on a
    // schedule anchored at the start.
    void Write() {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
        ASSERT_EQ(OPUS_OK, error);
        // 960 samples are 20 ms at 48000 Hz.
        std::vector<int16_t> pcm(960);
        std::vector<uint8_t> packet(1500);
        const auto start = Clock::now();
        int64_t audio = 0;
        int64_t video = 0;
        while (!mStop) {
            // Due times come from the counters, so rounding does not add up: video falls due at 0,
            // 33, 66 and 100 ms, audio at 0, 20 and 40. The earlier one is sent next, audio first
            // on a tie. The steady clock keeps this schedule unaffected by the step, and a late
            // writer catches up because past times do not sleep.
            const int64_t audioDue = audio * 20;
            const int64_t videoDue = video * 1000 / 30;
            const int64_t due = std::min(audioDue, videoDue);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(due));
            lur_frame* frame = nullptr;
            if (audioDue <= videoDue) {
                for (size_t i = 0; i < pcm.size(); ++i) {
                    // Counts samples from the start of the stream, so the tone continues without a
                    // jump between packets.
                    const double t = static_cast<double>(audio * 960 + i) / 48000;
                    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
                }
                const int n = opus_encode(encoder, pcm.data(), 960, packet.data(),
                                          static_cast<opus_int32>(packet.size()));
                // Advanced before the result is checked, so a failed encode gives up its slot
                // instead of retrying the same one forever.
                ++audio;
                if (n <= 0) continue;
                frame = NewFrame(std::vector<uint8_t>(packet.begin(), packet.begin() + n), 1,
                                 audioDue, 0);
                frame->duration = 20;
            } else {
                const bool key = video % 30 == 0;
                frame =
                    NewFrame(VideoUnit(static_cast<int>(video), key), 0, videoDue, key ? 5u : 0u);
                ++video;
            }
            // An accepted frame belongs to the connection and must not be touched again; a refused
            // one is still ours to free.
            if (vex_net_write(mPublisher, 0, &frame) != VEXNET_OK) {
                FreeFrame(frame);
            }
        }
        opus_encoder_destroy(encoder);
    }

    // Drains the subscribed stream and counts frames by type. Each frame is released through its
    // own function, and the short pause avoids spinning when nothing is ready.
    void Read() {
        while (!mStop) {
            lur_frame* frame = nullptr;
            if (vex_net_read(mPlayer, 1, &frame) == 1 && frame != nullptr) {
                (frame->type == 0 ? mVideoRead : mAudioRead).fetch_add(1);
                frame->free_func(frame);
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
    }

    // Polls every 10 ms. The deadline is on the steady clock, so the stepped wall clock can
    // neither cut a wait short nor stretch it, and the condition is tested at least once.
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The connections' sockets, as the server heard their heartbeats.
    std::set<testsfu::Endpoint> HeartbeatSenders() {
        std::set<testsfu::Endpoint> from;
        for (const auto& r : mSfu.Records()) {
            if (r.Is(testsfu::kHebt, testsfu::kRequest)) from.insert(r.from);
        }
        return from;
    }

    int PeriodMessages() {
        int n = 0;
        for (int id : kPeriodMessages) n += mSubMessages.Count(id);
        return n;
    }

    testsfu::TestSfu mSfu;
    std::string mUrl;
    MessageCounts mPubMessages;
    MessageCounts mSubMessages;
    net_connection_t* mPublisher = nullptr;
    net_connection_t* mPlayer = nullptr;
    std::thread mWriter;
    std::thread mReader;
    // Set by the test thread and polled by both workers, hence atomic; the two frame counters go
    // the other way.
    std::atomic<bool> mStop{false};
    std::atomic<int> mVideoRead{0};
    std::atomic<int> mAudioRead{0};
};

// Brings both sessions to a steady state, records the counters, steps the clock and compares what
// happened afterwards. The thresholds before the step are one second of video (30 frames) and half
// a second of audio (25 packets).
TEST_P(ClockStepTest, SessionsKeepTheirPaceAcrossAWallClockStep) {
    // Playing, with the monitor reporting and both connections sending heartbeats.
    ASSERT_TRUE(WaitUntil(
        [&] { return mVideoRead >= 30 && mAudioRead >= 25 && PeriodMessages() >= 1; }, 30s))
        << "video " << mVideoRead << ", audio " << mAudioRead;
    // Repeated heartbeats collapse in the set, so a size of 2 means that both connections have
    // been heard.
    ASSERT_TRUE(WaitUntil([&] { return HeartbeatSenders().size() == 2; }, 5s));
    const std::set<testsfu::Endpoint> senders = HeartbeatSenders();

    // Baselines are taken before the step, so start-up messages do not count as restarts.
    const int pubStarts = mPubMessages.Count(vexqorm::kEngineMsgSfuAddress);
    const int subStarts = mSubMessages.Count(vexqorm::kEngineMsgSfuAddress);
    const int periodMessages = PeriodMessages();
    // At 30 frames a second, the 60 further frames expected at the end are two seconds of video,
    // well under the roughly five seconds that the heartbeats take.
    const int videoRead = mVideoRead;
    // Later searches begin at this record, so earlier heartbeats and the original connect requests
    // are left out.
    const size_t mark = mSfu.RecordCount();
    const auto stepped = Clock::now();
    OS_StepWallClockForTest(GetParam());

    // Five heartbeats from each socket: about five seconds at the one-second pace.
    constexpr size_t kHeartbeats = 5;
    for (const testsfu::Endpoint& from : senders) {
        const auto fromIt = [from](const testsfu::Received& r) {
            return r.from == from && r.Is(testsfu::kHebt, testsfu::kRequest);
        };
        // Five beats need about five seconds, so 8 s leaves slack for a slow machine. Beats of the
        // second socket that arrive during the first wait count too, because both searches start
        // at the mark.
        EXPECT_TRUE(mSfu.WaitForCount(fromIt, kHeartbeats, 8s, mark))
            << "heartbeats stopped on one connection";
    }
    // Real time passed, whatever the wall clock says. It bounds the reports: 5000 ms allow 5000 /
    // 2000 + 1 = 3, the extra one for a period already running at the step.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stepped).count();

    // No restart: no new connect request, no new session start, no lost connection.
    EXPECT_FALSE(mSfu.WaitFor(testsfu::IsMsg(testsfu::kCon, testsfu::kRequest), 0ms, mark));
    EXPECT_EQ(pubStarts, mPubMessages.Count(vexqorm::kEngineMsgSfuAddress));
    EXPECT_EQ(subStarts, mSubMessages.Count(vexqorm::kEngineMsgSfuAddress));
    // Compared with 0 and not with a baseline, so a connection lost before the step fails the test
    // as well.
    EXPECT_EQ(0, mPubMessages.Count(vexqorm::kEngineMsgConnectionLost));
    EXPECT_EQ(0, mSubMessages.Count(vexqorm::kEngineMsgConnectionLost));
    // One monitor report per 2000 ms period at most, and no false stall.
    EXPECT_LE(PeriodMessages() - periodMessages, elapsed / 2000 + 1);
    EXPECT_EQ(0, mSubMessages.Count(vexqorm::kEngineMsgStreamSilent));
    // The video kept coming.
    EXPECT_GE(mVideoRead - videoRead, 60);
}

// Thirty seconds back, thirty seconds forward and one hour forward.
INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest, ::testing::Values(-30000, 30000, 3600000),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             // Test names may not contain a minus sign, so the direction becomes a
                             // word: -30000 gives "Back30s" and 3600000 gives "Forward3600s".
                             const int64_t s = info.param / 1000;
                             return (s < 0 ? "Back" : "Forward") + std::to_string(s < 0 ? -s : s) +
                                    "s";
                         });

}  // namespace
}  // namespace vextest
