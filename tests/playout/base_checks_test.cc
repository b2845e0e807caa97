#include "playout/base/checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "playout/base/logging.h"
#include "playout/base/metrics.h"
#include "playout/base/stream_id.h"
#include "playout/base/trace_event.h"

namespace {

TEST(PlayoutChecksDeathTest, FailedComparisonWritesValuesAndAborts) {
    const int a = 0;
    const int b = 2;
    EXPECT_EXIT(RTC_CHECK_EQ(a, b), ::testing::KilledBySignal(SIGABRT),
                "\n\n#\n# Fatal error in [^\n]*base_checks_test\\.cc, line [0-9]+\n"
                "# last system error: [0-9]+\n"
                "# Check failed: a == b \\(0 vs\\. 2\\)\n"
                "# \n"
                "#\n$");
}

TEST(PlayoutChecksDeathTest, FailedConditionWritesItsTextAndDetail) {
    const bool ok = false;
    EXPECT_EXIT(RTC_CHECK(ok) << "detail", ::testing::KilledBySignal(SIGABRT),
                "# Check failed: ok\n# detail\n#\n$");
}

TEST(PlayoutChecksDeathTest, MixedSignednessComparesByValue) {
    const int negative = -1;
    const size_t big = 1;
    // Under the usual conversions -1 would become the largest size_t and this comparison would
    // fail.
    RTC_CHECK_LT(negative, big);
    // A plain != would convert -1 to unsigned and find both sides equal.
    RTC_CHECK_NE(negative, static_cast<unsigned>(-1));
    EXPECT_EXIT(RTC_CHECK_GE(negative, big), ::testing::KilledBySignal(SIGABRT),
                "Check failed: negative >= big \\(-1 vs\\. 1\\)");
}

TEST(PlayoutChecks, PassingChecksDoNotEvaluateTheirMessage) {
    int evaluated = 0;
    const auto side_effect = [&evaluated] { return ++evaluated; };
    RTC_CHECK(true) << side_effect();
    RTC_CHECK_EQ(1, 1) << side_effect();
    RTC_DCHECK_LE(1, 2) << side_effect();
    EXPECT_EQ(0, evaluated);
}

TEST(PlayoutStreamId, SixteenBytesFillItWithoutTerminator) {
    webrtc::StreamId id;
    EXPECT_TRUE(id.empty());
    // All 16 bytes are used and no terminator follows, so the string below is built with an
    // explicit length.
    id.Set("0123456789abcdef", 16);
    EXPECT_EQ(16u, id.size());
    EXPECT_EQ(std::string("0123456789abcdef"), std::string(id.data(), 16));
    id.Set("ab", 2);
    EXPECT_EQ(2u, id.size());
    // After a shorter Set the text ends at its new length, although 16 bytes were stored before.
    EXPECT_STREQ("ab", id.data());
    webrtc::StreamId other;
    other.Set("ab", 2);
    // The other id never held the longer text, so equality must not depend on leftovers from an
    // earlier Set.
    EXPECT_EQ(id, other);
}

TEST(PlayoutStreamIdDeathTest, SeventeenBytesAreFatal) {
    webrtc::StreamId id;
    EXPECT_EXIT(id.Set("0123456789abcdefg", 17), ::testing::KilledBySignal(SIGABRT),
                "Check failed: size <= kMaxSize \\(17 vs\\. 16\\)");
}

TEST(PlayoutDiagnostics, AreSwitchedOff) {
    int built = 0;
    const auto side_effect = [&built] { return ++built; };
    RTC_LOG(LS_ERROR) << side_effect();
    RTC_LOG(LS_WARNING) << side_effect();
    EXPECT_EQ(0, built);
    EXPECT_FALSE(rtc::LogMessage::Loggable(rtc::LS_ERROR));
    EXPECT_EQ(rtc::LS_NONE, rtc::LogMessage::GetMinLogSeverity());

    EXPECT_EQ(nullptr, webrtc::metrics::HistogramFactoryGetCounts("Name", 1, 100, 50));
    // The factory yields null for histograms, so the macro has to cope without one.
    RTC_HISTOGRAM_COUNTS("Name", 5, 1, 100, 50);

    // The result is a pointer to a flag that is read through it, so it must be valid even with
    // tracing off.
    EXPECT_EQ(0, *webrtc::EventTracer::GetCategoryEnabled("webrtc"));
    TRACE_EVENT0("webrtc", "Scope");
}

}  // namespace
