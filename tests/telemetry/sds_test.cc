/*
 * Checks how sds strings grow, copy and format, and the exact lines the log calls print to stdout.
 * A growing call may move the string, so the tests assign its result back to s, except where
 * failure is expected and the old pointer must be kept.
 */
#include "telemetry/sds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "telemetry/qzb_log.h"

namespace {

TEST(SdsTest, GrowthDoublesBelowOneMebibyteAndAddsOneAbove) {
    sds s = sdsnewlen("0123456789", 10);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0u, sdsavail(s));
    // Eleven bytes are needed and doubled to 22, which leaves 11 free.
    s = sdscatlen(s, "x", 1);
    EXPECT_EQ(11u, sdslen(s));
    EXPECT_EQ(11u, sdsavail(s));
    EXPECT_STREQ("0123456789x", s);

    // Asks for 2 MiB in total; above 1 MiB the extra room is a flat 1 MiB, hence 3 MiB.
    s = sdsMakeRoomFor(s, 2 * 1024 * 1024 - sdslen(s));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u * 1024 * 1024, sdslen(s) + sdsavail(s));
    EXPECT_STREQ("0123456789x", s);
    sdsfree(s);
}

TEST(SdsTest, BuildsByLengthWithZeroFillAndEmbeddedNul) {
    sds zero = sdsnewlen(nullptr, 4);
    EXPECT_EQ(std::string(4, '\0'), std::string(zero, sdslen(zero)));
    sds nul = sdsnewlen("a\0b", 3);
    // Both sides are built by length, because a comparison as C strings would stop at the NUL.
    EXPECT_EQ(std::string("a\0b", 3), std::string(nul, sdslen(nul)));
    sds empty = sdsnew(nullptr);
    EXPECT_EQ(0u, sdslen(empty));
    EXPECT_STREQ("", empty);
    sds room = sdsnewEmpty(16);
    EXPECT_EQ(0u, sdslen(room));
    EXPECT_EQ(16u, sdsavail(room));
    sdsfree(zero);
    sdsfree(nul);
    sdsfree(empty);
    sdsfree(room);
    sdsfree(nullptr);
}

TEST(SdsTest, CatAndCopy) {
    sds s = sdsnew("ab");
    EXPECT_EQ(s, sdscat(s, nullptr));
    EXPECT_EQ(nullptr, sdscat(nullptr, "x"));
    s = sdscat(s, "cd");
    EXPECT_STREQ("abcd", s);

    s = sdscpylen(s, "z", 1);
    EXPECT_STREQ("z", s);
    EXPECT_EQ(1u, sdslen(s));
    size_t total = sdslen(s) + sdsavail(s);
    // Five bytes more than the whole allocation, so the copy has to grow the string.
    const std::string longer(total + 5, 'q');
    s = sdscpylen(s, longer.data(), longer.size());
    EXPECT_EQ(longer, std::string(s, sdslen(s)));
    sdsfree(s);
}

TEST(SdsTest, OversizedGrowthFailsAndKeepsTheString) {
    sds s = sdsnew("keep");
    // Four bytes plus 4294967295 exceed 32 bits. The result isn't assigned to s, which stays valid
    // and still has to be freed.
    EXPECT_EQ(nullptr, sdsMakeRoomFor(s, std::numeric_limits<uint32_t>::max()));
    EXPECT_STREQ("keep", s);
    EXPECT_EQ(4u, sdslen(s));
    sdsfree(s);
}

TEST(SdsTest, PrintfRetriesWithLargerBuffersAndFreshArguments) {
    const std::string big(3000, 'w');
    sds s = sdsnew(">");
    s = sdscatprintf(s, "%s", big.c_str());
    EXPECT_EQ(">" + big, std::string(s));

    // Several retries, each reading every argument again (the later ones too).
    const std::string huge(9000, 'h');
    s = sdscatprintf(s, "[%s|%d|%s]", huge.c_str(), 42, "tail");
    EXPECT_EQ(">" + big + "[" + huge + "|42|tail]", std::string(s));

    // A format longer than half the first buffer starts at twice its own length.
    const std::string long_format(700, 'f');
    // Empties the string so that the comparison sees only the new text.
    s = sdscpylen(s, "", 0);
    s = sdscatprintf(s, "%s%s", long_format.c_str(), huge.c_str());
    EXPECT_EQ(long_format + huge, std::string(s));
    sdsfree(s);
}

TEST(QzbLogTest, PrintsAtOrBelowTheLevelWithNameFileAndLine) {
    ASSERT_EQ(QZB_LOG_LEVEL_WARN, qzb_log_level);
    testing::internal::CaptureStdout();
    qzb_log_info("hidden %d", 5);
    qzb_log_debug("hidden too");
    // The error call must stay on the very next line and the warning right after it, since the
    // expected text uses line and line + 1.
    int line = __LINE__ + 1;
    qzb_log_error("value %d\n\n", 7);
    qzb_log_warn("warned");
    std::string out = testing::internal::GetCapturedStdout();
    // The two newlines ending the error message come out as one, and the warning gains the one it
    // lacked.
    std::string expected = "[ERROR] [" + std::string(__FILE__) + ":" + std::to_string(line) +
                           "] value 7\n[WARN] [" + std::string(__FILE__) + ":" +
                           std::to_string(line + 1) + "] warned\n";
    EXPECT_EQ(expected, out);
}

TEST(QzbLogTest, LineIsCutTo1019Characters) {
    const std::string big(3000, 'm');
    testing::internal::CaptureStdout();
    qzb_log_format(QZB_LOG_LEVEL_FATAL, "f.c", 9, "fn", "%s", big.c_str());
    qzb_log_format(42, "f.c", 10, "fn", "odd");
    std::string out = testing::internal::GetCapturedStdout();
    // The head takes 16 characters, so 1003 of the 3000 letters fit. The newline comes on top of
    // the 1019.
    std::string head = "[FATAL] [f.c:9] ";
    std::string first = out.substr(0, out.find('\n'));
    EXPECT_EQ(1019u, first.size());
    EXPECT_EQ(head + std::string(1019 - head.size(), 'm'), first);
    // Level 42 has no name and prints as NONE; the + 1 skips the first line's newline.
    EXPECT_EQ("[NONE] [f.c:10] odd\n", out.substr(first.size() + 1));
}

}  // namespace
