/*
 * Checks how a RED packet, which carries one primary block and older redundant ones, is split into
 * a packet per block, and how blocks of unwanted types are removed afterwards. RedHeader and
 * ManyHeaders build the payload bytes, RedPacket wraps them, and SplitRed replaces the list
 * entries in place. The malformed payloads run through one parameterized test that also checks how
 * many blocks survive a rejection.
 */
#include <vector>

#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/red_payload_splitter.h"

namespace webrtc {
namespace {

Packet RedPacket(const std::vector<uint8_t>& payload, uint32_t timestamp = 100000,
                 uint16_t seq = 7) {
    Packet p;
    p.timestamp = timestamp;
    p.sequence_number = seq;
    p.payload_type = 127;
    p.payload.SetData(payload.data(), payload.size());
    return p;
}

// Packs a header for a redundant block: a set top bit with 7 bits of type, 14 bits of timestamp
// offset and 10 bits of length. Type 111, offset 480 and length 900 give EF 07 83 84. An offset
// above 16383 or a length above 1023 does not fit and would corrupt the bytes.
std::vector<uint8_t> RedHeader(uint8_t pt, uint32_t offset, uint32_t length) {
    return {static_cast<uint8_t>(0x80 | pt), static_cast<uint8_t>(offset >> 6),
            static_cast<uint8_t>(((offset & 0x3F) << 2) | (length >> 8)),
            static_cast<uint8_t>(length)};
}

TEST(RedPayloadSplitterTest, PrimaryFirstThenRedundantBlocks) {
    std::vector<uint8_t> payload = RedHeader(111, 960, 10);
    // The last header is a single byte with the top bit clear and no length: the primary block is
    // whatever remains. Of the 15 data bytes the redundant block takes the first 10, which leaves
    // 5, although the primary comes first in the list.
    payload.push_back(111);
    for (uint8_t i = 0; i < 10; ++i) {
        payload.push_back(0xA0 + i);
    }
    for (uint8_t i = 0; i < 5; ++i) {
        payload.push_back(0xB0 + i);
    }
    PacketList list;
    list.push_back(RedPacket(payload));
    RedPayloadSplitter splitter;
    EXPECT_TRUE(splitter.SplitRed(&list));
    ASSERT_EQ(2u, list.size());
    const Packet& primary = list.front();
    EXPECT_EQ(100000u, primary.timestamp);
    EXPECT_EQ(111, primary.payload_type);
    EXPECT_EQ(7, primary.sequence_number);
    EXPECT_EQ(Packet::Priority(0, 0), primary.priority);
    ASSERT_EQ(5u, primary.payload.size());
    EXPECT_EQ(0xB0, primary.payload[0]);
    const Packet& redundant = list.back();
    EXPECT_EQ(100000u - 960u, redundant.timestamp);
    EXPECT_EQ(Packet::Priority(0, 1), redundant.priority);
    ASSERT_EQ(10u, redundant.payload.size());
    EXPECT_EQ(0xA0, redundant.payload[0]);
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> payload;
    size_t blocks_kept;
};

// Gives one header more than the argument, counting the final one-byte header. Each redundant
// block has one data byte and the primary gets the last 4, so with 31 the payload is 124 + 1 + 35
// = 160 bytes.
std::vector<uint8_t> ManyHeaders(int redundant_headers) {
    std::vector<uint8_t> p;
    for (int i = 0; i < redundant_headers; ++i) {
        const std::vector<uint8_t> h = RedHeader(111, 960, 1);
        p.insert(p.end(), h.begin(), h.end());
    }
    p.push_back(111);
    p.insert(p.end(), static_cast<size_t>(redundant_headers) + 4, 0x55);
    return p;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RedMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(RedMalformedTest, IsRejected) {
    const MalformedCase& c = GetParam();
    PacketList list;
    list.push_back(RedPacket(c.payload));
    RedPayloadSplitter splitter;
    EXPECT_FALSE(splitter.SplitRed(&list)) << c.name;
    EXPECT_EQ(c.blocks_kept, list.size()) << c.name;
}

// ManyHeaders(32) is well formed apart from its 33 headers, one above the limit. In the last case
// 4 data bytes follow the headers: the first block takes 2, and the second asks for 900 with 2
// left, so one block is kept.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RedMalformedTest,
    ::testing::Values(
        MalformedCase{"empty", {}, 0}, MalformedCase{"truncated 4-byte header", {0xEF, 0x0F}, 0},
        MalformedCase{"no last header", RedHeader(111, 960, 0), 0},
        MalformedCase{"33 headers", ManyHeaders(32), 0},
        MalformedCase{"block past the end", Concat(RedHeader(111, 960, 1000), {111, 1, 2, 3}), 0},
        // The second block runs past the end; the first one is kept.
        MalformedCase{
            "second block past the end",
            Concat(Concat(RedHeader(111, 960, 2), RedHeader(111, 480, 900)), {111, 1, 2, 3, 4}),
            1}));

TEST(RedPayloadSplitterTest, ThirtyTwoHeadersAreAccepted) {
    PacketList list;
    list.push_back(RedPacket(ManyHeaders(31)));
    RedPayloadSplitter splitter;
    EXPECT_TRUE(splitter.SplitRed(&list));
    ASSERT_EQ(32u, list.size());
    EXPECT_EQ(0, list.front().priority.red_level);
    EXPECT_EQ(31, list.back().priority.red_level);
}

TEST(RedPayloadSplitterTest, MalformedPacketDoesNotStopTheOthers) {
    std::vector<uint8_t> good = RedHeader(111, 960, 1);
    good.insert(good.end(), {111, 0x01, 0x02});
    PacketList list;
    // The set top bit announces a four-byte header, but the payload ends after one byte. This
    // packet disappears from the list, and the false result does not mean that the list is
    // unusable.
    list.push_back(RedPacket({0xEF}, 1000, 1));
    list.push_back(RedPacket(good, 5000, 2));
    RedPayloadSplitter splitter;
    EXPECT_FALSE(splitter.SplitRed(&list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(5000u, list.front().timestamp);
    EXPECT_EQ(5000u - 960u, list.back().timestamp);
}

TEST(RedPayloadSplitterTest, CheckRedPayloadsKeepsTheMainType) {
    DecoderDatabase db(CreateBuiltinAudioDecoderFactory());
    ASSERT_EQ(0, db.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
    ASSERT_EQ(0, db.RegisterPayload(96, NetEqDecoder::kDecoderOpus16kHz, "opus"));
    ASSERT_EQ(0, db.RegisterPayload(101, NetEqDecoder::kDecoderAVT, "dtmf"));
    PacketList list;
    for (uint8_t pt : {101, 111, 96, 101, 111, 96}) {
        list.push_back(RedPacket({1}));
        list.back().payload_type = pt;
    }
    RedPayloadSplitter splitter;
    // The result is the number of packets removed, here the two of type 96. The leading 101 is
    // DTMF and does not become the main type; 111, the first other type, does. DTMF packets stay
    // wherever they are.
    EXPECT_EQ(2, splitter.CheckRedPayloads(&list, db));
    std::vector<int> left;
    for (const Packet& p : list) {
        left.push_back(p.payload_type);
    }
    EXPECT_EQ((std::vector<int>{101, 111, 101, 111}), left);
}

}  // namespace
}  // namespace webrtc
