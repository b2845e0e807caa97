/*
 * Combines loss counts, a delay-based limit and an optional loss model into one send target. The
 * setters mostly store inputs; UpdatePacketsLost gathers counts and, once enough packets are in,
 * runs UpdateEstimate, which picks a new target. Target changes made there end in
 * UpdateTargetBitrate, which applies the limits and feeds the link capacity tracker. RTT,
 * acknowledged rate, delay limit and packet feedback should therefore be passed in before the loss
 * counts they are to influence.
 */
#include "send/bwe/loss_based_bwe.h"

#include <algorithm>
#include <cmath>

#include "base/engine_service.h"

namespace vexqorm {

namespace {
constexpr int64_t kStartPhaseMs = 2000;
constexpr int64_t kBweIncreaseIntervalMs = 1000;
constexpr int64_t kMaxLossReportAgeMs = 6000;
constexpr int kLimitNumPackets = 20;
constexpr int64_t kDecreaseIntervalMs = 300;
constexpr double kIncreaseFactor = 1.08;
constexpr int64_t kIncreaseOffsetBps = 1000;
constexpr float kRecoveryLowLossThreshold = 0.005f;
constexpr float kRecoveryHighLossThreshold = 0.01f;
}  // namespace

void LinkCapacityTracker::OnDelayBasedEstimate(int64_t bps, int64_t now_ms) {
    // Only a fall against the previous estimate lowers the capacity. The first finite estimate
    // counts as a fall, because the stored value starts at infinity.
    if (bps < mLastDelayBasedEstimateBps) {
        mCapacityEstimateBps = std::min(mCapacityEstimateBps, bps);
        mLastLinkCapacityUpdateMs = now_ms;
    }
    mLastDelayBasedEstimateBps = bps;
}

void LinkCapacityTracker::OnRateUpdate(int64_t acknowledged_bps, int64_t target_bps,
                                       int64_t now_ms) {
    if (acknowledged_bps == 0) {
        return;
    }
    // Capped by the target, so a short peak in the acknowledged rate can't lift the capacity above
    // what was meant to be sent.
    int64_t sample = std::min(acknowledged_bps, target_bps);
    if (mCapacityEstimateBps < 0) {
        mCapacityEstimateBps = mCeilingBps;
    }
    mCapacityEstimateBps = std::min(mCapacityEstimateBps, mCeilingBps);
    // The capacity only rises here, and slowly: from 2000000 towards a sample of 3000000 after
    // 1000 ms, alpha is about 0.905 and the result about 2095000. With no earlier update alpha
    // stays 0 and the sample is taken whole.
    if (sample > mCapacityEstimateBps) {
        double alpha = 0;
        if (mLastLinkCapacityUpdateMs != kMinusInfinity) {
            double elapsed = static_cast<double>(Elapsed(now_ms, mLastLinkCapacityUpdateMs));
            alpha = std::exp(-elapsed / mTrackingRateMs);
        }
        mCapacityEstimateBps = SatFromDouble(alpha * static_cast<double>(mCapacityEstimateBps) +
                                             (1 - alpha) * static_cast<double>(sample));
    }
    // Set even when the capacity didn't rise, so the next rise is weighted by the time since this
    // call only.
    mLastLinkCapacityUpdateMs = now_ms;
}

LossBasedBwe::LossBasedBwe(EngineServiceContext* ctx)
    : mCtx(ctx), mLossBasedBandwidthEstimation(ctx) {}

void LossBasedBwe::LossRecSetParameters(bool enable) {
    mLossRecovery = enable;
    mLossBasedBandwidthEstimation.SetLossRecovery(enable);
}

void LossBasedBwe::UpdateRecoveryLossRate(double rate) {
    mRecoveryLossRate = rate;
    mLossBasedBandwidthEstimation.SetRecoveryLossRate(rate);
}

void LossBasedBwe::UpdateEstimateBitrate(int64_t bps) {
    mStableTargetBps = bps;
    mLossBasedBandwidthEstimation.SetStableTarget(bps);
}

void LossBasedBwe::UpdateRtt(int64_t rtt_ms, int64_t /*now_ms*/) {
    // A zero or negative RTT is ignored and the last usable one stays in force.
    if (rtt_ms > 0) {
        mLastRttMs = rtt_ms;
    }
}

void LossBasedBwe::SetAcknowledgedRate(int64_t bps, int64_t now_ms) {
    mAcknowledgedRateBps = bps;
    // A zero rate is stored, which pauses the capacity tracker, but is kept out of the model.
    if (bps != 0 && mLossBasedBandwidthEstimation.Enabled()) {
        mLossBasedBandwidthEstimation.UpdateAcknowledgedBitrate(bps, now_ms);
    }
}

void LossBasedBwe::IncomingPacketFeedbackVector(const TransportPacketsFeedback& report) {
    if (mLossBasedBandwidthEstimation.Enabled()) {
        mLossBasedBandwidthEstimation.UpdateLossStatistics(report.PacketsWithFeedback(),
                                                           report.feedback_time_ms);
    }
}

void LossBasedBwe::UpdateDelayBasedEstimate(int64_t now_ms, int64_t bps) {
    mLinkCapacity.OnDelayBasedEstimate(bps, now_ms);
    // The new limit reaches the target only at the next UpdateTargetBitrate.
    mDelayBasedLimitBps = bps;
}

void LossBasedBwe::UpdatePacketsLost(int lost, int expected, int64_t now_ms) {
    // Set before the counts are checked, so the start phase begins with the first call even if its
    // counts are rejected.
    if (mFirstReportTimeMs == kMinusInfinity) {
        mFirstReportTimeMs = now_ms;
    }
    if (expected <= 0 || lost < 0) {
        return;
    }
    mLostPacketsSinceLastLossUpdate += std::min(lost, expected);
    mExpectedPacketsSinceLastLossUpdate += expected;
    // Small reports add up until 20 packets are expected, so that one lost packet doesn't look
    // like heavy loss.
    if (mExpectedPacketsSinceLastLossUpdate < kLimitNumPackets) {
        return;
    }
    mHasDecreasedSinceLastFractionLoss = false;
    // Loss in 1/256 steps: 5 lost of 20 gives 1280 / 20 = 64, a quarter. Total loss gives 256 and
    // is capped to fit the byte.
    int64_t fraction =
        (int64_t{mLostPacketsSinceLastLossUpdate} << 8) / mExpectedPacketsSinceLastLossUpdate;
    mLastFractionLoss = static_cast<uint8_t>(std::min<int64_t>(fraction, 255));
    mLostPacketsSinceLastLossUpdate = 0;
    mExpectedPacketsSinceLastLossUpdate = 0;
    // Must come before UpdateEstimate, which ignores loss reports older than 6000 ms.
    mLastLossPacketReportMs = now_ms;
    UpdateEstimate(now_ms);
}

bool LossBasedBwe::IsInStartPhase(int64_t now_ms) const {
    return mFirstReportTimeMs == kMinusInfinity ||
           SatSub(now_ms, mFirstReportTimeMs) < kStartPhaseMs;
}

void LossBasedBwe::UpdateEstimate(int64_t now_ms) {
    if (IsInStartPhase(now_ms)) {
        int64_t candidate = std::max(mReceiverLimitBps, mCurrentTargetBps);
        // Without this test an unset, infinite limit would win the maximum.
        if (IsFinite(mDelayBasedLimitBps)) {
            candidate = std::max(candidate, mDelayBasedLimitBps);
        }
        if (mLossBasedBandwidthEstimation.Enabled()) {
            mLossBasedBandwidthEstimation.Initialize(candidate);
        }
        if (candidate != mCurrentTargetBps) {
            mMinBitrateHistory.clear();
            // Seeds the history with the candidate before clamping when the model is on, otherwise
            // with the target before this change.
            mMinBitrateHistory.emplace_back(
                now_ms, mLossBasedBandwidthEstimation.Enabled() ? candidate : mCurrentTargetBps);
            UpdateTargetBitrate(candidate, now_ms);
            return;
        }
    }
    // Always appends an entry, which makes the front() below valid.
    UpdateMinHistory(now_ms);
    int64_t history_min = mMinBitrateHistory.front().second;
    bool report_recent = SatSub(now_ms, mLastLossPacketReportMs) < kMaxLossReportAgeMs;

    if (mLossBasedBandwidthEstimation.Enabled()) {
        // Runs before the target is set because the model's rate acts through GetUpperLimit: the
        // target below only asks for growth, and a cut by the model arrives as a lower cap.
        mLossBasedBandwidthEstimation.Update(now_ms, history_min, mLastRttMs);
        int64_t target = mCurrentTargetBps;
        if (report_recent) {
            target = SatFromDouble(static_cast<double>(history_min) * kIncreaseFactor) +
                     kIncreaseOffsetBps;
        }
        UpdateTargetBitrate(target, now_ms);
        return;
    }
    if (!report_recent) {
        return;
    }
    float loss = static_cast<float>(mLastFractionLoss) / 256.0f;
    if (mLossRecovery) {
        loss = static_cast<float>(mRecoveryLossRate);
        mLowLossThreshold = kRecoveryLowLossThreshold;
        mHighLossThreshold = kRecoveryHighLossThreshold;
    }
    // Loss between the two thresholds leaves the target as it is.
    if (loss <= mLowLossThreshold) {
        int64_t target = SatFromDouble(static_cast<double>(history_min) * kIncreaseFactor + 0.5) +
                         kIncreaseOffsetBps;
        UpdateTargetBitrate(target, now_ms);
    } else if (loss > mHighLossThreshold && !mHasDecreasedSinceLastFractionLoss &&
               SatAbs(SatSub(now_ms, mTimeLastDecreaseMs)) >= mLastRttMs + kDecreaseIntervalMs) {
        mTimeLastDecreaseMs = now_ms;
        // The cut starts from the stable target, not the current one, and takes off half the loss:
        // a fraction of 64 gives 6000000 * 448 / 512 = 5250000.
        mCurrentTargetBps = mStableTargetBps;
        int64_t target = mCurrentTargetBps * (512 - mLastFractionLoss) / 512;
        mHasDecreasedSinceLastFractionLoss = true;
        UpdateTargetBitrate(target, now_ms);
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "LossBasedBwe: action: decrease!\n");
    }
}

