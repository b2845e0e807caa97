/*
 * Holds received RTP packets as frames for Opus, H.264 and HEVC: the raw bytes, who owns them, the
 * parsed header and, for video, what kind of payload follows it. A raw CopyFrame fills the buffer,
 * then ParseHeader reads the RTP header from it and, in the codec classes, classifies the packet
 * from its first payload bytes. The frame versions of CopyFrame and SwapFrame carry bytes and
 * parse results over together, so the target needs no second parse. H.264 and HEVC share the
 * buffer code of the video class and add their own format check and classification.
 */
#include "media/rtp/rtp_packet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Plexa {

namespace {

constexpr int kRedPayloadType = 98;
constexpr int kRedBlockFec = 101;
constexpr int kRedBlockMedia = 127;

// Fills a packet buffer from a datagram; returns false when the lengths are unusable.
bool FillBuffer(uint8_t*& buffer, bool& owns, int& capacity, const void* data, int paddedLength,
                int length, bool copyAll) {
    // Nothing has been touched yet at this point, so a rejected call leaves the packet with its
    // earlier contents.
    if (data == nullptr || length < 0 || paddedLength < length) {
        return false;
    }
    uint8_t* target = buffer;
    uint8_t* old = nullptr;
    // A buffer that is large enough is reused, so capacity can exceed the current padded length.
    // Otherwise the old one is remembered for release if it is owned; a borrowed buffer is just
    // let go.
    if (capacity < paddedLength) {
        target = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(paddedLength)));
        old = owns ? buffer : nullptr;
    }
    // With copyAll the source must have paddedLength readable bytes. Without it the tail is
    // zeroed: length 100 and padded length 104 copy 100 bytes and clear 4.
    const int copied = copyAll ? paddedLength : length;
    if (copied > 0) {
        std::memmove(target, data, static_cast<size_t>(copied));
    }
    if (paddedLength > copied) {
        std::memset(target + copied, 0, static_cast<size_t>(paddedLength - copied));
    }
    // The old buffer is freed after the copy, because data may point into it. For the same reason
    // the copy is a memmove, which allows overlap when the buffer is reused.
    if (target != buffer) {
        std::free(old);
        buffer = target;
        owns = true;
        capacity = paddedLength;
    }
    return true;
}

// Replaces `buffer` by an owned copy of `bytes` stored bytes of `src`.
void DuplicateBuffer(uint8_t*& buffer, bool& owns, int& capacity, const uint8_t* src, int bytes) {
    uint8_t* copy = nullptr;
    // An empty source yields a null buffer with capacity 0, which the next FillBuffer replaces as
    // soon as it needs room.
    if (src != nullptr && bytes > 0) {
        copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
        std::memcpy(copy, src, static_cast<size_t>(bytes));
    }
    if (owns) {
        std::free(buffer);
    }
    buffer = copy;
    // Ownership is claimed even for null, since free(nullptr) does nothing.
    owns = true;
    capacity = copy != nullptr ? bytes : 0;
}

}  // namespace

StreamFrameOpusRtpPacket::StreamFrameOpusRtpPacket() { mFormat = kStreamFormatOpusRtpPacket; }

StreamFrameOpusRtpPacket::~StreamFrameOpusRtpPacket() {
    if (mOwnsBuffer) {
        std::free(mBuffer);
    }
}

void StreamFrameOpusRtpPacket::CopyFrame(const StreamFrameBase* src) {
    if (src == nullptr || src->GetFormat() != kStreamFormatOpusRtpPacket) {
        PrintAssertFail("CopyFrame", __LINE__);
    }
    // The cast is a second check: null or a frame of another class ends here if PrintAssertFail
    // returns.
    const auto* packet = dynamic_cast<const StreamFrameOpusRtpPacket*>(src);
    if (packet == nullptr || packet == this) {
        return;
    }
    DuplicateBuffer(mBuffer, mOwnsBuffer, mCapacity, packet->mBuffer, packet->mPaddedLength);
    // The lengths follow the buffer, so a packet without bytes does not claim a size.
    mLength = mBuffer != nullptr ? packet->mLength : 0;
    mPaddedLength = mBuffer != nullptr ? packet->mPaddedLength : 0;
    mHeader = packet->mHeader;
    StreamFrameBase::CopyFrame(src);
}

