/*
 * Checks how a packet with redundant audio is taken apart, in two steps. FindAudioRedPayload gives
 * the begin and end of the block area, leaving out the RTP header, extension and padding, or
 * refuses the packet. ReadAudioRedPayload then splits that area into older blocks and the primary
 * one. It keeps the blocks read before a cut and marks the result as incomplete.
 */
#include <cstdint>
#include <vector>

#include "ajb_test_util.h"
#include "gtest/gtest.h"
#include "receive/audio_redundancy_reader.h"

namespace {

using ajbtest::Bytes;
using ajbtest::RedFrame;

// The bytes count up from the seed and wrap at 256, so blocks with different seeds differ from
// their first byte.
Bytes Payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i);
    }
    return b;
}

TEST(AjbRedundancyReader, TwoBlocksAndPrimary) {
    const RedFrame primary{1000, 480000, Payload(40, 1)};
    const RedFrame one{999, 480000 - 960, Payload(30, 2)};
    // Four packets back at 960 per packet gives the offset 3840. The length of 1023 does not fit
    // in one byte, so its upper bits are tested too.
    const RedFrame four{996, 480000 - 3840, Payload(1023, 3)};
    const Bytes rtp = ajbtest::BuildRedRtp(primary, {one, four}, 99, 7);
    int begin = 0;
    int end = 0;
    ASSERT_TRUE(Plexa::FindAudioRedPayload(rtp.data(), static_cast<int>(rtp.size()), &begin, &end));
    EXPECT_EQ(12, begin);
    EXPECT_EQ(static_cast<int>(rtp.size()), end);
    const Plexa::AudioRedPayload red = Plexa::ReadAudioRedPayload(rtp.data() + begin, end - begin);
    ASSERT_TRUE(red.complete);
    ASSERT_EQ(2u, red.redundant.size());
    EXPECT_EQ(99, red.redundant[0].payloadType);
    EXPECT_EQ(960u, red.redundant[0].timestampOffset);
    EXPECT_EQ(1, red.redundant[0].sequenceOffset);
    EXPECT_EQ(one.payload, Bytes(red.redundant[0].data, red.redundant[0].data + 30));
    EXPECT_EQ(3840u, red.redundant[1].timestampOffset);
    EXPECT_EQ(4, red.redundant[1].sequenceOffset);
    EXPECT_EQ(1023, red.redundant[1].length);
    EXPECT_EQ(four.payload, Bytes(red.redundant[1].data, red.redundant[1].data + 1023));
    EXPECT_EQ(99, red.primaryPayloadType);
    EXPECT_EQ(primary.payload, Bytes(red.primary, red.primary + red.primaryLength));
}

TEST(AjbRedundancyReader, LevelZeroHasOnlyThePrimary) {
    const Bytes rtp = ajbtest::BuildRedRtp({5, 960, Payload(10, 9)}, {}, 9, 7);
    const Plexa::AudioRedPayload red =
        Plexa::ReadAudioRedPayload(rtp.data() + 12, static_cast<int>(rtp.size()) - 12);
    ASSERT_TRUE(red.complete);
    EXPECT_TRUE(red.redundant.empty());
    EXPECT_EQ(9, red.primaryPayloadType);
    EXPECT_EQ(10, red.primaryLength);
}

TEST(AjbRedundancyReader, TruncationKeepsTheBlocksBeforeIt) {
    const Bytes rtp = ajbtest::BuildRedRtp(
        {10, 9600, Payload(20, 1)}, {{9, 8640, Payload(20, 2)}, {6, 5760, Payload(50, 3)}}, 99, 7);
    const int area = static_cast<int>(rtp.size()) - 12;
    struct Case {
        int cut;
        size_t blocks;
    };
    // Inside the second block's payload, inside its header, right after the first block
    // (no final header).
    const Case cases[] = {{12 + 25 + 5 + 10, 1}, {12 + 25 + 3, 1}, {12 + 25, 1}, {12 + 3, 0}};
    for (const Case& c : cases) {
        const Plexa::AudioRedPayload red = Plexa::ReadAudioRedPayload(rtp.data() + 12, c.cut - 12);
        EXPECT_FALSE(red.complete) << c.cut;
        EXPECT_EQ(c.blocks, red.redundant.size()) << c.cut;
    }
    EXPECT_TRUE(Plexa::ReadAudioRedPayload(rtp.data() + 12, area).complete);
}

TEST(AjbRedundancyReader, FindsTheBlockAreaOrRefusesThePacket) {
    vextest::RtpFields f;
    f.payloadType = 127;
    f.keyIndex = 3;
    const Bytes withExtension = vextest::BuildRtp(f, {99, 1, 2, 3});
    int begin = 0;
    int end = 0;
    ASSERT_TRUE(Plexa::FindAudioRedPayload(withExtension.data(),
                                           static_cast<int>(withExtension.size()), &begin, &end));
    // The key index adds an extension: a 4-byte header and one 4-byte word after the fixed 12
    // bytes.
    EXPECT_EQ(12 + 4 + 4, begin);
    EXPECT_EQ(static_cast<int>(withExtension.size()), end);

    f.keyIndex = -1;
    f.padding = 3;
    const Bytes padded = vextest::BuildRtp(f, {99, 1, 2, 3});
    ASSERT_TRUE(
        Plexa::FindAudioRedPayload(padded.data(), static_cast<int>(padded.size()), &begin, &end));
    EXPECT_EQ(12, begin);
    EXPECT_EQ(16, end);

    Bytes tooMuchPadding = padded;
    // Only 7 bytes follow the header, 4 of payload and 3 of padding, so a padding length of 8
    // cannot be met.
    tooMuchPadding.back() = 8;
    Bytes otherProfile = withExtension;
    otherProfile[12] = 0x10;
    Bytes extensionPastEnd = withExtension;
    // This is the low byte of the extension length, counted in 4-byte words. Two words end at byte
    // 24, the packet's size, and leave no payload.
    extensionPastEnd[15] = 2;
    Bytes csrcPastEnd = vextest::BuildRtp(vextest::RtpFields(), {99, 1});
    // The low four bits count CSRC entries of 4 bytes each, but only two bytes follow the header.
    csrcPastEnd[0] |= 0x01;
    const Bytes headerOnly(withExtension.begin(), withExtension.begin() + 12);
    for (const Bytes& bad :
         {tooMuchPadding, otherProfile, extensionPastEnd, csrcPastEnd, headerOnly}) {
        EXPECT_FALSE(
            Plexa::FindAudioRedPayload(bad.data(), static_cast<int>(bad.size()), &begin, &end));
    }
}

}  // namespace
