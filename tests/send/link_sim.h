#pragma once

// Deterministic in-process link for the congestion controller: simulated audio and video
// senders, a bottleneck with a capacity schedule, one-way delay, a drop-tail queue and random
// loss, and a receiver that reports arrivals as transport-wide feedback made with the real
// RTCP builder. Everything runs on a simulated millisecond clock.

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "send/bitrate_estimator.h"
#include "send/bwe/congestion_controller.h"
#include "send/bwe/sender_control.h"
#include "send/transport_sequence_number.h"

namespace vexqorm {
class EngineServiceContext;
}

namespace netsdk {
namespace webrtc {
namespace rtcp {
class TransportFeedback;
}
}  // namespace webrtc
}  // namespace netsdk

namespace vextest {

struct LinkPhase {
    int64_t start_ms;
    int64_t capacity_bps;
};

struct LinkConfig {
    std::vector<LinkPhase> schedule = {{0, 1000000}};
    int64_t one_way_delay_ms = 50;
    // Drop-tail: a packet that would wait longer than this in the queue is dropped.
    int64_t queue_limit_ms = 500;
    double random_loss = 0;
    uint32_t seed = 1;
    int64_t feedback_interval_ms = 50;
    // Encoder start rate, also given to SetInitBitrate when above 0.
    int64_t init_bitrate_bps = 500000;
    int audio_payload_bytes = 80;
    const char* loss_recovery = "0";
};

struct SecondStats {
    int64_t t_ms = 0;
    int64_t capacity_bps = 0;
    int64_t stable_target_bps = 0;
    int64_t video_target_bps = 0;
    int64_t sent_bps = 0;
    int64_t delivered_bps = 0;
    int64_t lost_packets = 0;
    double max_queue_ms = 0;
};

struct PhaseStats {
    double utilisation = 0;
    double p95_queue_ms = 0;
    double mean_target_bps = 0;
    double mean_delivered_bps = 0;
};

class SimAudioSender : public vexqorm::AudioSenderControl {
public:
    explicit SimAudioSender(int payload_bytes) : mPayloadBytes(payload_bytes) {}

    int GetSendBitrate() override { return static_cast<int>(mRate.RealBitrate()); }
    int GetSendBitrateWithoutRed() override {
        return static_cast<int>(mRateWithoutRed.RealBitrate());
    }
    bool GetAudioFeedback(uint16_t transport_seq, int64_t* send_time_ms, int* size) override;
    void UpdateParameter(int64_t rtt_ms, uint8_t loss_fraction, int max_level) override;
    void UpdateRtt(int64_t) override {}

    // Size of the next packet: the frame and one copy per redundancy level.
    int NextPacketSize() const { return 12 + 8 + (1 + mLevel) * (mPayloadBytes + 5); }
    void OnSent(uint16_t transport_seq, int64_t now_ms, int size);
    int MaxLevel() const { return mMaxLevel; }
    int UpdateCount() const { return mUpdateCount; }
    // The rate without redundancy when the controller last set the level.
    int RateAtUpdate() const { return mRateAtUpdate; }

private:
    struct Record {
        uint16_t seq;
        int64_t send_time_ms;
        int size;
    };
    int mPayloadBytes;
    int mLevel = 0;
    int mMaxLevel = 0;
    int mUpdateCount = 0;
    int mRateAtUpdate = 0;
    Plexa::BitrateEstimator mRate;
    Plexa::BitrateEstimator mRateWithoutRed;
    std::deque<Record> mRecords;
};

class SimVideoSender : public vexqorm::VideoSenderControl {
public:
    explicit SimVideoSender(int64_t start_bps) : mTotalTarget(start_bps), mVideoTarget(start_bps) {}

    struct Call {
        int64_t t_ms;
        int64_t total_bps;
        int64_t video_bps;
    };

    void SetEstimatedBitrate(int total_bps, int video_bps) override {
        mTotalTarget = total_bps;
        mVideoTarget = video_bps;
        mCalls.push_back({mNowMs, total_bps, video_bps});
    }
    int GetSendBitrate() override { return static_cast<int>(mRate.RealBitrate()); }
    int GetPaddingBitrate() override { return 0; }
    double GetRecoveryLossRate() override { return mRecoveryLossRate; }
    int64_t GetLostTwccRtpCount() override { return 0; }
    // Loss left after retransmission, accounted as the pacer does.
    void ReadFeedbackPacket(uint16_t transport_seq, bool lost) override;
    void UpdateStatus(int64_t now_ms) override;
    void UpdateRtt(int64_t) override {}
    void LossRecOpt(bool enable) override { mLossRecovery = enable; }
    bool GetVideoFeedback(uint16_t transport_seq, Plexa::rtp_data_r* record) override;

