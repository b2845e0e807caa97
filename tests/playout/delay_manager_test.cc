#include "playout/neteq/delay_manager.h"

#include <gtest/gtest.h>

#include "playout/base/tick_timer.h"
#include "playout/neteq/delay_peak_detector.h"

namespace webrtc {
namespace {

constexpr int kFs = 8000;
constexpr int kFrameMs = 20;
constexpr uint32_t kFrameSamples = kFs * kFrameMs / 1000;
constexpr size_t kMaxPackets = 50;

// Arrivals stamped in engine ticks (10 ms each).
class DelayManagerTest : public ::testing::Test {
protected:
    DelayManagerTest() : detector_(&tick_timer_), dm_(kMaxPackets, &detector_, &tick_timer_) {}

    void Arrive(uint16_t seq, uint32_t ts) { ASSERT_EQ(0, dm_.Update(seq, ts, kFs)); }

    // One packet every frame, starting after the packets already given.
    void Steady(int count) {
        for (int i = 0; i < count; ++i) {
            tick_timer_.Increment(kFrameMs / 10);
            ++seq_;
            ts_ += kFrameSamples;
            Arrive(seq_, ts_);
        }
    }

    TickTimer tick_timer_;
    DelayPeakDetector detector_;
    DelayManager dm_;
    uint16_t seq_ = 0;
    uint32_t ts_ = 0;
};

TEST_F(DelayManagerTest, FreshManagerAndLimits) {
    EXPECT_EQ(1024, dm_.TargetLevel());
    EXPECT_EQ(4, dm_.base_target_level());
    EXPECT_EQ(-1, dm_.Update(0, 0, 0));
    EXPECT_EQ(-1, dm_.SetPacketAudioLength(0));

    ASSERT_EQ(0, dm_.SetPacketAudioLength(kFrameMs));
    int low = 0;
    int high = 0;
    dm_.BufferLimits(&low, &high);
    EXPECT_EQ(768, low);
    EXPECT_EQ(1024, high);
    int extra = 0;
    dm_.ExtraBufferLimits(&extra);
    EXPECT_EQ(1152, extra);
    // Null outputs are refused without touching the other one.
    high = -7;
    dm_.BufferLimits(nullptr, &high);
    EXPECT_EQ(-7, high);
}

TEST_F(DelayManagerTest, SteadyArrivalsFallToOnePacket) {
    ASSERT_EQ(0, dm_.SetPacketAudioLength(kFrameMs));
    Arrive(seq_, ts_);
    Steady(200);
    EXPECT_EQ(1, dm_.base_target_level());
    EXPECT_EQ(256, dm_.TargetLevel());
    EXPECT_GT(dm_.iat_vector()[1], (1 << 30) - (1 << 30) / 20);
    EXPECT_EQ(kFrameMs, dm_.least_required_delay_ms());
}

TEST_F(DelayManagerTest, LostPacketsDoNotCountAsDelay) {
    Arrive(0, 0);
    // Three packets lost, the fourth 80 ms later: one packet of inter-arrival time.
    tick_timer_.Increment(8);
    Arrive(4, 4 * kFrameSamples);
    EXPECT_EQ(1 << 30, dm_.iat_vector()[1]);
}

TEST_F(DelayManagerTest, LatePacketAddsItsLateness) {
    ASSERT_EQ(0, dm_.SetPacketAudioLength(kFrameMs));
    Arrive(10, 10 * kFrameSamples);
    tick_timer_.Increment(2);
    // Two behind the last: 1 + (10 + 1 - 8) packets.
    Arrive(8, 8 * kFrameSamples);
    EXPECT_EQ(1 << 30, dm_.iat_vector()[4]);
}

TEST_F(DelayManagerTest, MinimumAndMaximumDelay) {
    ASSERT_EQ(0, dm_.SetPacketAudioLength(kFrameMs));
    Arrive(seq_, ts_);
    Steady(5);
    ASSERT_TRUE(dm_.SetMinimumDelay(200));
    Steady(1);
    EXPECT_GE(dm_.TargetLevel(), 2560);

    ASSERT_TRUE(dm_.SetMinimumDelay(0));
    ASSERT_TRUE(dm_.SetMaximumDelay(100));
    EXPECT_FALSE(dm_.SetMinimumDelay(200));
    // More than three quarters of the buffer is refused too.
    ASSERT_TRUE(dm_.SetMaximumDelay(0));
    EXPECT_FALSE(dm_.SetMinimumDelay(kFrameMs * kMaxPackets));
    EXPECT_TRUE(dm_.SetMinimumDelay(kFrameMs * kMaxPackets * 3 / 4));
    EXPECT_FALSE(dm_.SetMaximumDelay(10));
}

TEST_F(DelayManagerTest, TargetStaysWithinBufferShare) {
    Arrive(seq_, ts_);
    // Long gaps push the histogram to its top.
    for (int i = 0; i < 30; ++i) {
        tick_timer_.Increment(200);
        ++seq_;
        ts_ += kFrameSamples;
        Arrive(seq_, ts_);
        EXPECT_LE(dm_.TargetLevel(), static_cast<int>(kMaxPackets * 192));
        EXPECT_GE(dm_.TargetLevel(), 256);
    }
    EXPECT_EQ(static_cast<int>(kMaxPackets * 192), dm_.TargetLevel());
}

TEST_F(DelayManagerTest, PeaksThreeSecondsApart) {
    Arrive(seq_, ts_);
    Steady(100);
    int peaks = 0;
    for (int p = 0; p < 3; ++p) {
        // 400 ms without packets, then the late one arrives.
        tick_timer_.Increment(40);
        ++seq_;
        ts_ += kFrameSamples;
        Arrive(seq_, ts_);
        ++peaks;
        if (p < 2) {
            // Steady in between, 3 s from this peak to the next one.
            Steady((3000 - 400) / kFrameMs);
        }
    }
    EXPECT_EQ(3, peaks);
    EXPECT_TRUE(dm_.PeakFound());
    EXPECT_EQ(3000u, detector_.MaxPeakPeriod());
    EXPECT_GE(dm_.TargetLevel(), detector_.MaxPeakHeight() << 8);

    // Quiet for 6 s after the last peak: the flag holds...
    Steady(6000 / kFrameMs);
    EXPECT_TRUE(dm_.PeakFound());
    // ...and clears at the first update past it; the target drops back.
    Steady(1);
    EXPECT_FALSE(dm_.PeakFound());
    EXPECT_LT(dm_.TargetLevel(), detector_.MaxPeakHeight() << 8);
}

TEST_F(DelayManagerTest, StreamingSumsSurviveSequenceWrap) {
    seq_ = 65500;
    Arrive(seq_, ts_);
    ASSERT_EQ(0, dm_.SetPacketAudioLength(kFrameMs));
    dm_.set_streaming_mode(true);
    Steady(20);
    const int before_wrap = dm_.TargetLevel();
    // Crossing 65535 -> 0 with steady arrivals must not look like a huge delay.
    Steady(60);
    EXPECT_LE(dm_.TargetLevel(), before_wrap + 256);
    EXPECT_LT(dm_.TargetLevel(), static_cast<int>(kMaxPackets * 192));
}

TEST_F(DelayManagerTest, CngOrDtmfFlag) {
    EXPECT_EQ(1, dm_.last_pack_cng_or_dtmf());
    dm_.LastDecodedWasCngOrDtmf(false);
    EXPECT_EQ(-1, dm_.last_pack_cng_or_dtmf());
    dm_.set_last_pack_cng_or_dtmf(0);
    dm_.LastDecodedWasCngOrDtmf(false);
    EXPECT_EQ(0, dm_.last_pack_cng_or_dtmf());
    dm_.LastDecodedWasCngOrDtmf(true);
    EXPECT_EQ(1, dm_.last_pack_cng_or_dtmf());
}

TEST_F(DelayManagerTest, ClockDriftOfSteadyStream) {
    Arrive(seq_, ts_);
    Steady(300);
    EXPECT_NEAR(0.0, dm_.EstimatedClockDriftPpm(), 20000.0);
}

}  // namespace
}  // namespace webrtc
