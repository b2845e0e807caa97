#pragma once

// Send-side congestion control: combines the delay- and loss-based estimates into the
// target rate the senders and the pacer follow.

#include <cstdint>
#include <memory>
#include <vector>

#include "send/bwe/acknowledged_bitrate_estimator.h"
#include "send/bwe/delay_based_bwe.h"
#include "send/bwe/loss_based_bwe.h"
#include "send/bwe/sender_control.h"
#include "send/bwe/transport_feedback_adapter.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
class TransportFeedback;
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk

namespace vexqorm {

class EngineServiceContext;

extern __attribute__((visibility("default"))) const int64_t kMinBitrate;
extern __attribute__((visibility("default"))) const int64_t kMaxBitrate;
extern __attribute__((visibility("default"))) const double kMinBitrateMultiplier;
extern __attribute__((visibility("default"))) const int64_t bwDiffThreshold;
extern __attribute__((visibility("default"))) const float bwDiffPercentThreshold;
extern __attribute__((visibility("default"))) const double bwDeltaThreshold;

// The controller's network figures, copied into the statistics at most once a second.
struct NetworkInfo {
    int64_t stable_target_rate_bps = -1;
    int64_t round_trip_time_ms = -1;
    double recovery_loss_rate = 0;
    double loss_rate = 0;
    double audio_loss_rate = 0;
    double video_loss_rate = 0;
    int64_t loss_bwe_rate_bps = -1;
    int64_t delay_bwe_rate_bps = -1;
    int64_t link_capacity_rate_bps = -1;
    int64_t ack_rate_bps = -1;
    int64_t remote_video_bps = -1;
    int64_t padding_rate_bps = -1;
    int64_t audio_send_rate_bps = -1;
    int64_t video_send_rate_bps = -1;
    int64_t lost_twcc_rtp_count = -1;
};

// Send-side bandwidth estimation of the publishing participant. Called on that participant's
// thread only; it has no lock.
class CongestionController {
public:
    CongestionController(EngineServiceContext* ctx, AudioSenderControl* audio_sender,
                         VideoSenderControl* video_sender);
    virtual ~CongestionController() = default;
    CongestionController(const CongestionController&) = delete;
    CongestionController& operator=(const CongestionController&) = delete;

    void SetInitBitrate(int64_t bps);
    void SetTsnParameters(const char* value);
    void SetLossRecParameters(const char* value);
    void SetRemoteEstimatedBitrate(uint16_t first_kbps, uint16_t second_kbps);
    void OnTransportFeedback(const netsdk::webrtc::rtcp::TransportFeedback* feedback);
    // As OnTransportFeedback with the receive time given.
    void OnTransportFeedbackAt(const netsdk::webrtc::rtcp::TransportFeedback& feedback,
                               int64_t now_ms);
    const NetworkInfo& GetNetworkInfo() const { return mNetworkInfo; }

private:
    // Rates sampled once per feedback report, in bps.
    struct FeedbackRates {
        int64_t acknowledged = 0;
        int64_t audio_send = 0;
        int64_t video_send = 0;
    };

    // The steps run in this order: the RTT and loss feed the loss-based estimate before the
    // delay-based one gives the target that is then handed to the senders.
    void OnTransportPacketsFeedback(const TransportPacketsFeedback& report);
    void UpdateRttFromFeedback(int64_t now);
    void CountFeedbackLosses(const TransportPacketsFeedback& report, int64_t now);
    FeedbackRates UpdateFeedbackRates(const TransportPacketsFeedback& report, int64_t now);
    // The loss-based target within the link capacity, not below the minimum once set.
    int64_t StableTarget(int64_t target) const;
    // Sets the audio redundancy cap and the video rate; returns the video rate.
    int64_t DistributeTarget(int64_t stable, int64_t rtt, uint8_t loss, int64_t audio_send);
    void RecordNetworkInfo(int64_t stable, int64_t target, uint8_t loss, int64_t rtt,
                           int64_t delay_target, const FeedbackRates& rates);
    // Posts the video target as message 221 when it moved or the interval passed.
    void ReportVideoTarget(int64_t video, int64_t now);

    EngineServiceContext* mCtx;
    std::unique_ptr<LossBasedBwe> mLossBasedBwe;
    std::unique_ptr<AcknowledgedBitrateEstimator> mAckEstimator;
    std::unique_ptr<DelayBasedBwe> mDelayBasedBwe;
    std::unique_ptr<TransportFeedbackAdapter> mAdapter;
    AudioSenderControl* mAudioSender;
    VideoSenderControl* mVideoSender;
    int64_t mNextLossUpdateMs = kMinusInfinity;
    int mLostPackets = 0;
    int mExpectedPackets = 0;
    int mAudioLost = 0;
    int mAudioTotal = 0;
    int mVideoLost = 0;
    int mVideoTotal = 0;
    bool mHaveLastUpdate = false;
    int64_t mLastTarget = 0;
    uint8_t mLastLossFraction = 0;
    int64_t mLastRtt = 0;
    int64_t mLastVideoTarget = 0;
    int64_t mFirstRemoteLimit = -1;
    int64_t mSecondRemoteLimit = -1;
    int64_t mTotalSendRate;
    int64_t mMinTarget;
    bool mMinTargetEnabled = false;
    NetworkInfo mNetworkInfo;
    // Per-report working sets, kept so their storage is reused.
    std::vector<PacketResult> mReceived;
    std::vector<PacketResult> mReceivedByTime;
    int64_t mMessageIntervalMs = 1000;
    int64_t mNextMessageMs = kMinusInfinity;
};

}  // namespace vexqorm
