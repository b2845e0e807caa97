/*
 * Pins down the text helpers: option lists with filters, URL splitting and decoding, hex and
 * buffer printing, number formatting, time stamps and random strings. Most tests walk a table of
 * inputs and print the failing input with the result. Option lists run through OptionRun, which
 * supplies the two callbacks and records their calls, while tests of functions that print to
 * stdout capture that output and compare it as text.
 */
#include "base/text_utils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Applies an option list against a fixed set of answers and records what was set and asked.
struct OptionRun {
    explicit OptionRun(std::map<std::string, std::string> answers) : answers(std::move(answers)) {}

    // Runs the parser with two callbacks: the first logs each option that gets set, the second
    // logs each filter key and looks up its answer. A key with no answer yields an empty string,
    // which fails the filter even for the pattern .* in the table.
    int Apply(const char* text) {
        return process_options(
            text, [this](const char* k, const char* v) { set.push_back(std::string(k) + "=" + v); },
            [this](std::string key) {
                asked.push_back(key);
                auto it = answers.find(key);
                return it == answers.end() ? std::string() : it->second;
            });
    }

    std::map<std::string, std::string> answers;
    std::vector<std::string> set;
    std::vector<std::string> asked;
};

// The expected result is 0 on success, -2 for an item without an equals sign, -3 for a blank key
// and -4 for a blank value. Options set before the bad item stay set, so a=1&novalue&b=2 returns
// -2 with a=1 already applied.
struct OptionCase {
    const char* text;
    int result;
    std::vector<std::string> set;
};

TEST(ProcessOptionsTest, ItemTable) {
    // Items whose key starts with an underscore are filters, and neighbouring filters form a run
    // that must pass as a whole. In a=1&_os=mac&b=2&_os=win&_ver=3&c=3&d=4 the answer mac passes
    // the first filter, so b is set; win then fails, so c and d are skipped. A later run starts
    // afresh, which is why c=3 is set in the row after it. A single trailing & is accepted, but a
    // second one makes an empty item and gives -2.
    const OptionCase cases[] = {
        {"k=v", 0, {"k=v"}},
        {"k=v&", 0, {"k=v"}},
        {"k=v&&", -2, {"k=v"}},
        {"a=1&novalue&b=2", -2, {"a=1"}},
        {" =1", -3, {}},
        {"k= ", -4, {}},
        {"a=b=c", 0, {"a=b=c"}},
        {" \tkey \t= \tvalue with space\t ", 0, {"key=value with space"}},
        {"a=1&_os=mac&b=2&_os=win&_ver=3&c=3&d=4", 0, {"a=1", "b=2"}},
        {"_os=win&a=1&b=2&_os=mac&c=3", 0, {"c=3"}},
        {"_os=^ma&_ver=^3\\.&a=1", 0, {"a=1"}},
        {"_os=mac&_ver=^4&a=1&_os=.&b=2", 0, {"b=2"}},
        {"_missing=.*&a=1", 0, {}},
        {"_os=([&a=1", 0, {}},
        {"_os=(win|ma[a-z])&a=1", 0, {"a=1"}},
        // Patterns whose compiled form would exhaust memory, or with back-references, count as
        // failed filters.
        {"_os=m+++++++++++++++++++++++++++++++&a=1", 0, {}},
        {"_os=((m{255}){255}){255}&a=1", 0, {}},
        {"_os=^(m)ac|x\\1&a=1", 0, {}},
        {"_os=m******************************************************&a=1", 0, {}},
        {"_os=((((((((((((((((((((((((((((((((((((m))))))))))))))))))))))))))))))))))))&a=1",
         0,
         {}},
        {"_os=(m{0,50})+&a=1", 0, {"a=1"}},
    };
    for (const OptionCase& c : cases) {
        // Each row gets a new OptionRun, so recorded options don't carry over. The version 3.2
        // matches ^3\. but not ^4.
        OptionRun run({{"_os", "mac"}, {"_ver", "3.2"}});
        EXPECT_EQ(c.result, run.Apply(c.text)) << c.text;
        EXPECT_EQ(c.set, run.set) << c.text;
    }
}

TEST(ProcessOptionsTest, FailedFilterStopsTheRestOfItsRunBeingAsked) {
    OptionRun run({{"_os", "mac"}, {"_ver", "3"}});
    EXPECT_EQ(0, run.Apply("a=1&_os=mac&b=2&_os=win&_ver=3&c=3&d=4"));
    // Both _os filters are asked about, but _ver is not: it follows the failed _os=win in the same
    // run.
    EXPECT_EQ((std::vector<std::string>{"_os", "_os"}), run.asked);
}

