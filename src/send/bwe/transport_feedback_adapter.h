#pragma once

// Turns received transport-wide feedback into per-packet send/receive results.

#include <cstdint>
#include <vector>

#include "send/bwe/sender_control.h"
#include "send/bwe/transport_packets_feedback.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
class TransportFeedback;
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk

namespace vexqorm {

struct PacketFeedback {
    static constexpr int64_t kNotReceived = -1;
    static constexpr int64_t kNoSendTime = -1;

    int64_t arrival_time_ms = kNotReceived;
    int64_t send_time_ms = kNoSendTime;
    uint16_t sequence_number = 0;
    int64_t size = 0;
    bool audio = false;
};

// Matches transport-wide feedback against the senders' send records.
class TransportFeedbackAdapter {
public:
    TransportFeedbackAdapter(AudioSenderControl* audio, VideoSenderControl* video);
    virtual ~TransportFeedbackAdapter() = default;

    // The report stays valid until the next call.
    const TransportPacketsFeedback& ProcessTransportFeedback(
        const netsdk::webrtc::rtcp::TransportFeedback& feedback, int64_t now_ms);
    void LossRecOpt(bool enable) { mLossRecovery = enable; }

    const std::vector<PacketFeedback>& LastPacketFeedbackVector() const { return mPacketFeedbacks; }

private:
    void GetPacketFeedbackVector(const netsdk::webrtc::rtcp::TransportFeedback& feedback,
                                 int64_t now_ms);
    void FillSendInfo(PacketFeedback* entry);

    int64_t mCurrentOffsetMs = -1;
    int64_t mLastBaseTimeUs = -1;
    // The base time is signed, so "first report" is a flag of its own.
    bool mHaveBaseTime = false;
    bool mLossRecovery = false;
    std::vector<PacketFeedback> mPacketFeedbacks;
    TransportPacketsFeedback mReport;
    AudioSenderControl* mAudioSender;
    VideoSenderControl* mVideoSender;
};

}  // namespace vexqorm
