#pragma once

// Loss-based bandwidth model the server can switch on in place of the classic loss rules.

#include <cstdint>
#include <vector>

#include "send/bwe/transport_packets_feedback.h"

namespace vexqorm {

class EngineServiceContext;

struct LossBasedControlConfig {
    bool enabled = true;
    double min_increase_factor = 1.02;
    double max_increase_factor = 1.08;
    int64_t increase_low_rtt_ms = 200;
    int64_t increase_high_rtt_ms = 800;
    int64_t loss_window_ms = 800;
    int64_t loss_max_window_ms = 800;
    int64_t acknowledged_rate_window_ms = 800;
    int64_t increase_offset_bps = 1000;
    int64_t loss_bandwidth_balance_increase_bps = 500;
    int64_t loss_bandwidth_balance_decrease_bps = 4000;
    double loss_bandwidth_balance_exponent = 0.5;
    int64_t decrease_interval_ms = 300;
};

double GetIncreaseFactor(const LossBasedControlConfig& config, int64_t rtt_ms);
// The rate at which a loss-versus-rate balance gives this loss; the largest int64 for no loss.
int64_t BitrateFromLoss(double loss, int64_t loss_bandwidth_balance_bps, double exponent);
double ExponentialUpdate(int64_t window_ms, int64_t interval_ms);

// Loss-versus-rate model that replaces the classic loss rules when the server asks for it.
class LossBasedBandwidthEstimation {
public:
    explicit LossBasedBandwidthEstimation(EngineServiceContext* ctx);

    void UpdateAcknowledgedBitrate(int64_t acknowledged_bps, int64_t now_ms);
    void UpdateLossStatistics(const std::vector<PacketResult>& packets, int64_t now_ms);
    void Update(int64_t now_ms, int64_t min_bitrate_bps, int64_t rtt_ms);
    // Restarts the model at this rate with the loss averages cleared.
    void Initialize(int64_t bitrate_bps);

    bool Enabled() const { return mConfig.enabled; }
    void SetEnabled(bool enabled) { mConfig.enabled = enabled; }
    void SetLossRecovery(bool enabled) { mLossRecovery = enabled; }
    void SetRecoveryLossRate(double rate) { mRecoveryLossRate = rate; }
    void SetStableTarget(int64_t bps) { mStableTargetBps = bps; }
    int64_t GetEstimate() const { return mLossBasedBitrateBps; }

private:
    EngineServiceContext* mCtx;
    LossBasedControlConfig mConfig;
    double mAverageLoss = 0;
    double mAverageLossMax = 0;
    int64_t mLossBasedBitrateBps = 0;
    int64_t mAcknowledgedBitrateMaxBps = 0;
    int64_t mAcknowledgedBitrateLastUpdateMs = kMinusInfinity;
    int64_t mTimeLastDecreaseMs = kMinusInfinity;
    bool mHasDecreasedSinceLastLossReport = false;
    int64_t mLastLossPacketReportMs = kMinusInfinity;
    double mLastLossRatio = 0;
    bool mLossRecovery = false;
    double mRecoveryLossRate = 0;
    int64_t mStableTargetBps = 6000000;
};

}  // namespace vexqorm
