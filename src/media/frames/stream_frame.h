#pragma once

// The frames that pass between the host and the engine: PCM, encoded audio (Opus, AAC, G.722)
// and video, each with its timestamps and flags.

#include <cstdint>

namespace Plexa {

enum StreamFormat {
    kStreamFormatNone = 0,
    kStreamFormatH264 = 4,
    kStreamFormatHEVC = 5,
    kStreamFormatPcm = 50,
    kStreamFormatOpus = 51,
    kStreamFormatAac = 52,
    kStreamFormatG722 = 53,
    kStreamFormatOpusRtpPacket = 200,
    kStreamFormatH264RtpPacket = 201,
    kStreamFormatHEVCRtpPacket = 202,
};

// Video flag bits.
enum : uint32_t {
    kVideoFlagKey = 1,
    kVideoFlagIncomplete = 2,
    kVideoFlagParamSets = 4,
    kVideoFlagParamSetsChanged = 8,
};

// Prints the "ASSERT FAIL" diagnostic of a failed frame check to standard output.
void PrintAssertFail(const char* what, int line);

class StreamFrameBase {
public:
    StreamFrameBase(const StreamFrameBase&) = delete;
    StreamFrameBase& operator=(const StreamFrameBase&) = delete;
    virtual ~StreamFrameBase();
    virtual void CopyFrame(const StreamFrameBase* src);
    virtual void SwapFrame(StreamFrameBase* other);
    virtual StreamFormat GetFormat() const;

    int64_t GetPts() const { return mPts; }
    void SetPts(int64_t pts) { mPts = pts; }
    int64_t GetDts() const { return mDts; }
    void SetDts(int64_t dts) { mDts = dts; }
    uint64_t GetUid() const { return mUid; }
    void SetUid(uint64_t uid) { mUid = uid; }
    uint64_t GetReserved() const { return mReserved; }
    void SetReserved(uint64_t reserved) { mReserved = reserved; }
    void SetDuration(int num, int den) {
        mDurationNum = num;
        mDurationDen = den;
    }
    void GetDuration(int& num, int& den) const {
        num = mDurationNum;
        den = mDurationDen;
    }
    double GetDuration() const;

protected:
    StreamFrameBase() = default;

    StreamFormat mFormat = kStreamFormatNone;
    int64_t mPts = 0;
    int64_t mDts = 0;
    int mDurationNum = 20;
    int mDurationDen = 1;
    uint64_t mReserved = 0;
    uint64_t mUid = 0;
};

class StreamFramePcm : public StreamFrameBase {
public:
    StreamFramePcm();
    ~StreamFramePcm() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    virtual void CopyFrame(const uint8_t* data, int samples, int channels, int sampleRate,
                           int bits);

    int16_t* GetBuffer() const { return mBuffer; }
    int GetSamples() const { return mSamples; }
    int GetBytesPerSample() const { return mBytesPerSample; }
    int GetChannels() const { return mChannels; }
    int GetSampleRate() const { return mSampleRate; }
    int GetBitDepth() const { return mBitDepth; }
    int GetVolume() const;
    void GainDb(int db);
    void SplitFrame(StreamFramePcm* first, StreamFramePcm* second) const;
    // Back to a new frame's fields and no samples, keeping the buffer for the next copy.
    void Recycle();

private:
    // Makes room for `bytes` when the buffer is smaller; returns the replaced buffer for the
    // caller to free when it owned it.
    int16_t* Reserve(int64_t bytes);

    int mSamples = 0;
    int mBitDepth = 16;
    int mBytesPerSample = 2;
    int mChannels = 1;
    int mSampleRate = 32000;
    int16_t* mBuffer = nullptr;
    // Bytes mBuffer holds, which may be more than the samples in it.
    int64_t mCapacity = 0;
    bool mOwnsBuffer = true;
};

class StreamFrameAudioGeneric : public StreamFrameBase {
public:
    ~StreamFrameAudioGeneric() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
    virtual void CopyFrame(const void* data, int length);
    virtual int CopyFrame(const void* first, int firstLength, const void* second, int secondLength);

    uint8_t* Bits() const { return mPayload; }
    int GetLength() const { return mLength; }

protected:
    StreamFrameAudioGeneric() = default;

private:
    uint8_t* mPayload = nullptr;
    int mLength = 0;
};

class StreamFrameOpus : public StreamFrameAudioGeneric {
public:
    StreamFrameOpus();
    ~StreamFrameOpus() override;
};

class StreamFrameAac : public StreamFrameAudioGeneric {
public:
    StreamFrameAac();
    ~StreamFrameAac() override;
};

class StreamFrameG722 : public StreamFrameAudioGeneric {
public:
    StreamFrameG722();
    ~StreamFrameG722() override;
};

// Publishing delay stamps: two from the host, then the tick the frame entered the engine.
struct PusherDelay {
    int64_t stamp1 = 0;
    int64_t stamp2 = 0;
    int64_t enterTick = 0;
};

class StreamFrameVideo : public StreamFrameBase {
public:
    ~StreamFrameVideo() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;

    uint8_t* Bits() const { return mBits; }
    void SetBits(const uint8_t* data, int length, bool addStartCode);
    // Room for `capacity` bytes that the caller writes in place (null when none could be had);
    // KeepBits then sets how many of them the frame holds.
    uint8_t* ReserveBits(int capacity);
    // Keeps the first `length` bytes of the reserved room and gives the rest back.
    void KeepBits(int length);
    uint32_t GetFlag() const { return mFlag; }
    void SetFlag(uint32_t flag) { mFlag = flag; }
    int GetTransmissionDelay() const { return mTransmissionDelay; }
    void SetTransmissionDelay(int delayMs) { mTransmissionDelay = delayMs; }

protected:
    StreamFrameVideo() = default;

private:
    uint8_t* mBits = nullptr;

public:
    int mSize = 0;

private:
    uint32_t mFlag = 0;
    int mTransmissionDelay = 0;

public:
    int mBufferedDuration = 0;
    PusherDelay mPusherDelay;
};

class StreamFrameH264 : public StreamFrameVideo {
public:
    StreamFrameH264();
    ~StreamFrameH264() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
};

class StreamFrameHEVC : public StreamFrameVideo {
public:
    StreamFrameHEVC();
    ~StreamFrameHEVC() override;
    void CopyFrame(const StreamFrameBase* src) override;
    void SwapFrame(StreamFrameBase* other) override;
};

}  // namespace Plexa
