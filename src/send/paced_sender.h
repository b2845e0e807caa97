#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "osal/wake_event.h"
#include "send/send_records.h"

namespace vexqorm {
class EngineServiceContext;
class QormTransport;
}  // namespace vexqorm

namespace Plexa {

class BitrateEstimator;
class TransportSequenceNumber;

// One outgoing video packet; also the video sender's resend-history entry.
struct rtp_data_t {
    rtp_data_t(uint64_t number, const uint8_t* data, int size, int payloadLength,
               uint64_t timestamp, int flags, uint32_t transportSeq, int64_t createTime,
               int64_t tsnPos);
    rtp_data_t(uint64_t number, const uint8_t* data, int size, int payloadLength,
               uint64_t timestamp, int flags, uint32_t transportSeq, int64_t createTime,
               int64_t tsnPos, const PusherDelay& delay);
    // Deep copy without the delay stamps.
    explicit rtp_data_t(const rtp_data_t& src);
    // Padding copy: the source's header and extension followed by `padding` bytes, the last
    // of which holds the count. `padding` is held to 1..255, what the count byte can carry.
    rtp_data_t(const rtp_data_t& src, int padding);
    rtp_data_t& operator=(const rtp_data_t&) = delete;

    uint64_t packetNumber = 0;
    uint64_t rtpTimestamp = 0;
    int64_t lastSendTime = 0;
    int resendCount = 0;
    int rtpSeq = 0;
    int flags = 0;
    std::unique_ptr<uint8_t[]> bytes;
    int size = 0;
    int payloadLength = 0;
    uint32_t transportSeq = 0;
    int64_t createTime = 0;
    PusherDelay delay;
    int64_t tsnPos = 0;
};

// Writes `gd` into the first id-14 element of a one-byte-form extension. False (with a log
// line) for a packet without a well-formed 0xBEDE block.
bool setRtpExtDelay(vexqorm::EngineServiceContext* ctx, uint8_t* packet, int size, int gd);

// Sends the video packets in 5 ms rounds against a bit budget on "PacedSenderThr".
class PacedSender {
public:
    PacedSender(vexqorm::EngineServiceContext* ctx, vexqorm::QormTransport* transport, uint32_t uid,
                TransportSequenceNumber* tsn);
    virtual ~PacedSender();
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

    int Start();
    void Stop();
    void InsertPacket(std::unique_ptr<rtp_data_t> packet, bool atFront);
    void SetInputBitrate(int bps);
    void SetEstimatedBitrate(int totalBps, int videoBps);
    void enablePadding(bool on) {
        mPaddingOn = on;
        mWake.Notify();
    }
    void enableTranSeqNum(bool on) { mTsnOn = on; }
    void lossRecOpt(bool on) { mLossRecOn = on; }
    void updateRtt(int64_t rttMs);
    void updateStatus(int64_t nowMs);
    void readFeedbackPacket(uint16_t transportSeq, bool lost);
    // Copies the newest feedback record with that number; false when there is none.
    bool getVideoFeedback(uint16_t transportSeq, rtp_data_r* out);
    int getSendBitrate();
    int getPaddingBitrate() const { return 0; }
    double getRecoveryLossRate() const { return mRecoveryLossRate.load(); }
    int64_t getLostTwccRtpCount() const { return mLostTwccCount.load(); }

    // One round's sending step against the current budget; returns the bits sent. Runs on the
    // pacer thread, or on the caller's while the pacer is stopped.
    int ProcessRound();
    int QueueLength();
    // After Stop: the packets queued as new (not as resends) that no client of this pacer's
    // session took, in the order they were queued, those still queued last.
    std::list<std::unique_ptr<rtp_data_t>> TakeUnsent();
    int64_t RecordHorizon() const { return mHorizon.load(); }
    int Budget();

private:
    static void* ThreadEntry(void* arg);
    void process();
    // A round at the next grid slot would send something: a queued packet, or padding.
    bool RoundHasWork();
    // The packet comes back when no client of this pacer's session took it.
    std::unique_ptr<rtp_data_t> sendPkt(std::unique_ptr<rtp_data_t> packet);
    void sendPadding(int bits);
    void RecomputeBudgetLocked() VEX_REQUIRES(mRateLock);

    int mInterval VEX_GUARDED_BY(mRateLock) = 5;
    int mBudget VEX_GUARDED_BY(mRateLock) = 30000;
    int mTarget VEX_GUARDED_BY(mRateLock) = 6000000;
    int mPaddingCeiling VEX_GUARDED_BY(mRateLock) = 1000000;
    int mTotalTarget VEX_GUARDED_BY(mRateLock) = 0;
    osal::mutex mRateLock;
    vexqorm::EngineServiceContext* mCtx;
    vexqorm::QormTransport* mTransport;
    // The transport's session at construction: the one client this pacer sends on.
    const uint32_t mSession;
    uint32_t mUid;
    osal::thread mThread;
    std::atomic<bool> mStop{true};
    // A deque, so that queueing a packet reuses its storage instead of allocating a node.
    std::deque<std::unique_ptr<rtp_data_t>> mQueue VEX_GUARDED_BY(mQueueLock);
    // Numbered, taken from the queue and sent to nobody: the session's client was gone. They
    // wait for the sender of the next session; the session's end ends this pacer too, so
    // they are the few of its last moments.
    std::list<std::unique_ptr<rtp_data_t>> mUnsent VEX_GUARDED_BY(mQueueLock);
    osal::mutex mQueueLock;
    TransportSequenceNumber* mTsn;
    std::unique_ptr<BitrateEstimator> mSendRate VEX_GUARDED_BY(mQueueLock);
    std::atomic<int> mQueueLeft{0};
    // The last packet sent while padding was on; padding copies its header, and the copy is
    // only made when padding is due.
    std::unique_ptr<rtp_data_t> mPaddingSource;
    std::atomic<bool> mTotalDropped{false};
    std::atomic<bool> mPaddingOn{true};
    SendRecordLog mFeedback;
    std::list<rtp_data_r> mRecovery VEX_GUARDED_BY(mRecoveryLock);
    // Nodes of records past their keep, reused for the next ones so that a steady stream does
    // not allocate a node per packet.
    std::list<rtp_data_r> mRecoverySpare VEX_GUARDED_BY(mRecoveryLock);
    // Numbers that may be in mRecovery, so the look-ups that find nothing (every new packet,
    // every audio number in the feedback) skip the scan. A bit may outlive its record until
    // the next status update redraws the sets; a clear bit is always right.
    std::bitset<65536> mRecoveryRtpSeqs VEX_GUARDED_BY(mRecoveryLock);
    std::bitset<65536> mRecoveryTransportSeqs VEX_GUARDED_BY(mRecoveryLock);
    osal::mutex mRecoveryLock;
    std::atomic<bool> mTsnOn{false};
    std::atomic<bool> mLossRecOn{false};
    std::atomic<double> mRecoveryLossRate{0.01};
    std::atomic<int64_t> mHorizon{700};
    int64_t mLastStatusUpdate;
    std::atomic<int64_t> mLostTwccCount{0};
    std::atomic<bool> mEstimateSet{false};
    int mPaddingCarry = 0;
    // Posted when a packet is queued or padding may have fallen due, so that an idle pacer
    // rejoins its round grid.
    osal::WakeEvent mWake;
};

}  // namespace Plexa