    // packet_id names the media packet; a retransmission repeats it.
    void OnSent(uint16_t transport_seq, int64_t now_ms, int size, int64_t packet_id);
    // Media packets reported lost since the last call, to be retransmitted once.
    std::vector<std::pair<int64_t, int>> TakeRetransmissions();
    int64_t TotalTarget() const { return mTotalTarget; }
    int64_t VideoTarget() const { return mVideoTarget; }
    // Every SetEstimatedBitrate with the controller's time.
    const std::vector<Call>& Calls() const { return mCalls; }
    void SetNow(int64_t now_ms) { mNowMs = now_ms; }

private:
    struct Recovery {
        Plexa::rtp_data_r record;
        int64_t packet_id;
        bool retransmitted;
    };
    int64_t mNowMs = 0;
    std::vector<Call> mCalls;
    bool mLossRecovery = false;
    double mRecoveryLossRate = 0.01;
    int64_t mLastStatusMs = 0;
    std::deque<Recovery> mRecovery;
    std::vector<std::pair<int64_t, int>> mRetransmissions;
    int64_t mTotalTarget;
    int64_t mVideoTarget;
    Plexa::BitrateEstimator mRate;
    std::deque<Plexa::rtp_data_r> mRecords;
};

class LinkSim {
public:
    static constexpr int64_t kClockBaseMs = 1000000;

    explicit LinkSim(const LinkConfig& config, vexqorm::EngineServiceContext* ctx = nullptr);
    ~LinkSim();

    // Advances the simulated clock by duration_ms.
    void Run(int64_t duration_ms);
    int64_t CapacityAt(int64_t t_ms) const;

    const std::vector<SecondStats>& Seconds() const { return mSeconds; }
    // Over [from_ms, to_ms): delivered bits / capacity bits, p95 queuing delay of delivered
    // packets, mean stable target and mean delivered rate.
    PhaseStats Stats(int64_t from_ms, int64_t to_ms) const;

    vexqorm::CongestionController& Controller() { return *mController; }
    SimAudioSender& Audio() { return mAudio; }
    SimVideoSender& Video() { return mVideo; }
    size_t FeedbackCount() const { return mFeedbackCount; }

private:
    struct InFlight {
        uint16_t seq;
        int64_t send_ms;
        double arrival_us;
        double queue_ms;
        int size;
    };
    struct PendingFeedback {
        int64_t due_ms;
        std::unique_ptr<netsdk::webrtc::rtcp::TransportFeedback> feedback;
    };
    struct Delivered {
        int64_t t_ms;
        int bits;
        double queue_ms;
    };

    void Step();
    void SendPacket(int size, bool audio, int64_t packet_id);
    void EncodeFrame();
    void PacerRound();
    void ReceiveArrivals();
    void SendFeedback();
    void CloseSecond();

    LinkConfig mConfig;
    SimAudioSender mAudio;
    SimVideoSender mVideo;
    Plexa::TransportSequenceNumber mTsn;
    std::unique_ptr<vexqorm::CongestionController> mController;
    std::mt19937 mRng;
    std::mt19937 mEncoderRng;
    int64_t mFrameCount = 0;

    int64_t mNowMs = 0;
    double mLinkFreeUs = 0;
    struct Queued {
        int size;
        int64_t packet_id;
    };
    std::deque<Queued> mPacerQueue;
    int64_t mNextPacketId = 0;
    std::deque<InFlight> mInFlight;
    std::vector<InFlight> mUnreported;
    bool mHaveNextReportSeq = false;
    uint16_t mNextReportSeq = 0;
    uint8_t mFeedbackSeq = 0;
    std::deque<PendingFeedback> mFeedbacks;
    size_t mFeedbackCount = 0;

    std::vector<Delivered> mDelivered;
    std::vector<SecondStats> mSeconds;
    SecondStats mCurrent;
    int64_t mSentBits = 0;
    int64_t mDeliveredBits = 0;
};

}  // namespace vextest