void StreamFrameOpusRtpPacket::SwapFrame(StreamFrameBase* other) {
    if (other == nullptr || other->GetFormat() != kStreamFormatOpusRtpPacket) {
        PrintAssertFail("SwapFrame", __LINE__);
    }
    auto* packet = dynamic_cast<StreamFrameOpusRtpPacket*>(other);
    if (packet == nullptr) {
        return;
    }
    StreamFrameBase::SwapFrame(other);
    std::swap(mLength, packet->mLength);
    std::swap(mPaddedLength, packet->mPaddedLength);
    // Pointer, ownership and capacity have to move together, or a destructor would free the wrong
    // buffer or leak one. No packet bytes are copied.
    std::swap(mBuffer, packet->mBuffer);
    std::swap(mOwnsBuffer, packet->mOwnsBuffer);
    std::swap(mCapacity, packet->mCapacity);
    std::swap(mHeader, packet->mHeader);
}

void StreamFrameOpusRtpPacket::CopyFrame(uint64_t uid, const void* data, int paddedLength,
                                         int length, int pts, bool copyAll) {
    // Unusable lengths are dropped without a result the caller could see. On success mHeader still
    // describes the earlier packet until ParseHeader runs.
    if (!FillBuffer(mBuffer, mOwnsBuffer, mCapacity, data, paddedLength, length, copyAll)) {
        return;
    }
    mLength = length;
    mPaddedLength = paddedLength;
    mUid = uid;
    mPts = pts;
}

int StreamFrameOpusRtpPacket::ParseHeader() {
    // Parsing is bounded by mLength, not the padded length, so the tail is not taken for header
    // data. An empty packet fails inside with -1.
    const int ret = mHeader.ParseHeader(mBuffer, mLength);
    if (ret != 0) {
        std::printf("failed to parse header ret %d\n", ret);
    }
    return ret;
}

StreamFrameVideoRtpPacket::~StreamFrameVideoRtpPacket() {
    if (mOwnsData) {
        std::free(mData);
    }
}

void StreamFrameVideoRtpPacket::CopyFrame(const StreamFrameBase* src) {
    const auto* packet = dynamic_cast<const StreamFrameVideoRtpPacket*>(src);
    if (packet == nullptr) {
        PrintAssertFail("CopyFrame", __LINE__);
        return;
    }
    if (packet == this) {
        return;
    }
    // The padded length is what gets duplicated, so the bytes behind the packet proper come along.
    DuplicateBuffer(mData, mOwnsData, mCapacity, packet->mData, packet->mPaddedLength);
    mLength = mData != nullptr ? packet->mLength : 0;
    mPaddedLength = mData != nullptr ? packet->mPaddedLength : 0;
    mHeader = packet->mHeader;
    mUnwraperTs = packet->mUnwraperTs;
    mUnwraperSeq = packet->mUnwraperSeq;
    mHadParseHeader = packet->mHadParseHeader;
    mPacketType = packet->mPacketType;
    StreamFrameBase::CopyFrame(src);
}

void StreamFrameVideoRtpPacket::SwapFrame(StreamFrameBase* other) {
    auto* packet = dynamic_cast<StreamFrameVideoRtpPacket*>(other);
    if (packet == nullptr) {
        PrintAssertFail("SwapFrame", __LINE__);
        return;
    }
    StreamFrameBase::SwapFrame(other);
    std::swap(mLength, packet->mLength);
    std::swap(mPaddedLength, packet->mPaddedLength);
    std::swap(mData, packet->mData);
    std::swap(mOwnsData, packet->mOwnsData);
    std::swap(mCapacity, packet->mCapacity);
    std::swap(mHeader, packet->mHeader);
    std::swap(mUnwraperTs, packet->mUnwraperTs);
    std::swap(mUnwraperSeq, packet->mUnwraperSeq);
    std::swap(mHadParseHeader, packet->mHadParseHeader);
    std::swap(mPacketType, packet->mPacketType);
}

void StreamFrameVideoRtpPacket::ResetClassification() {
    // A reused packet would otherwise keep the kind, NAL type or FEC mark of its predecessor when
    // parsing stops early. A NAL type of -1 means none is known.
    mPacketType = kRtpPacketSingle;
    mNalType = -1;
    mFec = false;
}

