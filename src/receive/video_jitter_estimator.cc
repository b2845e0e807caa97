/*
 * Keeps a target for how long video is held back and passes it to the audio playout delay object,
 * so both media wait alike. Frames leaving the buffer enter through OnFramePopOut, which records
 * the largest delay variation of the current period and can raise the target at once.
 * CheckUpdateTargetDelay, to be called often, acts about once a second: it takes the larger of a
 * network and a jitter figure, limits it and pushes it. Both paths change the same target and
 * period maximum with no lock here, so callers must serialize them.
 */
#include "receive/video_jitter_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/engine_service.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "osal/osal.h"
#include "session/packet_statistics.h"

namespace Plexa {

namespace {

constexpr uint32_t kFirstTargetMs = 400;
constexpr uint32_t kMinDelayMs = 50;
constexpr int64_t kUpdateIntervalMs = 1000;
constexpr uint32_t kNoStatisticsDelayMs = 500;
constexpr float kLossThreshold = 0.02f;
constexpr int kRttThresholdMs = 100;
constexpr uint32_t kSlowTargetMs = 1000;
constexpr int kLossSlot = 3;
constexpr int64_t kGopDiscardMs = 400;
constexpr uint32_t kFastIncreaseMarginMs = 200;
constexpr int kAudioMarginMs = 200;
constexpr int kReportEvery = 4;
constexpr size_t kJitterWindowSamples = 12;

// Adds a tenth in integer arithmetic, rounding the margin down: 55 becomes 60.
uint32_t WithMargin(uint32_t v) { return v + v * 10 / 100; }

}  // namespace

// Zero in the target, the update time and the previous relative delay, and -1 in the smoothed
// loss, mean "not set yet"; the methods below test for these values.
VideoJitterEstimator::VideoJitterEstimator(vexqorm::EngineServiceContext* ctx, uint32_t uid,
                                           int64_t maxDelayMs)
    : mPeriodMaxJitter(0),
      mLastUpdateTime(0),
      mAudio(nullptr),
      mPrevRelativeDelay(0),
      mSmoothedLoss(-1.0f),
      mStat(nullptr),
      mKalman(0, 0),
      mJitterWindow(kJitterWindowSamples),
      mTargetDelay(0),
      mMinDelay(kMinDelayMs),
      mKalmanOn(true),
      mSumTarget(0),
      mSumNetwork(0),
      mSumJitter(0),
      mMinRtt(0),
      mMaxRtt(0),
      mMaxLoss(0.0f),
      mPrevTimestamp(0),
      mUpdateCount(0),
      mContext(ctx),
      mUid(uid),
      mMaxDelay(maxDelayMs) {}

VideoJitterEstimator::~VideoJitterEstimator() = default;

// Null is accepted and turns pushing off. A target already held reaches a new object with the next
// push, not here.
void VideoJitterEstimator::SetAudioJitterBuffer(AudioPlayoutDelay* audio) { mAudio = audio; }

void VideoJitterEstimator::SetAvStat(vexqorm::AVPacketsStatistcs* stat) { mStat = stat; }

bool VideoJitterEstimator::TimeToUpdateTargetDelay(int64_t now) const {
    return mLastUpdateTime == 0 || now - mLastUpdateTime > kUpdateIntervalMs;
}

// The extra millisecond matches the strict comparison in TimeToUpdateTargetDelay: after an update
// at 5000 the next is due at 6001, as 6000 would still be refused.
int64_t VideoJitterEstimator::NextTargetUpdateTime() const {
    return mLastUpdateTime == 0 ? INT64_MIN : mLastUpdateTime + kUpdateIntervalMs + 1;
}

void VideoJitterEstimator::CheckUpdateTargetDelay() {
    const int64_t now = OS_GetTickCount();
    if (!TimeToUpdateTargetDelay(now)) {
        return;
    }
    CalTargetBaseDelay();
    PushTarget();
    mLastUpdateTime = now;
}

void VideoJitterEstimator::PushTarget() {
    if (mAudio != nullptr) {
        mAudio->SetMinimumPlayoutDelay(static_cast<int32_t>(mTargetDelay));
    }
}

// The maximum is applied after the minimum and so wins: a minimum of 600 with a maximum of 500
// gives 500. A negative maximum yields 0 instead of wrapping to a huge unsigned value.
uint32_t VideoJitterEstimator::Clamp(uint32_t delay) const {
    int64_t d = std::max<int64_t>(delay, mMinDelay);
    d = std::min<int64_t>(d, mMaxDelay);
    return static_cast<uint32_t>(std::max<int64_t>(d, 0));
}

void VideoJitterEstimator::CalTargetBaseDelay() {
    if (mTargetDelay == 0) {
        // The first update only seeds the target. Jitter gathered so far stays in the period
        // maximum for the next update.
        mTargetDelay = kFirstTargetMs;
        return;
    }
    const uint32_t network =
        mStat != nullptr ? CalTargetBaseDelayByNetwork() : kNoStatisticsDelayMs;
    const uint32_t jitter = CalTargetBaseDelayByFrameJitter();
    uint32_t target = Clamp(std::max(network, jitter));
    // Rises are taken at once, since a late frame stalls the picture; falls are eased in at a
    // tenth per update so one quiet second does not drain the buffer.
    if (target < mTargetDelay) {
        // From 1000 towards 500 this gives 950. The conversion truncates, so the target still
        // falls when the difference is a single millisecond.
        target = static_cast<uint32_t>(static_cast<float>(mTargetDelay) * 0.9f +
                                       static_cast<float>(target) * 0.1f);
    }
    mTargetDelay = target;
    UpdateStats(target, network, jitter);
}

// The quotient is the number of tries after which independent losses leave a one in a million
// chance of failure, each try costing one round trip. A loss of 0.1 gives 6 tries, so 300 ms at an
// RTT of 50. The unset loss of -1 falls under the threshold and gives 0.
uint32_t VideoJitterEstimator::DelayByNetwork(float smoothedLoss, int rttMs) {
    if (smoothedLoss < kLossThreshold ||
        (smoothedLoss <= kLossThreshold && rttMs <= kRttThresholdMs)) {
        return 0;
    }
    const float delay = -6.0f / std::log10(smoothedLoss) * static_cast<float>(rttMs);
    return delay > 0.0f ? static_cast<uint32_t>(delay) : 0;
}

uint32_t VideoJitterEstimator::CalTargetBaseDelayByNetwork() {
    // A large target follows loss slowly, so a short loss burst does not swing it further.
    const float weight = mTargetDelay >= kSlowTargetMs ? 0.3f : 1.0f;
    // A result of -1 means no figure, and the previous loss then stands. With a weight of 0.3,
    // going from 0.02 to a measured 0.12 gives 0.05.
    const float loss = mStat->mVideoStat.getLossRateInInterval(kLossSlot);
    if (loss != -1.0f) {
        if (mSmoothedLoss == -1.0f) {
            mSmoothedLoss = loss;
        } else {
            mSmoothedLoss = mSmoothedLoss * (1.0f - weight) + loss * weight;
        }
    }
    // Below 1 so that the log10 in DelayByNetwork stays negative and finite.
    mSmoothedLoss = std::min(mSmoothedLoss, kMaxLossRate);
    return DelayByNetwork(mSmoothedLoss, mStat->GetRTT());
}

uint32_t VideoJitterEstimator::CalTargetBaseDelayByFrameJitter() {
    int32_t jitter = mPeriodMaxJitter;
    if (!mKalmanOn) {
        mJitterWindow.AddSample(mPeriodMaxJitter);
        jitter = mJitterWindow.ComputeMax();
    }
    // Starts a new period, so without the window a spike counts in one periodic update only.
    mPeriodMaxJitter = 0;
    return WithMargin(static_cast<uint32_t>(jitter));
}

// A higher minimum lifts the target immediately, within the maximum; a lower one only lets later
// updates ease down.
void VideoJitterEstimator::SetMinBufferTime(int ms) {
    if (ms < 0) {
        return;
    }
    mMinDelay = static_cast<uint32_t>(ms);
    const uint32_t raised = Clamp(mMinDelay);
    if (raised > mTargetDelay) {
        mTargetDelay = raised;
        PushTarget();
    }
}

void VideoJitterEstimator::OnFramePopOut(int64_t completionMs, uint64_t rtpTimestamp,
                                         int32_t bytes) {
    if (completionMs == 0) {
        completionMs = OS_GetTickCount();
    }
    // The 90 kHz timestamp becomes milliseconds, so the change between frames is completion
    // spacing minus timestamp spacing: frames 3600 ticks (40 ms) apart that complete 55 ms apart
    // give 15.
    const int64_t relative = completionMs - static_cast<int64_t>(rtpTimestamp / 90);
    const bool first = mPrevRelativeDelay == 0;
    int64_t delay = first ? 0 : relative - mPrevRelativeDelay;
    mPrevRelativeDelay = relative;
    if (mPrevTimestamp != 0) {
        const uint64_t gap = rtpTimestamp > mPrevTimestamp ? rtpTimestamp - mPrevTimestamp
                                                           : mPrevTimestamp - rtpTimestamp;
        // A timestamp jump this large is frames dropped at the sender, not network jitter.
        if (gap / 90 > static_cast<uint64_t>(kGopDiscardMs)) {
            vexqorm::EngineService::MyPrintf(
                mContext, vexqorm::EngineService::kLogInfo,
                "gop discard detected, ignore jitter computation for this frame\n");
            // The skipped frame still becomes the reference for timestamp and relative delay, so
            // the next frame is measured from after the jump.
            mPrevTimestamp = rtpTimestamp;
            return;
        }
    }
    mPrevTimestamp = rtpTimestamp;
    if (mKalmanOn && !first) {
        mKalman.UpdateEstimate(delay, static_cast<uint32_t>(std::max(bytes, 0)), 0, false);
        delay = mKalman.GetJitterEstimate(0.0);
    }
    // Early frames count as much as late ones. The cap keeps the narrowing to 32 bits from
    // overflowing.
    const int64_t magnitude = std::min<int64_t>(std::llabs(delay), INT32_MAX);
    mPeriodMaxJitter = std::max(mPeriodMaxJitter, static_cast<int32_t>(magnitude));
    // A jitter far above the target raises it now instead of at the next periodic update.
    uint32_t candidate = WithMargin(static_cast<uint32_t>(mPeriodMaxJitter));
    // With a target of 400, a jitter of 560 becomes 616 and passes 600; 545 becomes 599 and waits
    // for the periodic update.
    if (candidate > mTargetDelay + kFastIncreaseMarginMs) {
        candidate = Clamp(candidate);
        if (candidate != mTargetDelay) {
            vexqorm::EngineService::MyPrintf(
                mContext, vexqorm::EngineService::kLogInfo,
                "delay increase notify triggered, update buffer delay from:%d to:%d\n",
                static_cast<int>(mTargetDelay), static_cast<int>(candidate));
            mTargetDelay = candidate;
            PushTarget();
        }
    }
}

int32_t VideoJitterEstimator::GetMaximumBufferDelay() {
    int64_t wait = kDefaultMaxWaitMs;
    if (mAudio != nullptr) {
        int64_t audio = mAudio->GetTargetDelayMs();
        if (audio <= 0) {
            audio = mTargetDelay;
        }
        // A frame may wait as long as the audio it must meet is held back, plus a margin.
        wait = std::max<int64_t>(kDefaultMaxWaitMs, audio + kAudioMarginMs);
    }
    // The configured maximum overrides even the default wait.
    return static_cast<int32_t>(std::min(wait, mMaxDelay));
}

void VideoJitterEstimator::UpdateStats(uint32_t target, uint32_t network, uint32_t jitter) {
    mSumTarget += static_cast<int32_t>(target);
    mSumNetwork += static_cast<int32_t>(network);
    mSumJitter += static_cast<int32_t>(jitter);
    if (mStat != nullptr) {
        const int sample = mStat->GetRTTSample();
        if (mMinRtt == 0 || mMinRtt > sample) {
            mMinRtt = sample;
        }
        if (mMaxRtt == 0 || mMaxRtt < sample) {
            mMaxRtt = sample;
        }
    }
    // An unset loss of -1 leaves the maximum at 0.
    mMaxLoss = std::max(mMaxLoss, mSmoothedLoss);
    ++mUpdateCount;
    if (mUpdateCount < kReportEvery) {
        return;
    }
    {
        StoreHandle state(mContext, mUid, StoreHandle::kState);
        state.Set("vjb_target_delay", mSumTarget / mUpdateCount);
        state.Set("vjb_delay_by_network", mSumNetwork / mUpdateCount);
        state.Set("vjb_delay_by_jitter", mSumJitter / mUpdateCount);
        state.Set("vjb_loss_precent", static_cast<int>(mMaxLoss * 100));
        state.Set("vjb_min_rtt", mMinRtt);
        state.Set("vjb_max_rtt", mMaxRtt);
    }
    mSumTarget = 0;
    mSumNetwork = 0;
    mSumJitter = 0;
    mMinRtt = 0;
    mMaxRtt = 0;
    mMaxLoss = 0.0f;
    mUpdateCount = 0;
}

}  // namespace Plexa
