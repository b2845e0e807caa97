/*
 * Turns raw round-trip samples into a steady estimate. Update blends a sample into a running mean
 * and variance, then hands it to JumpDetection and, if that accepts it, to DriftDetection. Either
 * can rebuild the statistics through ShortRttFilter from five buffered samples. RttMs reads this
 * state without changing it.
 */
#include "session/rtt_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace netsdk {
namespace webrtc {

namespace {

constexpr int64_t kMaxRttMs = 3000;
constexpr double kResetVariance = 2500.0;
constexpr int64_t kDefaultRttMs = 100;

}  // namespace

VCMRttFilter::VCMRttFilter()
    : mFiltFactMax(10),
      mJumpStdDevs(2.5),
      mDriftStdDevs(3.5),
      mDetectThreshold(kDetectThreshold),
      mLastRttMs(0) {
    Reset();
}

void VCMRttFilter::Reset() {
    mGotNonZeroUpdate = false;
    mAvgRtt = 0.0;
    mVarRtt = 0.0;
    mMaxRtt = 0;
    mFiltFactCount = 1;
    mJumpCount = 0;
    mDriftCount = 0;
    std::fill(std::begin(mJumpBuf), std::end(mJumpBuf), 0);
    std::fill(std::begin(mDriftBuf), std::end(mDriftBuf), 0);
}

void VCMRttFilter::Update(int64_t rtt_ms) {
    if (!mGotNonZeroUpdate) {
        if (rtt_ms == 0) {
            return;
        }
        mGotNonZeroUpdate = true;
    }
    rtt_ms = std::min(rtt_ms, kMaxRttMs);
    mLastRttMs = rtt_ms;

    if (mVarRtt > kResetVariance) {
        // The history no longer describes the path: start again from this sample.
        Reset();
        mAvgRtt = static_cast<double>(rtt_ms);
        mMaxRtt = rtt_ms;
        return;
    }

    // A sample weighs 1 / mFiltFactCount: after a reset the first replaces the mean, the second
    // counts half, and from the tenth on each counts a tenth, so the filter learns fast and then
    // settles.
    double filt_factor = 0.0;
    if (mFiltFactCount > 1) {
        filt_factor = static_cast<double>(mFiltFactCount - 1) / mFiltFactCount;
    }
    mFiltFactCount = std::min(mFiltFactCount + 1, mFiltFactMax);
    const double old_avg = mAvgRtt;
    const double old_var = mVarRtt;
    const double sample = static_cast<double>(rtt_ms);
    mAvgRtt = filt_factor * mAvgRtt + (1.0 - filt_factor) * sample;
    mVarRtt = filt_factor * mVarRtt + (1.0 - filt_factor) * (sample - mAvgRtt) * (sample - mAvgRtt);
    mMaxRtt = std::max(mMaxRtt, rtt_ms);
    // The test runs on statistics that already include the sample. An unconfirmed jump puts the
    // mean and variance back, while the maximum and the history count stay as updated.
    if (!JumpDetection(rtt_ms)) {
        mAvgRtt = old_avg;
        mVarRtt = old_var;
        return;
    }
    DriftDetection(rtt_ms);
}

bool VCMRttFilter::JumpDetection(int64_t rtt_ms) {
    const double diff_from_avg = mAvgRtt - static_cast<double>(rtt_ms);
    if (std::fabs(diff_from_avg) > mJumpStdDevs * std::sqrt(mVarRtt)) {
        const int diff_sign = diff_from_avg >= 0 ? 1 : -1;
        const int jump_count_sign = mJumpCount >= 0 ? 1 : -1;
        if (diff_sign != jump_count_sign) {
            // A run in the other direction starts over.
            mJumpCount = 0;
        }
        if (static_cast<uint32_t>(std::abs(mJumpCount)) < mDetectThreshold) {
            mJumpBuf[std::abs(mJumpCount)] = rtt_ms;
            mJumpCount += diff_sign;
        }
        if (static_cast<uint32_t>(std::abs(mJumpCount)) >= mDetectThreshold) {
            ShortRttFilter(mJumpBuf, static_cast<uint32_t>(std::abs(mJumpCount)));
            // A count of 6 gives the next sample a weight of 1/6, as if the five buffered ones
            // were the whole history.
            mFiltFactCount = mDetectThreshold + 1;
            mJumpCount = 0;
        } else {
            return false;
        }
    } else {
        mJumpCount = 0;
    }
    return true;
}

// Takes five samples in a row during which the maximum stays more than 3.5 deviations above the
// mean; one sample without that gap clears the run. The rebuild also brings down a maximum that no
// longer fits.
void VCMRttFilter::DriftDetection(int64_t rtt_ms) {
    if (static_cast<double>(mMaxRtt) - mAvgRtt > mDriftStdDevs * std::sqrt(mVarRtt)) {
        if (static_cast<uint32_t>(mDriftCount) < mDetectThreshold) {
            mDriftBuf[mDriftCount] = rtt_ms;
            mDriftCount++;
        }
        if (static_cast<uint32_t>(mDriftCount) >= mDetectThreshold) {
            ShortRttFilter(mDriftBuf, static_cast<uint32_t>(mDriftCount));
            mFiltFactCount = mDetectThreshold + 1;
            mDriftCount = 0;
        }
    } else {
        mDriftCount = 0;
    }
}

void VCMRttFilter::ShortRttFilter(const int64_t* buf, uint32_t length) {
    mMaxRtt = 0;
    mAvgRtt = 0.0;
    for (uint32_t i = 0; i < length; i++) {
        mMaxRtt = std::max(mMaxRtt, buf[i]);
        mAvgRtt += static_cast<double>(buf[i]);
    }
    mAvgRtt /= length;
    mVarRtt = 0.0;
    for (uint32_t i = 0; i < length; i++) {
        const double diff = static_cast<double>(buf[i]) - mAvgRtt;
        mVarRtt += diff * diff;
    }
    mVarRtt /= length;
    mMaxRtt = static_cast<int64_t>(
        std::min(static_cast<double>(mMaxRtt), mAvgRtt + 3.0 * std::sqrt(mVarRtt)));
}

int64_t VCMRttFilter::RttMs() const {
    if (mMaxRtt == 0) {
        return kDefaultRttMs;
    }
    if (mVarRtt > kResetVariance) {
        return mLastRttMs;
    }
    // An unconfirmed jump is reported early through its newest sample: after two samples upward (a
    // count of -2 reads mJumpBuf[1]) but only after three downward, so a rising delay shows sooner
    // than a falling one.
    if (mJumpCount < -1 || mJumpCount > 2) {
        return mJumpBuf[std::abs(mJumpCount) - 1];
    }
    return static_cast<int64_t>(
        std::min(mAvgRtt + 3.0 * std::sqrt(mVarRtt), static_cast<double>(mMaxRtt)));
}

}  // namespace webrtc
}  // namespace netsdk
