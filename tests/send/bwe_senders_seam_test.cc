// The congestion controller on top of the real audio and video senders: feedback for what
// actually reached the media server is matched to the senders' own send records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "media/frames/stream_frame.h"
#include "media/rtcp/transport_feedback.h"
#include "media/rtp/rtp_header.h"
#include "send/audio_sender.h"
#include "send/bwe/congestion_controller.h"
#include "send/sender_loopback_fixture.h"
#include "send/transport_sequence_number.h"
#include "send/video_sender.h"
#include "session/transport_test_util.h"

namespace vexqorm {
namespace {

using namespace std::chrono_literals;

using SendersSeamTest = SenderLoopbackTest;

TEST_F(SendersSeamTest, LossRatesComeFromTheSendersOwnRecords) {
    Connect();
    Plexa::TransportSequenceNumber tsn;
    std::unique_ptr<AudioSender> audio;
    std::unique_ptr<VideoSender> video;
    ASSERT_NO_FATAL_FAILURE(StartAudioAndVideo(&tsn, &audio, &video));

    // Enough packets of each kind for a loss rate at the next one-second update.
    constexpr int kAudioFrames = 30;
    for (int i = 0; i < kAudioFrames; ++i) {
        QueueOpusFrame(audio.get(), 80, static_cast<uint8_t>(i), 1000 + 20 * i);
    }
    constexpr int kVideoPackets = 30;
    std::vector<uint8_t> frameBytes = {0, 0, 0, 1, 0x65};
    frameBytes.resize(4 + kVideoPackets * 1000, 0x41);
    QueueH264KeyFrame(video.get(), frameBytes, 2000);
    ASSERT_TRUE(mSfu.WaitForCount(testsfu::IsMedia(), kAudioFrames + kVideoPackets, 5s));

    // Arrivals by transport sequence number; video packets 1 to 6 are reported lost.
    struct Arrival {
        uint16_t seq;
        int64_t us;
        bool video;
    };
    std::vector<Arrival> arrivals;
    for (const auto& r : mSfu.Records()) {
        if (!testsfu::IsMedia()(r)) {
            continue;
        }
        Plexa::RTPHeader h;
        ASSERT_EQ(h.ParseHeader(r.bytes.data(), static_cast<int>(r.bytes.size())), 0);
        ASSERT_TRUE(h.mHaveTransportSequence);
        const bool isVideo = h.mSsrc == kVideoSsrc;
        if (isVideo && h.mSequenceNumber >= 1 && h.mSequenceNumber <= 6) {
            continue;
        }
        const int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(r.at.time_since_epoch()).count();
        arrivals.push_back({h.mTransportSequenceNumber, us, isVideo});
    }
    std::sort(arrivals.begin(), arrivals.end(),
              [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
    ASSERT_EQ(arrivals.size(), static_cast<size_t>(kAudioFrames + kVideoPackets - 6));
    auto feedbackOf = [](const std::vector<Arrival>& part) {
        auto fb = std::make_unique<netsdk::webrtc::rtcp::TransportFeedback>();
        fb->SetMediaSsrc(kVideoSsrc);
        fb->SetBase(part.front().seq, part.front().us);
        for (const Arrival& a : part) {
            EXPECT_TRUE(fb->AddReceivedPacket(a.seq, a.us));
        }
        return fb;
    };
    const std::vector<Arrival> first(arrivals.begin(), arrivals.end() - 1);
    const std::vector<Arrival> last(arrivals.end() - 1, arrivals.end());
    int videoReceived = 0;
    for (const Arrival& a : first) {
        videoReceived += a.video ? 1 : 0;
    }
    const int audioReceived = static_cast<int>(first.size()) - videoReceived;
    ASSERT_GT(audioReceived, 20);

    // The first report is accumulated; the next update a second later turns it into rates,
    // which only come out right when every number found its sender's record.
    CongestionController controller(&mCtx, audio.get(), video.get());
    controller.SetInitBitrate(800000);
    const int64_t now = OS_GetTickCount();
    controller.OnTransportFeedbackAt(*feedbackOf(first), now);
    controller.OnTransportFeedbackAt(*feedbackOf(last), now + 1001);
    const NetworkInfo& info = controller.GetNetworkInfo();
    EXPECT_DOUBLE_EQ(info.audio_loss_rate, 0.0);
    EXPECT_DOUBLE_EQ(info.video_loss_rate, 6.0 / (videoReceived + 6));

    video.reset();
    audio.reset();
}

}  // namespace
}  // namespace vexqorm
