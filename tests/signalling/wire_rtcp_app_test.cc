/*
 * Checks the RTCP APP framing on its own: BrixRtcpAppWriter puts a header and filler around a
 * message, BrixRtcpAppReader takes them off again, and App builds the packet underneath. Message
 * bytes are opaque at this level, so many of the payloads here are not meaningful messages.
 * Expected packets are written out as hex, which keeps the reader and writer tests independent of
 * each other.
 */
#include <gtest/gtest.h>

#include <vector>

#include "signalling/wire/rtcp_app_packet.h"
#include "wire_hex_test.h"

namespace {

using brix::BrixRtcpAppReader;
using brix::BrixRtcpAppWriter;
using wire_test::Hex;
using wire_test::ToHex;
using wire_test::View;

TEST(WireRtcpAppWriter, HeaderOnlyConnectNeedsNoFiller) {
    BrixRtcpAppWriter writer(0x11223344);
    // Four bytes are already a whole word: 12 + 4 = 16 bytes, so the length field is 16 / 4 - 1 =
    // 3.
    const auto message = Hex("02 00 00 64");
    EXPECT_EQ(ToHex(writer.Write(0, View(message))),
              "80 CC 00 03 11 22 33 44 43 4F 4E 00 02 00 00 64");
}

TEST(WireRtcpAppWriter, PadsMessagesWithFillerToWholeWords) {
    BrixRtcpAppWriter writer(1);
    // Filler needed for messages of 5, 6, 7 and 8 bytes.
    const size_t expected_filler[] = {3, 2, 1, 0};
    for (size_t length = 5; length <= 8; ++length) {
        const std::vector<uint8_t> message(length, 0x01);
        const brix::ByteView packet = writer.Write(7, View(message));
        const size_t filler = expected_filler[length - 5];
        ASSERT_EQ(packet.size, 12 + length + filler);
        // Byte 3 is the low half of the length field, enough for packets this small. A 5-byte
        // message takes 3 filler bytes and gives 20 / 4 - 1 = 4.
        EXPECT_EQ(packet.data[3], (packet.size / 4) - 1);
        for (size_t i = 12 + length; i < packet.size; ++i) {
            EXPECT_EQ(packet.data[i], 0xFF);
        }
    }
    // 27 bytes: a 40-byte packet with length field 9.
    const std::vector<uint8_t> message(27, 0x00);
    const brix::ByteView packet = writer.Write(0, View(message));
    EXPECT_EQ(packet.size, 40u);
    EXPECT_EQ(packet.data[3], 9);
    // WriteSafe has to give the same bytes as Write, filler included.
    EXPECT_EQ(writer.WriteSafe(0, View(message)),
              std::vector<uint8_t>(packet.data, packet.data + packet.size));
}

TEST(WireRtcpAppWriter, NameFieldFollowsTheSubtype) {
    struct Case {
        uint8_t subtype;
        uint32_t name;
    };
    // A name is four ASCII bytes in one big-endian number: 0x434F4E00 is CON and a zero byte.
    // Subtypes from 12 up share the name UNKN, tried up to 31, the largest value the 5-bit field
    // can hold.
    const Case cases[] = {
        {0, 0x434F4E00},  {1, 0x50554200},  {2, 0x53554200},  {3, 0x50554255},  {4, 0x53554255},
        {5, 0x53544F50},  {6, 0x44495343},  {7, 0x48454254},  {8, 0x4D545544},  {9, 0x4D545545},
        {10, 0x4354524C}, {11, 0x4E4F5449}, {12, 0x554E4B4E}, {13, 0x554E4B4E}, {31, 0x554E4B4E},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrixRtcpAppWriter::GetNameFromType(c.subtype), c.name) << int(c.subtype);
    }
}

TEST(WireRtcpAppReader, ReadsSubtypeSsrcAndData) {
    const auto packet = Hex("85 CC 00 04 AA BB CC DD 53 54 4F 50 02 00 00 0B 03 00 01 75");
    BrixRtcpAppReader reader;
    ASSERT_TRUE(reader.Read(packet.data(), packet.size()));
    // The low five bits of 0x85 give the subtype 5; the top two bits are the version, 2.
    EXPECT_EQ(reader.SubType(), 5);
    EXPECT_EQ(reader.Ssrc(), 0xAABBCCDDu);
    EXPECT_EQ(ToHex(reader.Data()), "02 00 00 0B 03 00 01 75");
}

