/*
 * Checks how packet loss moves the target bitrate, first under the classic rules and then under
 * the model that relates loss to rate. Loss counts accumulate into a fraction in 1/256 units,
 * which decides whether the target rises, holds or backs off, within the delay-based limit. The
 * capacity tracker and the formulas behind the model are also tested alone. Times are passed in,
 * and the spacing between reports is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "send/bwe/loss_based_bandwidth_estimation.h"
#include "send/bwe/loss_based_bwe.h"

namespace {

constexpr int64_t kT0 = 100000;

// Past the start phase with a current target of 3 Mbit/s and a 5 Mbit/s delay-based limit.
class LossBasedBweTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The participant's default: classic rules.
        bwe.LossM75SetParameters(false);
        bwe.UpdateDelayBasedEstimate(kT0, 3000000);
        bwe.UpdatePacketsLost(0, 100, kT0);
        EXPECT_EQ(bwe.TargetRate(), 3000000);
        bwe.UpdatePacketsLost(0, 100, kT0 + 1000);
        // Start phase: the target follows the delay-based limit.
        EXPECT_EQ(bwe.TargetRate(), 3000000);
        // Leaves room above the 3 Mbit/s target, so that an increase is not clipped by the limit.
        bwe.UpdateDelayBasedEstimate(kT0 + 2000, 5000000);
        // Differs from the current target, so a test can tell which of the two a back-off starts
        // from.
        bwe.UpdateEstimateBitrate(2000000);
        now = kT0 + 2000;
    }

    vexqorm::LossBasedBwe bwe{nullptr};
    int64_t now = 0;
};

TEST_F(LossBasedBweTest, TwentyExpectedPacketsMakeAFraction) {
    // 19 packets are too few, but they are kept: the next report makes it 5 of 20, and 5 x 256 /
    // 20 = 64.
    bwe.UpdatePacketsLost(5, 19, now);
    EXPECT_EQ(bwe.FractionLoss(), 0);
    bwe.UpdatePacketsLost(0, 1, now + 1000);
    EXPECT_EQ(bwe.FractionLoss(), 64);
}

TEST_F(LossBasedBweTest, ModerateLossHoldsAndLowLossRampsUp) {
    bwe.UpdatePacketsLost(5, 100, now);
    // 5 x 256 / 100 = 12.8, truncated.
    EXPECT_EQ(bwe.FractionLoss(), 12);
    EXPECT_EQ(bwe.TargetRate(), 3000000);
    bwe.UpdatePacketsLost(0, 100, now + 1000);
    // Up 8 % plus 1000 bps, which gives 3241000.
    EXPECT_EQ(bwe.TargetRate(), 3000000 * 108 / 100 + 1000);
}

TEST_F(LossBasedBweTest, HighLossBacksOffTheStableTargetOncePerRttPlus300) {
    bwe.UpdateRtt(100, now);
    // The first decision compares against "never": no overflow.
    bwe.UpdatePacketsLost(20, 100, now);
    EXPECT_EQ(bwe.FractionLoss(), 51);
    // Half the loss fraction is taken off, 51/512, and from the stable 2000000 rather than the
    // current 3000000: 1800781.
    int64_t backed_off = int64_t{2000000} * (512 - 51) / 512;
    EXPECT_EQ(bwe.TargetRate(), backed_off);
    // With an RTT of 100 ms the next decrease is due after 400 ms, so 399 is one too early.
    bwe.UpdatePacketsLost(20, 100, now + 399);
    EXPECT_EQ(bwe.TargetRate(), backed_off);
    bwe.UpdateEstimateBitrate(1500000);
    bwe.UpdatePacketsLost(20, 100, now + 400);
    EXPECT_EQ(bwe.TargetRate(), int64_t{1500000} * (512 - 51) / 512);
}

TEST_F(LossBasedBweTest, LossRecoveryJudgesByTheRecoveredLoss) {
    bwe.LossRecSetParameters(true);
    bwe.UpdateRecoveryLossRate(0.004);
    // 10 % raw loss, but what stayed lost after retransmission is low: ramp up.
    bwe.UpdatePacketsLost(10, 100, now);
    EXPECT_EQ(bwe.TargetRate(), 3000000 * 108 / 100 + 1000);
    bwe.UpdateRecoveryLossRate(0.02);
    bwe.UpdatePacketsLost(10, 100, now + 1000);
    // The recovered loss chooses the branch, but the raw loss still sizes the step: 10 x 256 / 100
    // truncates to 25.
    EXPECT_EQ(bwe.TargetRate(), int64_t{2000000} * (512 - 25) / 512);
}

TEST(LossBasedBweStartTest, StartPhaseTakesTheDelayBasedEstimate) {
    vexqorm::LossBasedBwe bwe(nullptr);
    bwe.LossM75SetParameters(false);
    bwe.UpdatePacketsLost(0, 50, kT0);
    // Without a delay-based estimate, a loss-free report leaves the target at its starting value.
    EXPECT_EQ(bwe.TargetRate(), 6000000);
    bwe.UpdateDelayBasedEstimate(kT0 + 500, 3000000);
    bwe.UpdatePacketsLost(0, 50, kT0 + 1000);
    EXPECT_EQ(bwe.TargetRate(), 3000000);
    EXPECT_EQ(bwe.GetEstimatedLinkCapacity(), 3000000);
}

TEST(LinkCapacityTrackerTest, FallsWithDelayBasedAndRisesSlowlyWithAcknowledged) {
    vexqorm::LinkCapacityTracker tracker;
    tracker.OnRateUpdate(4000000, 5000000, 1000);
    // An acknowledged rate below the estimate does not pull it down.
    EXPECT_EQ(tracker.Estimate(), 6000000);
    tracker.OnDelayBasedEstimate(1000000, 2000);
    EXPECT_EQ(tracker.Estimate(), 1000000);
    tracker.OnDelayBasedEstimate(2000000, 2500);
    EXPECT_EQ(tracker.Estimate(), 1000000);
    // A zero acknowledged rate is ignored and does not restart the elapsed time either.
    tracker.OnRateUpdate(0, 5000000, 3000);
    EXPECT_EQ(tracker.Estimate(), 1000000);
    tracker.OnRateUpdate(2000000, 5000000, 3000);
    // The 1000 ms run from the drop at 2000; the higher delay-based estimate at 2500 did not count
    // as an update. The result is 1095162.
    double alpha = std::exp(-1000.0 / 10000.0);
    EXPECT_EQ(tracker.Estimate(), static_cast<int64_t>(alpha * 1000000 + (1 - alpha) * 2000000));
}

TEST(LossBasedFunctionsTest, IncreaseFactorAndLossBalance) {
    vexqorm::LossBasedControlConfig config;
    struct Case {
        int64_t rtt;
        double factor;
    };
    // The factor is flat up to 200 ms and from 800 ms on, and falls linearly between: 500 ms is
    // halfway, so 1.05.
    for (const Case& c :
         {Case{0, 1.08}, Case{200, 1.08}, Case{500, 1.05}, Case{800, 1.02}, Case{2000, 1.02}}) {
        EXPECT_NEAR(vexqorm::GetIncreaseFactor(config, c.rtt), c.factor, 1e-12) << c.rtt;
    }
    // 4000 x 0.1^(-1/0.5) = 4000 x 100. A tiny loss or a zero exponent gives no limit at all.
    EXPECT_NEAR(vexqorm::BitrateFromLoss(0.1, 4000, 0.5), 400000, 1);
    EXPECT_EQ(vexqorm::BitrateFromLoss(0.000001, 4000, 0.5), vexqorm::kPlusInfinity);
    EXPECT_EQ(vexqorm::BitrateFromLoss(0.1, 4000, 0), vexqorm::kPlusInfinity);
    // A zero window gives the new sample full weight.
    EXPECT_DOUBLE_EQ(vexqorm::ExponentialUpdate(0, 100), 1.0);
    EXPECT_DOUBLE_EQ(vexqorm::ExponentialUpdate(800, 800), 1.0 - std::exp(-1.0));
}

TEST(LossBasedModelTest, LossVersusRateModelLimitsTheTarget) {
    vexqorm::LossBasedBwe bwe(nullptr);
    bwe.LossM75SetParameters(true);
    bwe.UpdateEstimateBitrate(2000000);
    bwe.UpdateDelayBasedEstimate(kT0, 3000000);
    bwe.UpdatePacketsLost(0, 100, kT0);
    EXPECT_EQ(bwe.TargetRate(), 3000000);

    // Reports with a fifth of the packets lost, past the start phase.
    vexqorm::TransportPacketsFeedback report;
    for (int i = 0; i < 100; ++i) {
        vexqorm::PacketResult packet;
        packet.sent_packet.send_time_ms = kT0;
        packet.sent_packet.size = 1000;
        // An infinite receive time marks the packet as lost.
        packet.receive_time_ms = i % 5 == 0 ? vexqorm::kPlusInfinity : kT0 + 50;
        report.packet_feedbacks.push_back(packet);
    }
    for (int64_t t = kT0 + 2000; t <= kT0 + 6000; t += 1000) {
        report.feedback_time_ms = t;
        bwe.SetAcknowledgedRate(1500000, t);
        bwe.IncomingPacketFeedbackVector(report);
        bwe.UpdatePacketsLost(20, 100, t);
    }
    // min(stable x (1 - loss / 2), 4000 / loss^2) with the averaged loss near 0.2: far below.
    EXPECT_LT(bwe.TargetRate(), 200000);
    // A loss of exactly 0.2 gives 4000 / 0.04 = 100000, and a lower average gives more.
    EXPECT_GE(bwe.TargetRate(), 100000);
}

}  // namespace
