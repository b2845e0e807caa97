/*
 * Holds a PCM, encoded audio or video frame in a malloc'd buffer that its destructor frees, beside
 * timestamps, duration and id. CopyFrame copies deeply: the derived class checks the source with
 * dynamic_cast, copies its own data, then calls the base for the shared fields. SwapFrame covers
 * the same two levels but exchanges pointers without allocating. Neither changes mFormat, which
 * the constructors set, so a frame keeps its own format whatever it receives. Video can also be
 * written in place, with ReserveBits first and KeepBits afterwards to set the size.
 */
#include "media/frames/stream_frame.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Plexa {

// Printing is all it does: execution goes on, and each caller decides whether to return.
void PrintAssertFail(const char* what, int line) { std::printf("ASSERT FAIL %s:%d\n", what, line); }

StreamFrameBase::~StreamFrameBase() = default;

void StreamFrameBase::CopyFrame(const StreamFrameBase* src) {
    if (src == nullptr) {
        PrintAssertFail("CopyFrame", __LINE__);
        return;
    }
    // A format mismatch is reported but does not stop the copy; the shared fields mean the same in
    // each format.
    if (src->GetFormat() != GetFormat()) {
        PrintAssertFail("CopyFrame", __LINE__);
    }
    mPts = src->mPts;
    mDts = src->mDts;
    mDurationNum = src->mDurationNum;
    mDurationDen = src->mDurationDen;
    mReserved = src->mReserved;
    mUid = src->mUid;
}

void StreamFrameBase::SwapFrame(StreamFrameBase* other) {
    if (other == nullptr) {
        PrintAssertFail("SwapFrame", __LINE__);
        return;
    }
    if (other->GetFormat() != GetFormat()) {
        PrintAssertFail("SwapFrame", __LINE__);
    }
    std::swap(mPts, other->mPts);
    std::swap(mDts, other->mDts);
    std::swap(mDurationNum, other->mDurationNum);
    std::swap(mDurationDen, other->mDurationDen);
    std::swap(mReserved, other->mReserved);
    std::swap(mUid, other->mUid);
}

StreamFormat StreamFrameBase::GetFormat() const { return mFormat; }

// The cast comes before the division to keep the fraction: 1 over 2 gives 0.5, and the default 20
// over 1 gives 20.0.
double StreamFrameBase::GetDuration() const {
    return static_cast<double>(mDurationNum) / mDurationDen;
}

StreamFramePcm::StreamFramePcm() { mFormat = kStreamFormatPcm; }

StreamFramePcm::~StreamFramePcm() {
    if (mOwnsBuffer) {
        std::free(mBuffer);
    }
}

// Contents are not carried over to the new buffer. The old one is handed back instead of freed so
// that a caller whose source lies inside it can copy first. A null return means nothing to free,
// not failure; failure shows as a null mBuffer with zero capacity.
int16_t* StreamFramePcm::Reserve(int64_t bytes) {
    if (mCapacity >= bytes) {
        return nullptr;
    }
    int16_t* old = mOwnsBuffer ? mBuffer : nullptr;
    mBuffer = static_cast<int16_t*>(std::malloc(static_cast<size_t>(bytes)));
    mCapacity = mBuffer != nullptr ? bytes : 0;
    mOwnsBuffer = true;
    return old;
}

// The buffer crosses over twice. The three swaps park it in the new frame, then SwapFrame
// exchanges all fields, which brings it back here along with the default values. The temporary
// ends up with the old fields and no buffer, so its destructor frees nothing of ours.
void StreamFramePcm::Recycle() {
    StreamFramePcm fresh;
    std::swap(mBuffer, fresh.mBuffer);
    std::swap(mCapacity, fresh.mCapacity);
    std::swap(mOwnsBuffer, fresh.mOwnsBuffer);
    SwapFrame(&fresh);
}

void StreamFramePcm::CopyFrame(const StreamFrameBase* src) {
    if (src == nullptr || src->GetFormat() != kStreamFormatPcm) {
        PrintAssertFail("CopyFrame", __LINE__);
    }
    const auto* pcm = dynamic_cast<const StreamFramePcm*>(src);
    // Covers null and non-PCM sources, already printed above, and a frame copied onto itself,
    // which needs no work.
    if (pcm == nullptr || pcm == this) {
        return;
    }
    // mBytesPerSample spans all channels, so the channel count is not multiplied in again: 960
    // stereo samples of 16 bits take 960 * 4 = 3840 bytes.
    const int64_t bytes = static_cast<int64_t>(pcm->mSamples) * pcm->mBytesPerSample;
    // The replaced buffer can go at once, since the source is a different frame with its own
    // buffer.
    std::free(Reserve(bytes));
    if (mBuffer == nullptr) {
        PrintAssertFail("CopyFrame", __LINE__);
    }
    mBitDepth = pcm->mBitDepth;
    mSamples = pcm->mSamples;
    mBytesPerSample = pcm->mBytesPerSample;
    mChannels = pcm->mChannels;
    mSampleRate = pcm->mSampleRate;
    if (mBuffer != nullptr && pcm->mBuffer != nullptr && bytes > 0) {
        std::memcpy(mBuffer, pcm->mBuffer, static_cast<size_t>(bytes));
    }
    StreamFrameBase::CopyFrame(src);
}

