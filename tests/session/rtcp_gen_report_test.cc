/*
 * Has a ReceiverReportBuilder write receiver reports and RRTR blocks into a buffer, then parses
 * them back with the RTCP classes; the loss figures come from packet statistics fed with generated
 * RTP. A receiver report needs a media SSRC and a sender report not yet answered; building it
 * consumes that sender report and starts the wait for the next. The RRTR needs no sender report
 * and keeps its own one-second spacing. Due times are checked by shifting the shared engine clock.
 * Conversion to NTP time and the round trip from DLRR are tested as plain arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/xr_blocks.h"
#include "osal/osal.h"
#include "session/packet_statistics.h"
#include "session/rtcp_feedback.h"
#include "stats_test_packets.h"

namespace {

using netsdk::webrtc::rtcp::CommonHeader;
using netsdk::webrtc::rtcp::ExtendedReports;
using netsdk::webrtc::rtcp::ReceiverReport;
using netsdk::webrtc::rtcp::ReceiveTimeInfo;
using vexqorm::ReceiverReportBuilder;
using vexqorm::RttFromDlrr;

class RtcpGenReportTest : public ::testing::Test {
protected:
    void TearDown() override { OS_ResetTickCountForTest(); }

    // Sends the numbers from `from` to `to`, both included. With skip_mod 10 it leaves out those
    // ending in 5, so 1 to 100 loses ten and keeps both ends; 0 skips nothing and is tested first
    // to avoid a division by zero.
    void Feed(Plexa::PacketStatistcs& stats, uint16_t from, uint16_t to, uint16_t skip_mod) {
        // The counter is wider than the 16-bit bounds, so the loop also ends when `to` is 65535.
        for (uint32_t s = from; s <= to; ++s) {
            if (skip_mod != 0 && s % skip_mod == skip_mod / 2u) {
                continue;
            }
            const std::vector<uint8_t> p = vextest::MakeRtp(static_cast<uint16_t>(s), 90 * s);
            uint64_t useq = 0;
            uint64_t uts = 0;
            stats.onOneRtpPacket(p.data(), p.size(), &useq, &uts, OS_GetTickCount());
        }
    }

    uint8_t mBuffer[1024] = {};
};

TEST_F(RtcpGenReportTest, NtpConversion) {
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    ReceiverReportBuilder::msToNtp(1500, &seconds, &fraction);
    // NTP counts from 1900, 2208988800 seconds before the Unix epoch. 1500 ms adds one second, and
    // the remaining half second is 2^31 of 2^32 fraction units.
    EXPECT_EQ(seconds, 2208988801u);
    EXPECT_EQ(fraction, 2147483648u);
    ReceiverReportBuilder::msToNtp(0, &seconds, &fraction);
    EXPECT_EQ(seconds, 2208988800u);
    EXPECT_EQ(fraction, 0u);
    // 1500 ms: seconds low 16 bits 0x4E81 (2208988801 & 0xFFFF), half a second.
    EXPECT_EQ(ReceiverReportBuilder::msToCompactNtp(1500), ((2208988801u & 0xFFFF) << 16) + 0x8000);
    // Negative times round down to the earlier second: -500 ms is second -1 plus half a second, so
    // the fraction stays positive.
    ReceiverReportBuilder::msToNtp(-500, &seconds, &fraction);
    EXPECT_EQ(seconds, 2208988799u);
    EXPECT_EQ(fraction, 2147483648u);
}

TEST_F(RtcpGenReportTest, NoReportBeforeSenderReportOrSsrc) {
    ReceiverReportBuilder builder;
    EXPECT_FALSE(builder.NeedSendReport());
    EXPECT_FALSE(builder.NeedSendRRTRReport());
    builder.IncomingSRPacket(1, 2);
    EXPECT_FALSE(builder.NeedSendReport());
    builder.SetMediaSSRC(0xAABBCCDD);
    // The sender report that came before the SSRC was kept, so setting the SSRC is enough to make
    // a report due.
    EXPECT_TRUE(builder.NeedSendReport());
}

TEST_F(RtcpGenReportTest, ReceiverReportParsesBack) {
    Plexa::PacketStatistcs stats(nullptr, 600);
    Feed(stats, 1, 100, 10);  // 10 of 100 lost
    ReceiverReportBuilder builder;
    builder.SetSenderSSRC(11);
    builder.SetMediaSSRC(0xAABBCCDD);
    builder.IncomingSRPacket(65539, 0x80000000u);
    OS_AdvanceTickCountForTest(1000);

    size_t index = 0;
    ASSERT_TRUE(builder.BuildRR(mBuffer, &index, sizeof(mBuffer), stats));
    // 8 bytes of header and sender SSRC plus one 24-byte report block.
    EXPECT_EQ(index, 32u);
    CommonHeader header;
    ASSERT_TRUE(header.Parse(mBuffer, index));
    ASSERT_EQ(header.type(), ReceiverReport::kPacketType);
    ReceiverReport rr;
    ASSERT_TRUE(rr.Parse(header));
    EXPECT_EQ(rr.sender_ssrc(), 11u);
    ASSERT_EQ(rr.report_blocks().size(), 1u);
    const auto& block = rr.report_blocks()[0];
    EXPECT_EQ(block.source_ssrc(), 0xAABBCCDDu);
    // The fraction is in 1/256 and cut down: 10 * 256 / 100 = 25.6 gives 25.
    EXPECT_EQ(block.fraction_lost(), 25);
    EXPECT_EQ(block.cumulative_lost(), 10u);
    EXPECT_EQ(block.extended_high_seq_num(), 100u);
    // This is the middle 32 bits of the NTP time: 65539 keeps its low 16 bits, 3, and 3 * 65536
    // plus the top half of the fraction, 32768, makes 229376.
    EXPECT_EQ(block.last_sr(), 229376u);
    // Exactly one second of engine clock since the sender report, unless the clock ticked
    // between the two readings.
    EXPECT_GE(block.delay_since_last_sr(), 65536u);
    // The delay is in 1/65536 s, so 66 units are just over 1 ms and the limit leaves about 50 ms
    // for a slow run.
    EXPECT_LE(block.delay_since_last_sr(), 65536u + 66 * 50);

    // The sender report is consumed: the next report waits for a new one and 5000 ms.
    EXPECT_FALSE(builder.NeedSendReport());
    // A new sender report alone does not make a report due; the interval since the last build must
    // pass as well.
    builder.IncomingSRPacket(1, 2);
    EXPECT_FALSE(builder.NeedSendReport());
    OS_AdvanceTickCountForTest(5000);
    EXPECT_TRUE(builder.NeedSendReport());

    // The next report covers only the new interval.
    Feed(stats, 101, 150, 0);
    // The builder writes at index and moves it on, so it goes back to zero for a packet at the
    // start of the buffer.
    index = 0;
    ASSERT_TRUE(builder.BuildRR(mBuffer, &index, sizeof(mBuffer), stats));
    ASSERT_TRUE(header.Parse(mBuffer, index));
    ASSERT_TRUE(rr.Parse(header));
    EXPECT_EQ(rr.report_blocks()[0].cumulative_lost(), 0u);
    EXPECT_EQ(rr.report_blocks()[0].fraction_lost(), 0);
    EXPECT_EQ(rr.report_blocks()[0].extended_high_seq_num(), 150u);
}

TEST_F(RtcpGenReportTest, ResetClearsSenderSsrc) {
    Plexa::PacketStatistcs stats(nullptr, 50);
    Feed(stats, 1, 5, 0);
    ReceiverReportBuilder builder;
    builder.SetSenderSSRC(11);
    // The media SSRC and the sender report are set after the reset because a report needs both;
    // the sender SSRC is left out so that its cleared value shows.
    builder.Reset();
    builder.SetMediaSSRC(7);
    builder.IncomingSRPacket(1, 2);
    size_t index = 0;
    ASSERT_TRUE(builder.BuildRR(mBuffer, &index, sizeof(mBuffer), stats));
    CommonHeader header;
    ReceiverReport rr;
    ASSERT_TRUE(header.Parse(mBuffer, index));
    ASSERT_TRUE(rr.Parse(header));
    EXPECT_EQ(rr.sender_ssrc(), 0u);
    EXPECT_EQ(rr.report_blocks()[0].source_ssrc(), 7u);
}

TEST_F(RtcpGenReportTest, SendTimeIntervalSpacesTheReports) {
    struct Case {
        const char* name;
        std::function<void(ReceiverReportBuilder&)> setup;
        int64_t interval;
    };
    const Case cases[] = {
        {"default", [](ReceiverReportBuilder&) {}, 5000},
        {"longer", [](ReceiverReportBuilder& b) { b.SetSendTimeInterval(20000); }, 20000},
        {"shorter", [](ReceiverReportBuilder& b) { b.SetSendTimeInterval(250); }, 250},
        {"reset restores the default",
         [](ReceiverReportBuilder& b) {
             b.SetSendTimeInterval(250);
             b.Reset();
         },
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine clock keeps running under the test offset: a run counts only when no tick
        // fell while the report took its time, nor between setting the clock and the check.
        bool clean = false;
        for (int attempt = 0; attempt < 1000 && !clean; ++attempt) {
            OS_ResetTickCountForTest();
            // New statistics and a new builder per attempt, so a run given up halfway leaves no
            // report time behind.
            Plexa::PacketStatistcs stats(nullptr, 50);
            Feed(stats, 1, 5, 0);
            ReceiverReportBuilder builder;
            c.setup(builder);
            builder.SetMediaSSRC(7);
            builder.IncomingSRPacket(1, 2);
            size_t index = 0;
            const int64_t sent = OS_GetTickCount();
            // The spacing is measured from this build. If a tick falls during it, the send time is
            // not known exactly and the run is repeated.
            ASSERT_TRUE(builder.BuildRR(mBuffer, &index, sizeof(mBuffer), stats));
            if (OS_GetTickCount() != sent) {
                continue;
            }
            // The first sender report has been used up; without a second one the builder would
            // stay not due whatever the clock says.
            builder.IncomingSRPacket(3, 4);
            // Stops one ms short of the interval. Unlike the transport feedback, a report is due
            // at exactly the interval, so a single further tick must turn the check true.
            OS_AdvanceTickCountForTest(sent + c.interval - 1 - OS_GetTickCount());
            const bool early = builder.NeedSendReport();
            if (OS_GetTickCount() != sent + c.interval - 1) {
                continue;
            }
            clean = true;
            EXPECT_FALSE(early);
            OS_AdvanceTickCountForTest(1);
            EXPECT_TRUE(builder.NeedSendReport());
        }
        EXPECT_TRUE(clean);
    }
}

TEST_F(RtcpGenReportTest, BadInputAndShortBuffer) {
    Plexa::PacketStatistcs stats(nullptr, 50);
    ReceiverReportBuilder builder;
    builder.SetMediaSSRC(7);
    builder.IncomingSRPacket(1, 2);
    size_t index = 0;
    testing::internal::CaptureStdout();
    // A null buffer or zero size is refused before the sender report is consumed, so the report is
    // still due afterwards.
    EXPECT_FALSE(builder.BuildRR(nullptr, &index, 1024, stats));
    EXPECT_FALSE(builder.BuildRR(mBuffer, &index, 0, stats));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "buildRR failed with error input\nbuildRR failed with error input\n");
    EXPECT_TRUE(builder.NeedSendReport());

    testing::internal::CaptureStdout();
    // 16 bytes are half of the 32 the report needs. This failure comes later than the input check,
    // so it uses up the sender report while index stays put.
    EXPECT_FALSE(builder.BuildRR(mBuffer, &index, 16, stats));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "failed create ReceiverReport report buffer\n");
    EXPECT_EQ(index, 0u);
    // Consumed all the same.
    EXPECT_FALSE(builder.NeedSendReport());

    EXPECT_FALSE(builder.BuildRRTR(nullptr, &index, 1024));
    EXPECT_FALSE(builder.BuildRRTR(mBuffer, &index, -1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(builder.BuildRRTR(mBuffer, &index, 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed create RRTR report buffer\n");
    // A failed RRTR does not start the one-second wait, so it can be tried again at once.
    EXPECT_TRUE(builder.NeedSendRRTRReport());
}

TEST_F(RtcpGenReportTest, RrtrParsesBackAndRepeatsEverySecond) {
    ReceiverReportBuilder builder;
    builder.SetSenderSSRC(11);
    builder.SetMediaSSRC(7);
    ASSERT_TRUE(builder.NeedSendRRTRReport());
    // Place it after 12 bytes already in the buffer.
    size_t index = 12;
    const int64_t before = OS_GetTickCount();
    ASSERT_TRUE(builder.BuildRRTR(mBuffer, &index, sizeof(mBuffer)));
    const int64_t after = OS_GetTickCount();
    // The 20 bytes are the 4-byte header, the 4-byte sender SSRC and a 12-byte RRTR block.
    EXPECT_EQ(index, 12u + 20u);

    CommonHeader header;
    ASSERT_TRUE(header.Parse(mBuffer + 12, index - 12));
    ASSERT_EQ(header.type(), ExtendedReports::kPacketType);
    ExtendedReports xr;
    ASSERT_TRUE(xr.Parse(header));
    EXPECT_EQ(xr.sender_ssrc(), 11u);
    ASSERT_TRUE(xr.rrtr().has_value());
    const auto ntp = xr.rrtr()->ntp();
    // Undoes the NTP conversion. The product needs 64 bits, and the shift drops the remainder, so
    // the result can come out 1 ms low; hence `before - 1` below.
    const int64_t ms = (static_cast<int64_t>(ntp.seconds()) - 2208988800LL) * 1000 +
                       static_cast<int64_t>((uint64_t{ntp.fractions()} * 1000) >> 32);
    EXPECT_GE(ms, before - 1);
    EXPECT_LE(ms, after);

    EXPECT_FALSE(builder.NeedSendRRTRReport());
    OS_AdvanceTickCountForTest(1000);
    EXPECT_TRUE(builder.NeedSendRRTRReport());
}

TEST_F(RtcpGenReportTest, RoundTripFromDlrr) {
    const uint32_t last_rr = 0x12345678;
    int64_t rtt = -1;
    // Times are compact NTP, in 1/65536 s. The result is (now - last_rr - delay) * 1000 >> 16, so
    // 6554 units give 100 ms. In the wrap case the 32-bit difference is 0x2000, less the delay
    // 0x1000, which gives 62 ms.
    struct Case {
        uint32_t now;
        uint32_t last_rr;
        uint32_t delay;
        bool sample;
        int64_t rtt;
    } cases[] = {
        // 0.1 s after the delay: 6553.6 units.
        {last_rr + 3277 + 6554, last_rr, 3277, true, 100},
        // The peer saw no RRTR yet.
        {last_rr, 0, 0, false, 0},
        // A delay longer than the time since the RRTR: no sample.
        {last_rr + 100, last_rr, 200, false, 0},
        // Across the wrap of the compact NTP clock.
        {0x00001000u, 0xFFFFF000u, 0x1000, true, (0x1000 * 1000) >> 16},
        // Ten minutes: too long for 32-bit arithmetic after the * 1000.
        {last_rr + 600u * 65536u, last_rr, 0, true, 600000},
    };
    for (const Case& c : cases) {
        // Set back before each call so that a refused sample can be seen to leave the output
        // untouched.
        rtt = -1;
        const bool got = RttFromDlrr(c.now, ReceiveTimeInfo(1, c.last_rr, c.delay), &rtt);
        EXPECT_EQ(got, c.sample) << c.now;
        if (c.sample) {
            EXPECT_EQ(rtt, c.rtt) << c.now;
        } else {
            EXPECT_EQ(rtt, -1);
        }
    }
}

}  // namespace
