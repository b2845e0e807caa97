/*
 * Detects a growing queue on the path from how arrival spacing drifts away from send spacing.
 * UpdateTrendline turns each pair of deltas into a smoothed, accumulated delay point, fits a line
 * through the last window of points and passes the slope to Detect. Detect scales the slope,
 * compares it with a threshold and sets the usage state, then lets UpdateThreshold move that
 * threshold for the next call. Deltas have to be fed in arrival order, since the accumulated delay
 * and the previous trend carry over between calls.
 */
#include "send/bwe/trendline_estimator.h"

#include <algorithm>
#include <cmath>

#include "base/engine_service.h"
#include "send/bwe/saturating.h"

namespace vexqorm {

namespace {
constexpr double kMaxAdaptOffset = 15.0;
constexpr int64_t kMaxTimeDeltaMs = 100;
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;

// Over a full window, oldest point first: the sums must run in that order to keep their
// rounding.
double LinearFitSlope(
    const std::array<std::pair<double, double>, TrendlineEstimator::kWindowSize>& points,
    size_t oldest) {
    const size_t n = points.size();
    double sum_x = 0;
    double sum_y = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& point = points[(oldest + i) % n];
        sum_x += point.first;
        sum_y += point.second;
    }
    double x_avg = sum_x / static_cast<double>(n);
    double y_avg = sum_y / static_cast<double>(n);
    double numerator = 0;
    double denominator = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& point = points[(oldest + i) % n];
        numerator += (point.first - x_avg) * (point.second - y_avg);
        denominator += (point.first - x_avg) * (point.first - x_avg);
    }
    // When all points share one arrival time the spread in x is zero; the slope is then taken as
    // flat instead of dividing by zero.
    return denominator == 0 ? 0.0 : numerator / denominator;
}
}  // namespace

TrendlineEstimator::TrendlineEstimator(EngineServiceContext* ctx) : mCtx(ctx) {}

void TrendlineEstimator::UpdateTrendline(double recv_delta_ms, double send_delta_ms,
                                         int64_t /*send_time_ms*/, int64_t arrival_time_ms,
                                         int64_t /*packet_size*/) {
    double delta_ms = recv_delta_ms - send_delta_ms;
    mNumOfDeltas = std::min(mNumOfDeltas + 1, kDeltaCounterMax);
    if (mFirstArrivalTimeMs == -1) {
        mFirstArrivalTimeMs = arrival_time_ms;
    }
    mAccumulatedDelay += delta_ms;
    mSmoothedDelay = mSmoothingCoef * mSmoothedDelay + (1 - mSmoothingCoef) * mAccumulatedDelay;
    mDelayHist[mDelayHistNext] = {static_cast<double>(SatSub(arrival_time_ms, mFirstArrivalTimeMs)),
                                  mSmoothedDelay};
    mDelayHistNext = (mDelayHistNext + 1) % kWindowSize;
    mDelayHistCount = std::min(mDelayHistCount + 1, kWindowSize);
    double trend = mPrevTrend;
    if (mDelayHistCount == kWindowSize) {
        // The index was advanced above, so in a full window it already points at the oldest entry.
        // Before the window fills, the trend stays at its previous value, which starts at 0 and so
        // reads as normal usage.
        trend = LinearFitSlope(mDelayHist, mDelayHistNext);
    }
    Detect(trend, send_delta_ms, arrival_time_ms);
}

void TrendlineEstimator::Detect(double trend, double ts_delta, int64_t now_ms) {
    if (mNumOfDeltas < 2) {
        mHypothesis = BandwidthUsage::kNormal;
        return;
    }
    // The slope counts for more as deltas accumulate, up to 60. From then on the factor is 60 * 4
    // = 240, so the initial threshold of 12.5 is crossed by a slope just above 0.052.
    double modified_trend = std::min(mNumOfDeltas, kMinNumDeltas) * trend * mThresholdGain;
    if (modified_trend > mThreshold) {
        if (mTimeOverUsing == -1) {
            mTimeOverUsing = ts_delta / 2;
        } else {
            mTimeOverUsing += ts_delta;
        }
        ++mOverUseCounter;
        // Overuse needs time, repetition and a slope that is not falling. With send deltas of 10
        // ms the timer runs 5, 15, 25 and passes 200 on the 21st sample in a row; until then the
        // earlier state stands.
        if (mTimeOverUsing > mOverusingTimeThreshold && mOverUseCounter > 1 &&
            trend >= mPrevTrend) {
            mTimeOverUsing = 0;
            mOverUseCounter = 0;
            mHypothesis = BandwidthUsage::kOverusing;
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                    "DelayBasedBwe: status: overusing!\n");
        }
    } else if (modified_trend < -mThreshold) {
        mTimeOverUsing = -1;
        mOverUseCounter = 0;
        mHypothesis = BandwidthUsage::kUnderusing;
    } else {
        mTimeOverUsing = -1;
        mOverUseCounter = 0;
        mHypothesis = BandwidthUsage::kNormal;
    }
    mPrevTrend = trend;
    UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
    if (mLastUpdateMs == -1) {
        mLastUpdateMs = now_ms;
    }
    // A spike more than 15 beyond the threshold does not move it, but the clock still advances so
    // that the skipped time is not applied to the next step.
    if (std::fabs(modified_trend) > mThreshold + kMaxAdaptOffset) {
        mLastUpdateMs = now_ms;
        return;
    }
    // The threshold follows the trend's magnitude, falling faster than it rises. At 12.5 with a
    // trend of 20 and 10 ms elapsed it grows by 0.0087 * 7.5 * 10, about 0.65.
    double k = std::fabs(modified_trend) < mThreshold ? mKDown : mKUp;
    int64_t time_delta_ms = std::min(Elapsed(now_ms, mLastUpdateMs), kMaxTimeDeltaMs);
    mThreshold += k * (std::fabs(modified_trend) - mThreshold) * static_cast<double>(time_delta_ms);
    mThreshold = std::clamp(mThreshold, kMinThreshold, kMaxThreshold);
    mLastUpdateMs = now_ms;
}

}  // namespace vexqorm
