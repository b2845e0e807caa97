#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "osal/osal.h"
#include "osal/wake_event.h"
#include "send/audio_redundancy.h"
#include "send/bwe/sender_control.h"
#include "send/rtp_continuation.h"
#include "send/send_records.h"
#include "signalling/wire/media_params.h"

namespace Plexa {
class BitrateEstimator;
class StreamFrameAudioGeneric;
class TransportSequenceNumber;
}  // namespace Plexa

// Span of queued audio (ms) beyond which the sender drops its oldest input frames.
extern __attribute__((visibility("default"))) int sender_queue_length;

namespace vexqorm {

class EngineServiceContext;
class QormTransport;

// Timestamp continuation and layout settings of plain (non-redundant) audio packets.
struct AudioPacketFormat {
    int rtpClockRate = 48000;
    int sampleRate = 48000;
    int channels = 2;
    int codec = brix::kRtcpAppAudioCodecAAC;
    int aacProfile = 1;
    int payloadType = 99;
    uint32_t ssrc = 0x12345678;
    bool withTransportSequence = false;
};

constexpr int kAudioPacketCapacity = 1500;
constexpr int kAudioTsnFieldPos = 17;

// Writes one plain audio packet (RTP header, optional 0xBEDE block, ADTS for AAC, payload).
// Returns its length, or -1 when it would not fit `capacity` or its ADTS length field.
int WriteAudioRtpPacket(const AudioPacketFormat& format, uint16_t sequence, uint32_t timestamp,
                        const uint8_t* payload, int length, uint8_t* out, int capacity);

// Publishes the audio frames of one participant on "AudioSenderThr".
class AudioSender : public AudioSenderControl {
public:
    struct rtp_data_t {
        uint64_t packetNumber = 0;
        uint64_t rtpTimestamp = 0;
        int64_t lastSendTime = 0;
        int resendCount = 0;
        int rtpSeq = 0;
        std::unique_ptr<uint8_t[]> bytes;
        int capacity = 0;
        int size = 0;
        uint16_t transportSeq = 0;
        int64_t createTime = 0;
        int tsnPos = 0;
        // A NACK's copy of a packet the history holds.
        bool resend = false;
        // New, and taken by no client of the sender's session: the next session sends it.
        bool unsent = false;
    };

    // Packets move between the outgoing queue, the resend history and the spares as list
    // nodes, so a steady stream reuses nodes and buffers.
    using PacketList = std::list<std::unique_ptr<rtp_data_t>>;
    using Backlog = SenderBacklog<rtp_data_t>;

    struct HistoryFrame {
        std::unique_ptr<Plexa::StreamFrameAudioGeneric> frame;
        uint64_t packetNumber = 0;
    };

    AudioSender(EngineServiceContext* ctx, QormTransport* transport, uint32_t uid,
                Plexa::TransportSequenceNumber* tsn);
    virtual ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    // Before Config (ignored after): the packets continue an earlier sender's numbering.
    void ContinueFrom(const RtpContinuation& state);
    void Config(int sampleRate, int rtpClockRate, int channels, int codec, int aacProfile,
                int payloadType, uint32_t ssrc);
    // Stops the worker (queued frames stay unsent) and returns where the numbering stands.
    RtpContinuation Finish();
    // Before the first frame: the history answers NACKs, and the unsent packets go out ahead
    // of the first frame, which comes once this sender's session publishes.
    void TakeOver(Backlog backlog);
    // Stops the worker and hands over what the next sender of the SSRC keeps.
    Backlog TakeBacklog();
    void SetParameter(const char* key, const char* value);
    int QueueOneAudioFrame(Plexa::StreamFrameAudioGeneric* frame);
    void OnNackRequest(const std::vector<uint16_t>& sequenceNumbers);
    void UpdateParameter(int64_t rttMs, uint8_t lossX256, int maxLevel) override;
    void UpdateRtt(int64_t rttMs) override;
    int GetSendBitrate() override;
    int GetSendBitrateWithoutRed() override;
    bool GetAudioFeedback(uint16_t transportSeq, int64_t* sendTime, int* size) override;

    int GetRedLevel() const { return mRedLevel.load(); }

private:
    static void* ThreadEntry(void* arg);
    void Run();
    bool BuildNextPacket();
    bool SendNextPacket();
    int ProcessAudioFrame(const Plexa::StreamFrameAudioGeneric& frame, uint8_t* out);
    int CreateREDFrame(Plexa::StreamFrameAudioGeneric* frame, uint8_t* out);
    void PushToHistory(std::unique_ptr<Plexa::StreamFrameAudioGeneric> frame,
                       uint64_t packetNumber);
    void pushHistory(PacketList& node);
    // One packet node, from the spares when there is one, whose buffer holds `size` bytes.
    PacketList TakeSpareLocked(int size) VEX_REQUIRES(mHistoryLock);
    void SendAudioInfoPoint();
    uint64_t RtpTimestampOf(int64_t ptsMs) const;

    std::list<std::unique_ptr<Plexa::StreamFrameAudioGeneric>> mInput VEX_GUARDED_BY(mInputLock);
    osal::mutex mInputLock;
    // The last frames sent, a ring once it holds its most: then the oldest is at
    // mRedHistoryOldest, the slot the next one takes.
    std::vector<HistoryFrame> mRedHistory VEX_GUARDED_BY(mRedHistoryLock);
    size_t mRedHistoryOldest VEX_GUARDED_BY(mRedHistoryLock) = 0;
    // The frames picked for the packet being built, kept for their storage.
    std::vector<AudioRedFrame> mRedBlocks VEX_GUARDED_BY(mRedHistoryLock);
    osal::mutex mRedHistoryLock;
    // Packet number and timestamp continuation; the worker's alone while it runs.
    RtpContinuation mNumbering;
    osal::thread mThread;
    std::atomic<bool> mStop{false};
    QormTransport* mTransport;
    // The transport's session at construction: the one client this sender sends on.
    const uint32_t mSession;
    uint32_t mUid;
    std::atomic<bool> mEnableRed{false};
    std::atomic<bool> mEnableTsn{false};
    std::atomic<int> mRedLevel{0};
    std::atomic<int64_t> mRtt{0};
    Plexa::TransportSequenceNumber* mTsn;
    std::unique_ptr<Plexa::BitrateEstimator> mRateAll VEX_GUARDED_BY(mRateLock);
    std::unique_ptr<Plexa::BitrateEstimator> mRateWithoutRed VEX_GUARDED_BY(mRateLock);
    osal::mutex mRateLock;
    PacketList mOutgoing VEX_GUARDED_BY(mOutgoingLock);
    // An earlier session's unsent packets, until the first frame.
    PacketList mCarried VEX_GUARDED_BY(mOutgoingLock);
    osal::mutex mOutgoingLock;
    PacketList mHistory VEX_GUARDED_BY(mHistoryLock);
    PacketList mSpare VEX_GUARDED_BY(mHistoryLock);
    osal::mutex mHistoryLock;
    Plexa::SendRecordLog mRecords;
    EngineServiceContext* mCtx;
    AudioPacketFormat mFormat;
    std::atomic<bool> mInfoPointSent{false};
    // Posted when a frame or a resend is queued and at stop; the sender has no timers.
    osal::WakeEvent mWake;
};

}  // namespace vexqorm
