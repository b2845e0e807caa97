#pragma once

// The fixed RTP header and the extensions the receive path reads, parsed once per packet.

#include <cstdint>

namespace Plexa {

// Big-endian readers; the names are historical.
int64_t readLitterEndian8(const uint8_t* p);
int64_t readLitterEndian16(const uint8_t* p);
int64_t readLitterEndian24(const uint8_t* p);
int64_t readLitterEndian32(const uint8_t* p);

enum RtpExtensionType {
    kRtpExtensionNone = 0,
    kRtpExtensionOneByte = 1,
    kRtpExtensionOther = 2,
    kRtpExtensionPrivate = 3,
};

class RTPHeader {
public:
    RTPHeader();
    void reset();
    // Returns 0, or -1 for a malformed header; never reads past `size` bytes.
    int ParseHeader(const uint8_t* data, int size);

    uint8_t mVersion;
    bool mMarkerBit;
    uint8_t mPayloadType;
    int mSequenceNumber;
    uint32_t mOriginTs;
    uint32_t mSsrc;
    uint8_t mNumCSRCs;
    uint32_t mCsrcs[15];
    int mExtensionLength;
    int mNormalHeaderLength;
    bool mHaveExtensionHeader;
    int mExtensionHeaderType;
    bool mHaveCts;
    int64_t mCts;
    bool mHaveKeyIndex;
    uint8_t mKeyIndex;
    bool mHaveGlobalDelay;
    int32_t mGlobalDelay;
    bool mHaveTransportSequence;
    uint16_t mTransportSequenceNumber;
    bool mSliceStartFlag;
    bool mSliceEndFlag;
    uint16_t mNalIndex;
    uint16_t mFrameNum;
    uint16_t mNalCount;

private:
    void ParseOneByteElements(const uint8_t* p, int length);
};

}  // namespace Plexa
