/*
 * Steers a target bitrate: it grows while the link looks normal, is cut on overuse and rests on
 * underuse. UpdateBitrate handles the start phase and calls ChangeBitrate, which lets ChangeState
 * pick the state, computes the new rate and bounds it with ClampBitrate. The throughput seen at
 * overuse feeds a link capacity estimate, which decides how fast later growth is. Rates are in
 * bit/s, times in milliseconds, and nothing here locks.
 */
#include "send/bwe/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace vexqorm {

namespace {
constexpr int64_t kInitializationTimeMs = 5000;
constexpr double kMinIncreaseRateBpsPerSecond = 4000;

int64_t ToBps(double value) { return SatFromDouble(value); }
}  // namespace

int64_t LinkCapacityEstimator::UpperBound() const {
    if (!HasEstimate()) {
        // With no estimate the bounds are infinity and 0, so no throughput falls outside them and
        // nothing gets reset.
        return kPlusInfinity;
    }
    return ToBps(mEstimateBps + 3 * std::sqrt(mDeviation * mEstimateBps));
}

int64_t LinkCapacityEstimator::LowerBound() const {
    if (!HasEstimate()) {
        return 0;
    }
    return ToBps(std::max(0.0, mEstimateBps - 3 * std::sqrt(mDeviation * mEstimateBps)));
}

void LinkCapacityEstimator::OnOveruseDetected(int64_t throughput_bps) {
    double sample = static_cast<double>(throughput_bps);
    if (!HasEstimate()) {
        mEstimateBps = sample;
    } else {
        mEstimateBps = 0.95 * mEstimateBps + 0.05 * sample;
    }
    // The error is taken against the updated estimate, so the first sample after a reset has none.
    // The floor of 1.0 below avoids dividing by zero.
    double error = mEstimateBps - sample;
    mDeviation = 0.95 * mDeviation + 0.05 * error * error / std::max(mEstimateBps, 1.0);
    mDeviation = std::clamp(mDeviation, 0.4, 2.5);
}

void AimdRateControl::SetInitBitrate(int64_t bps) {
    mInitBitrate = bps;
    mInitBitrateGiven = true;
    // Until the controller hands a stable target back, the senders run at the initial rate;
    // a first decrease backs off from that, never up to a fraction of the maximum.
    mEstimateRate = bps;
}

int64_t AimdRateControl::UpdateBitrate(BandwidthUsage usage, int64_t throughput_bps,
                                       int64_t now_ms) {
    // The start phase lasts until more than 5000 ms after the first nonzero throughput: first seen
    // at 1000, it ends at 6001, not at 6000. An overuse ends it earlier, in ChangeBitrate.
    if (!mBitrateInitialized) {
        throughput_bps = std::max(throughput_bps, mTotalSendRate);
        if (mTimeFirstThroughputEstimate == kMinusInfinity) {
            if (throughput_bps > 0) {
                mTimeFirstThroughputEstimate = now_ms;
            }
        } else if (SatSub(now_ms, mTimeFirstThroughputEstimate) > kInitializationTimeMs &&
                   throughput_bps > 0) {
            mCurrentBitrate = mInitBitrateGiven ? mInitBitrate : 2500000;
            mBitrateInitialized = true;
        }
    }
    mCurrentBitrate = ChangeBitrate(usage, throughput_bps, now_ms);
    return mCurrentBitrate;
}

void AimdRateControl::ChangeState(BandwidthUsage usage, int64_t now_ms) {
    switch (usage) {
        case BandwidthUsage::kNormal:
            if (mState == RateControlState::kHold) {
                // Restarts the clock, so time spent holding does not count as growth time.
                mTimeLastBitrateChange = now_ms;
                mState = RateControlState::kIncrease;
            }
            break;
        case BandwidthUsage::kOverusing:
            mState = RateControlState::kDecrease;
            break;
        case BandwidthUsage::kUnderusing:
            mState = RateControlState::kHold;
            break;
    }
}