TEST(WireRtcpAppReader, SsrcAndNameOnlyGivesEmptyData) {
    const auto packet = Hex("80 CC 00 02 00 00 00 01 43 4F 4E 00");
    BrixRtcpAppReader reader;
    ASSERT_TRUE(reader.Read(packet.data(), packet.size()));
    // At this level a packet without a message is accepted. It is up to the caller to refuse empty
    // data.
    EXPECT_EQ(reader.Data().size, 0u);
}

TEST(WireRtcpAppReader, HonoursRtcpPadding) {
    // Padding bit set, last byte 4: the 12-byte payload shrinks to SSRC and name.
    const auto packet = Hex("A0 CC 00 03 00 00 00 01 43 4F 4E 00 00 00 00 04");
    BrixRtcpAppReader reader;
    ASSERT_TRUE(reader.Read(packet.data(), packet.size()));
    EXPECT_EQ(reader.Data().size, 0u);
}

TEST(WireRtcpAppReader, RejectsMalformedPackets) {
    struct Case {
        const char* what;
        const char* hex;
    };
    // Packet type 0xCC is APP. A receiver report, 0xC9, in front makes the read fail, since the
    // reader does not search on for an APP packet behind it. The padding cases have 12 bytes of
    // payload: 0x0D is 13 and too large, 2 leaves 10, which is not whole words, and 8 leaves 4,
    // less than the 8 bytes of SSRC and name.
    const Case cases[] = {
        {"shorter than a header", "80 CC 00"},
        {"version 1", "40 CC 00 02 00 00 00 01 43 4F 4E 00"},
        {"receiver report first", "81 C9 00 01 00 00 00 01 80 CC 00 02 00 00 00 01 43 4F 4E 00"},
        {"length claims more than the datagram", "80 CC 00 09 00 00 00 01 43 4F 4E 00 02 00 00 01"},
        {"payload shorter than SSRC and name", "80 CC 00 01 00 00 00 01"},
        {"empty payload with padding bit", "A0 CC 00 00"},
        {"padding size 0", "A0 CC 00 03 00 00 00 01 43 4F 4E 00 00 00 00 00"},
        {"padding larger than payload", "A0 CC 00 03 00 00 00 01 43 4F 4E 00 00 00 00 0D"},
        {"padding leaving a partial word", "A0 CC 00 03 00 00 00 01 43 4F 4E 00 00 00 00 02"},
        {"padding eating the name", "A0 CC 00 03 00 00 00 01 43 4F 4E 00 00 00 00 08"},
    };
    for (const Case& c : cases) {
        const auto packet = Hex(c.hex);
        BrixRtcpAppReader reader;
        EXPECT_FALSE(reader.Read(packet.data(), packet.size())) << c.what;
    }
    BrixRtcpAppReader reader;
    EXPECT_FALSE(reader.Read(nullptr, 0));
}

TEST(WireRtcpAppReader, ReadsOnlyTheFirstPacketOfACompound) {
    // The length field 3 ends the first packet after 16 bytes; the 8 bytes behind it must not show
    // up in Data.
    const auto packet =
        Hex("87 CC 00 03 00 00 00 09 48 45 42 54 02 01 00 01  81 C9 00 01 00 00 00 01");
    BrixRtcpAppReader reader;
    ASSERT_TRUE(reader.Read(packet.data(), packet.size()));
    EXPECT_EQ(ToHex(reader.Data()), "02 01 00 01");
}

TEST(WireRtcpAppPacket, AppBuildsItsOwnHeader) {
    tiny_lur::webrtc::rtcp::App app;
    app.SetSubType(10);
    app.SetSsrc(0x01020304);
    app.SetName(0x4354524C);
    const auto data = Hex("02 00 00 01");
    app.SetData(data.data(), data.size());
    // BlockLength counts bytes, 12 of header and 4 of data, while HeaderLength gives the value for
    // the length field, words minus one.
    EXPECT_EQ(app.BlockLength(), 16u);
    EXPECT_EQ(app.HeaderLength(), 3u);
    EXPECT_EQ(ToHex(app.Build()), "8A CC 00 03 01 02 03 04 43 54 52 4C 02 00 00 01");
    // One byte less than the packet needs: Create must fail and leave the index where it was.
    std::vector<uint8_t> small(15);
    size_t index = 0;
    EXPECT_FALSE(app.Create(small.data(), &index, small.size(), nullptr));
    EXPECT_EQ(index, 0u);
}

}  // namespace
