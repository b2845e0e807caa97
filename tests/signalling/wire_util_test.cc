/*
 * Exercises the signalling helpers: text hashing, random strings, pointer scanners, a seeded
 * generator, timestamp unwrapping, calendar conversion and the clock functions. Deterministic
 * parts are compared with exact values, random ones with bounds or loose statistics. Two pieces of
 * state outlive a single call: the counters inside randomString, shared by all threads, and the
 * installed test clock, which has to be removed before the object it points to goes away.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "signalling/util/os_glue.h"
#include "signalling/util/random.h"
#include "signalling/util/time_utils.h"
#include "support/test_clock.h"

namespace {

using tiny_lur::webrtc::Random;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(WireAPHash, KnownValues) {
    EXPECT_EQ(APHash(""), 0u);
    EXPECT_EQ(APHash(nullptr), 0u);
    // One character: the hash is the character itself.
    EXPECT_EQ(APHash("="), 61u);
    // "ab": h = 'a'; then h ^= ~((h << 11) ^ 'b' ^ (h >> 5)), masked to 31 bits.
    const uint32_t a = 'a';
    // With a = 97 the inner part is 0x30861, its complement 0xFFFCF79E, and the xor with 97 gives
    // 0xFFFCF7FF, masked to 0x7FFCF7FF.
    const uint32_t expected = (a ^ ~((a << 11) ^ uint32_t{'b'} ^ (a >> 5))) & 0x7FFFFFFF;
    EXPECT_EQ(APHash("ab"), expected);
    // Bytes above 0x7F count as negative (sign-extended).
    const uint32_t high = static_cast<uint32_t>(-0x10);
    // As a signed char 0xF0 is -16, which widens to 0xFFFFFFF0 and is masked to 0x7FFFFFF0; an
    // unsigned read would give 0xF0.
    EXPECT_EQ(APHash("\xF0"), high & 0x7FFFFFFF);
}

TEST(WireRandomString, SeedTextDigitsComeFirst) {
    const std::string text = randomString(1234, 12, "=");
    ASSERT_EQ(text.size(), 12u);
    // "=" hashes to 61, and index 61 of the alphabet is '9', its last character.
    EXPECT_EQ(text[0], '9');
    for (char c : text) {
        EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
    }
    EXPECT_EQ(randomString(1, 0, "").size(), 0u);
}

TEST(WireRandomString, DrawsFromTheAlphabetOnly) {
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        // The arguments are the same in each round, so the variety must come from inside
        // randomString; a repeated result would give at most 12 distinct characters and fail the
        // check below.
        for (char c : randomString(reinterpret_cast<long>(&seen), 12, "")) {
            ASSERT_NE(kAlphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // 2400 draws over 62 characters reach far more than half of them.
    EXPECT_GT(seen.size(), 40u);
}

TEST(WireRandomString, ConcurrentCallersShareTheCountersSafely) {
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> results(8);
    for (size_t t = 0; t < results.size(); ++t) {
        // Each thread appends only to its own list, and the outer vector is sized beforehand, so
        // the test itself needs no lock.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 200; ++i) {
                results[t].push_back(randomString(static_cast<long>(t), 12, ""));
            }
        });
    }
    for (std::thread& thread : threads) {
        // The lists may be read only after every writer has been joined.
        thread.join();
    }
    for (const auto& list : results) {
        ASSERT_EQ(list.size(), 200u);
        for (const std::string& text : list) {
            EXPECT_EQ(text.size(), 12u);
        }
    }
}

TEST(WireScanners, TrimAndSkip) {
    const char* blanks = " \t\r\n";
    EXPECT_EQ(trimLeft(blanks), blanks + 4);
    EXPECT_EQ(*trimLeft(blanks), '\0');
    const char* url = "  vex://host/app stream";
    const char* start = trimLeft(url);
    EXPECT_EQ(start, url + 2);
    const char* end = skipNonEmptyChars(start);
    // The scan stops at the space, so the two pointers bound the URL as a half-open range.
    EXPECT_EQ(std::string(start, end), "vex://host/app");
    EXPECT_EQ(*skipNonEmptyChars("abc"), '\0');
    EXPECT_EQ(trimLeft(nullptr), nullptr);
    EXPECT_EQ(skipNonEmptyChars(nullptr), nullptr);
}

TEST(WireRandom, XorshiftSequence) {
    Random a(1);
    EXPECT_EQ(a.NextOutput(), 0x47E4CE4B896CDD1DULL);
    Random b(42);
    Random c(42);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(b.NextOutput(), c.NextOutput());
    }
    // Zero is a fixed point of xorshift: shifting and xoring 0 gives 0 again, so this seed never
    // leaves it.
    Random zero(0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(zero.NextOutput(), 0u);
    }
}

TEST(WireRandom, FullRangeRandDoesNotCollapseToZero) {
    // With t + 1 formed in 32 bits, Rand(0xFFFFFFFF) would always be 0.
    Random a(7);
    // A twin with the same seed exposes the raw draws; over the full range Rand must return their
    // low 32 bits unchanged.
    Random b(7);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a.Rand(0xFFFFFFFFu), static_cast<uint32_t>(b.NextOutput()));
    }
    Random ssrc(static_cast<uint64_t>(tiny_lur::rtc::TimeNanos()));
    for (int i = 0; i < 10000; ++i) {
        // The lower bound of 1 must keep 0 out, even with the widest upper bound.
        EXPECT_NE(ssrc.Rand(1u, 0xFFFFFFFFu), 0u);
    }
}

TEST(WireRandom, RangesStayInBounds) {
    Random random(99);
    for (int i = 0; i < 10000; ++i) {
        // The bound is inclusive: 6 is a permitted result.
        const uint32_t small = random.Rand(6u);
        EXPECT_LE(small, 6u);
        const int32_t signed_value = random.Rand(-3, 3);
        EXPECT_GE(signed_value, -3);
        EXPECT_LE(signed_value, 3);
        // Any int32_t is in range, so there is nothing to compare; the call matters because the
        // span of 2^32 values does not fit in 32 bits.
        const int32_t extreme = random.Rand(INT32_MIN, INT32_MAX);
        (void)extreme;
        const double d = random.Rand<double>();
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
        const float f = random.Rand<float>();
        EXPECT_GE(f, 0.0f);
        EXPECT_LT(f, 1.0f);
        EXPECT_GT(random.Exponential(2.0), 0.0);
    }
    // A generator seeded with 0 gives the largest draw, which still stays below 1.
    Random zero(0);
    EXPECT_LT(zero.Rand<double>(), 1.0);
    EXPECT_LT(zero.Rand<float>(), 1.0f);
    int heads = 0;
    for (int i = 0; i < 1000; ++i) {
        heads += random.Rand<bool>() ? 1 : 0;
    }
    // About 500 are expected with a standard deviation near 16, so the limits are very loose; the
    // fixed seed also makes each run repeat.
    EXPECT_GT(heads, 350);
    EXPECT_LT(heads, 650);
    double sum = 0;
    for (int i = 0; i < 2000; ++i) {
        sum += random.Gaussian(5.0, 1.0);
    }
    EXPECT_NEAR(sum / 2000, 5.0, 0.2);
}

TEST(WireUnwrap, ForwardWrapAndLateTimestamps) {
    tiny_lur::rtc::TimestampWrapAroundHandler handler;
    EXPECT_EQ(handler.Unwrap(0xFFFFFFF0u), 0xFFFFFFF0LL);
    // Falling from 0xFFFFFFF0 to 0x10 is far more than half the range, so it counts as a forward
    // wrap and adds 2^32.
    EXPECT_EQ(handler.Unwrap(0x00000010u), 0x100000010LL);
    EXPECT_EQ(handler.Unwrap(0xFFFFFFF5u), 0xFFFFFFF5LL);
    // The late value left the last value at 0x10.
    EXPECT_EQ(handler.Unwrap(0x00000020u), 0x100000020LL);
    // A small step back is not a wrap.
    EXPECT_EQ(handler.Unwrap(0x00000018u), 0x100000018LL);

    tiny_lur::rtc::TimestampWrapAroundHandler fresh;
    EXPECT_EQ(fresh.Unwrap(5), 5);
    // From 5, 0xFFFFFFFF is six steps back, so the unwrapped result can be negative.
    EXPECT_EQ(fresh.Unwrap(0xFFFFFFFFu), -1);
}

// Converts calendar numbers to tm's offsets without normalising, so month 13 or hour 24 reaches
// the function under test as it is.
std::tm MakeTm(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

TEST(WireTimeUtils, TmToSeconds) {
    using tiny_lur::rtc::TmToSeconds;
    EXPECT_EQ(TmToSeconds(MakeTm(1970, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(TmToSeconds(MakeTm(2000, 3, 1, 0, 0, 0)), 951868800);
    EXPECT_EQ(TmToSeconds(MakeTm(2024, 2, 29, 12, 34, 56)), 1709210096);
    // This lies beyond the signed 32-bit range, so the result has to be 64 bits wide.
    EXPECT_EQ(TmToSeconds(MakeTm(2100, 12, 31, 23, 59, 59)), 4133980799LL);
    // Covers the second before the epoch, 29 February in the non-leap years 2001 and 2100, and
    // single fields just out of range, including second 60.
    const std::tm invalid[] = {
        MakeTm(1969, 12, 31, 23, 59, 59), MakeTm(2001, 2, 29, 0, 0, 0),
        MakeTm(2100, 2, 29, 0, 0, 0),     MakeTm(2000, 13, 1, 0, 0, 0),
        MakeTm(2000, 0, 1, 0, 0, 0),      MakeTm(2000, 4, 31, 0, 0, 0),
        MakeTm(2000, 1, 0, 0, 0, 0),      MakeTm(2000, 1, 1, 24, 0, 0),
        MakeTm(2000, 1, 1, 0, 60, 0),     MakeTm(2000, 1, 1, 0, 0, 60),
        MakeTm(2000, 1, 1, -1, 0, 0),
    };
    for (const std::tm& tm : invalid) {
        EXPECT_EQ(TmToSeconds(tm), -1) << tm.tm_year << "-" << tm.tm_mon << "-" << tm.tm_mday;
    }
}

TEST(WireTimeUtils, InstalledClockReplacesTheSystemClock) {
    using namespace tiny_lur::rtc;
    vextest::FixedClock<ClockInterface> clock(5'123'456'789);
    // The call returns the clock installed before; null here relies on earlier tests having
    // removed theirs.
    ClockInterface* previous = SetClockForTesting(&clock);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(GetClockForTesting(), &clock);
    EXPECT_EQ(TimeNanos(), 5'123'456'789);
    // Coarser units truncate: 5,123,456,789 ns is 5,123,456 us and 5,123 ms.
    EXPECT_EQ(TimeMicros(), 5'123'456);
    EXPECT_EQ(TimeMillis(), 5'123);
    EXPECT_EQ(Time32(), 5'123u);
    EXPECT_EQ(TimeAfter(10), 5'133);
    // The clock lives on this stack frame, so it must be uninstalled before the test returns; the
    // checks below then read system time.
    EXPECT_EQ(SetClockForTesting(nullptr), &clock);

    const int64_t first = SystemTimeNanos();
    const int64_t second = TimeNanos();
    EXPECT_GE(second, first);
    EXPECT_GE(SystemTimeMillis(), first / 1'000'000);
    EXPECT_GT(TimeUTCMicros(), 1'600'000'000'000'000LL);
}

TEST(WireTimeUtils, Differences) {
    using namespace tiny_lur::rtc;
    EXPECT_EQ(TimeDiff(10, 25), -15);
    // The subtraction is modulo 2^32: 0xFFFFFFFB is 5 before the wrap and 5 is 5 after it, hence
    // 10.
    EXPECT_EQ(TimeDiff32(5u, 0xFFFFFFFBu), 10);
    EXPECT_EQ(TimeDiff32(0xFFFFFFFBu, 5u), -10);
}

}  // namespace
