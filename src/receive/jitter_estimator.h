#pragma once

// Kalman-filter frame jitter estimate used for the video target delay.

#include <cstdint>

#include "receive/rolling_accumulator.h"
#include "session/rtt_filter.h"

namespace netsdk {
namespace webrtc {

// Frame jitter estimate: a two-state Kalman filter models a frame's delay variation as a
// linear function of its size change; the residual noise gives the jitter in milliseconds.
class VCMJitterEstimator {
public:
    VCMJitterEstimator(int32_t vcm_id, int32_t receiver_id);
    virtual ~VCMJitterEstimator() = default;
    VCMJitterEstimator(const VCMJitterEstimator&) = delete;
    VCMJitterEstimator& operator=(const VCMJitterEstimator&) = delete;

    virtual int GetJitterEstimate(double rtt_multiplier);
    virtual bool LowRateExperimentEnabled();

    void Reset();
    // One sample: the frame's delay relative to the previous frame and its size.
    void UpdateEstimate(int64_t frame_delay_ms, uint32_t frame_size_bytes, uint64_t now,
                        bool incomplete_frame);
    void FrameNacked();

private:
    enum LowRateExperiment { kInit = 0, kEnabled = 1, kDisabled = 2 };

    void KalmanEstimateChannel(int64_t frame_delay_ms, int64_t delta_frame_size_bytes);
    double DeviationFromExpectedDelay(int64_t frame_delay_ms, int64_t delta_frame_size_bytes) const;
    void EstimateRandomJitter(double d_dt, bool incomplete_frame, uint64_t now);
    double NoiseThreshold() const;
    double CalculateEstimate();

    double mTheta[2];
    double mVarNoise;
    const double mPhi;
    const double mPsi;
    const uint32_t mAlphaCountMax;
    const double mThetaLow;
    const uint32_t mNackLimit;
    const int32_t mNumStdDevDelayOutlier;
    const int32_t mNumStdDevFrameSizeOutlier;
    const double mNoiseStdDevs;
    const double mNoiseStdDevOffset;
    double mThetaCov[2][2];
    double mQCov[2][2];
    double mAvgFrameSize;
    double mVarFrameSize;
    double mMaxFrameSize;
    uint32_t mFsSum;
    uint32_t mFsCount;
    int64_t mLastUpdateT;
    double mPrevEstimate;
    uint32_t mPrevFrameSize;
    double mAvgNoise;
    uint32_t mAlphaCount;
    double mFilterJitterEstimate;
    uint32_t mStartupCount;
    uint32_t mNackCount;
    VCMRttFilter mRttFilter;
    rtc::RollingAccumulator<uint64_t> mFpsCounter;
    int32_t mLowRateExperiment;
};

}  // namespace webrtc
}  // namespace netsdk