int64_t AimdRateControl::ChangeBitrate(BandwidthUsage usage, int64_t throughput_bps,
                                       int64_t now_ms) {
    // Zero means no new measurement, and the last known one stands in for it.
    if (throughput_bps == 0) {
        throughput_bps = mLatestThroughput;
    } else {
        mLatestThroughput = throughput_bps;
    }
    if (!mBitrateInitialized && usage != BandwidthUsage::kOverusing) {
        return mCurrentBitrate;
    }
    ChangeState(usage, now_ms);

    int64_t new_bitrate = mCurrentBitrate;
    switch (mState) {
        case RateControlState::kHold:
            break;
        case RateControlState::kIncrease:
            // Throughput above the expected range means the link has become faster; forgetting the
            // old capacity switches growth from linear to compound.
            if (throughput_bps > mLinkCapacity.UpperBound()) {
                mLinkCapacity.Reset();
            }
            if (mLinkCapacity.HasEstimate()) {
                double elapsed_s =
                    static_cast<double>(Elapsed(now_ms, mTimeLastBitrateChange)) / 1000.0;
                new_bitrate += ToBps(NearMaxIncreaseRateBpsPerSecond() * elapsed_s);
            } else {
                new_bitrate +=
                    MultiplicativeRateIncrease(now_ms, mTimeLastBitrateChange, new_bitrate);
            }
            mTimeLastBitrateChange = now_ms;
            break;
        case RateControlState::kDecrease:
            // Set before the cut because ClampBitrate compares the new rate with mCurrentBitrate.
            mCurrentBitrate = mEstimateRate;
            new_bitrate = ToBps(mBeta * static_cast<double>(mEstimateRate));
            // The reset must come before OnOveruseDetected, so that a much lower throughput starts
            // a new estimate and is not averaged into the old one.
            if (throughput_bps < mLinkCapacity.LowerBound()) {
                mLinkCapacity.Reset();
            }
            mBitrateInitialized = true;
            mLinkCapacity.OnOveruseDetected(throughput_bps);
            // One overuse report causes one cut; the next normal report starts growth again.
            mState = RateControlState::kHold;
            mTimeLastBitrateChange = now_ms;
            mTimeLastBitrateDecrease = now_ms;
            break;
    }
    return ClampBitrate(new_bitrate, throughput_bps);
}

// Limits increases only. With a throughput of 1000000 the cap is 1510000: a step from 1400000 to
// 1600000 ends at 1510000, while a current rate of 1550000 stays put. The minimum is applied last
// and wins over the cap.
int64_t AimdRateControl::ClampBitrate(int64_t new_bitrate, int64_t throughput_bps) const {
    int64_t max_bitrate = ToBps(1.5 * static_cast<double>(throughput_bps) + 10000);
    if (new_bitrate > mCurrentBitrate && new_bitrate > max_bitrate) {
        new_bitrate = std::max(mCurrentBitrate, max_bitrate);
    }
    return std::max(new_bitrate, mMinBitrate);
}

// Grows by 8 percent per second, counting at most one second, and by at least 1000. For 1000000
// after 500 ms that is about 39000; without an earlier change the full 8 percent applies.
int64_t AimdRateControl::MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms,
                                                    int64_t bitrate) const {
    double alpha = 1.08;
    if (last_ms != kMinusInfinity) {
        double elapsed_s = static_cast<double>(Elapsed(now_ms, last_ms)) / 1000.0;
        alpha = std::pow(alpha, std::min(elapsed_s, 1.0));
    }
    return std::max(ToBps(static_cast<double>(bitrate) * (alpha - 1.0)), int64_t{1000});
}

double AimdRateControl::NearMaxIncreaseRateBpsPerSecond() const {
    double frame_size = static_cast<double>(mCurrentBitrate) * 33;
    double packets_per_frame = std::ceil(frame_size / 1200);
    double avg_packet_size = frame_size / packets_per_frame;
    double rate = avg_packet_size / static_cast<double>(mRttMs + 100);
    return std::max(kMinIncreaseRateBpsPerSecond, rate);
}

bool AimdRateControl::TimeToReduceFurther(int64_t now_ms, int64_t throughput_bps) const {
    // An RTT of 300 ms waits 200 ms. Within that interval, only a throughput below half the
    // current rate justifies another cut.
    int64_t interval = std::max<int64_t>(10, std::min<int64_t>(mRttMs, 200));
    if (SatSub(now_ms, mTimeLastBitrateChange) >= interval) {
        return true;
    }
    if (ValidEstimate()) {
        return static_cast<double>(throughput_bps) < 0.5 * static_cast<double>(mCurrentBitrate);
    }
    return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(int64_t now_ms) const {
    return mTimeLastBitrateDecrease == kMinusInfinity ||
           SatSub(now_ms, mTimeLastBitrateDecrease) >= mInitialBackoffIntervalMs;
}

void AimdRateControl::SetEstimate(int64_t bitrate_bps, int64_t now_ms) {
    mBitrateInitialized = true;
    int64_t prev_bitrate = mCurrentBitrate;
    // Passing the rate as its own throughput keeps the increase cap out of play for non-negative
    // rates, leaving just the minimum.
    mCurrentBitrate = ClampBitrate(bitrate_bps, bitrate_bps);
    mTimeLastBitrateChange = now_ms;
    if (mCurrentBitrate < prev_bitrate) {
        mTimeLastBitrateDecrease = now_ms;
    }
}

}  // namespace vexqorm
