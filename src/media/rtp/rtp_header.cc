/*
 * Decodes the fixed RTP header, the CSRC list and the header extension of one packet into the
 * public fields of an RTPHeader. ParseHeader clears the object, then walks the bytes front to
 * back, checking the room left before it reads the next part, and hands the body of a one-byte
 * extension to ParseOneByteElements. Elements the packet does not carry keep their reset zero, so
 * the mHave flags tell an absent element from one that holds 0. The two stored header lengths add
 * up to the payload offset.
 */
#include "media/rtp/rtp_header.h"

#include <cstdio>
#include <cstring>

namespace Plexa {

namespace {

constexpr int kFixedHeaderSize = 12;
constexpr int kProfileOneByte = 0xBEDE;
constexpr int kProfilePrivate = 0xABCD;
constexpr int kIdTransportSequence = 5;
constexpr int kIdKeyIndex = 10;
constexpr int kIdCts = 12;
constexpr int kIdGlobalDelay = 14;

}  // namespace

int64_t readLitterEndian8(const uint8_t* p) { return p[0]; }

int64_t readLitterEndian16(const uint8_t* p) { return (int64_t{p[0]} << 8) | p[1]; }

int64_t readLitterEndian24(const uint8_t* p) {
    return (int64_t{p[0]} << 16) | (int64_t{p[1]} << 8) | p[2];
}

// Unlike the shorter readers this one is signed: FF FF FF FF gives -1, while FF FF through the
// 16-bit reader gives 65535. A negative composition time therefore needs a four-byte element.
int64_t readLitterEndian32(const uint8_t* p) {
    const uint32_t v =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    return static_cast<int32_t>(v);
}

RTPHeader::RTPHeader() { reset(); }

void RTPHeader::reset() {
    mVersion = 0;
    mMarkerBit = false;
    mPayloadType = 0;
    mSequenceNumber = 0;
    mOriginTs = 0;
    mSsrc = 0;
    mNumCSRCs = 0;
    std::memset(mCsrcs, 0, sizeof(mCsrcs));
    mExtensionLength = 0;
    mNormalHeaderLength = 0;
    mHaveExtensionHeader = false;
    mExtensionHeaderType = kRtpExtensionNone;
    mHaveCts = false;
    mCts = 0;
    mHaveKeyIndex = false;
    mKeyIndex = 0;
    mHaveGlobalDelay = false;
    mGlobalDelay = 0;
    mHaveTransportSequence = false;
    mTransportSequenceNumber = 0;
    mSliceStartFlag = false;
    mSliceEndFlag = false;
    mNalIndex = 0;
    mFrameNum = 0;
    mNalCount = 0;
}

// An element is one byte, id in the high and value length minus one in the low 4 bits, followed by
// the value. 51 12 34 is id 5 with two value bytes, 0x1234, and moves pos on by 3.
void RTPHeader::ParseOneByteElements(const uint8_t* p, int length) {
    int pos = 0;
    while (pos < length) {
        const int byte = p[pos];
        // A zero byte is padding between elements and has no value behind it.
        if (byte == 0) {
            ++pos;
            continue;
        }
        const int id = byte >> 4;
        const int len = byte & 0x0F;
        int64_t value = 0;
        if (len > 3) {
            std::printf("error length %d\n", len);
        } else if (pos + 1 + len + 1 > length) {
            // The value would run past the block.
            return;
        } else {
            const uint8_t* v = p + pos + 1;
            switch (len) {
                case 0:
                    value = readLitterEndian8(v);
                    break;
                case 1:
                    value = readLitterEndian16(v);
                    break;
                case 2:
                    value = readLitterEndian24(v);
                    break;
                default:
                    value = readLitterEndian32(v);
                    break;
            }
        }
        switch (id) {
            case kIdCts:
                mHaveCts = true;
                mCts = value;
                break;
            case kIdTransportSequence:
                mHaveTransportSequence = true;
                mTransportSequenceNumber = static_cast<uint16_t>(value);
                break;
            case kIdKeyIndex:
                mHaveKeyIndex = true;
                mKeyIndex = static_cast<uint8_t>(value);
                break;
            case kIdGlobalDelay:
                mHaveGlobalDelay = true;
                mGlobalDelay = static_cast<int32_t>(static_cast<uint32_t>(value));
                break;
            default:
                std::printf("one byte id %d size %d \n", id, len);
                break;
        }
        pos += len + 2;
    }
}

int RTPHeader::ParseHeader(const uint8_t* data, int size) {
    // Clearing first keeps values of an earlier packet out of this one. A later failure still
    // leaves the fields read up to that point.
    reset();
    if (data == nullptr || size < kFixedHeaderSize) {
        std::printf("ParseHeader failed because of error data size: size %d\n", size);
        return -1;
    }
    const int version = data[0] >> 6;
    if (version != 2) {
        std::printf("ParseHeader failed: version %d\n", version);
        return -1;
    }
    mVersion = static_cast<uint8_t>(version);
    const int cc = data[0] & 0x0F;
    mHaveExtensionHeader = (data[0] & 0x10) != 0;
    mMarkerBit = (data[1] & 0x80) != 0;
    mPayloadType = data[1] & 0x7F;
    mSequenceNumber = static_cast<int>(readLitterEndian16(data + 2));
    // The cast back to unsigned undoes the sign extension of the reader, so the upper half of the
    // range survives.
    mOriginTs = static_cast<uint32_t>(readLitterEndian32(data + 4));
    mSsrc = static_cast<uint32_t>(readLitterEndian32(data + 8));
    mNumCSRCs = static_cast<uint8_t>(cc);
    // The count is a 4-bit field, so it is at most 15 and fits mCsrcs; the bytes themselves have
    // to be checked before the loop.
    if (size < kFixedHeaderSize + 4 * cc) {
        std::printf("ParseHeader failed because of error data size : size %d numCSRCS %d\n", size,
                    cc);
        return -1;
    }
    for (int i = 0; i < cc; ++i) {
        mCsrcs[i] = static_cast<uint32_t>(readLitterEndian32(data + kFixedHeaderSize + 4 * i));
    }
    mNormalHeaderLength = kFixedHeaderSize + 4 * cc;
    if (!mHaveExtensionHeader) {
        return 0;
    }
    const uint8_t* ext = data + mNormalHeaderLength;
    const int room = size - mNormalHeaderLength;
    if (room < 4) {
        std::printf("ParseHeader failed because of error extension size: size %d room %d\n", size,
                    room);
        return -1;
    }
    const int profile = static_cast<int>(readLitterEndian16(ext));
    const int words = static_cast<int>(readLitterEndian16(ext + 2));
    // The length field counts 32-bit words after the 4-byte extension header, which is added here:
    // 2 words make 12 bytes.
    const int extensionLength = 4 + 4 * words;
    if (extensionLength > room) {
        std::printf("ParseHeader failed because of error extension size: size %d extension %d\n",
                    size, extensionLength);
        return -1;
    }
    mExtensionLength = extensionLength;
    if (profile == kProfileOneByte) {
        mExtensionHeaderType = kRtpExtensionOneByte;
        ParseOneByteElements(ext + 4, 4 * words);
    } else if (profile == kProfilePrivate) {
        mExtensionHeaderType = kRtpExtensionPrivate;
        // The three 16-bit values end at byte 10 of the extension. A shorter one is accepted and
        // leaves them zero.
        if (extensionLength >= 10) {
            mFrameNum = static_cast<uint16_t>(readLitterEndian16(ext + 4));
            mNalCount = static_cast<uint16_t>(readLitterEndian16(ext + 6));
            mNalIndex = static_cast<uint16_t>(readLitterEndian16(ext + 8));
        }
    } else {
        mExtensionHeaderType = kRtpExtensionOther;
    }
    return 0;
}

}  // namespace Plexa