void StreamFrameVideoRtpPacket::CopyCodecPacket(const StreamFrameBase* src, int format) {
    // The format is compared because the cast below cannot tell the codecs apart: an HEVC packet
    // is a StreamFrameVideoRtpPacket as well as an H.264 one.
    if (src == nullptr || src->GetFormat() != format) {
        PrintAssertFail("CopyFrame", __LINE__);
    }
    const auto* packet = dynamic_cast<const StreamFrameVideoRtpPacket*>(src);
    if (packet == nullptr || packet == this) {
        return;
    }
    // The qualified name is needed: the codec classes' own CopyFrame calls this method, so
    // dispatching to it would recurse without end. SwapCodecPacket does the same.
    StreamFrameVideoRtpPacket::CopyFrame(src);
    mNalType = packet->mNalType;
    mFec = packet->mFec;
}

void StreamFrameVideoRtpPacket::SwapCodecPacket(StreamFrameBase* other, int format) {
    if (other == nullptr || other->GetFormat() != format) {
        PrintAssertFail("SwapFrame", __LINE__);
    }
    auto* packet = dynamic_cast<StreamFrameVideoRtpPacket*>(other);
    if (packet == nullptr) {
        return;
    }
    StreamFrameVideoRtpPacket::SwapFrame(other);
    std::swap(mNalType, packet->mNalType);
    std::swap(mFec, packet->mFec);
}

void StreamFrameVideoRtpPacket::PrintInfoWithNalType() {
    StreamFrameVideoRtpPacket::PrintInfo();
    std::printf("------Nalu------");
    std::printf("nalType %d\n", mNalType);
    std::printf("-------end-----");
}

void StreamFrameVideoRtpPacket::CopyFrame(uint64_t uid, const void* data, int paddedLength,
                                          int length, bool copyAll) {
    if (!FillBuffer(mData, mOwnsData, mCapacity, data, paddedLength, length, copyAll)) {
        return;
    }
    mLength = length;
    mPaddedLength = paddedLength;
    mUid = uid;
    // Marks mHeader as stale, as it still holds the fields of the packet stored before. The
    // presentation time is not set here, unlike in the Opus version.
    mHadParseHeader = false;
}

int StreamFrameVideoRtpPacket::ParseHeader() {
    const int ret = mHeader.ParseHeader(mData, mLength);
    if (ret != 0) {
        std::printf("failed to parse header ret %d\n", ret);
        return ret;
    }
    const int headerSize = mHeader.mExtensionLength + mHeader.mNormalHeaderLength;
    // At least one payload byte is required, so the codec parsers can read the first one
    // unchecked. With 12 header and 8 extension bytes, mLength must be 21 or more.
    if (mLength < headerSize + 1) {
        std::printf("payload is empty headerSize %d length %d\n", headerSize, mLength);
        return -1;
    }
    // Vouches for the RTP header alone; a codec parser can still reject the payload afterwards.
    mHadParseHeader = true;
    return 0;
}

void StreamFrameVideoRtpPacket::PrintInfo() {
    const RTPHeader& h = mHeader;
    std::printf("------header------");
    std::printf("packetlength %d\n", mLength);
    std::printf("mPacketType %d\n", mPacketType);
    std::printf("mPts %lld \n", static_cast<long long>(mPts));
    std::printf("mDts %lld \n", static_cast<long long>(mDts));
    std::printf("mHadParseHeader %d\n", mHadParseHeader ? 1 : 0);
    std::printf("mVersion %d\n", h.mVersion);
    std::printf("mMarkerBit %d\n", h.mMarkerBit ? 1 : 0);
    std::printf("mPayloadType %d\n", h.mPayloadType);
    std::printf("mSequenceNumber %d\n", h.mSequenceNumber);
    // Printed as signed, so large timestamps look negative: 3000000000 appears as -1294967296. The
    // SSRC below behaves alike.
    std::printf("mOriginTs %d\n", static_cast<int>(h.mOriginTs));
    std::printf("mUnwraperSeq %llu\n", static_cast<unsigned long long>(mUnwraperSeq));
    std::printf("mUnwraperTs %llu\n", static_cast<unsigned long long>(mUnwraperTs));
    std::printf("mSsrc %d\n", static_cast<int>(h.mSsrc));
    std::printf("mNumCSRCs %d\n", h.mNumCSRCs);
    std::printf("mExtensionLength %d\n", h.mExtensionLength);
    std::printf("mNormalHeaderLength %d\n", h.mNormalHeaderLength);
    std::printf("mHaveExtensionHeader %d\n", h.mHaveExtensionHeader ? 1 : 0);
    std::printf("mExtensionHeaderType %d\n", h.mExtensionHeaderType);
    std::printf("mHaveCts %d\n", h.mHaveCts ? 1 : 0);
    std::printf("mCts %lld\n", static_cast<long long>(h.mCts));
    std::printf("mHaveGlobalDelay %d\n", h.mHaveGlobalDelay ? 1 : 0);
    std::printf("mGlobalDelay %lld\n", static_cast<long long>(h.mGlobalDelay));
    std::printf("mSliceStartFlag %d\n", h.mSliceStartFlag ? 1 : 0);
    std::printf("mSliceEndFlag %d\n", h.mSliceEndFlag ? 1 : 0);
    std::printf("mNalIndex %d\n", h.mNalIndex);
    std::printf("mFrameNum %d\n", h.mFrameNum);
    std::printf("mNalCount %d\n", h.mNalCount);
    std::printf("-------end-----");
}