// Keeps the rates of the last second rising from front to back, so the front is the minimum. With
// 1000000 and 1200000 stored, a target of 1100000 removes the second and is appended after the
// first. Entries 1000 ms old or older are dropped.
void LossBasedBwe::UpdateMinHistory(int64_t now_ms) {
    while (!mMinBitrateHistory.empty() &&
           SatSub(now_ms, mMinBitrateHistory.front().first) + 1 > kBweIncreaseIntervalMs) {
        mMinBitrateHistory.pop_front();
    }
    while (!mMinBitrateHistory.empty() && mMinBitrateHistory.back().second >= mCurrentTargetBps) {
        mMinBitrateHistory.pop_back();
    }
    mMinBitrateHistory.emplace_back(now_ms, mCurrentTargetBps);
}

int64_t LossBasedBwe::GetUpperLimit() const {
    int64_t limit = std::min({mDelayBasedLimitBps, mReceiverLimitBps, mMaxBitrateConfiguredBps});
    // A model estimate of 0 means no rate yet and must not pull the limit to zero.
    if (mLossBasedBandwidthEstimation.Enabled() &&
        mLossBasedBandwidthEstimation.GetEstimate() > 0) {
        limit = std::min(limit, mLossBasedBandwidthEstimation.GetEstimate());
    }
    return limit;
}

void LossBasedBwe::UpdateTargetBitrate(int64_t bitrate_bps, int64_t now_ms) {
    bitrate_bps = std::min(bitrate_bps, GetUpperLimit());
    // Applied after the cap, so the configured minimum wins over a lower limit.
    bitrate_bps = std::max(bitrate_bps, mMinBitrateConfiguredBps);
    mCurrentTargetBps = bitrate_bps;
    mLinkCapacity.OnRateUpdate(mAcknowledgedRateBps, mCurrentTargetBps, now_ms);
}

int64_t LossBasedBwe::TargetRate() const {
    return std::max(mMinBitrateConfiguredBps, mCurrentTargetBps);
}

}  // namespace vexqorm
