/*
 * Models a send rate from packet loss. UpdateLossStatistics turns each feedback report into a
 * smoothed loss average and a loss peak that rises at once and decays slowly; Update then raises
 * the rate when the peak is zero, or cuts it when both the average and the last report show loss.
 * The free functions supply the growth factor, the rate that matches a loss, and the smoothing
 * weight. Feed the statistics before calling Update, since a new report is what permits another
 * cut.
 */
#include "send/bwe/loss_based_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>

#include "base/engine_service.h"

namespace vexqorm {

namespace {
int64_t ClampToBps(double value) { return SatFromDouble(value); }
}  // namespace

// Falls linearly from the maximum factor at the low RTT bound to the minimum at the high one. With
// the defaults, 500 ms is halfway, giving 1.02 + 0.5 * 0.06 = 1.05. The two bounds must differ, or
// the division is by zero.
double GetIncreaseFactor(const LossBasedControlConfig& config, int64_t rtt_ms) {
    int64_t rtt = std::clamp(rtt_ms, config.increase_low_rtt_ms, config.increase_high_rtt_ms);
    double rtt_range =
        static_cast<double>(config.increase_high_rtt_ms - config.increase_low_rtt_ms);
    double factor_range = config.max_increase_factor - config.min_increase_factor;
    double rtt_offset = static_cast<double>(rtt - config.increase_low_rtt_ms);
    return config.min_increase_factor + (1 - rtt_offset / rtt_range) * factor_range;
}

// Inverts loss = (balance / rate) ^ exponent. With balance 4000, exponent 0.5 and loss 0.1 the
// result is 4000 / 0.01 = 400000 bps.
int64_t BitrateFromLoss(double loss, int64_t loss_bandwidth_balance_bps, double exponent) {
    if (exponent <= 0 || loss < 0.00001) {
        return kPlusInfinity;
    }
    return ClampToBps(static_cast<double>(loss_bandwidth_balance_bps) *
                      std::pow(loss, -1.0 / exponent));
}

// Weight of a new sample after this interval: 800 ms in an 800 ms window gives about 0.63. A
// window of zero or less takes the sample whole, and no elapsed time ignores it.
double ExponentialUpdate(int64_t window_ms, int64_t interval_ms) {
    if (window_ms <= 0) {
        return 1.0;
    }
    if (interval_ms <= 0) {
        return 0.0;
    }
    return 1.0 - std::exp(-static_cast<double>(interval_ms) / static_cast<double>(window_ms));
}

LossBasedBandwidthEstimation::LossBasedBandwidthEstimation(EngineServiceContext* ctx) : mCtx(ctx) {}

void LossBasedBandwidthEstimation::Initialize(int64_t bitrate_bps) {
    mLossBasedBitrateBps = bitrate_bps;
    mAverageLoss = 0;
    mAverageLossMax = 0;
}

void LossBasedBandwidthEstimation::UpdateAcknowledgedBitrate(int64_t acknowledged_bps,
                                                             int64_t now_ms) {
    int64_t interval_ms = mAcknowledgedBitrateLastUpdateMs == kMinusInfinity
                              ? 1000
                              : Elapsed(now_ms, mAcknowledgedBitrateLastUpdateMs);
    mAcknowledgedBitrateLastUpdateMs = now_ms;
    // A higher rate is taken at once, a lower one only approached: from 1000000 towards 500000
    // after 800 ms, the maximum falls to about 684000.
    if (acknowledged_bps > mAcknowledgedBitrateMaxBps) {
        mAcknowledgedBitrateMaxBps = acknowledged_bps;
    } else {
        mAcknowledgedBitrateMaxBps -=
            ClampToBps(ExponentialUpdate(mConfig.acknowledged_rate_window_ms, interval_ms) *
                       static_cast<double>(mAcknowledgedBitrateMaxBps - acknowledged_bps));
    }
}

void LossBasedBandwidthEstimation::UpdateLossStatistics(const std::vector<PacketResult>& packets,
                                                        int64_t now_ms) {
    // Also avoids dividing by zero below, and leaves the report time and the permission to cut
    // untouched.
    if (packets.empty()) {
        return;
    }
    size_t lost = 0;
    for (const PacketResult& packet : packets) {
        if (!packet.IsReceived()) {
            ++lost;
        }
    }
    mLastLossRatio = static_cast<double>(lost) / static_cast<double>(packets.size());
    // In loss recovery the rate set from outside replaces the counted ratio.
    if (mLossRecovery) {
        mLastLossRatio = mRecoveryLossRate;
    }
    // The first report has no predecessor, so it is weighted as if 1000 ms had passed.
    int64_t interval_ms =
        mLastLossPacketReportMs == kMinusInfinity ? 1000 : Elapsed(now_ms, mLastLossPacketReportMs);
    mLastLossPacketReportMs = now_ms;
    mHasDecreasedSinceLastLossReport = false;
    mAverageLoss +=
        ExponentialUpdate(mConfig.loss_window_ms, interval_ms) * (mLastLossRatio - mAverageLoss);
    if (mAverageLoss > mAverageLossMax) {
        mAverageLossMax = mAverageLoss;
    } else {
        mAverageLossMax += ExponentialUpdate(mConfig.loss_max_window_ms, interval_ms) *
                           (mAverageLoss - mAverageLossMax);
    }
}

void LossBasedBandwidthEstimation::Update(int64_t now_ms, int64_t min_bitrate_bps, int64_t rtt_ms) {
    double loss_for_increase = mAverageLossMax;
    // Taking the smaller value means a loss-free last report blocks a cut even while the average
    // is still above zero.
    double loss_for_decrease = std::min(mAverageLoss, mLastLossRatio);
    // One cut per loss report, and at least the RTT plus 300 ms apart. Before the first cut SatSub
    // gives infinity, so the time test passes.
    bool allow_decrease =
        !mHasDecreasedSinceLastLossReport &&
        SatAbs(SatSub(now_ms, mTimeLastDecreaseMs)) >= rtt_ms + mConfig.decrease_interval_ms;
    if (loss_for_increase == 0) {
        int64_t candidate =
            ClampToBps(static_cast<double>(min_bitrate_bps) * GetIncreaseFactor(mConfig, rtt_ms) +
                       static_cast<double>(mConfig.increase_offset_bps));
        candidate = std::min(candidate, BitrateFromLoss(loss_for_increase,
                                                        mConfig.loss_bandwidth_balance_increase_bps,
                                                        mConfig.loss_bandwidth_balance_exponent));
        // This branch never lowers the rate. A minimum of 1000000 bps at 200 ms RTT gives 1081000.
        mLossBasedBitrateBps = std::max(candidate, mLossBasedBitrateBps);
    } else if (loss_for_decrease > 0 && allow_decrease) {
        // The lower of two cuts wins: at loss 0.1 a stable target of 6000000 gives 5700000, the
        // balance gives 400000.
        int64_t candidate = std::min(
            ClampToBps(static_cast<double>(mStableTargetBps) * (1 - 0.5 * loss_for_decrease)),
            BitrateFromLoss(loss_for_decrease, mConfig.loss_bandwidth_balance_decrease_bps,
                            mConfig.loss_bandwidth_balance_exponent));
        // Only a real reduction uses up the permission and restarts the waiting time.
        if (candidate < mLossBasedBitrateBps) {
            mTimeLastDecreaseMs = now_ms;
            mHasDecreasedSinceLastLossReport = true;
            mLossBasedBitrateBps = candidate;
        }
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "LossBasedBandwidthEstimation: action: decrease!\n");
    }
}

}  // namespace vexqorm
