#pragma once

// Target playout delay of a subscribed video stream.

#include <cstdint>

#include "receive/audio_playout_delay.h"
#include "receive/jitter_estimator.h"
#include "receive/rolling_accumulator.h"

namespace vexqorm {
class AVPacketsStatistcs;
class EngineServiceContext;
}  // namespace vexqorm

namespace Plexa {

// Target playout delay of one subscribed video stream, from the network (loss and RTT) and the
// frame arrival jitter. Used under the video jitter buffer's frame lock only.
class VideoJitterEstimator {
public:
    static constexpr float kMaxLossRate = 0.9f;
    static constexpr int kDefaultMaxWaitMs = 500;

    VideoJitterEstimator(vexqorm::EngineServiceContext* ctx, uint32_t uid, int64_t maxDelayMs);
    virtual ~VideoJitterEstimator();
    VideoJitterEstimator(const VideoJitterEstimator&) = delete;
    VideoJitterEstimator& operator=(const VideoJitterEstimator&) = delete;

    // Neither pointer is owned.
    void SetAudioJitterBuffer(AudioPlayoutDelay* audio);
    void SetAvStat(vexqorm::AVPacketsStatistcs* stat);

    void CheckUpdateTargetDelay();
    void OnFramePopOut(int64_t completionMs, uint64_t rtpTimestamp, int32_t bytes);
    int32_t GetMaximumBufferDelay();
    // A lower bound for the target; a higher value raises the target at once (within the maximum
    // delay) and reaches the audio jitter buffer. Negative values are refused.
    void SetMinBufferTime(int ms);
    // Off: the frame-jitter part of the target is the largest raw frame jitter of the last 12
    // update periods instead of the Kalman estimate.
    void SetEnableKalmanFilter(bool enable) { mKalmanOn = enable; }

    uint32_t GetTargetDelay() const { return mTargetDelay; }
    // The engine tick of the next target update CheckUpdateTargetDelay makes.
    int64_t NextTargetUpdateTime() const;
    // The network part of the target for a smoothed loss and an RTT.
    static uint32_t DelayByNetwork(float smoothedLoss, int rttMs);

private:
    bool TimeToUpdateTargetDelay(int64_t now) const;
    void CalTargetBaseDelay();
    uint32_t CalTargetBaseDelayByNetwork();
    uint32_t CalTargetBaseDelayByFrameJitter();
    void UpdateStats(uint32_t target, uint32_t network, uint32_t jitter);
    uint32_t Clamp(uint32_t delay) const;
    void PushTarget();

    int32_t mPeriodMaxJitter;
    int64_t mLastUpdateTime;
    AudioPlayoutDelay* mAudio;
    int64_t mPrevRelativeDelay;
    float mSmoothedLoss;
    vexqorm::AVPacketsStatistcs* mStat;
    netsdk::webrtc::VCMJitterEstimator mKalman;
    netsdk::rtc::RollingAccumulator<int> mJitterWindow;
    uint32_t mTargetDelay;
    uint32_t mMinDelay;
    bool mKalmanOn;
    int32_t mSumTarget;
    int32_t mSumNetwork;
    int32_t mSumJitter;
    int32_t mMinRtt;
    int32_t mMaxRtt;
    float mMaxLoss;
    uint64_t mPrevTimestamp;
    int32_t mUpdateCount;
    vexqorm::EngineServiceContext* mContext;
    uint32_t mUid;
    int64_t mMaxDelay;
};

}  // namespace Plexa
