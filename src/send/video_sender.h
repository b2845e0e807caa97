#pragma once

// Publishing side of one video stream, between the host's frames and the pacer.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "osal/osal.h"
#include "send/bwe/sender_control.h"
#include "send/paced_sender.h"
#include "send/rtp_continuation.h"
#include "send/video_packetizer.h"

namespace vexqorm {

class EngineServiceContext;
class QormTransport;

// Packetises the published video frames, keeps the resend history and feeds the pacer.
class VideoSender : public VideoSenderControl {
public:
    VideoSender(EngineServiceContext* ctx, QormTransport* transport, uint32_t uid,
                Plexa::TransportSequenceNumber* tsn);
    virtual ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    int Config(int codec, bool largeTrack, uint32_t ssrc);
    // Both are called between frames, never while QueueOneFrame runs: the packets continue
    // an earlier sender's numbering; where this sender's stands.
    void ContinueFrom(const RtpContinuation& state);
    RtpContinuation GetRtpContinuation() const;
    // Before the first frame: the history answers NACKs on, and the unsent packets go out
    // ahead of the first frame, which comes once this sender's session publishes.
    void TakeOver(VideoBacklog backlog);
    // Once no frame can come any more: stops the pacer and hands over what the next sender
    // of the SSRC keeps.
    VideoBacklog TakeBacklog();
    void SetParameter(const char* key, const char* value);
    void SetVideoBitrate(int bps);
    int QueueOneFrame(Plexa::StreamFrameVideo& frame);
    void OnNackRequest(const std::vector<uint16_t>& sequenceNumbers);

    void SetEstimatedBitrate(int totalBps, int videoBps) override;
    int GetSendBitrate() override;
    int GetPaddingBitrate() override;
    double GetRecoveryLossRate() override;
    int64_t GetLostTwccRtpCount() override;
    void ReadFeedbackPacket(uint16_t transportSeq, bool lost) override;
    void UpdateStatus(int64_t nowMs) override;
    void UpdateRtt(int64_t rttMs) override;
    void LossRecOpt(bool on) override;
    // Copies the pacer's send record; false when there is none.
    bool GetVideoFeedback(uint16_t transportSeq, Plexa::rtp_data_r* out) override;

private:
    void sendPkt(const VideoPacketOut& packet);
    void pushHistory(std::unique_ptr<Plexa::rtp_data_t> packet);
    int ReportSps(const Plexa::StreamFrameVideo& frame);
    void UpdateFrameInterval(int64_t now);

    uint32_t mUid;
    std::list<std::unique_ptr<Plexa::rtp_data_t>> mHistory VEX_GUARDED_BY(mHistoryLock);
    // An earlier session's unsent packets, until the first frame.
    std::list<std::unique_ptr<Plexa::rtp_data_t>> mCarried VEX_GUARDED_BY(mHistoryLock);
    osal::mutex mHistoryLock;
    std::unique_ptr<Plexa::PacedSender> mPacer;
    EngineServiceContext* mCtx;
    VideoPacketizer mPacketizer;
    bool mSpsReported = false;
    // Config runs on the participant's thread, packetising on the host's write thread.
    std::atomic<int> mCodec{brix::kRtcpAppVideoCodecH264};
    std::atomic<bool> mLargeTrack{false};
    std::atomic<uint32_t> mSsrc{0x99991111};
    std::atomic<bool> mEnableTsn{false};
    std::atomic<int64_t> mRtt{0};
    int64_t mLastFrameTime = 0;
    int mIntervalMin = 0;
    int mIntervalMax = 0;
    int mIntervalCount = 0;
    int mIntervalSum = 0;
    int64_t mLastStampedTime = 0;
};

}  // namespace vexqorm
