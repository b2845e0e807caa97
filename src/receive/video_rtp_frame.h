#pragma once

// Packet collection and Annex-B conversion of one received video frame.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_packet.h"

namespace Plexa {

// The received RTP packets of one video frame (one RTP timestamp), ordered by unwrapped
// sequence number, with their completeness and the conversion to one Annex-B frame. Owned and
// locked by the video jitter buffer.
class VideoRtpFrame {
public:
    // Size of the scratch buffer one conversion writes into; larger frames yield no frame.
    static constexpr int kConvertBufferSize = 1024 * 1024;

    VideoRtpFrame();
    virtual ~VideoRtpFrame();
    VideoRtpFrame(const VideoRtpFrame&) = delete;
    VideoRtpFrame& operator=(const VideoRtpFrame&) = delete;

    // Stores a copy; the caller keeps its packet.
    void InsertOneRtpPacket(const StreamFrameVideoRtpPacket* packet);
    // Stores the packet itself, saving the copy; one not stored is freed.
    void InsertOneRtpPacket(std::unique_ptr<StreamFrameVideoRtpPacket> packet);
    void CheckFrameDecodable();
    void CheckSeqNumber();
    void SetMinSeqNumber(uint64_t seq);
    // Back to the state of a new frame; the packets move to `spares` while it holds fewer
    // than `maxSpares`, the rest are freed.
    void Clear(std::vector<std::unique_ptr<StreamFrameVideoRtpPacket>>& spares, size_t maxSpares);

    bool IsDataComplete() const { return mDataComplete; }
    bool IsSeqNumberComplete() const { return mSeqComplete; }
    uint64_t GetMinSeqNumber() const { return mMinSeq; }
    uint64_t GetMaxSeqNumber() const { return mMaxSeq; }
    uint64_t GetMaxFecSeqNumber() const { return mMaxFecSeq; }
    uint64_t GetCurrentMaxSeq() const { return mCurMaxSeq; }
    int GetRtpCount() const { return static_cast<int>(mPackets.size()); }
    // Sequence number of the highest packet held; 0 when empty.
    uint64_t GetLastPacketSeq() const;

    int64_t GetArrivalTime() const { return mArrivalTime; }
    void SetArrivalTime(int64_t ms) { mArrivalTime = ms; }
    uint64_t GetRtpTimestamp() const { return mRtpTimestamp; }
    void SetRtpTimestamp(uint64_t ts) { mRtpTimestamp = ts; }
    int64_t GetCompositionOffset() const { return mCompositionOffset; }
    int32_t GetKeyIndex() const { return mKeyIndex; }
    int32_t GetTransmissionDelay() const { return mTransmissionDelay; }
    int32_t GetFormat() const { return mFormat; }
    int32_t GetBufferedBytes() const { return mBufferedBytes; }
    int32_t GetMaxWait() const { return mMaxWait; }
    void SetMaxWait(int32_t ms) { mMaxWait = ms; }
    int64_t GetCompletionTime() const { return mCompletionTime; }
    void SetCompletionTime(int64_t ms) { mCompletionTime = ms; }

    // An H.264 or H.265 frame owned by the caller, or null. The conversion writes straight into
    // the frame's buffer. `reuse`, a frame object done with, is filled instead of a new one when
    // its codec is the frame's.
    StreamFrameVideo* ConvertFrame(std::unique_ptr<StreamFrameVideo> reuse = nullptr);
    // Bytes written; 0 when nothing usable or when the frame would not fit the capacity.
    int ConvertH264(uint8_t* out, int capacity, uint32_t* flags);
    int ConvertHEVC(uint8_t* out, int capacity, uint32_t* flags);

private:
    // `owned`, when given, is `packet` itself and is stored instead of a copy.
    void Insert(const StreamFrameVideoRtpPacket& packet,
                std::unique_ptr<StreamFrameVideoRtpPacket> owned);
    std::vector<std::unique_ptr<StreamFrameVideoRtpPacket>> mPackets;
    int64_t mArrivalTime;
    uint64_t mRtpTimestamp;
    int64_t mCompositionOffset;
    int32_t mKeyIndex;
    int32_t mTransmissionDelay;
    int32_t mFormat;
    int32_t mBufferedBytes;
    int32_t mMaxWait;
    int64_t mCompletionTime;
    uint64_t mMinSeq;
    uint64_t mMaxSeq;
    uint64_t mMaxFecSeq;
    uint64_t mCurMaxSeq;
    bool mDataComplete;
    bool mSeqComplete;
};

}  // namespace Plexa
