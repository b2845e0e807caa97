/*
 * Checks how the paced sender spends its bit budget, handles feedback and rewrites packets. Some
 * tests call ProcessRound by hand, which makes the amount sent per round exact, while others start
 * the pacer's own thread and watch the sent-bytes counter. The remaining tests build padding
 * copies or patch the delay field of a packetized frame without a pacer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_video_test_env.h"
#include "base/engine_messages.h"
#include "media/rtp/rtp_header.h"
#include "send/paced_sender.h"
#include "send/video_packetizer.h"
#include "support/rtp_packet_builders.h"

namespace Plexa {
namespace {

class PacerTest : public sendtest::SendEnv {
protected:
    // Builds an RTP packet whose size includes the 12-byte header, so size must be at least 12.
    // The RTP header takes the low 16 bits of number, while the record gets it whole.
    std::unique_ptr<rtp_data_t> Packet(uint64_t number, int size, const PusherDelay& delay = {}) {
        const vextest::Bytes bytes =
            vextest::PlainRtp(static_cast<uint16_t>(number), 0x44444444, 0x44444444,
                              vextest::Bytes(static_cast<size_t>(size) - 12, 0x44), 100);
        return std::make_unique<rtp_data_t>(number, bytes.data(), size, size - 12, 0, 0, 0,
                                            OS_GetTickCount(), 0, delay);
    }
};

TEST_F(PacerTest, TwoPacketsPerRoundAtOneMegabitAndTheThirdWaits) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    pacer.SetInputBitrate(1000000);
    // 1 Mbit/s * 2.5 * 5 ms = 12500 bits. The first packet's 9600 bits leave room, so the second
    // goes too; at 19200 the third has to wait. Rounds return bits, whereas the counter holds
    // bytes.
    EXPECT_EQ(pacer.Budget(), 12500);
    for (int i = 0; i < 3; ++i) {
        pacer.InsertPacket(Packet(i, 1200), false);
    }
    EXPECT_EQ(pacer.ProcessRound(), 2 * 9600);
    EXPECT_EQ(pacer.QueueLength(), 1);
    EXPECT_EQ(Counter("video_out_bytes"), 2400);
    EXPECT_EQ(pacer.ProcessRound(), 9600);
    EXPECT_EQ(pacer.QueueLength(), 0);
    EXPECT_EQ(pacer.ProcessRound(), 0);
}

// A host log callback that holds the pacer's thread on its delay error line until released.
struct LogStall {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;

    // Runs on the thread that logs, so blocking here stops the pacer in the middle of a round.
    // Other log lines pass straight through.
    static int OnLog(void* user, int, const char* format, va_list) {
        auto* self = static_cast<LogStall*>(user);
        if (std::strstr(format, "Pacersender error input gdelay") == nullptr) {
            return 0;
        }
        std::unique_lock<std::mutex> g(self->lock);
        self->held = true;
        self->changed.notify_all();
        // The wait gives up the lock, which lets the test thread see held and set released. The
        // predicate covers spurious wakeups and a release that came first.
        self->changed.wait(g, [self] { return self->released; });
        return 0;
    }
};

// Rounds missed while the thread stood still are skipped: after a 500 ms stall the queue
// drains at the budget's pace from the release on, not as a burst of the 100 missed rounds.
TEST_F(PacerTest, RoundsMissedDuringAStallAreSkippedNotReplayed) {
    LogStall stall;
    mCtx.SetLogFunc(true, &LogStall::OnLog, &stall, false, false, false,
                    vexqorm::EngineService::kLogDetail);
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    // Two 1200-byte packets a 5 ms round.
    pacer.SetInputBitrate(1000000);
    // A first delay stamp in the future is logged as an error when the packet is sent.
    PusherDelay future;
    // 100 s ahead, so the stamp is still in the future when the packet is sent.
    future.stamp1 = OS_GetTickCount() + 100000;
    pacer.InsertPacket(Packet(0, 1200, future), false);
    // With the first packet this makes 201, about 101 rounds of two: enough that replaying the
    // missed rounds would empty nearly the whole queue at once.
    for (int i = 1; i <= 200; ++i) {
        pacer.InsertPacket(Packet(i, 1200), false);
    }
    ASSERT_EQ(pacer.Start(), 0);
    {
        std::unique_lock<std::mutex> g(stall.lock);
        // The stall has to be in effect before the 500 ms begin, otherwise the pacer could still
        // be sending during the sleep.
        ASSERT_TRUE(
            stall.changed.wait_for(g, std::chrono::seconds(10), [&] { return stall.held; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Read before the release, so the elapsed time can only come out too long and the limit too
    // generous.
    const auto released = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(stall.lock);
        stall.released = true;
    }
    stall.changed.notify_all();
    // Sent bytes against the rounds that the time since the release allows (the stalled
    // round finishing, one catching up its part round, then one each 5 ms): a slow machine
    // only sends less.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The counter is read before the clock, so the allowance covers at least the time in which
        // these bytes were sent.
        const int64_t sent = Counter("video_out_bytes");
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - released)
                                    .count();
        // At 5 ms the limit is 2400 * (1 + 3) = 9600 bytes, while a full replay would approach
        // 241200.
        EXPECT_LE(sent, 2 * 1200 * (elapsed / 5 + 3)) << elapsed << " ms after the release";
    }
    // Skipping rounds must not lose packets: all 201 still go out.
    EXPECT_EQ(201 * 1200, WaitCounter("video_out_bytes", 201 * 1200));
    pacer.Stop();
}

TEST_F(PacerTest, RunningPacerDrainsItsQueue) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    ASSERT_EQ(pacer.Start(), 0);
    // A second Start on a running pacer is refused, and after Stop it can be started again.
    EXPECT_EQ(pacer.Start(), -1);
    pacer.SetEstimatedBitrate(2000000, 2000000);
    for (int i = 0; i < 50; ++i) {
        pacer.InsertPacket(Packet(i, 1000), i == 0);
    }
    EXPECT_EQ(WaitCounter("video_out_bytes", 50000), 50000);
    pacer.Stop();
    EXPECT_EQ(pacer.Start(), 0);
}

TEST_F(PacerTest, BudgetFollowsEstimates) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    EXPECT_EQ(pacer.Budget(), 30000);
    pacer.SetEstimatedBitrate(800000, 600000);
    // The budget follows the second argument: 600000 * 2.5 * 5 ms = 7500 bits. The first would
    // have given 10000.
    EXPECT_EQ(pacer.Budget(), 7500);
}

TEST_F(PacerTest, RecordHorizonFollowsRtt) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    EXPECT_EQ(pacer.RecordHorizon(), 700);
    // One pacer takes these in turn, so each expectation also follows the earlier updates. A
    // negative RTT is accepted and brings the horizon below its initial 700.
    const int64_t cases[][2] = {{10, 800}, {100, 900}, {0, 750}, {-100, 500}};
    for (const auto& c : cases) {
        pacer.updateRtt(c[0]);
        EXPECT_EQ(pacer.RecordHorizon(), c[1]) << c[0];
    }
}

TEST_F(PacerTest, PaddingCopyStaysInsideItsTemplate) {
    // 12 bytes of header and 28 of payload, so the cases asking for 200 and 300 go beyond what the
    // template holds.
    std::unique_ptr<rtp_data_t> source = Packet(7, 40);
    const struct {
        int asked;
        int padding;
    } cases[] = {{10, 10}, {28, 28}, {200, 200}, {300, 255}, {0, 1}};
    // The last padding byte holds the padding length, itself included. That is why a request for 0
    // becomes 1 and 300 is cut to 255, the most one byte can express.
    for (const auto& c : cases) {
        rtp_data_t copy(*source, c.asked);
        ASSERT_EQ(copy.size, 12 + c.padding);
        EXPECT_EQ(copy.payloadLength, c.padding);
        // RTP version 2 with the padding bit set.
        EXPECT_EQ(copy.bytes[0], 0x80 | 0x20);
        EXPECT_EQ(copy.bytes[copy.size - 1], c.padding);
        EXPECT_EQ(copy.rtpSeq, 7);
        if (c.padding > 28) {
            EXPECT_EQ(copy.bytes[12 + 28], 0);  // past the template's payload
        }
    }
    // The copy without a padding size keeps the full packet.
    rtp_data_t deep(*source);
    EXPECT_EQ(deep.size, 40);
    EXPECT_EQ(deep.delay.stamp1, 0);
}

TEST_F(PacerTest, GlobalDelayFieldIsRewrittenOnlyInAWellFormedBlock) {
    std::vector<uint8_t> packet;
    vexqorm::VideoPacketizer packetizer(
        [&](const vexqorm::VideoPacketOut& p) { packet.assign(p.data, p.data + p.size); });
    packetizer.SetTransportSequence(true);
    PusherDelay delay;
    delay.stamp1 = 1;
    const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x11, 0x22, 0x33};
    packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 40, 0, 1, delay);
    ASSERT_TRUE(setRtpExtDelay(&mCtx, packet.data(), static_cast<int>(packet.size()), 321));
    RTPHeader h;
    ASSERT_EQ(h.ParseHeader(packet.data(), static_cast<int>(packet.size())), 0);
    EXPECT_EQ(h.mGlobalDelay, 321);
    EXPECT_EQ(h.mCts, 40);

    // Bytes 12 and 13 hold the extension profile, right after the fixed header. Changing them must
    // make the rewrite refuse the block.
    auto other = packet;
    other[12] = 0xAB;
    other[13] = 0xCD;
    EXPECT_FALSE(setRtpExtDelay(&mCtx, other.data(), static_cast<int>(other.size()), 5));
    // Clears the extension bit, so the same bytes no longer announce a block.
    auto plain = packet;
    plain[0] = 0x80;
    EXPECT_FALSE(setRtpExtDelay(&mCtx, plain.data(), static_cast<int>(plain.size()), 5));
    // 14 bytes end inside the four-byte extension header, which would need 16.
    EXPECT_FALSE(setRtpExtDelay(&mCtx, packet.data(), 14, 5));
    bool profileLogged = false;
    for (const auto& l : mSink.Logs()) {
        profileLogged =
            profileLogged || l.text == "Pacersender setRtpExtDelay failed error profile";
    }
    EXPECT_TRUE(profileLogged);
}

TEST_F(PacerTest, DelayMessageOnlyForStampsInRange) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    PusherDelay old;
    // The age can only grow before the round runs, so timing cannot bring this stamp back under
    // 60001 ms.
    old.stamp1 = OS_GetTickCount() - 60001;
    pacer.InsertPacket(Packet(0, 100, old), false);
    pacer.ProcessRound();
    EXPECT_EQ(Count(MessagesUpToMarker(), vexqorm::kEngineMsgSendDelay), 0);
    PusherDelay recent;
    recent.stamp1 = OS_GetTickCount() - 50;
    recent.stamp2 = recent.stamp1 + 10;
    recent.enterTick = recent.stamp1 + 30;
    pacer.InsertPacket(Packet(1, 100, recent), false);
    pacer.ProcessRound();
    const auto messages = MessagesUpToMarker();
    ASSERT_EQ(Count(messages, vexqorm::kEngineMsgSendDelay), 1);
    for (const auto& m : messages) {
        if (m.code == vexqorm::kEngineMsgSendDelay) {
            // cd is stamp2 - stamp1 = 10, and ed is enterTick - stamp2 = 30 - 10 = 20.
            EXPECT_NE(m.text.find("cd:10,ed:20,"), std::string::npos) << m.text;
        }
    }
}

TEST_F(PacerTest, FeedbackAndStatusWithoutRecords) {
    PacedSender pacer(&mCtx, &mTransport, kUid, &mTsn);
    rtp_data_r record;
    EXPECT_FALSE(pacer.getVideoFeedback(3, &record));
    pacer.lossRecOpt(true);
    pacer.readFeedbackPacket(3, true);
    pacer.updateStatus(OS_GetTickCount() + 5000);
    // Feedback for an unknown number and a status update without packets leave the rate at its
    // starting value instead of making it 0.
    EXPECT_DOUBLE_EQ(pacer.getRecoveryLossRate(), 0.01);
    EXPECT_EQ(pacer.getLostTwccRtpCount(), 0);
    EXPECT_EQ(pacer.getSendBitrate(), 0);
    EXPECT_EQ(pacer.getPaddingBitrate(), 0);
}

}  // namespace
}  // namespace Plexa
