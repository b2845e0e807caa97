/*
 * Tests building and parsing of RTCP Extended Reports, which hold a sender SSRC followed by typed
 * blocks. Built packets are compared byte by byte or parsed back, and hand-made ones show how the
 * parser treats odd blocks. A block of wrong size or unknown type is reported on stdout and
 * skipped while the parse goes on, whereas a block that runs past the packet fails the parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rtcp/extended_reports.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
namespace {

// Wraps raw blocks in an XR header with a fixed sender SSRC. The length field counts the words
// after the first one, so it is 1 for the SSRC plus the blocks: 12 block bytes give 4. Blocks must
// come in multiples of four bytes and stay small enough for the single length byte.
std::vector<uint8_t> Xr(const std::vector<uint8_t>& blocks) {
    std::vector<uint8_t> p = {0x80, 207,  0,    static_cast<uint8_t>(1 + blocks.size() / 4),
                              0x12, 0x34, 0x56, 0x78};
    p.insert(p.end(), blocks.begin(), blocks.end());
    return p;
}

// Capture starts after the common header is parsed, so out holds just the messages from the
// extended report itself.
bool ParseXr(ExtendedReports& xr, const std::vector<uint8_t>& bytes, std::string* out) {
    CommonHeader header;
    EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
    testing::internal::CaptureStdout();
    const bool ok = xr.Parse(header);
    *out = testing::internal::GetCapturedStdout();
    return ok;
}

// Block type 4 with a length of 2 words, followed by NTP seconds 9 and fraction 10.
const std::vector<uint8_t> kRrtr = {4, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 10};

TEST(RtcpExtendedReportsTest, EmptyAndBuiltLayouts) {
    ExtendedReports xr;
    xr.SetSenderSsrc(0x12345678);
    // Four header bytes and the four of the sender SSRC remain when no block is set.
    EXPECT_EQ(xr.BlockLength(), 8u);
    std::string out;
    ExtendedReports parsed;
    ASSERT_TRUE(ParseXr(parsed, xr.Build(), &out));
    EXPECT_EQ(parsed.sender_ssrc(), 0x12345678u);
    EXPECT_FALSE(parsed.rrtr());
    EXPECT_FALSE(parsed.dlrr());

    Rrtr rrtr;
    rrtr.SetNtp(NtpTime(9, 10));
    xr.SetRrtr(rrtr);
    xr.AddDlrrItem(ReceiveTimeInfo(1, 2, 3));
    const std::vector<uint8_t> built = xr.Build();
    // 8 bytes for the empty packet, 12 for the rrtr block, and 16 for a dlrr block with one item,
    // which is a 4-byte block header plus 12.
    ASSERT_EQ(built.size(), 36u);
    std::vector<uint8_t> expected = Xr(kRrtr);
    expected.insert(expected.end(), {5, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    // Xr computed the length for the rrtr block alone. With the dlrr block appended it has to be
    // 36 / 4 - 1 = 8.
    expected[3] = 8;
    EXPECT_EQ(built, expected);

    ASSERT_TRUE(ParseXr(parsed, built, &out));
    ASSERT_TRUE(parsed.rrtr());
    EXPECT_EQ(parsed.rrtr()->ntp().seconds(), 9u);
    ASSERT_EQ(parsed.dlrr().sub_blocks().size(), 1u);
    EXPECT_EQ(parsed.dlrr().sub_blocks()[0].delay_since_last_rr, 3u);

    testing::internal::CaptureStdout();
    // Setting the block a second time is allowed, but it prints a notice.
    xr.SetRrtr(rrtr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rrtr already set, overwriting.");
}

TEST(RtcpExtendedReportsTest, VoipMetricAndTargetBitrateRoundTrip) {
    ExtendedReports xr;
    VoipMetric voip;
    voip.SetMediaSsrc(77);
    VoipMetricBody body;
    body.loss_rate = 1;
    // Differing high and low bytes would expose swapped byte order in the round trip.
    body.burst_duration = 0x0203;
    body.mos_cq = 9;
    body.rx_config = 10;
    body.jb_abs_max = 0xBEEF;
    voip.SetVoipMetric(body);
    xr.SetVoipMetric(voip);
    TargetBitrate target;
    target.AddTargetBitrate(1, 2, 0x123456);
    target.AddTargetBitrate(15, 15, 300);
    xr.SetTargetBitrate(target);
    const std::vector<uint8_t> built = xr.Build();
    // The voip block is a 4-byte header, the SSRC and 28 bytes of metrics. The target bitrate
    // block is a header plus 4 bytes for each of two items.
    ASSERT_EQ(built.size(), 8u + 36 + 12);
    // The two bytes match for different reasons: the first packs spatial layer 1 and temporal
    // layer 2 into one byte, the second is the top byte of the 24-bit bitrate 0x123456.
    EXPECT_EQ(built[8 + 36 + 4], 0x12);
    EXPECT_EQ(built[8 + 36 + 5], 0x12);
    // The reserved byte right after rx_config must be written as zero.
    EXPECT_EQ(built[8 + 4 + 25], 0);

    std::string out;
    ExtendedReports parsed;
    ASSERT_TRUE(ParseXr(parsed, built, &out));
    ASSERT_TRUE(parsed.voip_metric());
    EXPECT_EQ(parsed.voip_metric()->ssrc(), 77u);
    EXPECT_EQ(parsed.voip_metric()->voip_metric().burst_duration, 0x0203);
    EXPECT_EQ(parsed.voip_metric()->voip_metric().mos_cq, 9);
    EXPECT_EQ(parsed.voip_metric()->voip_metric().rx_config, 10);
    EXPECT_EQ(parsed.voip_metric()->voip_metric().jb_abs_max, 0xBEEF);
    ASSERT_TRUE(parsed.target_bitrate());
    const auto& items = parsed.target_bitrate()->GetTargetBitrates();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].spatial_layer, 1);
    EXPECT_EQ(items[0].temporal_layer, 2);
    EXPECT_EQ(items[0].target_bitrate_kbps, 0x123456u);
    EXPECT_EQ(items[1].spatial_layer, 15);
    EXPECT_EQ(items[1].target_bitrate_kbps, 300u);
}

TEST(RtcpExtendedReportsTest, BlockRules) {
    // One row per parser rule. ok tells whether the packet as a whole is accepted, which can be
    // true even though a block was reported and dropped; the last three fields tell what survived.
    struct Case {
        const char* name;
        std::vector<uint8_t> blocks;
        bool ok;
        std::string printed;
        bool rrtr;
        size_t dlrr_items;
        size_t bitrate_items;
    };
    std::vector<uint8_t> two_rrtr = kRrtr;
    two_rrtr.insert(two_rrtr.end(), {4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1});
    // Lengths are in words after the block header. A dlrr item takes 3 words, so a length of 4 is
    // rejected, yet the parser still steps over it and reads the good block behind. The "too big"
    // row claims 3 words with 2 present. Row order matters, as the fifth row is used again by
    // index below.
    const std::vector<Case> cases = {
        {"rrtr length 3",
         {4, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
         true,
         "Incorrect rrtr block size 3 Should be 2",
         false,
         0,
         0},
        {"two rrtr", two_rrtr, true, "Two rrtr blocks found in same Extended Report packet", true,
         0, 0},
        {"dlrr of two",
         {5, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6},
         true,
         "",
         false,
         2,
         0},
        {"bad dlrr then good",
         {5, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,
          0, 4, 5, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
         true,
         "Invalid size for dlrr block.",
         false,
         1,
         0},
        {"two target bitrate",
         {42, 0, 0, 2, 0x11, 0, 0, 1, 0x22, 0, 0, 2, 42, 0, 0, 1, 0x33, 0, 0, 3},
         true,
         "",
         false,
         0,
         1},
        {"unknown",
         {8, 0, 0, 1, 1, 2, 3, 4},
         true,
         "Unknown extended report block type 8",
         false,
         0,
         0},
        {"voip size",
         {7, 0, 0, 1, 0, 0, 0, 0},
         true,
         "Incorrect voip metric block size 1 Should be 8",
         false,
         0,
         0},
        {"too big",
         {4, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1},
         false,
         "Report block in extended report packet is too big.",
         false,
         0,
         0},
        {"empty block of type 0",
         {0, 0, 0, 0},
         true,
         "Unknown extended report block type 0",
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row keeps blocks from an earlier one out of the counts.
        ExtendedReports xr;
        std::string out;
        EXPECT_EQ(ParseXr(xr, Xr(c.blocks), &out), c.ok);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(static_cast<bool>(xr.rrtr()), c.rrtr);
        EXPECT_EQ(xr.dlrr().sub_blocks().size(), c.dlrr_items);
        EXPECT_EQ(xr.target_bitrate() ? xr.target_bitrate()->GetTargetBitrates().size() : 0u,
                  c.bitrate_items);
    }
    // The replacing target-bitrate block holds only its own item.
    ExtendedReports xr;
    std::string out;
    // Index 4 is the row with two target bitrate blocks. The first held layers 1 and 2, so finding
    // 3, from the byte 0x33, proves that the second replaced them.
    ASSERT_TRUE(ParseXr(xr, Xr(cases[4].blocks), &out));
    EXPECT_EQ(xr.target_bitrate()->GetTargetBitrates()[0].spatial_layer, 3);

    // Valid as a common header with no payload, but without room for the sender SSRC that an
    // extended report needs.
    std::vector<uint8_t> tiny = {0x80, 207, 0, 0};
    CommonHeader header;
    ASSERT_TRUE(header.Parse(tiny.data(), tiny.size()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(xr.Parse(header));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Packet is too small to be an ExtendedReports packet.");
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