StreamFrameH264RtpPacket::StreamFrameH264RtpPacket() { mFormat = kStreamFormatH264RtpPacket; }
StreamFrameH264RtpPacket::~StreamFrameH264RtpPacket() = default;

void StreamFrameH264RtpPacket::CopyFrame(const StreamFrameBase* src) {
    CopyCodecPacket(src, kStreamFormatH264RtpPacket);
}

void StreamFrameH264RtpPacket::SwapFrame(StreamFrameBase* other) {
    SwapCodecPacket(other, kStreamFormatH264RtpPacket);
}

void StreamFrameH264RtpPacket::CopyFrame(uint64_t uid, const void* data, int paddedLength,
                                         int length, bool copyAll) {
    StreamFrameVideoRtpPacket::CopyFrame(uid, data, paddedLength, length, copyAll);
}

int StreamFrameH264RtpPacket::ParseHeader() {
    ResetClassification();
    const int ret = StreamFrameVideoRtpPacket::ParseHeader();
    if (ret != 0) {
        std::printf("StreamFrameH264RtpPacket failed to ParserHeader ret %d", ret);
        return ret;
    }
    // The padded length is expected to be the packet plus its trailer, so callers of CopyFrame
    // have to pass both lengths accordingly.
    if (mLength + kRtpPacketTrailerSize != mPaddedLength) {
        PrintAssertFail("ParseHeader", __LINE__);
    }
    int size = mLength;
    // With the RTP padding bit set, the last byte gives the padding count, itself included. For
    // mLength 100 and a last byte of 4, the payload ends at 96.
    if ((mData[0] & 0x20) != 0) {
        size -= mData[mLength - 1];
    }
    int pos = mHeader.mExtensionLength + mHeader.mNormalHeaderLength;
    // A packet of nothing but padding is valid and counts as success, with no NAL type. The next
    // check catches a padding count that reaches into the header.
    if (pos == size) {
        mPacketType = kRtpPacketSingle;
        mNalType = -1;
        std::printf("maybe padding rtp. payload size %d exceeds rtp size %d\n", pos, size);
        return 0;
    }
    if (size < pos) {
        std::printf("payload size %d exceeds rtp size %d\n", pos, size);
        return -1;
    }
    if (mHeader.mPayloadType == kRedPayloadType) {
        // The first payload byte names the RED block. An FEC block is marked and left
        // unclassified; a media block has its one-byte header skipped, so that pos lands on the
        // H.264 payload.
        const int block = mData[pos];
        if (block == kRedBlockFec) {
            mFec = true;
            return 0;
        }
        if (block != kRedBlockMedia) {
            std::printf("Unknown type %02X\n", block);
            return -1;
        }
        ++pos;
        if (pos >= size) {
            std::printf("RED: payload size %d exceeds rtp size %d\n", pos, size);
            return -1;
        }
    }
    // The low 5 bits hold the type. Values from STAP-A to FU-B are packet structures; others are
    // plain NAL units, for which the packet type is Single. 0x7C gives 28, an FU-A.
    const int t = mData[pos] & 0x1F;
    mPacketType = (t >= kRtpPacketStapA && t <= kRtpPacketFuB) ? t : kRtpPacketSingle;
    int nalByte = pos;
    switch (mPacketType) {
        case kRtpPacketFuA:
            nalByte = pos + 1;
            break;
        case kRtpPacketStapA:
            // Skips the STAP-A byte and the 16-bit size of the first unit. Just that first unit
            // decides the NAL type of the whole packet.
            nalByte = pos + 3;
            break;
        case kRtpPacketSingle:
            break;
        default:
            std::printf("unkonw nalType packettype %d seq %d ts %d header size %d\n", mPacketType,
                        mHeader.mSequenceNumber, static_cast<int>(mHeader.mOriginTs), pos);
            return -2;
    }
    if (nalByte >= size) {
        std::printf("payload too short for packettype %d: payload size %d\n", mPacketType,
                    size - pos);
        return -1;
    }
    if (mPacketType == kRtpPacketFuA) {
        // The top two bits of the FU header mark the first and last fragment. For other packet
        // types both flags stay false from the header reset.
        mHeader.mSliceStartFlag = (mData[nalByte] & 0x80) != 0;
        mHeader.mSliceEndFlag = (mData[nalByte] & 0x40) != 0;
    }
    const int nal = mData[nalByte] & 0x1F;
    // IDR, SEI, SPS and PPS (5 to 8) keep their type and the rest becomes 1. An FU header of 0x85
    // is a start fragment with type 5.
    mNalType = (nal >= 5 && nal <= 8) ? nal : 1;
    return 0;
}