TEST(ProcessOptionsTest, RejectsNullEmptyAndOverlongTexts) {
    OptionRun run({});
    EXPECT_EQ(-1, run.Apply(nullptr));
    EXPECT_EQ(-1, run.Apply(""));
    // The longest accepted text is 4194303 characters, one below 4 MiB. It begins with k= so that
    // it parses as one valid item and returns 0.
    std::string longest(4194303, 'a');
    longest[0] = 'k';
    longest[1] = '=';
    EXPECT_EQ(0, run.Apply(longest.c_str()));
    // This text has no equals sign, yet the result is -1 and not -2, so the length is checked
    // before any item is parsed.
    std::string too_long(4194304, 'a');
    EXPECT_EQ(-1, run.Apply(too_long.c_str()));
}

struct UrlCase {
    const char* url;
    bool ok;
    const char* scheme;
    const char* domain;
    const char* app;
    const char* stream;
};

TEST(SplitUrlTest, UrlTable) {
    const UrlCase cases[] = {
        {"vex://live.example.net/app/stream", true, "vex", "live.example.net", "app", "stream"},
        {"vex://host/app/stream?token=1&x=2", true, "vex", "host", "app", "stream"},
        {"vex://host//app//stream", true, "vex", "host", "app", "stream"},
        {"vex://host/app/a/b/c", true, "vex", "host", "app", "a/b/c"},
        {"vex:///app/stream", true, "vex", "", "app", "stream"},
        {"vex://host/app", false, "vex", "host", "-", "-"},
        {"vex://host/app/", false, "vex", "host", "app", "-"},
        {"vex://host", false, "vex", "host", "-", "-"},
        {"vex://host/", false, "vex", "host", "-", "-"},
        {"host/app/stream", false, "-", "-", "-", "-"},
    };
    for (const UrlCase& c : cases) {
        std::string scheme = "-", domain = "-", app = "-", stream = "-";
        EXPECT_EQ(c.ok, SplitUrl(c.url, scheme, domain, app, stream)) << c.url;
        EXPECT_EQ(c.scheme, scheme) << c.url;
        EXPECT_EQ(c.domain, domain) << c.url;
        EXPECT_EQ(c.app, app) << c.url;
        EXPECT_EQ(c.stream, stream) << c.url;
    }
}

TEST(SplitUrlTest, DomainFromUrl) {
    // The port stays part of the domain, and the scheme may be absent.
    EXPECT_EQ("host:8000", GetDomainFromUrl("vex://host:8000/app/stream"));
    EXPECT_EQ("host", GetDomainFromUrl("host/app"));
    EXPECT_EQ("host", GetDomainFromUrl("vex://host"));
    EXPECT_EQ("", GetDomainFromUrl(""));
}

TEST(SplitUrlTest, UrlWithoutQueryDropsEverythingFromTheQuestionMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"vex://host/app/stream?token=secret&x=2", "vex://host/app/stream"},
        {"vex://host/app/stream", "vex://host/app/stream"},
        {"vex://host/app/stream?", "vex://host/app/stream"},
        {"vex://host/app/s?a=1?b=2", "vex://host/app/s"},
        {"?token=secret", ""},
        {"", ""},
    };
    // The cut is made at the first question mark, so s?a=1?b=2 becomes s.
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, UrlWithoutQuery(c.first)) << c.first;
    }
}

// UrlDecode hands over a buffer that the caller must release with free. The length is returned
// separately because decoded bytes may include zero, as %00 does.
std::vector<unsigned char> Decode(const std::string& text) {
    unsigned char* out = nullptr;
    int len = -1;
    Plexa::UrlDecode(text, &out, &len);
    std::vector<unsigned char> bytes(out, out + len);
    free(out);
    return bytes;
}

TEST(UrlDecodeTest, EscapesBecomeBytes) {
    EXPECT_EQ((std::vector<unsigned char>{0x41, 0x62, 0x63}), Decode("%41%62c"));
    // Hex digits are accepted in either case, and a plus sign stays a plus sign instead of
    // becoming a space.
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0xff, '+'}), Decode("%00%fF+"));
    EXPECT_EQ(std::vector<unsigned char>{}, Decode(""));
}

TEST(UrlDecodeTest, IncompleteEscapeAtTheEndIsKeptAsText) {
    // Each text is copied into a buffer of its exact size so that ASan sees any over-read.
    for (const char* text : {"%", "a%", "a%4", "%4"}) {
        std::string s(text);
        EXPECT_EQ(std::vector<unsigned char>(s.begin(), s.end()), Decode(s)) << text;
    }
}