void StreamFramePcm::SwapFrame(StreamFrameBase* other) {
    auto* pcm = dynamic_cast<StreamFramePcm*>(other);
    if (pcm == nullptr) {
        PrintAssertFail("SwapFrame", __LINE__);
        return;
    }
    StreamFrameBase::SwapFrame(other);
    std::swap(mSamples, pcm->mSamples);
    std::swap(mBitDepth, pcm->mBitDepth);
    std::swap(mBytesPerSample, pcm->mBytesPerSample);
    std::swap(mChannels, pcm->mChannels);
    std::swap(mSampleRate, pcm->mSampleRate);
    // Pointer, capacity and ownership flag must move together: Reserve relies on the capacity
    // matching the buffer, and the destructor on the flag.
    std::swap(mBuffer, pcm->mBuffer);
    std::swap(mCapacity, pcm->mCapacity);
    std::swap(mOwnsBuffer, pcm->mOwnsBuffer);
}

void StreamFramePcm::CopyFrame(const uint8_t* data, int samples, int channels, int sampleRate,
                               int bits) {
    // Bytes for one sample across all channels; two channels of 16 bits give 4. This is the value
    // kept in mBytesPerSample.
    const int64_t perFrame = static_cast<int64_t>(channels) * bits / 8;
    const int64_t bytes = static_cast<int64_t>(samples) * channels * bits / 8;
    // Rejected before any field is written, so the frame keeps its earlier contents. The upper
    // limits keep the sizes within an int.
    if (samples < 0 || channels < 0 || bits < 0 || perFrame > INT32_MAX || bytes > INT32_MAX) {
        PrintAssertFail("CopyFrame", __LINE__);
        return;
    }
    mSamples = samples;
    mBitDepth = bits;
    mChannels = channels;
    mSampleRate = sampleRate;
    mBytesPerSample = static_cast<int>(perFrame);
    // The old buffer goes only after the copy: `data` may point into it.
    int16_t* old = Reserve(bytes);
    if (mBuffer == nullptr) {
        // With null data the fields and room are still set, but the samples are left unwritten for
        // the caller to fill through GetBuffer.
        PrintAssertFail("CopyFrame", __LINE__);
    } else if (data != nullptr && bytes > 0) {
        // When Reserve kept the current buffer, data may overlap the destination, which memcpy
        // does not allow.
        std::memmove(mBuffer, data, static_cast<size_t>(bytes));
    }
    std::free(old);
}

// Mean absolute sample value scaled so that full scale gives 500: samples alternating between
// 16384 and -16384 give 16384 * 500 / 32767 = 250. Without samples the result is 0.
int StreamFramePcm::GetVolume() const {
    const int64_t count = static_cast<int64_t>(mSamples) * mChannels;
    if (mBuffer == nullptr || count <= 0) {
        return 0;
    }
    int64_t sum = 0;
    for (int64_t i = 0; i < count; ++i) {
        sum += std::abs(static_cast<int32_t>(mBuffer[i]));
    }
    return static_cast<int>(sum * 500 / count / 32767);
}

void StreamFramePcm::GainDb(int db) {
    if (db == 0 || mBuffer == nullptr) {
        return;
    }
    // Decibels of amplitude, hence the 20: 6 dB gives a factor of about 1.995, so 10000 becomes
    // about 19952, while 20000 would pass the limit and is held at 32767.
    const float gain = std::pow(10.0f, static_cast<float>(db) / 20.0f);
    const int64_t count = static_cast<int64_t>(mSamples) * mChannels;
    for (int64_t i = 0; i < count; ++i) {
        float v = static_cast<float>(mBuffer[i]) * gain;
        // Clamped before the cast, because converting a float outside the int16_t range is
        // undefined.
        if (v > 32767.0f) {
            v = 32767.0f;
        } else if (v < -32768.0f) {
            v = -32768.0f;
        }
        mBuffer[i] = static_cast<int16_t>(v);
    }
}

