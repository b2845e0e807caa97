/*
 * Tests the RTCP feedback messages NACK, PLI and FIR, checking their exact bytes when built and
 * their fields when parsed back. The NACK cases go furthest, since packet ids are packed into a
 * base id plus a 16-bit mask and long lists are split over several packets. Malformed payloads
 * must make Parse return false and print a specific message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
namespace {

// Builds a packet with a length field derived from the payload, which must be a multiple of four
// bytes. The caller supplies the whole first byte, so it can set the padding bit.
std::vector<uint8_t> Packet(uint8_t first, uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p = {first, type, 0, static_cast<uint8_t>(payload.size() / 4)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The common header has to parse before the packet can, and its own output stays outside the
// capture. Captured text is handed back when out is given.
template <typename T>
bool ParseInto(T& packet, const std::vector<uint8_t>& bytes, std::string* out = nullptr) {
    CommonHeader header;
    EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
    testing::internal::CaptureStdout();
    const bool ok = packet.Parse(header);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) {
        *out = printed;
    }
    return ok;
}

// Skips the 4-byte header and the two SSRCs, leaving the packed items. The packet must have at
// least 12 bytes.
std::vector<uint8_t> ItemsOf(const std::vector<uint8_t>& built) {
    return std::vector<uint8_t>(built.begin() + 12, built.end());
}

TEST(RtcpNackTest, Packing) {
    struct Case {
        std::vector<uint16_t> ids;
        std::vector<uint8_t> items;
    };
    // Mask bit n stands for base + n + 1. From base 100, 101 sets bit 0 and 116 sets bit 15,
    // giving 0x8001, while 117 is 17 away and opens a new item. Distances wrap at 16 bits, so 0
    // and 1 follow 65535. A duplicate, or a step back such as 20 to 5, does not fit the mask and
    // also starts an item; the ids are not sorted.
    const std::vector<Case> cases = {
        {{100, 101, 116, 117}, {0x00, 0x64, 0x80, 0x01, 0x00, 0x75, 0x00, 0x00}},
        {{65535, 0, 1}, {0xFF, 0xFF, 0x00, 0x03}},
        {{10, 10}, {0x00, 0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}},
        {{20, 5}, {0x00, 0x14, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Nack nack;
        nack.SetSenderSsrc(0x01020304);
        nack.SetMediaSsrc(0x05060708);
        nack.SetPacketIds(c.ids.data(), c.ids.size());
        const std::vector<uint8_t> built = nack.Build();
        ASSERT_EQ(built.size(), 12 + c.items.size());
        EXPECT_EQ(built[0], 0x81);
        EXPECT_EQ(built[1], 205);
        // Two words for the SSRCs plus one word per item.
        EXPECT_EQ(built[3], 2 + c.items.size() / 4);
        EXPECT_EQ(std::vector<uint8_t>(built.begin() + 4, built.begin() + 12),
                  (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(ItemsOf(built), c.items);
    }
}

TEST(RtcpNackTest, FragmentingInto1024Bytes) {
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < 254; ++i) {
        // Steps of 17 are just beyond the reach of a mask, so each id takes an item of its own.
        // 253 items then fill 12 + 253 * 4 = 1024 bytes exactly.
        ids.push_back(static_cast<uint16_t>(i * 17));
    }
    uint8_t buffer[1024];
    Nack fits;
    fits.SetPacketIds(ids.data(), 253);
    size_t index = 0;
    EXPECT_TRUE(fits.Create(buffer, &index, sizeof(buffer), nullptr));
    EXPECT_EQ(index, 1024u);
    EXPECT_EQ(fits.BlockLength(), 1024u);

    Nack too_many;
    too_many.SetPacketIds(ids.data(), 254);
    index = 0;
    // The first packet fills the buffer, and with no callback to empty it the last item has
    // nowhere to go. Create returns false, but the finished packet stays in the buffer and index
    // stays behind it.
    EXPECT_FALSE(too_many.Create(buffer, &index, sizeof(buffer), nullptr));
    EXPECT_EQ(index, 1024u);
    EXPECT_EQ(buffer[2], 0x00);
    EXPECT_EQ(buffer[3], 255);

    Nack empty;
    index = 0;
    // A list without ids succeeds and writes nothing, not even a header.
    EXPECT_TRUE(empty.Create(buffer, &index, sizeof(buffer), nullptr));
    EXPECT_EQ(index, 0u);
}

TEST(RtcpNackTest, ParseSizes) {
    const std::vector<uint8_t> ssrcs = {0, 0, 0, 1, 0, 0, 0, 2};
    std::vector<uint8_t> payload = ssrcs;
    // Base 65535 with mask bit 0 set must yield 65535 and then 0 after the wrap.
    payload.insert(payload.end(), {0xFF, 0xFF, 0x00, 0x01});
    Nack nack;
    ASSERT_TRUE(ParseInto(nack, Packet(0x81, 205, payload)));
    EXPECT_EQ(nack.packet_ids(), (std::vector<uint16_t>{65535, 0}));
    EXPECT_EQ(nack.sender_ssrc(), 1u);
    EXPECT_EQ(nack.media_ssrc(), 2u);

    // 14 payload bytes: the header gives 16 with 2 padding bytes, 2 bytes are ignored.
    std::vector<uint8_t> padded = ssrcs;
    padded.insert(padded.end(), {0x00, 0x07, 0x00, 0x00, 0xEE, 0xEE, 0x00, 0x02});
    Nack partial;
    ASSERT_TRUE(ParseInto(partial, Packet(0xA1, 205, padded)));
    EXPECT_EQ(partial.packet_ids(), (std::vector<uint16_t>{7}));

    std::string printed;
    Nack small;
    // The SSRCs alone fill these 8 bytes; a NACK needs at least one item behind them.
    EXPECT_FALSE(ParseInto(small, Packet(0x81, 205, ssrcs), &printed));
    EXPECT_EQ(printed, "Payload length 8 is too small for a Nack.");
}

TEST(RtcpNackTest, RandomAscendingSetsRoundTrip) {
    // The fixed seed makes the rounds repeat identically on each run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        const uint16_t start = static_cast<uint16_t>(rng());
        // The set removes duplicates and sorts. Offsets stay below 4000, so adding the start may
        // wrap past 65535 but cannot make two ids equal.
        std::set<uint32_t> offsets;
        const size_t count = 1 + rng() % 300;
        const uint32_t span = 1 + rng() % 4000;
        // The smaller limit keeps the loop finite: with a count of 300 and a span of 5 there are
        // just five different offsets to find.
        while (offsets.size() < std::min<size_t>(count, span)) {
            offsets.insert(rng() % span);
        }
        std::vector<uint16_t> ids;
        for (uint32_t offset : offsets) {
            ids.push_back(static_cast<uint16_t>(start + offset));
        }
        Nack nack;
        nack.SetPacketIds(ids.data(), ids.size());
        const std::vector<uint8_t> built = nack.Build();
        ASSERT_EQ(built.size(), nack.BlockLength());
        Nack parsed;
        ASSERT_TRUE(ParseInto(parsed, built));
        EXPECT_EQ(parsed.packet_ids(), ids);
    }
}

TEST(RtcpPliTest, LayoutAndParse) {
    Pli pli;
    pli.SetSenderSsrc(1);
    pli.SetMediaSsrc(2);
    const std::vector<uint8_t> built = pli.Build();
    // PLI and FIR share type 206 (0xCE) and differ in the format bits of the first byte: 1 gives
    // 0x81 here, 4 gives 0x84 for FIR.
    EXPECT_EQ(built, (std::vector<uint8_t>{0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}));
    Pli parsed;
    ASSERT_TRUE(ParseInto(parsed, built));
    EXPECT_EQ(parsed.sender_ssrc(), 1u);
    EXPECT_EQ(parsed.media_ssrc(), 2u);

    std::string printed;
    EXPECT_FALSE(ParseInto(parsed, Packet(0x81, 206, {0, 0, 0, 1}), &printed));
    EXPECT_EQ(printed, "Packet is too small to be a valid PLI packet");
}

TEST(RtcpFirTest, LayoutAndParse) {
    Fir fir;
    fir.AddRequestTo(0x0A0B0C0D, 9);
    fir.AddRequestTo(0x01020304, 255);
    const std::vector<uint8_t> built = fir.Build();
    // 28 bytes in total make the length 28 / 4 - 1 = 6. Both SSRCs were left unset and appear as
    // zeros. Each request takes 8 bytes: the SSRC, the sequence number and three zero bytes.
    EXPECT_EQ(built, (std::vector<uint8_t>{0x84, 0xCE, 0x00, 0x06, 0,    0,    0, 0, 0, 0,
                                           0,    0,    0x0A, 0x0B, 0x0C, 0x0D, 9, 0, 0, 0,
                                           0x01, 0x02, 0x03, 0x04, 255,  0,    0, 0}));
    Fir parsed;
    ASSERT_TRUE(ParseInto(parsed, built));
    ASSERT_EQ(parsed.requests().size(), 2u);
    EXPECT_EQ(parsed.requests()[1].ssrc, 0x01020304u);
    EXPECT_EQ(parsed.requests()[1].seq_nr, 255);

    std::string printed;
    // Of 24 payload bytes 4 are padding, which leaves 20. After the 8 bytes of SSRCs the remaining
    // 12 are not a multiple of the 8-byte request.
    EXPECT_FALSE(ParseInto(parsed, Packet(0xA4, 206, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      1, 2, 3, 4, 9, 0, 0, 0, 0, 0, 0, 4}),
                           &printed));
    EXPECT_EQ(printed, "Invalid size for a valid FIR packet.");
    EXPECT_FALSE(ParseInto(parsed, Packet(0x84, 206, std::vector<uint8_t>(8, 0)), &printed));
    EXPECT_EQ(printed, "Packet is too small to be a valid FIR packet.");
    // The two failed parses must leave the requests from the earlier good one in place.
    EXPECT_EQ(parsed.requests().size(), 2u);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
