/*
 * Checks the TLV wire format from both ends: BrixBuffer holds the bytes, TLVWriter lays them out
 * and TLVReader finds them again in a view. An element is a one-byte tag, a two-byte big-endian
 * length and the value; a message may begin with a four-byte header of version, type and 16-bit
 * id. The reader's second constructor argument says whether to expect that header. Several cases
 * pin what callers see on empty, oversized or truncated input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signalling/wire/brix_buffer.h"
#include "signalling/wire/tlv.h"
#include "wire_hex_test.h"

namespace {

using brix::BrixBuffer;
using brix::TLVReader;
using brix::TLVWriter;
using wire_test::Hex;
using wire_test::ToHex;
using wire_test::View;

TEST(WireBrixBuffer, CopyAssignmentCopiesEveryByteEvenFromAnEmptySource) {
    BrixBuffer target("old text");
    const BrixBuffer empty;
    // The target already holds text, so an empty source has to clear it; skipping the copy for
    // zero bytes would leave "old text" behind.
    target = empty;
    EXPECT_TRUE(target.empty());

    BrixBuffer source("abc");
    target = source;
    EXPECT_EQ(target.ToString(), "abc");
    const BrixBuffer& same = target;
    // Self-assignment: releasing the old storage before copying would lose the source.
    target = same;
    EXPECT_EQ(target.ToString(), "abc");

    const BrixBuffer copy(empty);
    EXPECT_TRUE(copy.empty());
}

TEST(WireBrixBuffer, KeepsEmbeddedNulsAndCopesWithItsOwnBytes) {
    BrixBuffer buffer;
    const uint8_t bytes[] = {'a', 0, 'b'};
    buffer.set_data(bytes, sizeof(bytes));
    EXPECT_EQ(buffer.ToString(), std::string("a\0b", 3));
    // The source is the buffer's own storage, so growing must not free those bytes before they are
    // copied; 3 bytes become 6.
    buffer.append_data(buffer.data(), buffer.size());
    EXPECT_EQ(buffer.ToString(), std::string("a\0ba\0b", 6));
    // Here the source is the second half of the same storage, at offset 3, and must survive being
    // replaced.
    buffer.set_data(buffer.data() + 3, 3);
    EXPECT_EQ(buffer.ToString(), std::string("a\0b", 3));
    buffer = std::string("xyz");
    EXPECT_EQ(buffer.size(), 3u);
    // The cast selects the C-string assignment; null empties the buffer instead of keeping "xyz".
    buffer = static_cast<const char*>(nullptr);
    EXPECT_TRUE(buffer.empty());
}

TEST(WireTlvWriter, WritesIntegersBigEndianAndSkipsEmptyValues) {
    TLVWriter writer;
    writer.Write<uint16_t>(1, 200);
    writer.Write<uint32_t>(3, 0x01040100);
    writer.Write<uint8_t>(12, 0);
    writer.Write(7, BrixBuffer());
    TLVWriter empty_nested;
    writer.Write(8, empty_nested);
    writer.Write(9, BrixBuffer("hi"));
    // Tag 1 becomes 01, length 00 02, value 00 C8 (200). The integer 0 under tag 12 is still
    // written, while the empty values under tags 7 and 8 leave no bytes at all, not even a zero
    // length, and do not count as errors.
    EXPECT_EQ(ToHex(writer.GetData()),
              "01 00 02 00 C8 03 00 04 01 04 01 00 0C 00 01 00 09 00 02 68 69");
    EXPECT_TRUE(writer.ok());
}

TEST(WireTlvWriter, HeaderAndEmptyNestedWriter) {
    const TLVWriter message(3, 0x1234);
    EXPECT_EQ(ToHex(message.GetData()), "02 03 12 34");
    const TLVWriter nested;
    EXPECT_EQ(nested.GetData().size, 0u);
}

TEST(WireTlvWriter, RefusesValuesLongerThanTheLengthField) {
    TLVWriter nested;
    // One byte more than a 16-bit length can state.
    const std::vector<uint8_t> big(65536, 0x41);
    EXPECT_FALSE(nested.Write(1, big.data(), static_cast<unsigned>(big.size())));
    EXPECT_FALSE(nested.ok());
    EXPECT_EQ(nested.GetData().size, 0u);
    // The limit itself is accepted, and an earlier refusal does not block later writes.
    EXPECT_TRUE(nested.Write(1, big.data(), 65535));

    TLVWriter parent(0, 1);
    // The nested data is now 3 + 65535 = 65538 bytes, too long to be a value itself.
    EXPECT_FALSE(parent.Write(4, nested));
    EXPECT_FALSE(parent.ok());
}

TEST(WireTlvReader, FindsOccurrencesAndLeavesOutputUntouchedWhenAbsent) {
    const auto bytes = Hex("02 01 00 07  01 00 02 00 C8  16 00 01 61  16 00 01 62  02 00 00");
    const TLVReader reader(View(bytes), true);
    EXPECT_EQ(reader.TLVMsgId(), 7);
    EXPECT_EQ(reader.TLVMsgType(), 1);
    uint16_t code = 0;
    EXPECT_EQ(reader.Read(1, code), TLVReader::kFound);
    EXPECT_EQ(code, 200);
    uint16_t untouched = 77;
    // The third argument is a zero-based occurrence index, so 1 asks for a second tag 1, which is
    // absent.
    EXPECT_EQ(reader.Read(1, untouched, 1), TLVReader::kNotFound);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(reader.TagNum(22), 2);
    BrixBuffer second;
    EXPECT_EQ(reader.Read(22, second, 1), TLVReader::kFound);
    EXPECT_EQ(second.ToString(), "b");
    BrixBuffer empty_value("keep");
    EXPECT_EQ(reader.Read(2, empty_value), TLVReader::kFound);
    // A zero-length element is reported as found yet leaves the output alone, so kFound does not
    // prove that the output was replaced.
    EXPECT_EQ(empty_value.ToString(), "keep");
}

TEST(WireTlvReader, TruncatedLastElementIsCountedButNotRead) {
    // The last element claims 5 bytes but only 2 follow.
    const auto bytes = Hex("01 00 02 00 C8  06 00 05 61 62");
    const TLVReader reader(View(bytes), false);
    // Counting needs only the tag and length, so a count of 1 does not promise a readable value.
    EXPECT_EQ(reader.TagNum(6), 1);
    BrixBuffer trace;
    EXPECT_EQ(reader.Read(6, trace), TLVReader::kNotFound);
    EXPECT_TRUE(trace.empty());
    uint16_t code = 0;
    EXPECT_EQ(reader.Read(1, code), TLVReader::kFound);
    EXPECT_EQ(code, 200);
}

TEST(WireTlvReader, ElementsAfterALyingLengthAreUnreachable) {
    // Tag 2 claims 0x0100 bytes: the scan stops there instead of running on.
    const auto bytes = Hex("02 01 00 61  01 00 02 00 C8");
    const TLVReader reader(View(bytes), false);
    uint16_t code = 0;
    // The tag 1 bytes lie inside the 256 bytes that tag 2 claims, of which only 6 exist.
    EXPECT_EQ(reader.Read(1, code), TLVReader::kNotFound);
    EXPECT_EQ(reader.TagNum(1), 0);
}

TEST(WireTlvReader, IntegerElementShorterThanItsWidthIsNotRead) {
    const auto bytes = Hex("01 00 01 05  03 00 03 01 02 03  04 00 08 01 02 03 04 05 06 07 08");
    const TLVReader reader(View(bytes), false);
    uint16_t short_code = 9;
    EXPECT_EQ(reader.Read(1, short_code), TLVReader::kNotFound);
    EXPECT_EQ(short_code, 9);
    uint32_t short_u32 = 9;
    EXPECT_EQ(reader.Read(3, short_u32), TLVReader::kNotFound);
    uint8_t byte = 0;
    EXPECT_EQ(reader.Read(1, byte), TLVReader::kFound);
    EXPECT_EQ(byte, 5);
    uint32_t long_u32 = 0;
    // A longer element is accepted, and its first four bytes give the value.
    EXPECT_EQ(reader.Read(4, long_u32), TLVReader::kFound);
    EXPECT_EQ(long_u32, 0x01020304u);
}

TEST(WireTlvReader, FillerBytesChangeNoResult) {
    for (size_t filler = 0; filler <= 3; ++filler) {
        auto bytes = Hex("01 00 02 00 C8  02 00 02 6F 6B");
        bytes.insert(bytes.end(), filler, 0xFF);
        const TLVReader reader(View(bytes), false);
        uint16_t code = 0;
        BrixBuffer desc;
        EXPECT_EQ(reader.Read(1, code), TLVReader::kFound) << filler;
        EXPECT_EQ(reader.Read(2, desc), TLVReader::kFound) << filler;
        EXPECT_EQ(code, 200);
        EXPECT_EQ(desc.ToString(), "ok");
        // Three filler bytes form a complete tag and length, FF with length 0xFFFF, so they are
        // counted; fewer cannot form an element.
        EXPECT_EQ(reader.TagNum(0xFF), filler == 3 ? 1 : 0);
        BrixBuffer filler_value;
        EXPECT_EQ(reader.Read(0xFF, filler_value), TLVReader::kNotFound);
    }
}

TEST(WireTlvReader, ShortViewsKeepTheDefaultHeader) {
    const TLVReader empty(brix::ByteView{}, true);
    EXPECT_EQ(empty.TLVMsgType(), 0);
    EXPECT_EQ(empty.TLVMsgId(), 0);
    EXPECT_EQ(empty.version(), 2);
    EXPECT_EQ(empty.TagNum(1), 0);
    for (size_t size = 1; size <= 3; ++size) {
        const std::vector<uint8_t> bytes(size, 0x01);
        const TLVReader reader(View(bytes), true);
        EXPECT_EQ(reader.TLVMsgType(), 0);
        EXPECT_EQ(reader.TLVMsgId(), 0);
        // Too short for the header, the bytes are scanned as elements instead: 01 01 01 reads as
        // tag 1 with length 0x0101.
        EXPECT_EQ(reader.TagNum(1), size == 3 ? 1 : 0);
    }
}

TEST(WireTlvHeader, UpdateMsgIdRewritesInPlace) {
    auto bytes = Hex("02 00 00 00");
    brix::TLVHeader::UpdateMsgId(bytes.data(), 0xBEEF);
    EXPECT_EQ(ToHex(bytes), "02 00 BE EF");
    // A null message has to be tolerated; returning without a crash is the whole check.
    brix::TLVHeader::UpdateMsgId(nullptr, 1);
}

}  // namespace