// Both outputs get their own copy of mSamples / 2 samples. Their timestamps and duration are not
// set here, so the caller has to assign them.
void StreamFramePcm::SplitFrame(StreamFramePcm* first, StreamFramePcm* second) const {
    if (first == nullptr || second == nullptr || mBuffer == nullptr) {
        return;
    }
    const int half = mSamples / 2;
    const auto* bytes = reinterpret_cast<const uint8_t*>(mBuffer);
    first->CopyFrame(bytes, half, mChannels, mSampleRate, mBitDepth);
    // The offset is in bytes: for 640 stereo samples of 16 bits, half is 320 and the second part
    // starts at byte 1280.
    second->CopyFrame(bytes + static_cast<size_t>(half) * mBytesPerSample, half, mChannels,
                      mSampleRate, mBitDepth);
}

StreamFrameAudioGeneric::~StreamFrameAudioGeneric() { std::free(mPayload); }

// Accepts a source of another audio codec too: the payload is copied, and the base call then
// prints the format mismatch.
void StreamFrameAudioGeneric::CopyFrame(const StreamFrameBase* src) {
    const auto* audio = dynamic_cast<const StreamFrameAudioGeneric*>(src);
    if (audio == nullptr) {
        PrintAssertFail("CopyFrame", __LINE__);
        return;
    }
    if (audio == this) {
        return;
    }
    CopyFrame(audio->mPayload, audio->mLength);
    StreamFrameBase::CopyFrame(src);
}

void StreamFrameAudioGeneric::SwapFrame(StreamFrameBase* other) {
    auto* audio = dynamic_cast<StreamFrameAudioGeneric*>(other);
    if (audio == nullptr) {
        PrintAssertFail("SwapFrame", __LINE__);
        return;
    }
    StreamFrameBase::SwapFrame(other);
    std::swap(mPayload, audio->mPayload);
    std::swap(mLength, audio->mLength);
}

void StreamFrameAudioGeneric::CopyFrame(const void* data, int length) {
    CopyFrame(data, length, nullptr, 0);
}

// Joins two parts into one payload and returns its length; parts of 2 and 100 bytes give 102. A
// null or non-positive part is skipped. With nothing to store, or a total above INT32_MAX, the
// frame ends up empty and 0 is returned.
int StreamFrameAudioGeneric::CopyFrame(const void* first, int firstLength, const void* second,
                                       int secondLength) {
    const bool useFirst = first != nullptr && firstLength > 0;
    const bool useSecond = second != nullptr && secondLength > 0;
    // Summed in 64 bits, as two int lengths can overflow an int.
    const int64_t total =
        (useFirst ? int64_t{firstLength} : 0) + (useSecond ? int64_t{secondLength} : 0);
    // Built before the old payload goes, so a part may point into it.
    uint8_t* payload = nullptr;
    if (total > 0 && total <= INT32_MAX) {
        payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
        size_t pos = 0;
        if (useFirst) {
            std::memcpy(payload, first, static_cast<size_t>(firstLength));
            pos = static_cast<size_t>(firstLength);
        }
        if (useSecond) {
            std::memcpy(payload + pos, second, static_cast<size_t>(secondLength));
        }
    }
    std::free(mPayload);
    mPayload = payload;
    mLength = payload != nullptr ? static_cast<int>(total) : 0;
    return mLength;
}

// The codec classes differ just in mFormat; payload handling is inherited.
StreamFrameOpus::StreamFrameOpus() { mFormat = kStreamFormatOpus; }
StreamFrameOpus::~StreamFrameOpus() = default;
StreamFrameAac::StreamFrameAac() { mFormat = kStreamFormatAac; }
StreamFrameAac::~StreamFrameAac() = default;
StreamFrameG722::StreamFrameG722() { mFormat = kStreamFormatG722; }
StreamFrameG722::~StreamFrameG722() = default;

StreamFrameVideo::~StreamFrameVideo() { std::free(mBits); }

// Replaces the bits, optionally behind a four-byte start code: 100 bytes become 104, and length 0
// leaves the start code alone. A negative length, null data with a positive length, or a length
// above INT32_MAX - 4 empties the frame.
void StreamFrameVideo::SetBits(const uint8_t* data, int length, bool addStartCode) {
    uint8_t* bits = nullptr;
    int size = 0;
    if (length >= 0 && (length == 0 || data != nullptr) && length <= INT32_MAX - 4) {
        size = length + (addStartCode ? 4 : 0);
    }
    if (size > 0) {
        bits = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        uint8_t* out = bits;
        if (addStartCode) {
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            std::memcpy(out, kStartCode, sizeof(kStartCode));
            out += sizeof(kStartCode);
        }
        if (length > 0) {
            std::memcpy(out, data, static_cast<size_t>(length));
        }
    }
    // Freed after the copy, so data may point into the current bits.
    std::free(mBits);
    mBits = bits;
    mSize = size;
}

