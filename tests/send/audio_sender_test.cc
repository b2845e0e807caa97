/*
 * Runs a real AudioSender on the SendEnv fixture and judges it by byte counters, logs and engine
 * messages. Frames enter through Queue and are sent asynchronously, so tests wait on
 * audio_out_bytes before relying on what went out. That wait also has to come before a NACK,
 * because only a packet already sent can be resent. Time-based rules are driven by advancing the
 * test tick count, which the fixture resets at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_video_test_env.h"
#include "base/engine_messages.h"
#include "media/frames/stream_frame.h"
#include "send/audio_sender.h"

namespace vexqorm {
namespace {

class AudioSenderTest : public sendtest::SendEnv {
protected:
    void SetUp() override { mSender.reset(new AudioSender(&mCtx, &mTransport, kUid, &mTsn)); }
    // The sender holds pointers to the context, transport and number source of the base fixture,
    // so it goes first.
    void TearDown() override { mSender.reset(); }

    // Kept out of SetUp so that a test can set redundancy first, or leave the sender unconfigured.
    void Start() { mSender->Config(48000, 48000, 2, 2, 1, 99, 0x12345678); }

    void Queue(int64_t pts, int length) {
        Plexa::StreamFrameOpus frame;
        std::vector<uint8_t> bytes(length, static_cast<uint8_t>(pts));
        frame.CopyFrame(bytes.data(), length);
        frame.SetPts(pts);
        ASSERT_EQ(mSender->QueueOneAudioFrame(&frame), 0);
        // Queueing takes the payload out of the caller's frame, so a frame object cannot be queued
        // twice with the same data.
        EXPECT_EQ(frame.GetLength(), 0);
    }

    std::unique_ptr<AudioSender> mSender;
};

TEST_F(AudioSenderTest, SendsEveryFrameAndPostsTheInfoPointOnce) {
    Start();
    for (int i = 0; i < 3; ++i) {
        Queue(i * 20, 100);
    }
    // Outgoing bytes include the 12-byte RTP header, 112 per packet; audio_in_bytes counts payload
    // alone.
    EXPECT_EQ(WaitCounter("audio_out_bytes", 3 * 112), 3 * 112);
    EXPECT_EQ(Counter("audio_in_bytes"), 300);
    const auto messages = MessagesUpToMarker();
    ASSERT_EQ(Count(messages, kEngineMsgPublishedAudio), 1);
    for (const auto& m : messages) {
        if (m.code == kEngineMsgPublishedAudio) {
            EXPECT_NE(m.text.find("ac:2,vs:48000,vc:2,"), std::string::npos) << m.text;
        }
    }
}

TEST_F(AudioSenderTest, RedundancyPacketsCarryEarlierFrames) {
    mSender->SetParameter("bEnableRed", "true");
    mSender->UpdateParameter(600, 0, 3);
    EXPECT_EQ(mSender->GetRedLevel(), 2);
    Start();
    for (int i = 0; i < 3; ++i) {
        Queue(i * 20, 100);
    }
    // 12 + 1 + 100, then one 5-byte block of 100 in each following packet.
    EXPECT_EQ(WaitCounter("audio_out_bytes", 113 + 218 + 218), 113 + 218 + 218);
}

// Past the hundred frames the redundancy history holds, each packet still carries the frame
// before it and the one four back: frames of differing lengths show which were taken.
TEST_F(AudioSenderTest, RedundancyKeepsPickingTheRecentFramesOnceItsHistoryIsFull) {
    mSender->SetParameter("bEnableRed", "true");
    mSender->UpdateParameter(600, 0, 3);
    ASSERT_EQ(mSender->GetRedLevel(), 2);
    Start();
    // Lengths run from 50 to 150 and do not repeat within 101 consecutive frames, so picking a
    // wrong frame changes the total. Frame 4 has 97 bytes and carries frames 3 (60) and 0 (50): 13
    // + 97 + 65 + 55 = 230.
    auto length = [](int n) { return 50 + n * 37 % 101; };
    int64_t total = 0;
    for (int n = 0; n < 130; ++n) {
        SCOPED_TRACE(n);
        total += 12 + 1 + length(n);
        for (int back : {1, 4}) {
            if (n - back >= 0) {
                total += 5 + length(n - back);
            }
        }
        Queue(n * 20, length(n));
        // Waiting after every frame pins a mismatch to the n at which it first appears.
        ASSERT_EQ(WaitCounter("audio_out_bytes", total), total);
    }
}

TEST_F(AudioSenderTest, OversizedFrameIsDroppedAndDoesNotTakeANumber) {
    Start();
    Queue(0, 1600);
    Queue(20, 100);
    EXPECT_EQ(WaitCounter("audio_out_bytes", 112), 112);
    // The dropped frame used no sequence number, so number 0 belongs to the 100-byte frame and its
    // resend is 112 bytes.
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("audio_resend_bytes"), 112);
    bool logged = false;
    for (const auto& l : mSink.Logs()) {
        logged = logged || l.text.find("AudioSender drop frame of 1600 bytes") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// An audio frame object whose format the sender does not packetise.
class OddFormatFrame : public Plexa::StreamFrameAudioGeneric {
public:
    OddFormatFrame() { mFormat = Plexa::kStreamFormatPcm; }
};

TEST_F(AudioSenderTest, UnsupportedFormatIsLoggedAndDroppedWithResultZero) {
    Start();
    OddFormatFrame odd;
    const std::vector<uint8_t> bytes(100, 7);
    odd.CopyFrame(bytes.data(), 100);
    // A dropped frame still returns 0, so the result does not tell the caller that it was sent.
    // Its 100 bytes are also left out of audio_in_bytes.
    EXPECT_EQ(mSender->QueueOneAudioFrame(&odd), 0);
    Queue(20, 100);
    EXPECT_EQ(WaitCounter("audio_out_bytes", 112), 112);
    EXPECT_EQ(Counter("audio_in_bytes"), 100);
    bool logged = false;
    for (const auto& l : mSink.Logs()) {
        logged =
            logged || l.text.find("AudioSender unsupported frame format 50") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(AudioSenderTest, NackRefusalRules) {
    Start();
    for (int i = 0; i < 3; ++i) {
        Queue(i * 20, 100);
    }
    ASSERT_EQ(WaitCounter("audio_out_bytes", 3 * 112), 3 * 112);

    // Spacing: a second request within RTT / 2 of the last resend is ignored.
    mSender->UpdateRtt(1000);
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("audio_resend_bytes"), 112);
    mSender->OnNackRequest({0});
    OS_AdvanceTickCountForTest(400);
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("audio_resend_bytes"), 112);
    OS_AdvanceTickCountForTest(101);
    // Now 501 ms after the resend, past the 500 ms spacing. The refused request at 400 ms did not
    // restart the interval, or this one would fail too.
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("audio_resend_bytes"), 224);

    // Count: seven resends of one packet, the eighth is refused.
    mSender->UpdateRtt(0);
    for (int i = 0; i < 8; ++i) {
        // With RTT 0 the spacing is gone, so one tick between requests leaves only the count limit
        // to refuse.
        OS_AdvanceTickCountForTest(1);
        mSender->OnNackRequest({1});
    }
    EXPECT_EQ(Counter("audio_resend_bytes"), 224 + 7 * 112);

    // Age: a packet created 10000 ms ago is not resent; unknown numbers are ignored.
    OS_AdvanceTickCountForTest(10000);
    // Packet 2 has never been resent, so neither spacing nor count can be what refuses it.
    mSender->OnNackRequest({2, 77});
    EXPECT_EQ(Counter("audio_resend_bytes"), 224 + 7 * 112);
    // Resends count as output as well: 3 first sends, 2 resends of packet 0 and 7 of packet 1 make
    // 12.
    EXPECT_EQ(WaitCounter("audio_out_bytes", 3 * 112 + 9 * 112), 12 * 112);
}

TEST_F(AudioSenderTest, ResendHistoryIsCappedUnderConstantTimestamps) {
    Start();
    // Equal presentation times never trip the span rule, nor the input-queue limit.
    for (int i = 0; i < 1100; ++i) {
        Queue(0, 1);
    }
    ASSERT_EQ(WaitCounter("audio_out_bytes", 1100 * 13), 1100 * 13);
    // The oldest packet has left the history while the newest can still be resent.
    mSender->OnNackRequest({0});
    EXPECT_EQ(Counter("audio_resend_bytes"), 0);
    mSender->OnNackRequest({1099});
    EXPECT_EQ(Counter("audio_resend_bytes"), 13);
}

TEST_F(AudioSenderTest, InputQueueDropsOldestBeyondTheSpan) {
    ::testing::internal::CaptureStdout();
    // Without Start the frames stay queued. A span of exactly 3000 is kept; 3001 - 0 exceeds it,
    // and dropping the frame at 0 brings the span down to 1501.
    Queue(0, 10);
    Queue(1500, 10);
    Queue(3000, 10);
    const std::string kept = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept.find("queue too long"), std::string::npos);
    ::testing::internal::CaptureStdout();
    Queue(3001, 10);
    const std::string dropped = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dropped.find("queue too long: 3\n"), std::string::npos) << dropped;
}

TEST_F(AudioSenderTest, ParametersAndLevels) {
    mSender->SetParameter(nullptr, "1");
    // The expected levels agree with 1 + rtt / 500 + loss / 26 in integer division, cut to max:
    // 500 and 26 give 3, while 499 and 25 stay at 1.
    const struct {
        int64_t rtt;
        int loss;
        int max;
        int level;
    } cases[] = {{0, 0, 3, 1},  {499, 25, 3, 1}, {500, 26, 3, 3}, {1000, 0, 3, 3},
                 {0, 52, 2, 2}, {0, 200, 3, 3},  {0, 0, 0, 0},    {600, 0, 3, 2}};
    for (const auto& c : cases) {
        mSender->UpdateParameter(c.rtt, static_cast<uint8_t>(c.loss), c.max);
        EXPECT_EQ(mSender->GetRedLevel(), c.level) << c.rtt << " " << c.loss;
    }
    EXPECT_EQ(mSender->GetSendBitrate(), 0);
    EXPECT_EQ(mSender->GetSendBitrateWithoutRed(), 0);
    int64_t t = 0;
    int size = 0;
    EXPECT_FALSE(mSender->GetAudioFeedback(0, &t, &size));
    EXPECT_EQ(sender_queue_length, 3000);
}

}  // namespace
}  // namespace vexqorm
