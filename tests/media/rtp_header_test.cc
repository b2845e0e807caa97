/*
 * Feeds hand-assembled RTP packets to RTPHeader::ParseHeader and checks the public fields it fills
 * in. Fixed makes the basic header, WithExtension appends an extension block to it, and Parse
 * passes the bytes on with their size. The cases go from plain fields through one-byte extension
 * elements and other profiles to packets whose claimed lengths exceed the data. ParseHeader
 * returns 0 on success and -1 on failure. Several tests reuse one RTPHeader, so later checks also
 * depend on earlier values being replaced.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rtp/rtp_header.h"

namespace Plexa {
namespace {

// A fixed header with version 2, the given first-byte flags and CC.
std::vector<uint8_t> Fixed(uint8_t flags, int cc) {
    // The CSRC count occupies the low four bits, so cc must not exceed 15 or it would spill into
    // the flags. The next byte, 0xE0, is the marker bit plus payload type 0x60.
    std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | flags | cc),
                              0xE0,
                              0x12,
                              0x34,
                              0xDE,
                              0xAD,
                              0xBE,
                              0xEF,
                              0x01,
                              0x02,
                              0x03,
                              0x04};
    for (int i = 0; i < cc; ++i) {
        p.insert(p.end(), {0, 0, 0, static_cast<uint8_t>(i + 1)});
    }
    return p;
}

// Flag 0x10 announces the extension. Its length field counts 32-bit words, so data must be a
// multiple of four bytes; a remainder would be appended but not counted.
std::vector<uint8_t> WithExtension(uint16_t profile, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p = Fixed(0x10, 0);
    const size_t words = data.size() / 4;
    p.insert(p.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile),
                       static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

int Parse(RTPHeader& h, const std::vector<uint8_t>& p) {
    return h.ParseHeader(p.data(), static_cast<int>(p.size()));
}

TEST(RtpHeaderTest, ReadersAreBigEndian) {
    // All ones show that the 8, 16 and 24-bit readers do not extend the sign, which would give -1.
    const uint8_t b[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(readLitterEndian8(b), 255);
    EXPECT_EQ(readLitterEndian16(b), 65535);
    EXPECT_EQ(readLitterEndian24(b), 0xFFFFFF);
    EXPECT_EQ(readLitterEndian32(b), -1);
    // Whatever the names suggest, the first byte is the most significant: 12 34 reads as 0x1234.
    const uint8_t c[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(readLitterEndian16(c), 0x1234);
    EXPECT_EQ(readLitterEndian24(c), 0x123456);
    EXPECT_EQ(readLitterEndian32(c), 0x12345678);
}

TEST(RtpHeaderTest, FixedHeaderFields) {
    RTPHeader h;
    ASSERT_EQ(Parse(h, Fixed(0, 0)), 0);
    EXPECT_EQ(h.mVersion, 2);
    EXPECT_TRUE(h.mMarkerBit);
    EXPECT_EQ(h.mPayloadType, 0x60);
    EXPECT_EQ(h.mSequenceNumber, 0x1234);
    EXPECT_EQ(h.mOriginTs, 0xDEADBEEFu);
    EXPECT_EQ(h.mSsrc, 0x01020304u);
    EXPECT_EQ(h.mNormalHeaderLength, 12);
    EXPECT_EQ(h.mExtensionLength, 0);
    EXPECT_FALSE(h.mHaveExtensionHeader);
}

TEST(RtpHeaderTest, SizeAndVersionFailures) {
    RTPHeader h;
    std::vector<uint8_t> cc2 = Fixed(0, 2);
    ASSERT_EQ(cc2.size(), 20u);
    testing::internal::CaptureStdout();
    // Two CSRCs need 12 + 2 * 4 = 20 bytes, so 19 passes the fixed-size check and fails the one
    // that includes the CSRC list.
    EXPECT_EQ(h.ParseHeader(cc2.data(), 19), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ParseHeader failed because of error data size : size 19 numCSRCS 2\n");
    ASSERT_EQ(Parse(h, cc2), 0);
    EXPECT_EQ(h.mNumCSRCs, 2);
    EXPECT_EQ(h.mCsrcs[1], 2u);
    EXPECT_EQ(h.mNormalHeaderLength, 20);

    // One capture spans three failures, so the order of the messages is checked too. A null
    // pointer is reported like a short packet, and 0x40 puts 1 in the two version bits.
    testing::internal::CaptureStdout();
    EXPECT_EQ(h.ParseHeader(cc2.data(), 11), -1);
    EXPECT_EQ(h.ParseHeader(nullptr, 12), -1);
    std::vector<uint8_t> v1 = Fixed(0, 0);
    v1[0] = 0x40;
    EXPECT_EQ(Parse(h, v1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ParseHeader failed because of error data size: size 11\n"
              "ParseHeader failed because of error data size: size 12\n"
              "ParseHeader failed: version 1\n");
}

TEST(RtpHeaderTest, OneByteElements) {
    RTPHeader h;
    // The high nibble of 0x51 is the id, 5, and the low nibble is the value length minus one, so
    // two bytes follow.
    ASSERT_EQ(Parse(h, WithExtension(0xBEDE, {0x51, 0x12, 0x34, 0x00})), 0);
    EXPECT_EQ(h.mExtensionHeaderType, 1);
    // 4 bytes of extension header plus 4 bytes of data.
    EXPECT_EQ(h.mExtensionLength, 8);
    EXPECT_TRUE(h.mHaveTransportSequence);
    EXPECT_EQ(h.mTransportSequenceNumber, 0x1234);

    // 0xC3 is id 12 with four bytes, read as signed: 0x80000000 becomes -2147483648. 0xE0 and 0xA0
    // carry one byte each for ids 14 and 10.
    ASSERT_EQ(Parse(h, WithExtension(0xBEDE, {0xC3, 0x80, 0x00, 0x00, 0x00, 0xE0, 0x28, 0xA0, 0x03,
                                              0, 0, 0})),
              0);
    EXPECT_TRUE(h.mHaveCts);
    EXPECT_EQ(h.mCts, -2147483648LL);
    EXPECT_TRUE(h.mHaveGlobalDelay);
    EXPECT_EQ(h.mGlobalDelay, 40);
    EXPECT_TRUE(h.mHaveKeyIndex);
    EXPECT_EQ(h.mKeyIndex, 3);

    // id 12 with a 2-byte value is unsigned.
    ASSERT_EQ(Parse(h, WithExtension(0xBEDE, {0xC1, 0xFF, 0xFE, 0x00})), 0);
    EXPECT_EQ(h.mCts, 0xFFFE);

    // L = 5 is reported and skipped by seven bytes; the id 5 element behind it still counts.
    testing::internal::CaptureStdout();
    ASSERT_EQ(Parse(h, WithExtension(0xBEDE, {0x25, 1, 2, 3, 4, 5, 6, 0x50, 0x09, 0, 0, 0})), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error length 5\none byte id 2 size 5 \n");
    // The skip covers the element byte and six value bytes, landing on 0x50: id 5 with the single
    // byte 9.
    EXPECT_EQ(h.mTransportSequenceNumber, 9);
}

TEST(RtpHeaderTest, PrivateAndOtherProfiles) {
    RTPHeader h;
    // Profile 0xABCD carries consecutive 16-bit big-endian fields: 7, 3 and 1.
    ASSERT_EQ(Parse(h, WithExtension(0xABCD, {0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00})), 0);
    EXPECT_EQ(h.mExtensionHeaderType, 3);
    EXPECT_EQ(h.mFrameNum, 7);
    EXPECT_EQ(h.mNalCount, 3);
    EXPECT_EQ(h.mNalIndex, 1);
    ASSERT_EQ(Parse(h, WithExtension(0x1000, {1, 2, 3, 4})), 0);
    EXPECT_EQ(h.mExtensionHeaderType, 2);
    EXPECT_EQ(h.mExtensionLength, 8);
}

// Extension blocks that claim more than the packet holds fail instead of being read.
TEST(RtpHeaderTest, ExtensionPastSizeFails) {
    RTPHeader h;
    std::vector<uint8_t> p = WithExtension(0xBEDE, {0x51, 0x12, 0x34, 0x00});
    testing::internal::CaptureStdout();
    // 14 bytes end inside the 4-byte extension header, and the next call is one byte short of the
    // data.
    EXPECT_EQ(h.ParseHeader(p.data(), 14), -1);
    EXPECT_EQ(h.ParseHeader(p.data(), static_cast<int>(p.size()) - 1), -1);
    // Low byte of the word count: 200 words claim 800 bytes where 4 are present.
    p[15] = 200;
    EXPECT_EQ(Parse(h, p), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(h.mHaveTransportSequence);

    // An element whose value runs past the block ends the walk without reading on.
    ASSERT_EQ(Parse(h, WithExtension(0xBEDE, {0x00, 0x00, 0x00, 0x53})), 0);
    // The final byte 0x53 announces four value bytes with none left in the block.
    EXPECT_FALSE(h.mHaveTransportSequence);
    // A private block too short for its fields keeps them zero.
    ASSERT_EQ(Parse(h, WithExtension(0xABCD, {0x00, 0x07, 0x00, 0x03})), 0);
    // The first two bytes do hold 7, but the three fields need six bytes and only four are there,
    // so not even the first is taken.
    EXPECT_EQ(h.mFrameNum, 0);
}

}  // namespace
}  // namespace Plexa
