/*
 * Turns each transport feedback report into rates for the audio and video senders. A report first
 * feeds round-trip time, loss counts and acknowledged rate into the estimators; the delay-based
 * result then goes into the loss-based estimate, whose target is bounded, split between the
 * senders and recorded. The steps share the working vectors mReceived and mReceivedByTime, so each
 * must be filled before the step that reads it. The bounded target is also fed back to both
 * estimators, so the next report starts from the rate really in use.
 */
#include "send/bwe/congestion_controller.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "media/rtcp/transport_feedback.h"
#include "osal/osal.h"

namespace vexqorm {

// A const at namespace scope has internal linkage by default; the extern declarations in the
// header are what make these visible to other sources.
const int64_t kMinBitrate = 100000;
const int64_t kMaxBitrate = 6000000;
const double kMinBitrateMultiplier = 0.2;
const int64_t bwDiffThreshold = 20000;
const float bwDiffPercentThreshold = 0.05f;
const double bwDeltaThreshold = 0.2;

namespace {
constexpr int64_t kLossUpdateIntervalMs = 1000;
constexpr int kMinPacketsForLossRate = 20;

// Publishes the loss ratio once enough packets are summed and restarts the sums; until then
// the new counts are added.
void FoldLossRate(int lost, int total, int* lost_sum, int* total_sum, double* rate) {
    // The sum is tested before this call's counts are looked at, and it must exceed 20, which also
    // keeps the divisor above zero. With sums of 3 lost out of 24 the published rate is 0.125.
    if (*total_sum > kMinPacketsForLossRate) {
        *rate = static_cast<double>(*lost_sum) / static_cast<double>(*total_sum);
        *lost_sum = 0;
        *total_sum = 0;
    } else {
        *lost_sum += lost;
        *total_sum += total;
    }
}
}  // namespace

// The context and both senders are borrowed and must outlive the controller. Either sender may be
// null, and this class tests the pointer before each call through it.
CongestionController::CongestionController(EngineServiceContext* ctx,
                                           AudioSenderControl* audio_sender,
                                           VideoSenderControl* video_sender)
    : mCtx(ctx),
      mLossBasedBwe(std::make_unique<LossBasedBwe>(ctx)),
      mAckEstimator(std::make_unique<AcknowledgedBitrateEstimator>()),
      mDelayBasedBwe(std::make_unique<DelayBasedBwe>(ctx)),
      mAdapter(std::make_unique<TransportFeedbackAdapter>(audio_sender, video_sender)),
      mAudioSender(audio_sender),
      mVideoSender(video_sender),
      mTotalSendRate(kMaxBitrate),
      mMinTarget(kMinBitrate) {}

// The floor is a fifth of the start rate, so 2500000 gives 500000. Until this is called mMinTarget
// holds kMinBitrate but is not applied, because mMinTargetEnabled is still false.
void CongestionController::SetInitBitrate(int64_t bps) {
    mMinTarget = SatFromDouble(static_cast<double>(bps) * kMinBitrateMultiplier);
    mMinTargetEnabled = true;
    mDelayBasedBwe->UpdateInitBitrate(bps);
}

void CongestionController::SetTsnParameters(const char* value) {
    if (value == nullptr) {
        printf("ASSERT FAIL %s:%d\n", "SetTsnParameters", __LINE__);
        return;
    }
    // Only text that atoi reads as 1 turns the option on; "0", "2" or text without a number turns
    // it off. A null value has already returned, leaving the setting as it was.
    mLossBasedBwe->LossM75SetParameters(atoi(value) == 1);
}

void CongestionController::SetLossRecParameters(const char* value) {
    if (value == nullptr) {
        printf("ASSERT FAIL %s:%d\n", "SetLossRecParameters", __LINE__);
        return;
    }
    // One parsed flag goes to the adapter, the loss-based estimate and the video sender, so the
    // three agree on whether the option is on.
    bool enable = atoi(value) == 1;
    mAdapter->LossRecOpt(enable);
    mLossBasedBwe->LossRecSetParameters(enable);
    if (mVideoSender) {
        mVideoSender->LossRecOpt(enable);
    }
}

// The limits arrive in kbps and are kept in bps, so 1500 becomes 1500000. A second value of zero
// lifts the video limit, since DistributeTarget applies it only when it is positive.
void CongestionController::SetRemoteEstimatedBitrate(uint16_t first_kbps, uint16_t second_kbps) {
    mFirstRemoteLimit = int64_t{first_kbps} * 1000;
    mSecondRemoteLimit = int64_t{second_kbps} * 1000;
}

void CongestionController::OnTransportFeedback(
    const netsdk::webrtc::rtcp::TransportFeedback* feedback) {
    if (feedback == nullptr) {
        return;
    }
    // The tick count is read once here and travels with the report, so all later steps work with
    // the same time.
    OnTransportFeedbackAt(*feedback, OS_GetTickCount());
}

void CongestionController::OnTransportFeedbackAt(
    const netsdk::webrtc::rtcp::TransportFeedback& feedback, int64_t now_ms) {
    OnTransportPacketsFeedback(mAdapter->ProcessTransportFeedback(feedback, now_ms));
}

void CongestionController::OnTransportPacketsFeedback(const TransportPacketsFeedback& report) {
    const int64_t now = report.feedback_time_ms;
    // Fills mReceived, which UpdateRttFromFeedback reads next.
    report.ReceivedWithSendInfo(&mReceived);
    UpdateRttFromFeedback(now);
    CountFeedbackLosses(report, now);
    // This must come before the delay-based call, because it fills mReceivedByTime and yields the
    // acknowledged rate that the call takes.
    const FeedbackRates rates = UpdateFeedbackRates(report, now);

    DelayBasedBwe::Result result =
        mDelayBasedBwe->IncomingPacketFeedbackVector(mReceivedByTime, now, rates.acknowledged);
    // Without a new delay-based target the senders keep their current rates. The RTT, loss counts
    // and acknowledged rate given to the estimators above still stand.
    if (!result.updated) {
        return;
    }
    // The delay-based target goes in before the three reads below, so that target, loss and RTT
    // all come from the estimator's state after this report.
    mLossBasedBwe->UpdateDelayBasedEstimate(now, result.target_bitrate_bps);
    const int64_t target = mLossBasedBwe->TargetRate();
    const uint8_t loss = mLossBasedBwe->FractionLoss();
    const int64_t rtt = mLossBasedBwe->RoundTripTime();
    if (mVideoSender) {
        mVideoSender->UpdateRtt(rtt);
    }
    if (mAudioSender) {
        mAudioSender->UpdateRtt(rtt);
    }
    // An unchanged triple skips the redistribution, and with it the periodic message in
    // ReportVideoTarget. mHaveLastUpdate lets the first result through even if it happens to equal
    // the initial zeros.
    if (mHaveLastUpdate && target == mLastTarget && loss == mLastLossFraction && rtt == mLastRtt) {
        return;
    }
    mHaveLastUpdate = true;
    mLastTarget = target;
    mLastLossFraction = loss;
    mLastRtt = rtt;

    const int64_t stable = StableTarget(target);
    const int64_t video = DistributeTarget(stable, rtt, loss, rates.audio_send);
    // The estimators get the bounded rate rather than the raw target, since the bounded one is
    // what the senders were given.
    mLossBasedBwe->UpdateEstimateBitrate(stable);
    mDelayBasedBwe->UpdateEstimateBitrate(stable);
    RecordNetworkInfo(stable, target, loss, rtt, result.target_bitrate_bps, rates);
    ReportVideoTarget(video, now);
}

void CongestionController::UpdateRttFromFeedback(int64_t now) {
    int64_t max_receive_time = kMinusInfinity;
    for (const PacketResult& packet : mReceived) {
        max_receive_time = std::max(max_receive_time, packet.receive_time_ms);
    }
    // The smallest sample is the one least inflated by queueing.
    int64_t min_rtt = kPlusInfinity;
    for (const PacketResult& packet : mReceived) {
        int64_t rtt = SatSub(SatSub(now, packet.sent_packet.send_time_ms),
                             SatSub(packet.receive_time_ms, max_receive_time));
        min_rtt = std::min(min_rtt, rtt);
    }
    // With no received packets the loops do nothing and min_rtt stays infinite, so no RTT sample
    // is passed on.
    if (IsFinite(min_rtt)) {
        mLossBasedBwe->UpdateRtt(min_rtt, now);
    }
}

void CongestionController::CountFeedbackLosses(const TransportPacketsFeedback& report,
                                               int64_t now) {
    int audio_total = 0;
    int audio_lost = 0;
    int video_total = 0;
    int video_lost = 0;
    for (const PacketResult& packet : report.PacketsWithFeedback()) {
        bool lost = !packet.IsReceived();
        // These two counters are members and run on across reports until the timed block below
        // hands them over and zeroes them.
        ++mExpectedPackets;
        if (lost) {
            ++mLostPackets;
        }
        if (packet.audio) {
            ++audio_total;
            audio_lost += lost ? 1 : 0;
        } else {
            ++video_total;
            video_lost += lost ? 1 : 0;
        }
    }

    // One report holds too few packets for a steady loss fraction, so the loss estimate and the
    // reported loss rates are fed about once a second from the counts summed in between.
    if (now > mNextLossUpdateMs) {
        // Subtracting a negative interval is a saturating addition: at 5000 the next update is due
        // once the time passes 6000. The initial kMinusInfinity lets the first report through at
        // once.
        mNextLossUpdateMs = SatSub(now, -kLossUpdateIntervalMs);
        if (mVideoSender) {
            mLossBasedBwe->UpdateRecoveryLossRate(mVideoSender->GetRecoveryLossRate());
        }
        mLossBasedBwe->UpdatePacketsLost(mLostPackets, mExpectedPackets, now);
        mLostPackets = 0;
        mExpectedPackets = 0;
        FoldLossRate(audio_lost, audio_total, &mAudioLost, &mAudioTotal,
                     &mNetworkInfo.audio_loss_rate);
        FoldLossRate(video_lost, video_total, &mVideoLost, &mVideoTotal,
                     &mNetworkInfo.video_loss_rate);
    }
}

CongestionController::FeedbackRates CongestionController::UpdateFeedbackRates(
    const TransportPacketsFeedback& report, int64_t now) {
    FeedbackRates rates;
    // The sorted packets serve the acknowledged rate here and the delay-based estimate afterwards,
    // so mReceivedByTime must stay untouched until that call returns.
    report.SortedByReceiveTime(&mReceivedByTime);
    mAckEstimator->IncomingPacketFeedbackVector(mReceivedByTime);
    // The product is formed in double and then saturated, so a huge kbps value cannot overflow the
    // integer.
    rates.acknowledged = SatFromDouble(static_cast<double>(mAckEstimator->Bitrate()) * 1000);

    rates.audio_send = mAudioSender ? int64_t{mAudioSender->GetSendBitrate()} * 1000 : 0;
    rates.video_send = mVideoSender ? int64_t{mVideoSender->GetSendBitrate()} * 1000 : 0;
    mTotalSendRate = rates.audio_send + rates.video_send;
    mDelayBasedBwe->UpdateSendBitrate(mTotalSendRate);

    mLossBasedBwe->SetAcknowledgedRate(rates.acknowledged, now);
    mLossBasedBwe->IncomingPacketFeedbackVector(report);
    return rates;
}

int64_t CongestionController::StableTarget(int64_t target) const {
    // The floor is applied after the minimum, so it wins over a low capacity. With capacity
    // 400000, target 900000 and floor 500000 the result is 500000.
    int64_t stable = std::min(mLossBasedBwe->GetEstimatedLinkCapacity(), target);
    // Once the start rate is known, no estimate pushes the senders below a fifth of it.
    if (mMinTargetEnabled) {
        stable = std::max(stable, mMinTarget);
    }
    return stable;
}

int64_t CongestionController::DistributeTarget(int64_t stable, int64_t rtt, uint8_t loss,
                                               int64_t audio_send) {
    if (mAudioSender) {
        // Each redundancy level sends one more copy of the audio, so the level is capped by
        // the copies that fit into the stable target beside the primary stream.
        int64_t audio_without_red = mAudioSender->GetSendBitrateWithoutRed();
        // The primary stream's rate is in kbps. With stable at 200000 and audio at 32 the division
        // gives 6, and taking off the primary stream leaves level 5. A rate of zero skips the
        // division and gives -1, which the clamp turns into level 0.
        int64_t max_level = audio_without_red > 0 ? stable / (audio_without_red * 1000) - 1 : -1;
        int level = static_cast<int>(std::clamp<int64_t>(max_level, 0, INT32_MAX));
        mAudioSender->UpdateParameter(rtt, loss, level);
    }
    // Video gets what audio leaves, within the server's limit, and keeps kMinBitrate even when
    // audio takes the whole target.
    int64_t video = stable - audio_send;
    // A limit of zero or below means no limit. The floor comes after it: stable 1000000 less audio
    // 64000 leaves 936000, a limit of 500000 cuts that to 500000, but a limit of 50000 still
    // yields 100000.
    if (mSecondRemoteLimit > 0) {
        video = std::min(video, mSecondRemoteLimit);
    }
    video = std::max(kMinBitrate, video);
    if (mVideoSender) {
        mVideoSender->SetEstimatedBitrate(static_cast<int>(stable), static_cast<int>(video));
    }
    return video;
}

// Runs only when target, loss or RTT changed, so the figures hold still between changes. The audio
// and video loss rates are not set here; CountFeedbackLosses fills them on its own schedule.
void CongestionController::RecordNetworkInfo(int64_t stable, int64_t target, uint8_t loss,
                                             int64_t rtt, int64_t delay_target,
                                             const FeedbackRates& rates) {
    mNetworkInfo.stable_target_rate_bps = stable;
    mNetworkInfo.round_trip_time_ms = rtt;
    mNetworkInfo.recovery_loss_rate = mVideoSender ? mVideoSender->GetRecoveryLossRate() : 0;
    // The loss is a fraction in 256ths, so 64 becomes 0.25 and the largest value, 255, stays just
    // below 1.
    mNetworkInfo.loss_rate = static_cast<double>(loss) / 256.0;
    mNetworkInfo.loss_bwe_rate_bps = target;
    mNetworkInfo.delay_bwe_rate_bps = delay_target;
    mNetworkInfo.link_capacity_rate_bps = mLossBasedBwe->GetEstimatedLinkCapacity();
    mNetworkInfo.ack_rate_bps = rates.acknowledged;
    mNetworkInfo.remote_video_bps = mSecondRemoteLimit;
    mNetworkInfo.padding_rate_bps =
        mVideoSender ? int64_t{mVideoSender->GetPaddingBitrate()} * 1000 : 0;
    mNetworkInfo.audio_send_rate_bps = rates.audio_send;
    mNetworkInfo.video_send_rate_bps = rates.video_send;
    mNetworkInfo.lost_twcc_rtp_count = mVideoSender ? mVideoSender->GetLostTwccRtpCount() : 0;
}

void CongestionController::ReportVideoTarget(int64_t video, int64_t now) {
    // The relative test matters below 400000, where 5% is less than 20000: from 300000 to 318000
    // is a change of only 18000 but 6%, so it is posted. On the first call the previous target is
    // 0 and the ratio is skipped to avoid dividing by zero, yet the change is at least 100000 and
    // is posted.
    int64_t change = SatAbs(video - mLastVideoTarget);
    float relative_change = mLastVideoTarget == 0
                                ? 0.0f
                                : static_cast<float>(change) / static_cast<float>(mLastVideoTarget);
    // The host hears of a new video target when it moved noticeably, and otherwise once per
    // message interval, not on every feedback report.
    if (change > bwDiffThreshold || relative_change > bwDiffPercentThreshold ||
        now > mNextMessageMs) {
        char text[64];
        // The label takes 29 characters and a 64-bit number at most 20, so the text fits with its
        // terminator.
        snprintf(text, sizeof(text), "video_stable_target_rate_bps:%" PRId64, video);
        EngineService::PostEngineMessage(mCtx, kEngineMsgVideoTargetRate, "", 0, text);
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Update video_stable_target_rate_bps: %s\n", text);
        mNextMessageMs = SatSub(now, -mMessageIntervalMs);
    }
    // Stored whether or not a message went out, so the thresholds measure the step since the
    // previous call. A slow drift in small steps reaches the host through the interval instead.
    mLastVideoTarget = video;
}

}  // namespace vexqorm
