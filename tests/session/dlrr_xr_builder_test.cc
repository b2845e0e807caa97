/*
 * Tests that a reference time report noted by XRBuilder is answered with a DLRR block naming that
 * report and the delay since it. A typical test sets the sender SSRC, feeds a report in, asks
 * whether an answer is due, then builds the answer into a byte buffer and parses it back with the
 * RTCP classes. Building an answer also changes the builder: the report counts as answered and the
 * send interval starts anew. Time moves by advancing the tick count, so an hour passes without
 * waiting.
 */
#include "session/xr_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/rtcp_packet.h"
#include "osal/osal.h"

namespace {

using netsdk::webrtc::rtcp::CommonHeader;
using netsdk::webrtc::rtcp::ExtendedReports;
using vexqorm::XRBuilder;

class XRBuilderTest : public ::testing::Test {
protected:
    // The advanced tick count belongs to the process, not to the fixture, so it is put back before
    // the next test runs.
    void TearDown() override { OS_ResetTickCountForTest(); }

    // Builds the answer and parses it back.
    ExtendedReports BuildAndParse() {
        // The fill is not zero, so a byte the builder left unwritten would reach the parser as
        // 0xEE.
        std::vector<uint8_t> buffer(1024, 0xEE);
        size_t length = 0;
        EXPECT_TRUE(mXr.BuildDlrr(buffer.data(), length, 1024));
        // 4 bytes of RTCP header, 4 of sender SSRC, 4 of block header and one sub-block of 12.
        EXPECT_EQ(24u, length);
        CommonHeader header;
        EXPECT_TRUE(header.Parse(buffer.data(), length));
        EXPECT_EQ(ExtendedReports::kPacketType, header.type());
        ExtendedReports xr;
        EXPECT_TRUE(xr.Parse(header));
        return xr;
    }

    XRBuilder mXr;
};

TEST(CompactNtpTest, KnownValues) {
    // The compact form keeps the low 16 bits of the seconds and the high 16 bits of the fraction.
    // The Unix epoch is 2208988800 s, or 0x83AA7E80, which leaves 0x7E80 on top; 1500 ms adds 1 s
    // and half of 65536, 0x8000.
    EXPECT_EQ(0x7E800000u, vexqorm::msToCompactNtp(0));
    EXPECT_EQ(0x7E818000u, vexqorm::msToCompactNtp(1500));
    int64_t seconds = 0;
    int64_t fraction = 0;
    vexqorm::msToNtp(1250, seconds, fraction);
    EXPECT_EQ(2208988801LL, seconds);
    EXPECT_EQ(1073741824LL, fraction);
}

TEST_F(XRBuilderTest, AnswersOnlyWithSenderSsrcAndANonZeroLastRr) {
    mXr.IncomingRRTRPacket(0xABCD, 0x12345678);
    EXPECT_FALSE(mXr.NeedSendDlrrReport());
    mXr.SetSenderSSRC(0x1111);
    mXr.IncomingRRTRPacket(0xABCD, 0);
    EXPECT_FALSE(mXr.NeedSendDlrrReport());
    mXr.IncomingRRTRPacket(0xABCD, 0x12345678);
    EXPECT_TRUE(mXr.NeedSendDlrrReport());
}

TEST_F(XRBuilderTest, AnswerCarriesTheReportAndTheDelaySinceIt) {
    mXr.SetSenderSSRC(0x01020304);
    mXr.IncomingRRTRPacket(0xA0B0C0D0, 0x7E812345);
    OS_AdvanceTickCountForTest(250);
    ExtendedReports xr = BuildAndParse();
    EXPECT_EQ(0x01020304u, xr.sender_ssrc());
    EXPECT_FALSE(xr.rrtr().has_value());
    ASSERT_EQ(1u, xr.dlrr().sub_blocks().size());
    const auto& item = xr.dlrr().sub_blocks()[0];
    EXPECT_EQ(0xA0B0C0D0u, item.ssrc);
    EXPECT_EQ(0x7E812345u, item.last_rr);
    // 250 ms at least, in 1/65536 s, less one for the truncation of both ends.
    EXPECT_GE(item.delay_since_last_rr, 16383u);
    EXPECT_LT(item.delay_since_last_rr, 60u * 65536u);
}

TEST_F(XRBuilderTest, EachReportOnceAndAnswersAnIntervalApart) {
    mXr.SetSenderSSRC(7);
    mXr.SetSendTimeInterval(3600000);
    mXr.IncomingRRTRPacket(1, 100);
    ASSERT_TRUE(mXr.NeedSendDlrrReport());
    BuildAndParse();
    EXPECT_FALSE(mXr.NeedSendDlrrReport());
    // The whole interval has passed, yet a report already answered is not due again.
    OS_AdvanceTickCountForTest(3600000);
    EXPECT_FALSE(mXr.NeedSendDlrrReport());

    // A newer report waits for the interval after the last answer.
    mXr.IncomingRRTRPacket(1, 200);
    EXPECT_TRUE(mXr.NeedSendDlrrReport());
    EXPECT_EQ(200u, BuildAndParse().dlrr().sub_blocks()[0].last_rr);
    mXr.IncomingRRTRPacket(1, 300);
    EXPECT_FALSE(mXr.NeedSendDlrrReport());
    OS_AdvanceTickCountForTest(3600000);
    EXPECT_TRUE(mXr.NeedSendDlrrReport());
}

TEST_F(XRBuilderTest, DefaultIntervalIs500Ms) {
    mXr.SetSenderSSRC(7);
    mXr.IncomingRRTRPacket(1, 100);
    BuildAndParse();
    mXr.IncomingRRTRPacket(1, 200);
    OS_AdvanceTickCountForTest(500);
    EXPECT_TRUE(mXr.NeedSendDlrrReport());
}

TEST_F(XRBuilderTest, ResetDropsThePendingReport) {
    mXr.SetSenderSSRC(7);
    mXr.IncomingRRTRPacket(1, 100);
    mXr.Reset();
    mXr.SetSenderSSRC(7);
    EXPECT_FALSE(mXr.NeedSendDlrrReport());
}

TEST_F(XRBuilderTest, BadBufferBuildsNothing) {
    mXr.SetSenderSSRC(7);
    mXr.IncomingRRTRPacket(1, 100);
    // Less than the 24 bytes an answer takes, so the build must fail on the capacity passed in.
    uint8_t small[16];
    size_t length = 0;
    EXPECT_FALSE(mXr.BuildDlrr(nullptr, length, 1024));
    EXPECT_FALSE(mXr.BuildDlrr(small, length, 0));
    EXPECT_FALSE(mXr.BuildDlrr(small, length, sizeof(small)));
    EXPECT_EQ(0u, length);
    // Nothing was answered yet.
    EXPECT_TRUE(mXr.NeedSendDlrrReport());
}

}  // namespace
