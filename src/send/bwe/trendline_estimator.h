#pragma once

// Delay-trend overuse detector of the delay-based estimate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "send/bwe/bandwidth_usage.h"

namespace vexqorm {

class EngineServiceContext;

// Least-squares trend of the smoothed one-way delay growth over the last 20 group deltas,
// compared against an adaptive threshold.
class TrendlineEstimator {
public:
    static constexpr size_t kWindowSize = 20;
    static constexpr int kDeltaCounterMax = 1000;
    static constexpr int kMinNumDeltas = 60;

    explicit TrendlineEstimator(EngineServiceContext* ctx);
    virtual ~TrendlineEstimator() = default;

    void UpdateTrendline(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms,
                         int64_t arrival_time_ms, int64_t packet_size);
    BandwidthUsage State() const { return mHypothesis; }

    double trend() const { return mPrevTrend; }
    double threshold() const { return mThreshold; }

private:
    void Detect(double trend, double ts_delta, int64_t now_ms);
    void UpdateThreshold(double modified_trend, int64_t now_ms);

    EngineServiceContext* mCtx;
    double mSmoothingCoef = 0.9;
    double mThresholdGain = 4.0;
    int mNumOfDeltas = 0;
    int64_t mFirstArrivalTimeMs = -1;
    double mAccumulatedDelay = 0;
    double mSmoothedDelay = 0;
    // The last kWindowSize (arrival offset, smoothed delay) points; once full, the oldest is at
    // mDelayHistNext, where the next one goes.
    std::array<std::pair<double, double>, kWindowSize> mDelayHist{};
    size_t mDelayHistNext = 0;
    size_t mDelayHistCount = 0;
    double mKUp = 0.0087;
    double mKDown = 0.039;
    double mOverusingTimeThreshold = 200;
    double mThreshold = 12.5;
    int64_t mLastUpdateMs = -1;
    double mPrevTrend = 0;
    double mTimeOverUsing = -1;
    int mOverUseCounter = 0;
    BandwidthUsage mHypothesis = BandwidthUsage::kNormal;
};

}  // namespace vexqorm
