/*
 * Declares the loss side of the congestion control: LossBasedBwe takes in network measurements and
 * owns both the loss model and the tracker that estimates link capacity. Callers pass the current
 * time with the measurements, and results are read through plain getters. There is no locking, so
 * calls must not overlap.
 */
#pragma once

// Loss-based half of the congestion controller's target.

#include <cstdint>
#include <deque>
#include <utility>

#include "send/bwe/loss_based_bandwidth_estimation.h"
#include "send/bwe/transport_packets_feedback.h"

namespace vexqorm {

class EngineServiceContext;

// Slowly rising estimate of the link capacity, pulled down at once by delay-based decreases.
class LinkCapacityTracker {
public:
    void OnDelayBasedEstimate(int64_t bps, int64_t now_ms);
    void OnRateUpdate(int64_t acknowledged_bps, int64_t target_bps, int64_t now_ms);
    int64_t Estimate() const { return mCapacityEstimateBps; }

private:
    // Time constant of the rise: after 10 s about 63% of the gap to a higher sample is closed.
    double mTrackingRateMs = 10000;
    int64_t mCeilingBps = 6000000;
    int64_t mCapacityEstimateBps = 6000000;
    int64_t mLastLinkCapacityUpdateMs = kMinusInfinity;
    int64_t mLastDelayBasedEstimateBps = kPlusInfinity;
};

// Loss-based target of the congestion controller.
class LossBasedBwe {
public:
    explicit LossBasedBwe(EngineServiceContext* ctx);
    virtual ~LossBasedBwe() = default;

    void UpdatePacketsLost(int lost, int expected, int64_t now_ms);
    void UpdateRtt(int64_t rtt_ms, int64_t now_ms);
    void SetAcknowledgedRate(int64_t bps, int64_t now_ms);
    void IncomingPacketFeedbackVector(const TransportPacketsFeedback& report);
    void UpdateDelayBasedEstimate(int64_t now_ms, int64_t bps);
    void UpdateEstimateBitrate(int64_t bps);
    void UpdateRecoveryLossRate(double rate);

    int64_t TargetRate() const;
    // In 1/256 steps, so 64 is 25%; 255 is the highest value.
    uint8_t FractionLoss() const { return mLastFractionLoss; }
    int64_t RoundTripTime() const { return mLastRttMs; }
    int64_t GetEstimatedLinkCapacity() const { return mLinkCapacity.Estimate(); }

    // While the model is on, UpdateEstimate takes its path and skips the classic loss thresholds.
    void LossM75SetParameters(bool enable) { mLossBasedBandwidthEstimation.SetEnabled(enable); }
    void LossRecSetParameters(bool enable);

private:
    void UpdateEstimate(int64_t now_ms);
    void UpdateMinHistory(int64_t now_ms);
    void UpdateTargetBitrate(int64_t bitrate_bps, int64_t now_ms);
    int64_t GetUpperLimit() const;
    bool IsInStartPhase(int64_t now_ms) const;

    EngineServiceContext* mCtx;
    LinkCapacityTracker mLinkCapacity;
    // Pairs of time (ms) and target (bps), with strictly rising rates, so the front is the recent
    // minimum that increases build on.
    std::deque<std::pair<int64_t, int64_t>> mMinBitrateHistory;
    int64_t mAcknowledgedRateBps = 0;
    int mLostPacketsSinceLastLossUpdate = 0;
    int mExpectedPacketsSinceLastLossUpdate = 0;
    bool mHasDecreasedSinceLastFractionLoss = false;
    int64_t mLastLossPacketReportMs = kMinusInfinity;
    int64_t mFirstReportTimeMs = kMinusInfinity;
    int64_t mReceiverLimitBps = 6000000;
    // Infinite until the first delay-based estimate, so it caps nothing before that.
    int64_t mDelayBasedLimitBps = kPlusInfinity;
    int64_t mCurrentTargetBps = 6000000;
    int64_t mStableTargetBps = 6000000;
    float mLowLossThreshold = 0.02f;
    float mHighLossThreshold = 0.1f;
    // The "none" value makes the first decrease pass the waiting time.
    int64_t mTimeLastDecreaseMs = kMinusInfinity;
    // While this is 0, the gap between decreases is just the fixed 300 ms.
    int64_t mLastRttMs = 0;
    int64_t mMinBitrateConfiguredBps = 100000;
    int64_t mMaxBitrateConfiguredBps = 6000000;
    uint8_t mLastFractionLoss = 0;
    bool mLossRecovery = false;
    LossBasedBandwidthEstimation mLossBasedBandwidthEstimation;
    double mRecoveryLossRate = 0;
};

}  // namespace vexqorm