// Earlier bits are gone once this returns, so they cannot serve as the source. The size stays 0
// until KeepBits.
uint8_t* StreamFrameVideo::ReserveBits(int capacity) {
    std::free(mBits);
    mBits =
        capacity > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity))) : nullptr;
    mSize = 0;
    return mBits;
}

// The length must not exceed the reserved capacity. Fetch Bits() again afterwards, since realloc
// may have moved the block.
void StreamFrameVideo::KeepBits(int length) {
    if (length <= 0) {
        std::free(mBits);
        mBits = nullptr;
        mSize = 0;
        return;
    }
    // Shrinking in place; should the heap still move the block, the old one stays valid on
    // failure.
    if (auto* kept = static_cast<uint8_t*>(std::realloc(mBits, static_cast<size_t>(length)))) {
        mBits = kept;
    }
    mSize = length;
}

void StreamFrameVideo::CopyFrame(const StreamFrameBase* src) {
    const auto* video = dynamic_cast<const StreamFrameVideo*>(src);
    if (video == nullptr) {
        PrintAssertFail("CopyFrame", __LINE__);
        return;
    }
    if (video == this) {
        return;
    }
    std::free(mBits);
    mBits = nullptr;
    mFlag = video->mFlag;
    mSize = video->mSize;
    // mSize is public and could be set without any bits; the copy then holds size 0.
    if (video->mBits != nullptr && video->mSize > 0) {
        mBits = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(video->mSize)));
        std::memcpy(mBits, video->mBits, static_cast<size_t>(video->mSize));
    } else {
        mSize = 0;
    }
    mTransmissionDelay = video->mTransmissionDelay;
    mBufferedDuration = video->mBufferedDuration;
    StreamFrameBase::CopyFrame(src);
}

void StreamFrameVideo::SwapFrame(StreamFrameBase* other) {
    auto* video = dynamic_cast<StreamFrameVideo*>(other);
    if (video == nullptr) {
        PrintAssertFail("SwapFrame", __LINE__);
        return;
    }
    StreamFrameBase::SwapFrame(other);
    std::swap(mBits, video->mBits);
    std::swap(mSize, video->mSize);
    std::swap(mFlag, video->mFlag);
    std::swap(mTransmissionDelay, video->mTransmissionDelay);
    std::swap(mBufferedDuration, video->mBufferedDuration);
}

StreamFrameH264::StreamFrameH264() { mFormat = kStreamFormatH264; }
StreamFrameH264::~StreamFrameH264() = default;

void StreamFrameH264::CopyFrame(const StreamFrameBase* src) {
    if (src == nullptr || src->GetFormat() != kStreamFormatH264) {
        PrintAssertFail("CopyFrame", __LINE__);
        // Null and non-video sources stop here, before StreamFrameVideo would print the failure
        // again. Video of another format goes on and is copied, though this frame still reports
        // H.264.
        if (dynamic_cast<const StreamFrameVideo*>(src) == nullptr) {
            return;
        }
    }
    StreamFrameVideo::CopyFrame(src);
}

void StreamFrameH264::SwapFrame(StreamFrameBase* other) {
    if (other == nullptr || other->GetFormat() != kStreamFormatH264) {
        PrintAssertFail("SwapFrame", __LINE__);
        // As in CopyFrame, another video format is printed but still swapped; both frames keep
        // their own mFormat.
        if (dynamic_cast<StreamFrameVideo*>(other) == nullptr) {
            return;
        }
    }
    StreamFrameVideo::SwapFrame(other);
}

StreamFrameHEVC::StreamFrameHEVC() { mFormat = kStreamFormatHEVC; }
StreamFrameHEVC::~StreamFrameHEVC() = default;

// Follows the H.264 rules: a mismatch is printed, but any video source is still copied.
void StreamFrameHEVC::CopyFrame(const StreamFrameBase* src) {
    if (src == nullptr || src->GetFormat() != kStreamFormatHEVC) {
        PrintAssertFail("CopyFrame", __LINE__);
        if (dynamic_cast<const StreamFrameVideo*>(src) == nullptr) {
            return;
        }
    }
    StreamFrameVideo::CopyFrame(src);
}

void StreamFrameHEVC::SwapFrame(StreamFrameBase* other) {
    if (other == nullptr || other->GetFormat() != kStreamFormatHEVC) {
        PrintAssertFail("SwapFrame", __LINE__);
        // A null pointer also fails this cast, so the call below receives a real video frame.
        if (dynamic_cast<StreamFrameVideo*>(other) == nullptr) {
            return;
        }
    }
    StreamFrameVideo::SwapFrame(other);
}

}  // namespace Plexa