void StreamFrameH264RtpPacket::PrintInfo() { PrintInfoWithNalType(); }

StreamFrameHEVCRtpPacket::StreamFrameHEVCRtpPacket() { mFormat = kStreamFormatHEVCRtpPacket; }
StreamFrameHEVCRtpPacket::~StreamFrameHEVCRtpPacket() = default;

void StreamFrameHEVCRtpPacket::CopyFrame(const StreamFrameBase* src) {
    CopyCodecPacket(src, kStreamFormatHEVCRtpPacket);
}

void StreamFrameHEVCRtpPacket::SwapFrame(StreamFrameBase* other) {
    SwapCodecPacket(other, kStreamFormatHEVCRtpPacket);
}

void StreamFrameHEVCRtpPacket::CopyFrame(uint64_t uid, const void* data, int paddedLength,
                                         int length, bool copyAll) {
    StreamFrameVideoRtpPacket::CopyFrame(uid, data, paddedLength, length, copyAll);
}

int StreamFrameHEVCRtpPacket::ParseHeader() {
    ResetClassification();
    const int ret = StreamFrameVideoRtpPacket::ParseHeader();
    if (ret != 0) {
        return ret;
    }
    const int pos = mHeader.mExtensionLength + mHeader.mNormalHeaderLength;
    // The type sits in bits 1 to 6 of the first byte of the two-byte HEVC header: 0x62 gives 49, a
    // fragmentation unit.
    const int type = (mData[pos] >> 1) & 0x3F;
    switch (type) {
        case kRtpPacketHevcAp:
        case kRtpPacketHevcPaci:
            mPacketType = type;
            // Aggregation and PACI packets are not opened, so no NAL type is reported for them.
            mNalType = -1;
            break;
        case kRtpPacketHevcFu: {
            // The FU header follows the two-byte payload header. The base parser guaranteed one
            // payload byte, so this third one needs its own check.
            const int fuHeader = pos + 2;
            if (fuHeader >= mLength) {
                std::printf("payload too short for packettype %d: payload size %d\n", type,
                            mLength - pos);
                return -1;
            }
            mPacketType = kRtpPacketHevcFu;
            mHeader.mSliceStartFlag = (mData[fuHeader] & 0x80) != 0;
            mHeader.mSliceEndFlag = (mData[fuHeader] & 0x40) != 0;
            // The fragmented unit's real type is in the low 6 bits: 0x93 is a start fragment of
            // type 19. HEVC types are kept as they are, not merged as for H.264.
            mNalType = mData[fuHeader] & 0x3F;
            break;
        }
        default:
            mPacketType = kRtpPacketHevcSingle;
            mNalType = type;
            break;
    }
    return 0;
}

void StreamFrameHEVCRtpPacket::PrintInfo() { PrintInfoWithNalType(); }

}  // namespace Plexa
