/*
 * Checks the bit-level layer under the parameter set parsers: removing escape bytes, finding where
 * the payload bits end, and reading fixed-length and Exp-Golomb fields. Most reader tests write
 * known values with BitWriter, unescape them into a buffer, and read them back in the same order.
 * The rest pin down what happens past the end and on impossible input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "media/bitstream/bit_reader.h"
#include "support/bitstream_fixtures.h"

namespace kelvo {
namespace {

using vextest::BitWriter;

TEST(BitstreamEscapeTest, RemovesEmulationPreventionAndStopsAtStartCode) {
    const uint8_t escaped[] = {0x11, 0x00, 0x00, 0x03, 0x01, 0x22};
    uint8_t out[sizeof(escaped)] = {};
    int length = 0;
    // The result counts input bytes consumed and length counts bytes written, so dropping the one
    // 0x03 gives 6 and 5.
    EXPECT_EQ(nal_remove_escape(out, &length, escaped, sizeof(escaped)), 6);
    ASSERT_EQ(length, 5);
    const uint8_t expected[] = {0x11, 0x00, 0x00, 0x01, 0x22};
    EXPECT_EQ(0, std::memcmp(out, expected, 5));

    testing::internal::CaptureStdout();
    const uint8_t embedded[] = {0x11, 0x22, 0x00, 0x00, 0x01, 0x33, 0x44};
    // Both counts stop at 2, in front of the 00 00 01, so nothing from the start code on is
    // copied.
    EXPECT_EQ(nal_remove_escape(out, &length, embedded, sizeof(embedded)), 2);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nal occur startcode. return.\n");
}

TEST(BitstreamEscapeTest, BitLengthDropsStopBitAndOptionallyTrailingZeros) {
    const uint8_t data[] = {0xAB, 0x80, 0x00};
    EXPECT_EQ(get_bit_length(data, 2, false), 8);
    // The last byte is zero and holds no stop bit, so nothing is dropped. With trailing zeros
    // skipped, the 0x80 before it ends the data and 8 bits remain.
    EXPECT_EQ(get_bit_length(data, 3, false), 24);
    EXPECT_EQ(get_bit_length(data, 3, true), 8);
    const uint8_t odd[] = {0x08};
    EXPECT_EQ(get_bit_length(odd, 1, false), 4);
    EXPECT_EQ(get_bit_length(data, 0, false), 0);
}

TEST(BitstreamBitReaderTest, ExpGolombReadersDecodeWrittenValues) {
    // 8190 is the largest value here for get_ue_golomb; 8191 is refused in the next test.
    // 4294967294 is coded as 31 zeros and the 32 bits of 0xFFFFFFFF, so it needs the long reader.
    const uint32_t ue_values[] = {0, 1, 2, 7, 30, 31, 255, 8190};
    const int se_values[] = {0, 1, -1, 5, -64, 127, -128, 32767};
    const uint32_t long_values[] = {0, 65535, 1u << 24, 4294967294u};
    BitWriter w;
    for (uint32_t v : ue_values) w.Ue(v);
    for (int v : se_values) w.Se(v);
    for (uint32_t v : long_values) w.Ue(v);
    // Parity picks the sign: 65535 becomes -32767 and 4294967294 becomes 2147483647. The cast
    // comes before the minus because negating a uint32_t would wrap. The read loop below must use
    // the same mapping.
    for (uint32_t v : long_values) w.Se(v % 2 ? -static_cast<int64_t>(v / 2) : v / 2);
    w.Trailing();
    const std::vector<uint8_t> bytes = w.Bytes();
    GetBitContext gb;
    auto rbsp =
        RemoveNalEscapeAndInitBitContext(&gb, bytes.data(), static_cast<int>(bytes.size()), false);
    ASSERT_TRUE(rbsp);
    for (uint32_t v : ue_values) EXPECT_EQ(get_ue_golomb(&gb), static_cast<int>(v));
    for (int v : se_values) EXPECT_EQ(get_se_golomb(&gb), v);
    for (uint32_t v : long_values) EXPECT_EQ(get_ue_golomb_long(&gb), v);
    for (uint32_t v : long_values) {
        EXPECT_EQ(get_se_golomb_long(&gb), v % 2 ? -static_cast<int64_t>(v / 2) : v / 2);
    }
    EXPECT_EQ(get_bits_left(&gb), 0);
}

TEST(BitstreamBitReaderTest, ShortAndOutOfRangeCodes) {
    // The codes for 31, 33 and 34 share their first nine bits, 000001000, and read as 31; 35
    // starts with 000001001 and reads as 32, like the larger ones.
    struct Case {
        uint64_t coded;
        int golomb31;
    } cases[] = {{0, 0}, {30, 30}, {31, 31}, {33, 31}, {34, 31}, {35, 32}, {40, 32}, {5000, 32}};
    for (const Case& c : cases) {
        BitWriter w;
        w.Ue(c.coded);
        w.Put(0x5, 3);
        const std::vector<uint8_t> bytes = w.Bytes();
        GetBitContext gb;
        auto rbsp = RemoveNalEscapeAndInitBitContext(&gb, bytes.data(),
                                                     static_cast<int>(bytes.size()), false);
        EXPECT_EQ(get_ue_golomb_31(&gb), c.golomb31) << c.coded;
        // The whole code is consumed, so the next field is still in step.
        EXPECT_EQ(get_bits(&gb, 3), 5u) << c.coded;
    }
    BitWriter w;
    w.Ue(8191);
    w.Put(0x3, 2);
    const std::vector<uint8_t> bytes = w.Bytes();
    GetBitContext gb;
    auto rbsp =
        RemoveNalEscapeAndInitBitContext(&gb, bytes.data(), static_cast<int>(bytes.size()), false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_ue_golomb(&gb), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid UE golomb code\n");
    // A refused code is still consumed in full, so the two bits behind it read correctly.
    EXPECT_EQ(get_bits(&gb, 2), 3u);
}

TEST(BitstreamBitReaderTest, OverreadYieldsZerosAndGoesNegativeInsideTheCopy) {
    // A reader over an exact-size heap buffer with no padding: any access beyond it is
    // caught by AddressSanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[3]{0xFF, 0xFF, 0xFF});
    GetBitContext gb;
    gb.data_start = exact.get();
    gb.data_end = exact.get() + 3;
    gb.size_in_bits = 24;
    gb.size_in_bits_plus8 = 32;
    EXPECT_EQ(get_bits(&gb, 20), 0xFFFFFu);
    // Four one bits are left after the first 20, and 28 zeros fill the rest. The position is then
    // 52 of 24 bits, hence -28 left.
    EXPECT_EQ(get_bits_long(&gb, 32), 0xF0000000u);
    EXPECT_EQ(get_bits_left(&gb), -28);
    EXPECT_EQ(get_ue_golomb_long(&gb), 0xFFFFFFFFu);
    EXPECT_EQ(get_ue_golomb(&gb), -1);
    EXPECT_EQ(show_bits_long(&gb, 32), 0u);
    EXPECT_LT(get_bits_left(&gb), -28);

    // Two skips of INT_MAX would overflow a plain int position; the count must stay positive and
    // the bits left negative.
    skip_bits_long(&gb, 0x7FFFFFFF);
    skip_bits_long(&gb, 0x7FFFFFFF);
    EXPECT_LT(get_bits_left(&gb), 0);
    EXPECT_GT(get_bits_count(&gb), 0);
    EXPECT_EQ(get_bits(&gb, 25), 0u);
    EXPECT_EQ(get_bitsz(&gb, 0), 0u);
}

TEST(BitstreamBitReaderTest, RefusesImpossibleInput) {
    GetBitContext gb;
    EXPECT_FALSE(RemoveNalEscapeAndInitBitContext(&gb, nullptr, 4, false));
    const uint8_t byte = 0x80;
    EXPECT_FALSE(RemoveNalEscapeAndInitBitContext(&gb, &byte, -1, false));
    // Zero length is valid, unlike a null pointer or a negative length: the reader starts with no
    // bits, and a read gives 0.
    auto empty = RemoveNalEscapeAndInitBitContext(&gb, &byte, 0, false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(get_bits_left(&gb), 0);
    EXPECT_EQ(get_bits1(&gb), 0u);
    EXPECT_EQ(get_bits_left(&gb), -1);
}

}  // namespace
}  // namespace kelvo
