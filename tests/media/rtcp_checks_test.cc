/*
 * Verifies that a failed RTCP check ends the process with a fixed report, and that packet writers
 * use such a check to compare the bytes written with the size they announced. Failures that end
 * the process run as death tests, whose expected text is a regular expression matched against
 * stderr.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/rtcp/checks.h"
#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"

namespace netsdk {
namespace {

TEST(RtcpChecksDeathTest, FatalMessageAborts) {
    EXPECT_DEATH(rtc_FatalMessage("file.cc", 12, "boom"),
                 "\n\n#\n# Fatal error in file.cc, line 12\n# last system error: 0\n# boom\n#\n");
}

TEST(RtcpChecksDeathTest, CheckEqFailsWithOperands) {
    const size_t index = 16;
    const size_t index_end = 20;
    // The report carries the operand text as well as the values, so the local names are part of
    // the expected message.
    EXPECT_DEATH(NETSDK_RTC_CHECK_EQ(index, index_end),
                 "# Fatal error in .*, line [0-9]+\n# last system error: 0\n# Check failed: index "
                 "== index_end \\(16 vs\\. 20\\)\n# \n#\n");
    // A negative int never equals an unsigned value of the same bits.
    EXPECT_DEATH(NETSDK_RTC_CHECK_EQ(-1, 0xFFFFFFFFu), "Check failed: -1 == 0xFFFFFFFFu");
}

TEST(RtcpChecksDeathTest, CheckedDivExact) {
    EXPECT_EQ(rtc::CheckedDivExact(size_t{12}, size_t{4}), 3u);
    EXPECT_DEATH(rtc::CheckedDivExact(7, 4),
                 "Check failed: a % b == 0\n# 7 is not evenly divisible by 4");
}

TEST(RtcpChecksTest, CheckEqImplResults) {
    // Null means equal. On a mismatch the result is a heap string that the caller must delete.
    EXPECT_EQ(rtc::CheckEqImpl(3, 3u, "a == b"), nullptr);
    std::string* text = rtc::CheckEqImpl(std::string("x"), std::string("y"), "s == t");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, "s == t (x vs. y)");
    delete text;
    // Where unsigned long has 32 bits, -1 converts to this very value, yet the two must still
    // count as different.
    text = rtc::CheckEqImpl(-1, 4294967295ul, "n == u");
    ASSERT_NE(text, nullptr);
    delete text;
}

// Packets whose size disagrees with what their Create writes end the process.
class LyingFir : public webrtc::rtcp::Fir {
public:
    // The true size is 4 header bytes, 8 for the SSRCs and 8 for one request, so 20 are written
    // against 24 announced.
    size_t BlockLength() const override { return Fir::BlockLength() + 4; }
};

class LyingXr : public webrtc::rtcp::ExtendedReports {
public:
    size_t BlockLength() const override { return ExtendedReports::BlockLength() - 4; }
};

TEST(RtcpChecksDeathTest, CreateChecksItsLength) {
    uint8_t buffer[64] = {};
    size_t index = 0;
    LyingFir fir;
    fir.AddRequestTo(1, 2);
    EXPECT_DEATH(fir.Create(buffer, &index, sizeof(buffer), nullptr),
                 "Check failed: \\*index == index_end \\(20 vs\\. 24\\)");
    LyingXr xr;
    webrtc::rtcp::Rrtr rrtr;
    xr.SetRrtr(rrtr);
    // index is still 0, because the Create above ran in the death test's child process. The header
    // and SSRC take 8 bytes and the Rrtr block 12, against 16 announced.
    EXPECT_DEATH(xr.Create(buffer, &index, sizeof(buffer), nullptr),
                 "Check failed: \\*index == index_end \\(20 vs\\. 16\\)");
}

}  // namespace
}  // namespace netsdk
