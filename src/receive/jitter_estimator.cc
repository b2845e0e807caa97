/*
 * Turns per-frame delay and size samples into a jitter figure in milliseconds. UpdateEstimate
 * first refreshes the frame size statistics, then splits the delay into a part explained by the
 * size change, which feeds the Kalman filter, and a remainder, which feeds the noise mean and
 * variance. GetJitterEstimate combines both with fixed and retransmission margins. Nothing here
 * locks, and even the getter writes state, so callers must serialise their calls.
 */
#include "receive/jitter_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace netsdk {
namespace webrtc {

namespace {

constexpr uint32_t kStartupDelaySamples = 30;
constexpr uint32_t kFsAccuStartupSamples = 5;
constexpr double kOperatingSystemJitterMs = 10.0;
constexpr double kMaxEstimateMs = 10000.0;
constexpr size_t kFrameIntervalWindow = 30;
// The low-rate experiment is switched by this fixed setting.
constexpr const char* kLowRateExperimentSetting = "Disabled";

}  // namespace

// The instance identifiers are taken for the callers' sake; nothing here reads them.
VCMJitterEstimator::VCMJitterEstimator(int32_t /*vcm_id*/, int32_t /*receiver_id*/)
    : mPhi(0.97),
      mPsi(0.9999),
      mAlphaCountMax(400),
      mThetaLow(0.000001),
      mNackLimit(3),
      mNumStdDevDelayOutlier(15),
      mNumStdDevFrameSizeOutlier(3),
      mNoiseStdDevs(2.33),
      mNoiseStdDevOffset(30.0),
      mFpsCounter(kFrameIntervalWindow),
      mLowRateExperiment(kInit) {
    // The initializer list sets the tuning constants; Reset gives the filter state its first
    // values.
    Reset();
}

void VCMJitterEstimator::Reset() {
    mTheta[0] = 1.0 / (512e3 / 8);
    mTheta[1] = 0.0;
    mVarNoise = 4.0;
    mThetaCov[0][0] = 1e-4;
    mThetaCov[0][1] = 0.0;
    mThetaCov[1][0] = 0.0;
    mThetaCov[1][1] = 1e2;
    mQCov[0][0] = 2.5e-10;
    mQCov[0][1] = 0.0;
    mQCov[1][0] = 0.0;
    mQCov[1][1] = 1e-10;
    mAvgFrameSize = 500.0;
    mVarFrameSize = 100.0;
    mMaxFrameSize = 500.0;
    mFsSum = 0;
    mFsCount = 0;
    // Sentinel for no earlier sample; with it set, EstimateRandomJitter records no frame interval.
    mLastUpdateT = -1;
    mPrevEstimate = -1.0;
    mPrevFrameSize = 0;
    mAvgNoise = 0.0;
    // Starting at 1 makes the first noise sample's alpha 0, so that sample replaces the mean and
    // variance above outright.
    mAlphaCount = 1;
    mFilterJitterEstimate = 0.0;
    mStartupCount = 0;
    mNackCount = 0;
    mRttFilter.Reset();
    mFpsCounter.Reset();
}

void VCMJitterEstimator::UpdateEstimate(int64_t frame_delay_ms, uint32_t frame_size_bytes,
                                        uint64_t now, bool incomplete_frame) {
    // A size of 0 must not get further: a previous size of 0 means that no frame has been seen
    // yet.
    if (frame_size_bytes == 0) {
        return;
    }
    const int64_t delta_fs = static_cast<int64_t>(frame_size_bytes) - mPrevFrameSize;
    // Frames one to five are summed. The sixth sets the average to their mean and moves the count
    // to 6, where neither branch runs again until Reset.
    if (mFsCount < kFsAccuStartupSamples) {
        mFsSum += frame_size_bytes;
        mFsCount++;
    } else if (mFsCount == kFsAccuStartupSamples) {
        // Start from the mean of the first frames rather than the default guess.
        mAvgFrameSize = static_cast<double>(mFsSum) / mFsCount;
        mFsCount++;
    }
    const double size = static_cast<double>(frame_size_bytes);
    // An incomplete frame's size may understate the frame, so it counts only when it already
    // exceeds the average.
    if (!incomplete_frame || size > mAvgFrameSize) {
        const double avg_frame_size = mPhi * mAvgFrameSize + (1 - mPhi) * size;
        if (size < mAvgFrameSize + 2 * std::sqrt(mVarFrameSize)) {
            // Key frames and other large outliers must not drag the average up.
            mAvgFrameSize = avg_frame_size;
        }
        // The variance moves even when the average does not. With average 500 and variance 100, a
        // 1000-byte frame gives a candidate average of 515; the average stays 500, while the
        // variance becomes 97 + 0.03 * 485 * 485, about 7154.
        mVarFrameSize = std::max(
            mPhi * mVarFrameSize + (1 - mPhi) * (size - avg_frame_size) * (size - avg_frame_size),
            1.0);
    }
    // The maximum jumps to a larger frame at once and otherwise shrinks by 0.01% per frame.
    mMaxFrameSize = std::max(mPsi * mMaxFrameSize, size);

    // The first frame has no predecessor, so its size delta and delay say nothing about the
    // channel.
    if (mPrevFrameSize == 0) {
        mPrevFrameSize = frame_size_bytes;
        return;
    }
    mPrevFrameSize = frame_size_bytes;

    const double deviation = DeviationFromExpectedDelay(frame_delay_ms, delta_fs);
    // At the initial variance of 4 the limit is 15 * 2 = 30 ms. An unusually large frame passes
    // whatever its deviation, since its size can explain the delay.
    if (std::fabs(deviation) < mNumStdDevDelayOutlier * std::sqrt(mVarNoise) ||
        size > mAvgFrameSize + mNumStdDevFrameSizeOutlier * std::sqrt(mVarFrameSize)) {
        EstimateRandomJitter(deviation, incomplete_frame, now);
        // A sharp shrink, such as 2000 bytes or more when the maximum is 8000, does not train the
        // channel model; neither does an incomplete frame that came early.
        if ((!incomplete_frame || deviation >= 0.0) &&
            static_cast<double>(delta_fs) > -0.25 * mMaxFrameSize) {
            KalmanEstimateChannel(frame_delay_ms, delta_fs);
        }
    } else {
        // An outlier enters the noise clipped to the limit, so 100 ms counts as 30 ms at variance
        // 4. The variance can thus still grow until a lasting change is accepted, while the
        // channel model stays untouched.
        const int n_std_dev = deviation >= 0 ? mNumStdDevDelayOutlier : -mNumStdDevDelayOutlier;
        EstimateRandomJitter(n_std_dev * std::sqrt(mVarNoise), incomplete_frame, now);
    }
    // The first 30 samples after the initial frame only count up; until then the filtered estimate
    // stays 0.
    if (mStartupCount >= kStartupDelaySamples) {
        mFilterJitterEstimate = CalculateEstimate();
    } else {
        mStartupCount++;
    }
}

void VCMJitterEstimator::FrameNacked() {
    // The count saturates at 3 and only Reset clears it, so the round-trip share in
    // GetJitterEstimate stays on once reached.
    if (mNackCount < mNackLimit) {
        mNackCount++;
    }
}

// One Kalman step for the state (ms per byte, constant offset) with the observation vector (dfs,
// 1): grow the covariance, compute the gain, correct the state by the residual, then shrink the
// covariance.
void VCMJitterEstimator::KalmanEstimateChannel(int64_t frame_delay_ms,
                                               int64_t delta_frame_size_bytes) {
    const double dfs = static_cast<double>(delta_frame_size_bytes);
    mThetaCov[0][0] += mQCov[0][0];
    mThetaCov[0][1] += mQCov[0][1];
    mThetaCov[1][0] += mQCov[1][0];
    mThetaCov[1][1] += mQCov[1][1];

    const double mh0 = mThetaCov[0][0] * dfs + mThetaCov[0][1];
    const double mh1 = mThetaCov[1][0] * dfs + mThetaCov[1][1];
    if (mMaxFrameSize < 1.0) {
        return;
    }
    // Small size changes reveal little about the slope, so they get more measurement noise: the
    // factor is 301 at dfs 0 and about 111 when |dfs| equals the maximum frame size.
    const double sigma = std::max(
        (300.0 * std::exp(-std::fabs(dfs) / mMaxFrameSize) + 1) * std::sqrt(mVarNoise), 1.0);
    const double h_mh_sigma = dfs * mh0 + mh1 + sigma;
    if (std::fabs(h_mh_sigma) < 1e-9) {
        return;
    }
    const double k0 = mh0 / h_mh_sigma;
    const double k1 = mh1 / h_mh_sigma;

    const double residual = static_cast<double>(frame_delay_ms) - (dfs * mTheta[0] + mTheta[1]);
    // The floor keeps the slope positive, so a larger frame is never predicted to arrive sooner.
    mTheta[0] = std::max(mTheta[0] + k0 * residual, mThetaLow);
    mTheta[1] += k1 * residual;

    // The second row needs the first row's values from before the update, so they are saved here.
    const double t00 = mThetaCov[0][0];
    const double t01 = mThetaCov[0][1];
    mThetaCov[0][0] = (1 - k0 * dfs) * mThetaCov[0][0] - k0 * mThetaCov[1][0];
    mThetaCov[0][1] = (1 - k0 * dfs) * mThetaCov[0][1] - k0 * mThetaCov[1][1];
    mThetaCov[1][0] = mThetaCov[1][0] * (1 - k1) - k1 * dfs * t00;
    mThetaCov[1][1] = mThetaCov[1][1] * (1 - k1) - k1 * dfs * t01;
}

double VCMJitterEstimator::DeviationFromExpectedDelay(int64_t frame_delay_ms,
                                                      int64_t delta_frame_size_bytes) const {
    return static_cast<double>(frame_delay_ms) -
           (mTheta[0] * static_cast<double>(delta_frame_size_bytes) + mTheta[1]);
}

void VCMJitterEstimator::EstimateRandomJitter(double d_dt, bool incomplete_frame, uint64_t now) {
    if (mLastUpdateT != -1) {
        mFpsCounter.AddSample(now - static_cast<uint64_t>(mLastUpdateT));
    }
    mLastUpdateT = static_cast<int64_t>(now);

    if (mAlphaCount == 0) {
        return;
    }
    // A plain running mean at first (alpha 0, 1/2, 2/3), then an exponential filter with alpha
    // 0.9975 once the count reaches 400.
    const double alpha = static_cast<double>(mAlphaCount - 1) / mAlphaCount;
    mAlphaCount = std::min(mAlphaCount + 1, mAlphaCountMax);

    const double avg_noise = alpha * mAvgNoise + (1 - alpha) * d_dt;
    const double var_noise =
        alpha * mVarNoise + (1 - alpha) * (d_dt - mAvgNoise) * (d_dt - mAvgNoise);
    // Incomplete frames may raise the noise level but never lower it.
    if (!incomplete_frame || var_noise > mVarNoise) {
        mAvgNoise = avg_noise;
        mVarNoise = var_noise;
    }
    if (mVarNoise < 1.0) {
        // The variance must not collapse, or every later frame becomes an outlier.
        mVarNoise = 1.0;
    }
}

double VCMJitterEstimator::NoiseThreshold() const {
    // With a standard deviation of 20 ms this gives 46.6 - 30 = 16.6 ms; up to about 13.3 ms the
    // floor of 1 applies.
    return std::max(mNoiseStdDevs * std::sqrt(mVarNoise) - mNoiseStdDevOffset, 1.0);
}

double VCMJitterEstimator::CalculateEstimate() {
    // The extra time the largest frame needs over an average one, plus the noise margin.
    double ret = mTheta[0] * (mMaxFrameSize - mAvgFrameSize) + NoiseThreshold();
    if (ret < 1.0) {
        ret = mPrevEstimate <= 0.01 ? 1.0 : mPrevEstimate;
    }
    ret = std::min(ret, kMaxEstimateMs);
    mPrevEstimate = ret;
    return ret;
}

int VCMJitterEstimator::GetJitterEstimate(double rtt_multiplier) {
    // Straight after Reset this is 1 + 10 = 11 ms. The stored estimate, which lacks the 10 ms,
    // serves as a lower bound.
    double jitter_ms = CalculateEstimate() + kOperatingSystemJitterMs;
    jitter_ms = std::max(jitter_ms, mFilterJitterEstimate);
    if (mNackCount >= mNackLimit) {
        jitter_ms += static_cast<double>(mRttFilter.RttMs()) * rtt_multiplier;
    }
    return static_cast<int>(jitter_ms + 0.5);
}

bool VCMJitterEstimator::LowRateExperimentEnabled() {
    if (mLowRateExperiment == kInit) {
        // Decided on the first call and cached; Reset leaves it alone.
        mLowRateExperiment =
            std::strcmp(kLowRateExperimentSetting, "Enabled") == 0 ? kEnabled : kDisabled;
    }
    return mLowRateExperiment == kEnabled;
}

}  // namespace webrtc
}  // namespace netsdk
