/*
 * Checks how wrapping 32-bit timestamps and 16-bit sequence numbers become 64-bit values that
 * count on across a wrap. The free functions only tell the direction of a wrap between two values,
 * while the unwrapper carries state between calls, so the order of calls in a test matters. Unless
 * the offset is turned off, results start one full cycle up: 2^32 for timestamps, 65536 for
 * sequence numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "session/seq_ts_unwrapper.h"

namespace {

using Plexa::CheckForWrapArounds;
using Plexa::CheckForWrapAroundsShort;
using Plexa::SeqTsUnwrapper;

constexpr uint64_t k32 = uint64_t{1} << 32;

// 1 is a wrap forwards, -1 a step back over the wrap. Values exactly half the range apart give 0
// in either direction.
TEST(StatsUnwrapperTest, WrapChecks) {
    struct Case {
        uint32_t current;
        uint32_t last;
        int wrap;
    } cases[] = {
        {5, 0xFFFFFFF0u, 1}, {0xFFFFFFF0u, 5, -1}, {100, 50, 0}, {50, 100, 0},
        {0x80000000u, 0, 0}, {0, 0x80000000u, 0},  {7, 7, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckForWrapArounds(c.current, c.last), c.wrap) << c.current << " " << c.last;
    }
    EXPECT_EQ(CheckForWrapAroundsShort(1, 65535), 1);
    EXPECT_EQ(CheckForWrapAroundsShort(65535, 1), -1);
    EXPECT_EQ(CheckForWrapAroundsShort(200, 100), 0);
    EXPECT_EQ(CheckForWrapAroundsShort(100, 200), 0);
    EXPECT_EQ(CheckForWrapAroundsShort(0x8000, 0), 0);
}

TEST(StatsUnwrapperTest, SequenceWrapAndReorderWithOffset) {
    SeqTsUnwrapper unwrapper;
    // The 0 after 65535 opens the next cycle, 2 * 65536 = 131072; the late 65535 drops back to
    // 65536 + 65535 = 131071.
    const uint16_t seqs[] = {65534, 65535, 0, 1, 65535};
    const uint64_t expected[] = {131070, 131071, 131072, 131073, 131071};
    for (size_t i = 0; i < 5; ++i) {
        uint64_t ts = 0;
        uint64_t seq = 0;
        unwrapper.Unwrap(1000, seqs[i], &ts, &seq);
        EXPECT_EQ(seq, expected[i]) << i;
        EXPECT_EQ(ts, 1000 + k32);
    }
}

TEST(StatsUnwrapperTest, TimestampWrapsBothWays) {
    SeqTsUnwrapper unwrapper;
    uint64_t ts = 0;
    uint64_t seq = 0;
    unwrapper.Unwrap(0xFFFFFF00u, 1, &ts, &seq);
    EXPECT_EQ(ts, 0xFFFFFF00u + k32);
    unwrapper.Unwrap(0x100, 2, &ts, &seq);
    // From 0xFFFFFF00 it is 0x100 to the wrap and 0x100 beyond it.
    EXPECT_EQ(ts, 0xFFFFFF00u + k32 + 0x200);
    unwrapper.Unwrap(0xFFFFFFF0u, 3, &ts, &seq);
    EXPECT_EQ(ts, 0xFFFFFFF0u + k32);
    uint64_t peek = 0;
    unwrapper.UnwrapNoUpdate(0x10, &peek);
    EXPECT_EQ(peek, 0x10 + 2 * k32);
    // The look-up left the state alone.
    unwrapper.UnwrapNoUpdate(0xFFFFFFF0u, &peek);
    EXPECT_EQ(peek, 0xFFFFFFF0u + k32);
}

TEST(StatsUnwrapperTest, NoUpdateBeforeFirstAndResetAndNoOffset) {
    SeqTsUnwrapper unwrapper;
    uint64_t peek = 0;
    unwrapper.UnwrapNoUpdate(77, &peek);
    EXPECT_EQ(peek, 77 + k32);

    unwrapper.OpenOffet(false);
    uint64_t ts = 0;
    uint64_t seq = 0;
    unwrapper.Unwrap(500, 42, &ts, &seq);
    EXPECT_EQ(ts, 500u);
    EXPECT_EQ(seq, 42u);
    unwrapper.Unwrap(600, 43, &ts, &seq);
    EXPECT_EQ(seq, 43u);

    // The offset stays off across a reset: 9 comes out as 9.
    unwrapper.Reset();
    unwrapper.Unwrap(9, 9, &ts, &seq);
    EXPECT_EQ(ts, 9u);
    EXPECT_EQ(seq, 9u);
}

}  // namespace
