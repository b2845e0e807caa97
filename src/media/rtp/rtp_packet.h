#pragma once

// RTP packets as frame objects: the Opus, H.264 and HEVC packets the send and receive paths
// pass between queues, each owning its bytes.

#include <cstdint>

#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_header.h"

namespace Plexa {

// Bytes the receive path stores behind the RTP bytes of a received packet object (padded length
// = RTP length + 16). Host byte order, as the trailer never leaves the process; it starts right
// at GetLength(), on no particular alignment, so it is read and written with memcpy.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :                RTP packet (GetLength() bytes)                 :
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                                                               |
// +               unwrapped sequence number (uint64)              +
// |                                                               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                                                               |
// +                unwrapped RTP timestamp (uint64)               +
// |                                                               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr int kRtpPacketTrailerSize = 16;

class StreamFrameOpusRtpPacket : public StreamFrameBase {
public:
    StreamFrameOpusRtpPacket();
    ~StreamFrameOpusRtpPacket() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    virtual void CopyFrame(uint64_t uid, const void* data, int paddedLength, int length, int pts,
                           bool copyAll);

    uint8_t* GetBuffer() const { return mBuffer; }
    int GetLength() const { return mLength; }
    int GetPaddedLength() const { return mPaddedLength; }
    const RTPHeader& GetHeader() const { return mHeader; }
    int ParseHeader();

private:
    int mLength = 0;
    int mPaddedLength = 0;
    uint8_t* mBuffer = nullptr;
    bool mOwnsBuffer = false;
    int mCapacity = 0;
    RTPHeader mHeader;
};

// Payload structures (`GetRtpPacketType`).
enum RtpPacketType {
    kRtpPacketSingle = 1,
    kRtpPacketStapA = 24,
    kRtpPacketStapB = 25,
    kRtpPacketMtap16 = 26,
    kRtpPacketMtap24 = 27,
    kRtpPacketFuA = 28,
    kRtpPacketFuB = 29,
    kRtpPacketHevcAp = 48,
    kRtpPacketHevcFu = 49,
    kRtpPacketHevcPaci = 50,
    kRtpPacketHevcSingle = 101,
};

class StreamFrameVideoRtpPacket : public StreamFrameBase {
public:
    ~StreamFrameVideoRtpPacket() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    virtual void CopyFrame(uint64_t uid, const void* data, int paddedLength, int length,
                           bool copyAll);
    virtual int ParseHeader();
    virtual void PrintInfo();

    uint8_t* GetBuffer() const { return mData; }
    int GetLength() const { return mLength; }
    int GetPaddedLength() const { return mPaddedLength; }
    const RTPHeader& GetHeader() const { return mHeader; }
    uint64_t GetUnwrappedTs() const { return mUnwraperTs; }
    void SetUnwrappedTs(uint64_t ts) { mUnwraperTs = ts; }
    uint64_t GetUnwrappedSeqnr() const { return mUnwraperSeq; }
    void SetUnwrappedSeqnr(uint64_t seq) { mUnwraperSeq = seq; }
    bool HadParseHeader() const { return mHadParseHeader; }
    int GetRtpPacketType() const { return mPacketType; }
    int GetNaluType() const { return mNalType; }
    bool IsFecPkt() const { return mFec; }

protected:
    StreamFrameVideoRtpPacket() = default;
    // A packet refilled and parsed again must not keep an earlier classification.
    void ResetClassification();
    // The codec classes' copy and swap: the source must carry their format; the base fields
    // travel with the classification the codec classes own.
    void CopyCodecPacket(const StreamFrameBase* src, int format);
    void SwapCodecPacket(StreamFrameBase* other, int format);
    void PrintInfoWithNalType();

    int mLength = 0;
    int mPaddedLength = 0;
    uint8_t* mData = nullptr;
    bool mOwnsData = false;
    int mCapacity = 0;
    int mPacketType = kRtpPacketSingle;
    uint64_t mUnwraperTs = 0;
    uint64_t mUnwraperSeq = 0;
    RTPHeader mHeader;
    bool mHadParseHeader = false;
    int mNalType = -1;
    bool mFec = false;
};

class StreamFrameH264RtpPacket : public StreamFrameVideoRtpPacket {
public:
    StreamFrameH264RtpPacket();
    ~StreamFrameH264RtpPacket() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    void CopyFrame(uint64_t uid, const void* data, int paddedLength, int length,
                   bool copyAll) override;
    // 0 classified, -1 malformed or truncated, -2 a structure that is not handled.
    int ParseHeader() override;
    void PrintInfo() override;
};

class StreamFrameHEVCRtpPacket : public StreamFrameVideoRtpPacket {
public:
    StreamFrameHEVCRtpPacket();
    ~StreamFrameHEVCRtpPacket() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    void CopyFrame(uint64_t uid, const void* data, int paddedLength, int length,
                   bool copyAll) override;
    // 0 classified, -1 malformed or truncated.
    int ParseHeader() override;
    void PrintInfo() override;
};

}  // namespace Plexa
