/*
 * Builds RTCP receiver and sender reports and compares the bytes with hand-written ones, then
 * parses bytes back and compares the fields. Parsing takes two steps: CommonHeader reads the first
 * four bytes and finds the payload, then the report's Parse works from that header. MakeBlock
 * supplies report blocks to both report types. Refused input is checked through the return value
 * and through the message the code prints to stdout, which the tests capture around the failing
 * call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rtcp/receiver_report.h"
#include "media/rtcp/sender_report.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
namespace {

// The fields get mostly distinct byte patterns, so swapped fields or a wrong byte order show up in
// the layout comparison. Cumulative lost is the setter that can refuse, because only 24 bits are
// available for it.
ReportBlock MakeBlock(uint32_t ssrc) {
    ReportBlock block;
    block.SetMediaSsrc(ssrc);
    block.SetFractionLost(0x40);
    EXPECT_TRUE(block.SetCumulativeLost(0x010203));
    block.SetExtHighestSeqNum(0x11223344);
    block.SetJitter(0x55);
    block.SetLastSr(0x66778899);
    block.SetDelayLastSr(0xAABBCCDD);
    return block;
}

TEST(RtcpReportTest, ReceiverReportLayouts) {
    ReceiverReport rr;
    rr.SetSenderSsrc(0x01020304);
    // 0x80 is version 2 with a block count of 0. The length field counts 32-bit words minus one: 8
    // / 4 - 1 = 1.
    EXPECT_EQ(rr.Build(), (std::vector<uint8_t>{0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4}));

    ASSERT_TRUE(rr.AddReportBlock(MakeBlock(0x0A0B0C0D)));
    // One block adds 24 bytes, so the length becomes 32 / 4 - 1 = 7 and the count in the first
    // byte becomes 1. Fraction lost (0x40) shares a word with the three bytes of cumulative lost.
    const std::vector<uint8_t> expected = {0x81, 0xC9, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04,
                                           0x0A, 0x0B, 0x0C, 0x0D, 0x40, 0x01, 0x02, 0x03,
                                           0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x55,
                                           0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
    const std::vector<uint8_t> built = rr.Build();
    EXPECT_EQ(built, expected);

    CommonHeader header;
    ASSERT_TRUE(header.Parse(built.data(), built.size()));
    ReceiverReport parsed;
    ASSERT_TRUE(parsed.Parse(header));
    EXPECT_EQ(parsed.sender_ssrc(), 0x01020304u);
    ASSERT_EQ(parsed.report_blocks().size(), 1u);
    const ReportBlock& b = parsed.report_blocks()[0];
    EXPECT_EQ(b.source_ssrc(), 0x0A0B0C0Du);
    EXPECT_EQ(b.fraction_lost(), 0x40);
    EXPECT_EQ(b.cumulative_lost(), 0x010203u);
    EXPECT_EQ(b.extended_high_seq_num(), 0x11223344u);
    EXPECT_EQ(b.jitter(), 0x55u);
    EXPECT_EQ(b.last_sr(), 0x66778899u);
    EXPECT_EQ(b.delay_since_last_sr(), 0xAABBCCDDu);
}

TEST(RtcpReportTest, LimitsAndMessages) {
    ReceiverReport rr;
    // The block count has five bits in the first byte, so 31 is the largest number a report can
    // carry.
    for (uint32_t i = 0; i < 31; ++i) {
        ASSERT_TRUE(rr.AddReportBlock(MakeBlock(i)));
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rr.AddReportBlock(MakeBlock(99)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Max report blocks reached.");
    EXPECT_EQ(rr.report_blocks().size(), 31u);
    // 4 header bytes, 4 SSRC bytes and 31 * 24 block bytes make 752, so the refused block added
    // nothing.
    EXPECT_EQ(rr.BlockLength(), 752u);

    ReportBlock block;
    EXPECT_TRUE(block.SetCumulativeLost((1u << 24) - 1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(block.SetCumulativeLost(1u << 24));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cumulative lost is too big to fit into Report Block");
    // The refused value 2^24 leaves the earlier maximum in place.
    EXPECT_EQ(block.cumulative_lost(), (1u << 24) - 1);

    std::vector<uint8_t> raw(24, 0);
    // Bytes 5 to 7 follow the SSRC and the fraction-lost byte. All ones must read as 16777215, not
    // as a negative number.
    raw[5] = raw[6] = raw[7] = 0xFF;
    ASSERT_TRUE(block.Parse(raw.data(), raw.size()));
    EXPECT_EQ(block.cumulative_lost(), 16777215u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(block.Parse(raw.data(), 23));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Report Block should be 24 bytes long");
}

TEST(RtcpReportTest, ParseRejectsShortPayloads) {
    // Count 2 needs 4 + 48 = 52 payload bytes.
    std::vector<uint8_t> packet(4 + 52, 0);
    packet[0] = 0x82;
    packet[1] = 201;
    packet[3] = 13;
    CommonHeader header;
    ASSERT_TRUE(header.Parse(packet.data(), packet.size()));
    ReceiverReport rr;
    EXPECT_TRUE(rr.Parse(header));
    EXPECT_EQ(rr.report_blocks().size(), 2u);

    // A 51-byte payload: the header says 13 words and 1 padding byte.
    packet[0] = 0xA2;
    // With padding bit 0x20 set in the first byte, the packet's last byte holds the padding
    // length, which leaves 52 - 1 = 51 bytes of payload.
    packet.back() = 1;
    ASSERT_TRUE(header.Parse(packet.data(), packet.size()));
    ASSERT_EQ(header.payload_size_bytes(), 51u);
    ReceiverReport kept;
    // Set beforehand to show that a failed parse does not overwrite the sender SSRC.
    kept.SetSenderSsrc(7);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(kept.Parse(header));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Packet is too small to contain all the data.");
    EXPECT_EQ(kept.sender_ssrc(), 7u);

    // One block needs 24 + 24 bytes; 44 are given.
    std::vector<uint8_t> sr(4 + 44, 0);
    sr[0] = 0x81;
    sr[1] = 200;
    sr[3] = 11;
    CommonHeader sr_header;
    ASSERT_TRUE(sr_header.Parse(sr.data(), sr.size()));
    SenderReport parsed_sr;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parsed_sr.Parse(sr_header));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Packet is too small to contain all the data.");
}

TEST(RtcpReportTest, SenderReportLayoutAndRoundTrip) {
    SenderReport sr;
    sr.SetSenderSsrc(0x11111111);
    sr.SetNtp(NtpTime(0x22222222, 0x33333333));
    sr.SetRtpTimestamp(0x44444444);
    sr.SetPacketCount(0x55555555);
    sr.SetOctetCount(0x66666666);
    std::vector<uint8_t> built = sr.Build();
    ASSERT_EQ(built.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + 8),
              (std::vector<uint8_t>{0x80, 0xC8, 0x00, 0x06, 0x11, 0x11, 0x11, 0x11}));
    // Field 0, the SSRC, is covered by the comparison above. Field 1 starts at byte 8 and must
    // hold 0x22 four times; field 5 starts at byte 24 and must hold 0x66.
    for (int field = 1; field < 6; ++field) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(built[4 + 4 * field + i], 0x11 * (field + 1));
        }
    }
    ASSERT_TRUE(sr.AddReportBlock(MakeBlock(5)));
    built = sr.Build();
    // 28 bytes plus one 24-byte block is 52, hence the length field 52 / 4 - 1 = 12.
    ASSERT_EQ(built.size(), 52u);
    EXPECT_EQ(built[0], 0x81);
    EXPECT_EQ(built[3], 12);

    CommonHeader header;
    ASSERT_TRUE(header.Parse(built.data(), built.size()));
    SenderReport parsed;
    ASSERT_TRUE(parsed.Parse(header));
    EXPECT_EQ(parsed.sender_ssrc(), 0x11111111u);
    EXPECT_EQ(parsed.ntp().seconds(), 0x22222222u);
    EXPECT_EQ(parsed.ntp().fractions(), 0x33333333u);
    EXPECT_EQ(parsed.rtp_timestamp(), 0x44444444u);
    EXPECT_EQ(parsed.sender_packet_count(), 0x55555555u);
    EXPECT_EQ(parsed.sender_octet_count(), 0x66666666u);
    ASSERT_EQ(parsed.report_blocks().size(), 1u);
    EXPECT_EQ(parsed.report_blocks()[0].source_ssrc(), 5u);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
