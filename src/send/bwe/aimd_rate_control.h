/*
 * Holds the state and interface of a bitrate controller that takes a usage verdict, a throughput
 * and a time in milliseconds and gives back a bitrate. UpdateBitrate is the entry for a new
 * verdict, while the small setters store rates chosen or measured elsewhere. SetEstimate and
 * LatestEstimate let the caller override the bitrate and read it back, which DelayBasedBwe uses to
 * halve it when no throughput is known. The link capacity estimate is held by value, and nothing
 * here takes a lock.
 */
#pragma once

// Additive-increase, multiplicative-decrease rate control behind the delay-based estimate.

#include <cstdint>

#include "send/bwe/bandwidth_usage.h"
#include "send/bwe/saturating.h"

namespace vexqorm {

// Running estimate of the link capacity from the throughput seen at overuse, with a
// normalised deviation.
class LinkCapacityEstimator {
public:
    int64_t UpperBound() const;
    int64_t LowerBound() const;
    // Zero stands for no estimate, so clearing the bitrate is enough to make HasEstimate() false.
    // The deviation keeps its value across a reset.
    void Reset() { mEstimateBps = 0; }
    void OnOveruseDetected(int64_t throughput_bps);
    bool HasEstimate() const { return mEstimateBps > 0; }
    double Estimate() const { return mEstimateBps; }

private:
    double mEstimateBps = 0;
    double mDeviation = 0.4;
};

enum class RateControlState { kHold = 0, kIncrease = 1, kDecrease = 2 };

// Additive-increase / multiplicative-decrease control of the delay-based estimate.
class AimdRateControl {
public:
    AimdRateControl() = default;
    virtual ~AimdRateControl() = default;

    int64_t UpdateBitrate(BandwidthUsage usage, int64_t throughput_bps, int64_t now_ms);
    void SetEstimate(int64_t bitrate_bps, int64_t now_ms);
    bool TimeToReduceFurther(int64_t now_ms, int64_t throughput_bps) const;
    bool InitialTimeToReduceFurther(int64_t now_ms) const;

    bool ValidEstimate() const { return mBitrateInitialized; }
    // This reads 6000000 until the bitrate is first changed, so callers test ValidEstimate()
    // before relying on it.
    int64_t LatestEstimate() const { return mCurrentBitrate; }
    void SetEstimateRate(int64_t bps) { mEstimateRate = bps; }
    void SetTotalSendRate(int64_t bps) { mTotalSendRate = bps; }
    void SetInitBitrate(int64_t bps);

private:
    int64_t ChangeBitrate(BandwidthUsage usage, int64_t throughput_bps, int64_t now_ms);
    void ChangeState(BandwidthUsage usage, int64_t now_ms);
    int64_t ClampBitrate(int64_t new_bitrate, int64_t throughput_bps) const;
    int64_t MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, int64_t bitrate) const;
    double NearMaxIncreaseRateBpsPerSecond() const;

    int64_t mMinBitrate = 100000;
    bool mBitrateInitialized = false;
    // The sentinel means that no change has happened yet; it is not a clock value to do plain
    // arithmetic on.
    int64_t mTimeLastBitrateChange = kMinusInfinity;
    int64_t mCurrentBitrate = 6000000;
    int64_t mEstimateRate = 6000000;
    int64_t mRttMs = 200;
    int64_t mTimeLastBitrateDecrease = kMinusInfinity;
    int64_t mInitialBackoffIntervalMs = 100;
    int64_t mTimeFirstThroughputEstimate = kMinusInfinity;
    RateControlState mState = RateControlState::kHold;
    double mBeta = 0.85;
    int64_t mLatestThroughput = 6000000;
    LinkCapacityEstimator mLinkCapacity;
    int64_t mTotalSendRate = 6000000;
    int64_t mInitBitrate = 2500000;
    bool mInitBitrateGiven = false;
};

}  // namespace vexqorm
