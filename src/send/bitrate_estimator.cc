/*
 * Measures throughput in time windows and blends each finished window into a running estimate.
 * UpdateAck hands a sample to UpdateWindow, which returns a rate only when a window closes; bits
 * per millisecond equal kbit/s, so no conversion is needed.
 */
#include "send/bitrate_estimator.h"

#include <algorithm>
#include <cmath>

namespace Plexa {

namespace {
constexpr int64_t kInitialWindowMs = 500;
constexpr int64_t kWindowMs = 150;
}  // namespace

float BitrateEstimator::UpdateWindow(int64_t now_ms, int bytes, int64_t window_ms) {
    if (window_ms <= 0) {
        return -1.0f;
    }
    // Time running backwards discards the window and starts again.
    if (now_ms < mPrevTime) {
        mPrevTime = -1;
        mSum = 0;
        mCurrentWindow = 0;
    }
    if (mPrevTime >= 0) {
        mCurrentWindow += now_ms - mPrevTime;
        // After a pause longer than the window the old bytes are dropped; a 400 ms gap on an empty
        // 150 ms window leaves 100 ms elapsed.
        if (now_ms - mPrevTime > window_ms) {
            mSum = 0;
            mCurrentWindow %= window_ms;
        }
    }
    mPrevTime = now_ms;
    float sample = -1.0f;
    if (mCurrentWindow >= window_ms) {
        sample = 8.0f * static_cast<float>(mSum) / static_cast<float>(window_ms);
        mCurrentWindow -= window_ms;
        mSum = 0;
    }
    // Added after the window closes, so these bytes count towards the next one.
    mSum += bytes;
    return sample;
}

void BitrateEstimator::UpdateAck(int64_t now_ms, int bytes) {
    int64_t window_ms = mBitrateEstimate < 0.0f ? kInitialWindowMs : kWindowMs;
    float sample = UpdateWindow(now_ms, bytes, window_ms);
    if (sample < 0.0f) {
        return;
    }
    float floor = static_cast<float>(mEstimateFloor);
    float denominator = mBitrateEstimate + std::min(sample, static_cast<float>(mSymmetryCap));
    if (mBitrateEstimate < 0.0f || denominator <= 0.0f) {
        // No usable estimate to weigh against (a window that carried no bytes leaves 0):
        // the sample starts it afresh.
        mBitrateEstimate = std::max(sample, floor);
        return;
    }
    // The further a sample strays, the less it weighs: from 100, a first 150 gives variances 25
    // and 55 and moves the estimate to about 134.
    float uncertainty =
        static_cast<float>(mUncertaintyScale) * std::fabs(mBitrateEstimate - sample) / denominator;
    float sample_var = uncertainty * uncertainty;
    float pred_var = mBitrateEstimateVar + 5.0f;
    mBitrateEstimate =
        (sample_var * mBitrateEstimate + pred_var * sample) / (sample_var + pred_var);
    mBitrateEstimate = std::max(mBitrateEstimate, floor);
    mBitrateEstimateVar = sample_var * pred_var / (sample_var + pred_var);
}

float BitrateEstimator::RealBitrate() const {
    return mBitrateEstimate < 0.0f ? 0.0f : mBitrateEstimate;
}

}  // namespace Plexa