TEST(UrlDecodeTest, NonHexDigitsCountWithTheirFromHexValue) {
    // FromHex reports a bad digit on stdout, so the capture has to start before decoding. For %g!
    // the sum is 16 * 16 + 0 = 256, whose low byte is 0x00.
    testing::internal::CaptureStdout();
    std::vector<unsigned char> bytes = Decode("%zz%g!");
    std::string out = testing::internal::GetCapturedStdout();
    // z is 35: 35 * 16 + 35 = 595, kept to 0x53; g is 16 and ! gives 0 with a report.
    EXPECT_EQ((std::vector<unsigned char>{0x53, 0x00}), bytes);
    EXPECT_NE(std::string::npos, out.find("ASSERT FAIL FromHex:"));
}

TEST(HexTest, DigitValues) {
    EXPECT_EQ(0, Plexa::FromHex('0'));
    EXPECT_EQ(9, Plexa::FromHex('9'));
    EXPECT_EQ(10, Plexa::FromHex('A'));
    EXPECT_EQ(10, Plexa::FromHex('a'));
    EXPECT_EQ(15, Plexa::FromHex('f'));
    // Letters beyond F go on counting up to 35 for Z without being rejected, whereas ToHex writes
    // upper case digits.
    EXPECT_EQ(35, Plexa::FromHex('Z'));
    EXPECT_EQ('0', Plexa::ToHex(0));
    EXPECT_EQ('9', Plexa::ToHex(9));
    EXPECT_EQ('A', Plexa::ToHex(10));
    EXPECT_EQ('F', Plexa::ToHex(15));
}

TEST(PrintBufferTest, SixteenBytesPerLine) {
    // Eighteen bytes fill one row of 16 and leave two for a second, shorter row.
    std::vector<unsigned char> data(18);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    testing::internal::CaptureStdout();
    Plexa::print_buffer(data.data(), static_cast<uint32_t>(data.size()));
    // A null buffer or a zero length prints nothing at all, not even the frame: the expected text
    // holds just one begin and end pair.
    Plexa::print_buffer(nullptr, 4);
    Plexa::print_buffer(data.data(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        "-----------------begin-------------------\n"
        "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
        "10 11 \n"
        "------------------end-------------------\n\n\n",
        out);
}

TEST(TextHelpersTest, NumbersAndFlags) {
    EXPECT_EQ("-42", intToString(-42));
    EXPECT_EQ("-9223372036854775808", longlongToString(INT64_MIN));
    EXPECT_EQ("true", boolToString(true));
    EXPECT_EQ("false", boolToString(false));
    EXPECT_TRUE(IsFinite(0));
    // The two extreme int64 values stand for infinity, so INT64_MAX - 1 is still finite.
    EXPECT_FALSE(IsFinite(INT64_MAX));
    EXPECT_TRUE(IsInfinite(INT64_MIN));
    EXPECT_FALSE(IsInfinite(INT64_MAX - 1));
}

// The store's readers parse what printf wrote before; the text must stay the same.
TEST(TextHelpersTest, DecimalTextIsWhatPrintfWrites) {
    // LLONG_MIN matters because its magnitude doesn't fit in a long long, so simply negating it
    // would overflow. At 20 characters it still fits the 32-byte buffer with its terminator.
    for (long long v : {0LL, 7LL, -1LL, 10LL, -10LL, 1234567890123LL, LLONG_MAX, LLONG_MIN}) {
        char expected[32];
        snprintf(expected, sizeof(expected), "%lld", v);
        EXPECT_EQ(DecimalText(v).view(), expected);
    }
    for (unsigned long long v : {0ULL, 99ULL, ULLONG_MAX}) {
        char expected[32];
        snprintf(expected, sizeof(expected), "%llu", v);
        EXPECT_EQ(DecimalText(v).view(), expected);
    }
}

TEST(TextHelpersTest, UtcStampHasFourteenDigits) {
    std::string stamp = GetUTCTimeWithoutTimeZoneString();
    // The size must be settled first, since the substr calls below rely on fixed positions: four
    // digits of year, then two of month.
    ASSERT_EQ(14u, stamp.size());
    for (char c : stamp) {
        // The cast is needed because isdigit is undefined for negative char values.
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << stamp;
    }
    int month = std::stoi(stamp.substr(4, 2));
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_GE(std::stoi(stamp.substr(0, 4)), 2024);
}

TEST(TextHelpersTest, RandomStringsUseDigitsAndLetters) {
    EXPECT_EQ("", GenerateRandomString(0));
    // A negative length gives an empty string, just like zero.
    EXPECT_EQ("", GenerateRandomString(-5));
    std::string s = GenerateRandomString(16);
    ASSERT_EQ(16u, s.size());
    for (char c : s) {
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << s;
    }
    // Two calls in a row must differ, which could fail if each call reseeded from a coarse clock.
    EXPECT_NE(GenerateRandomString(32), GenerateRandomString(32));
}

}  // namespace
