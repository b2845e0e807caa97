/*
 * Checks the fixed-point helpers and the WebRtcSpl_ functions in two ways: fixed cases pin the
 * results for extreme, zero or empty input, and random vectors are compared with references
 * computed in double or 64-bit arithmetic. The references copy the order of the integer steps,
 * with floor standing for an arithmetic right shift, Clamp for saturation and WrapW16 or WrapW32
 * for keeping the low bits. Where a product is shifted before it is summed, the reference does the
 * same, because the results differ otherwise. Random input comes from the fixture, through
 * Random16 and rng_, so adding a draw changes the later inputs of that test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/dsp/spl_random.h"
#include "spl_fixture.h"

namespace {

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// GoogleTest builds a new fixture object for every TEST_F, and each one hands the same constant to
// SplFixture.
class PlayoutSpl : public SplFixture {
protected:
    PlayoutSpl() : SplFixture(20261219) {}
};

// Works in double so that limiting happens before any conversion to an integer type; converting an
// out-of-range double to an integer is undefined.
double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

TEST_F(PlayoutSpl, FixedPointHelpersSaturateWrapAndShiftSafely) {
    EXPECT_EQ(32767, webrtc::spl::SatW16(40000));
    EXPECT_EQ(-32768, webrtc::spl::SatW16(-40000));
    EXPECT_EQ(kMax32, webrtc::spl::SatW32(int64_t{1} << 40));
    // Wrapping keeps the low 16 bits: 40000 - 65536 = -25536, where saturation of the same input
    // gives 32767.
    EXPECT_EQ(-25536, webrtc::spl::WrapW16(40000));
    EXPECT_EQ(kMin32, webrtc::spl::WrapW32(int64_t{1} << 31));
    // A right shift rounds towards minus infinity: -3 / 2 = -1.5 becomes -2, while integer
    // division would give -1.
    EXPECT_EQ(-2, webrtc::spl::ShiftRight(-3, 1));
    // Counts beyond the width of the operand settle at the sign, -1 for a negative value and 0 for
    // a positive one. The built-in shift operator is undefined for such counts.
    EXPECT_EQ(-1, webrtc::spl::ShiftRight(-3, 200));
    EXPECT_EQ(0, webrtc::spl::ShiftRight(3, 64));
    EXPECT_EQ(-12, webrtc::spl::ShiftLeft(-3, 2));
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), webrtc::spl::ShiftLeft(-3, 40));
    // The magnitude of kMin32 is 2^31, which no int32_t can hold, hence the unsigned result.
    EXPECT_EQ(2147483648u, webrtc::spl::AbsU32(kMin32));
}

// The norm is the number of left shifts a value can take without changing its sign. 255 fills 8 of
// the 31 magnitude bits, so its norm is 31 - 8 = 23.
TEST_F(PlayoutSpl, NormalisationCounts) {
    struct Case {
        int32_t value;
        int16_t norm;
    };
    // Zero could be shifted by any count, so its 0 is a convention callers have to know. Negative
    // values get one shift more at a power of two: -1 reaches kMin32 after 31 shifts and is still
    // negative, while 1 may move only 30 places.
    const Case cases[] = {{0, 0},          {1, 30},          {-1, 31},
                          {kMax32, 0},     {kMin32, 0},      {0x40000000, 0},
                          {0x3FFFFFFF, 1}, {-0x40000000, 1}, {255, 23}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.norm, WebRtcSpl_NormW32(c.value)) << c.value;
    }
    // The unsigned count has no sign bit to protect, so 1 can move all 31 places and a value with
    // its top bit set cannot move at all. Zero again counts as 0.
    EXPECT_EQ(0, WebRtcSpl_NormU32(0));
    EXPECT_EQ(31, WebRtcSpl_NormU32(1));
    EXPECT_EQ(0, WebRtcSpl_NormU32(0x80000000u));
    EXPECT_EQ(14, WebRtcSpl_NormW16(1));
    EXPECT_EQ(15, WebRtcSpl_NormW16(-1));
    EXPECT_EQ(0, WebRtcSpl_NormW16(-32768));
    EXPECT_EQ(0, WebRtcSpl_GetSizeInBits(0));
    EXPECT_EQ(32, WebRtcSpl_GetSizeInBits(0x80000000u));
    EXPECT_EQ(kMax32, WebRtcSpl_AddSatW32(kMax32, 1));
    EXPECT_EQ(kMin32, WebRtcSpl_SubSatW32(kMin32, 1));
    EXPECT_EQ(-32768, WebRtcSpl_SubSatW16(-32768, 1));
}

// The comparison is between function addresses, so it holds only where WebRtcSpl_Init selects the
// C versions. A build that installs other versions fails here even if their results are identical.
TEST_F(PlayoutSpl, InitFillsTheTableWithTheGenericFunctions) {
    WebRtcSpl_Init();
    EXPECT_EQ(&WebRtcSpl_MaxAbsValueW16C, WebRtcSpl_MaxAbsValueW16);
    EXPECT_EQ(&WebRtcSpl_MaxAbsValueW32C, WebRtcSpl_MaxAbsValueW32);
    EXPECT_EQ(&WebRtcSpl_MaxValueW16C, WebRtcSpl_MaxValueW16);
    EXPECT_EQ(&WebRtcSpl_MaxValueW32C, WebRtcSpl_MaxValueW32);
    EXPECT_EQ(&WebRtcSpl_MinValueW16C, WebRtcSpl_MinValueW16);
    EXPECT_EQ(&WebRtcSpl_MinValueW32C, WebRtcSpl_MinValueW32);
    EXPECT_EQ(&WebRtcSpl_CrossCorrelationC, WebRtcSpl_CrossCorrelation);
    EXPECT_EQ(&WebRtcSpl_DownsampleFastC, WebRtcSpl_DownsampleFast);
    EXPECT_EQ(&WebRtcSpl_ScaleAndAddVectorsWithRoundC, WebRtcSpl_ScaleAndAddVectorsWithRound);
}

TEST_F(PlayoutSpl, ExtremesAndTheirIndices) {
    const int16_t with_min[] = {5, -32768, 7};
    // The magnitude of -32768 is 32768, one more than int16_t holds, so the result is limited to
    // 32767. The 32-bit version below does the same with kMin32.
    EXPECT_EQ(32767, WebRtcSpl_MaxAbsValueW16(with_min, 3));
    EXPECT_EQ(0, WebRtcSpl_MaxAbsValueW16(with_min, 0));
    const int32_t with_min32[] = {5, kMin32};
    EXPECT_EQ(kMax32, WebRtcSpl_MaxAbsValueW32(with_min32, 2));
    EXPECT_EQ(0, WebRtcSpl_MaxAbsValueW32(with_min32, 0));
    // An empty range yields the starting value of the search: the lowest value for a maximum, the
    // highest for a minimum. Such a result looks like a real sample, so callers must check the
    // length themselves.
    EXPECT_EQ(-32768, WebRtcSpl_MaxValueW16(with_min, 0));
    EXPECT_EQ(32767, WebRtcSpl_MinValueW16(with_min, 0));
    EXPECT_EQ(kMin32, WebRtcSpl_MaxValueW32(with_min32, 0));
    EXPECT_EQ(kMax32, WebRtcSpl_MinValueW32(with_min32, 0));

    // The first of several equal elements wins. For the absolute index, 9 at position 1 and -9 at
    // position 2 have the same magnitude, so the answer is 1.
    const int16_t ties[] = {1, 9, -9, 9, -9};
    EXPECT_EQ(1u, WebRtcSpl_MaxIndexW16(ties, 5));
    EXPECT_EQ(2u, WebRtcSpl_MinIndexW16(ties, 5));
    EXPECT_EQ(1u, WebRtcSpl_MaxAbsIndexW16(ties, 5));
    EXPECT_EQ(0u, WebRtcSpl_MaxIndexW16(ties, 0));
    const int32_t ties32[] = {-4, 3, 3, -4};
    EXPECT_EQ(1u, WebRtcSpl_MaxIndexW32(ties32, 4));
    EXPECT_EQ(0u, WebRtcSpl_MinIndexW32(ties32, 4));

    for (int round = 0; round < 50; ++round) {
        // The length is 1 to 500 and never 0, which the element access through the returned index
        // further down relies on.
        const std::vector<int16_t> v = Random16(1 + rng_() % 500);
        int reference = 0;
        int16_t max = -32768;
        int16_t min = 32767;
        for (int16_t s : v) {
            // Widening to int first lets the reference reach 32768; it is limited to 32767 only in
            // the comparison.
            reference = std::max(reference, std::abs(static_cast<int>(s)));
            max = std::max(max, s);
            min = std::min(min, s);
        }
        EXPECT_EQ(std::min(reference, 32767), WebRtcSpl_MaxAbsValueW16(v.data(), v.size()));
        EXPECT_EQ(max, WebRtcSpl_MaxValueW16(v.data(), v.size()));
        EXPECT_EQ(min, WebRtcSpl_MinValueW16(v.data(), v.size()));
        // Looks up the element instead of comparing positions, so the check holds wherever the
        // maximum occurs, also when it occurs twice.
        EXPECT_EQ(max, v[WebRtcSpl_MaxIndexW16(v.data(), v.size())]);
    }
}

TEST_F(PlayoutSpl, DivisionsTruncateAndHandleZero) {
    // A zero divisor returns the largest value of the result type instead of trapping.
    EXPECT_EQ(kMax32, WebRtcSpl_DivW32W16(12345, 0));
    EXPECT_EQ(32767, WebRtcSpl_DivW32W16ResW16(12345, 0));
    EXPECT_EQ(4294967295u, WebRtcSpl_DivU32U16(12345, 0));
    EXPECT_EQ(0, WebRtcSpl_DivResultInQ31(0, 17));
    // The one quotient that does not fit saturates instead of overflowing.
    EXPECT_EQ(kMax32, WebRtcSpl_DivW32W16(kMin32, -1));
    // Quotients are cut towards zero, so -3.5 becomes -3. A right shift by one would give -4.
    EXPECT_EQ(-3, WebRtcSpl_DivW32W16(-7, 2));
    EXPECT_EQ(3, WebRtcSpl_DivW32W16ResW16(-7, -2));
    EXPECT_EQ(3u, WebRtcSpl_DivU32U16(7, 2));

    std::uniform_int_distribution<int32_t> num_dist(kMin32, kMax32);
    for (int i = 0; i < 2000; ++i) {
        const int32_t num = num_dist(rng_);
        const int16_t den = static_cast<int16_t>(rng_());
        if (den == 0) {
            continue;
        }
        // Double division is good enough as a reference: a 32-bit numerator is held exactly, and a
        // quotient that is not whole lies at least 1/32768 from the next integer, far more than
        // the rounding error.
        EXPECT_EQ(static_cast<int64_t>(std::trunc(static_cast<double>(num) / den)),
                  WebRtcSpl_DivW32W16(num, den));
    }
    // Q31 quotients of |num| < |den| against double precision.
    for (int i = 0; i < 2000; ++i) {
        // Halving keeps |a| at or below 2^30, so kMin32 can turn up only as the denominator.
        int32_t a = num_dist(rng_) / 2;
        int32_t b = num_dist(rng_);
        // The magnitudes are taken in 64 bits because std::abs of kMin32 overflows in 32.
        if (std::abs(static_cast<int64_t>(a)) >= std::abs(static_cast<int64_t>(b))) {
            std::swap(a, b);
        }
        // Equal magnitudes give 1 or -1, and 1 has no Q31 form. Swapping cannot cure that, so the
        // pair is dropped, which also rules out 0 / 0.
        if (a == 0 || std::abs(static_cast<int64_t>(a)) == std::abs(static_cast<int64_t>(b))) {
            continue;
        }
        // Q31 scales the quotient by 2^31, so 1 / 2 would come out as 1073741824.
        const double exact = static_cast<double>(a) / b * 2147483648.0;
        EXPECT_NEAR(exact, WebRtcSpl_DivResultInQ31(a, b), 1.0) << a << " / " << b;
    }
}

TEST_F(PlayoutSpl, DivW32HiLowMatchesDoublePrecision) {
    // Starting at 2^30 keeps the denominator normalised: hi is then between 16384 and 32767.
    std::uniform_int_distribution<int32_t> den_dist(1 << 30, kMax32);
    double worst = 0;
    for (int i = 0; i < 20000; ++i) {
        const int32_t den = den_dist(rng_);
        const int16_t hi = static_cast<int16_t>(den >> 16);
        // The low part holds bits 15 to 1, and bit 0 is lost. For den = 0x40000007, hi is 0x4000,
        // the remainder is 7 and low is 3.
        const int16_t low = static_cast<int16_t>((den - (static_cast<int32_t>(hi) << 16)) >> 1);
        // Rebuilt from the two parts, 0x40000006 in the example above, so that the bit dropped by
        // the split is not counted as an error of the division.
        const double den_value = static_cast<double>(hi) * 65536 + low * 2.0;
        // The numerator runs from -den_value to den_value - 1, which keeps the quotient in the Q31
        // range from -1 up to but not including 1.
        std::uniform_int_distribution<int32_t> num_dist(-static_cast<int32_t>(den_value),
                                                        static_cast<int32_t>(den_value) - 1);
        const int32_t num = num_dist(rng_);
        const double exact = Clamp(num / den_value * 2147483648.0, kMin32, kMax32);
        worst = std::max(worst, std::abs(exact - WebRtcSpl_DivW32HiLow(num, hi, low)));
    }
    // The error is counted in Q31 units, so the bound of 16 means a quotient within 2^-27.
    EXPECT_LT(worst, 16.0);
    // With a zero or a negative denominator, these calls return the limit that has the numerator's
    // sign.
    EXPECT_EQ(kMax32, WebRtcSpl_DivW32HiLow(5, 0, 0));
    EXPECT_EQ(kMin32, WebRtcSpl_DivW32HiLow(-5, -3, 0));
}

TEST_F(PlayoutSpl, SquareRoots) {
    // This is the largest root possible here: 46340^2 = 2147395600 fits, while 46341^2 =
    // 2147488281 is above kMax32. Negative input gives 0.
    EXPECT_EQ(46340, WebRtcSpl_SqrtFloor(2147483647));
    EXPECT_EQ(0, WebRtcSpl_SqrtFloor(0));
    EXPECT_EQ(0, WebRtcSpl_SqrtFloor(-4));
    EXPECT_EQ(3, WebRtcSpl_SqrtFloor(15));
    EXPECT_EQ(4, WebRtcSpl_SqrtFloor(16));
    std::uniform_int_distribution<int32_t> dist(0, kMax32);
    for (int i = 0; i < 5000; ++i) {
        const int32_t x = dist(rng_);
        EXPECT_EQ(static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(x)))),
                  WebRtcSpl_SqrtFloor(x));
    }
    EXPECT_EQ(0, WebRtcSpl_Sqrt(0));
    // Negative input is treated by its magnitude, and since 2^31 does not fit, kMin32 shares the
    // result of kMax32.
    EXPECT_EQ(WebRtcSpl_Sqrt(kMax32), WebRtcSpl_Sqrt(kMin32));
    for (int i = 0; i < 5000; ++i) {
        // The first 40 rounds use powers of two, from 2^0 to 2^30 and then from 2^0 again. Later
        // rounds shift a random value by 0 to 30 places, because unshifted draws would hardly ever
        // be small.
        const int32_t x = i < 40 ? int32_t{1} << (i % 31) : dist(rng_) >> (rng_() % 31);
        if (x == 0) {
            continue;
        }
        const double exact = std::sqrt(static_cast<double>(x));
        const double got = WebRtcSpl_Sqrt(i % 2 ? -x : x);
        // Odd rounds pass -x and still expect the root of x. The tolerance is half a unit for
        // rounding plus 0.02 percent: for a root of 40000 that is 0.5 + 8 = 8.5.
        EXPECT_LE(std::abs(got - exact), 0.5 + 2e-4 * exact) << x;
    }
}

TEST_F(PlayoutSpl, CrossCorrelationShiftsEachProductAndKeeps32Bits) {
    const std::vector<int16_t> seq1 = Random16(64);
    const std::vector<int16_t> seq2 = Random16(64 + 2 * 9);
    for (int shift : {0, 3, 14, 31, 40}) {
        for (int step : {1, -1}) {
            // With a negative step the lags walk backwards, so the start must lie inside the
            // vector. Lag 9 then begins at 18 - 9 = 9, and lag 0 reaches 18 + 63 = 81, the last of
            // the 82 elements.
            const int16_t* start = step > 0 ? seq2.data() : seq2.data() + 18;
            std::vector<int32_t> out(10);
            WebRtcSpl_CrossCorrelation(out.data(), seq1.data(), start, 64, 10, shift, step);
            for (int k = 0; k < 10; ++k) {
                int64_t sum = 0;
                for (int j = 0; j < 64; ++j) {
                    const double product = static_cast<double>(seq1[j]) * start[j + k * step];
                    // Each product is shifted before it is added: with a shift of 3, two products
                    // of 7 give 0 + 0, not 14 >> 3 = 1. Dividing by a power of two also covers a
                    // shift of 40, where shifting a 32-bit integer is undefined.
                    sum += static_cast<int64_t>(std::floor(product / std::ldexp(1.0, shift)));
                }
                EXPECT_EQ(webrtc::spl::WrapW32(sum), out[k]) << shift << " " << k;
            }
        }
    }
    // Full-scale products overflow a 32-bit sum and wrap like the register would.
    const std::vector<int16_t> loud(4, -32768);
    int32_t out = 0;
    WebRtcSpl_CrossCorrelation(&out, loud.data(), loud.data(), 4, 1, 0, 1);
    // Four products of 2^30 add up to 2^32, whose low 32 bits are all zero.
    EXPECT_EQ(0, out);
}

TEST_F(PlayoutSpl, DownsampleFastAgainstDoubleReference) {
    const int16_t taps[] = {1019, 390, 427, 440, 427, 390, 1019};
    const std::vector<int16_t> in = Random16(1300);
    std::vector<int16_t> out(100, 0);
    const size_t delay = 4;
    // Seven taps look back six samples, so the input pointer starts at offset 6 and the length
    // shrinks by the same amount. Without that history the first outputs would read in front of
    // the vector.
    ASSERT_EQ(0, WebRtcSpl_DownsampleFast(in.data() + 6, in.size() - 6, out.data(), 100, taps, 7,
                                          12, delay));
    for (size_t i = 0; i < 100; ++i) {
        // Half of 4096 is added before the division, which turns floor into rounding to the
        // nearest value for Q12 taps.
        double sum = 2048;
        for (size_t k = 0; k < 7; ++k) {
            sum += taps[k] * static_cast<double>(in[6 + delay + i * 12 - k]);
        }
        EXPECT_EQ(Clamp(std::floor(sum / 4096.0), -32768, 32767), out[i]);
    }
    const std::vector<int16_t> short_input(1100, 0);
    // With a delay of 0, 100 outputs at a factor of 12 need 99 * 12 + 1 = 1189 input samples, so
    // 1100 are refused. No outputs or no taps are refused as well.
    EXPECT_EQ(-1,
              WebRtcSpl_DownsampleFast(short_input.data(), 1100, out.data(), 100, taps, 7, 12, 0));
    EXPECT_EQ(-1, WebRtcSpl_DownsampleFast(in.data(), 100, out.data(), 0, taps, 7, 12, 0));
    EXPECT_EQ(-1, WebRtcSpl_DownsampleFast(in.data(), 100, out.data(), 5, taps, 0, 12, 0));
    // A loud input saturates instead of wrapping.
    const std::vector<int16_t> loud(200, 32767);
    ASSERT_EQ(0, WebRtcSpl_DownsampleFast(loud.data() + 6, 194, out.data(), 10, taps, 7, 12, 0));
    // The taps add up to 4112, slightly more than 4096, so a constant 32767 would come out as
    // 32895 without the limit.
    EXPECT_EQ(32767, out[0]);
}

TEST_F(PlayoutSpl, VectorShiftsAndScaling) {
    const int16_t in16[] = {-32768, -3, 5, 32767};
    int16_t out16[4];
    // A positive count shifts right and rounds down, so -3 becomes -2.
    WebRtcSpl_VectorBitShiftW16(out16, 4, in16, 1);
    EXPECT_EQ(std::vector<int16_t>({-16384, -2, 2, 16383}), std::vector<int16_t>(out16, out16 + 4));
    // A negative count shifts left: 32767 * 4 = 131068, which is -4 modulo 65536.
    WebRtcSpl_VectorBitShiftW16(out16, 4, in16, -2);
    // Left shifts keep the low 16 bits, no saturation.
    EXPECT_EQ(std::vector<int16_t>({0, -12, 20, -4}), std::vector<int16_t>(out16, out16 + 4));
    WebRtcSpl_VectorBitShiftW16(out16, 4, in16, 40);
    EXPECT_EQ(std::vector<int16_t>({-1, -1, 0, 0}), std::vector<int16_t>(out16, out16 + 4));

    const int32_t in32[] = {kMin32, -70000, 70000, 12};
    // The narrowing version limits its result: -70000 >> 1 is -35000 and becomes -32768, where
    // cutting to 16 bits would give 30536.
    WebRtcSpl_VectorBitShiftW32ToW16(out16, 4, in32, 1);
    EXPECT_EQ(std::vector<int16_t>({-32768, -32768, 32767, 6}),
              std::vector<int16_t>(out16, out16 + 4));
    // Even the small value 12 reaches the limit after 40 left shifts.
    WebRtcSpl_VectorBitShiftW32ToW16(out16, 4, in32, -40);
    EXPECT_EQ(std::vector<int16_t>({-32768, -32768, 32767, 32767}),
              std::vector<int16_t>(out16, out16 + 4));

    const int16_t scale_in[] = {-32768, 1000, 32767};
    // With 14 fraction bits, -32768 is a gain of -2. The first sample would become 65536 and the
    // last -65534, so both end at a limit.
    WebRtcSpl_ScaleVectorWithSat(scale_in, out16, -32768, 3, 14);
    EXPECT_EQ(std::vector<int16_t>({32767, -2000, -32768}), std::vector<int16_t>(out16, out16 + 3));
    WebRtcSpl_ScaleVector(scale_in, out16, 16384, 3, 14);
    EXPECT_EQ(std::vector<int16_t>({-32768, 1000, 32767}), std::vector<int16_t>(out16, out16 + 3));

    const std::vector<int16_t> a = Random16(200);
    const std::vector<int16_t> b = Random16(200);
    std::vector<int16_t> out(200);
    // The weights 12000 and 4384 add up to 16384, which is 1.0 with 14 fraction bits. The result
    // is a weighted mean that cannot leave the 16-bit range, so the reference needs neither Clamp
    // nor WrapW16.
    ASSERT_EQ(0, WebRtcSpl_ScaleAndAddVectorsWithRound(a.data(), 12000, b.data(), 4384, 14,
                                                       out.data(), 200));
    for (size_t i = 0; i < 200; ++i) {
        const double exact = (12000.0 * a[i] + 4384.0 * b[i]) / 16384.0;
        EXPECT_EQ(std::floor(exact + 0.5), out[i]);
    }
    // A negative shift count and a null input are both reported with -1.
    EXPECT_EQ(-1,
              WebRtcSpl_ScaleAndAddVectorsWithRound(a.data(), 1, b.data(), 1, -1, out.data(), 200));
    EXPECT_EQ(-1,
              WebRtcSpl_ScaleAndAddVectorsWithRound(nullptr, 1, b.data(), 1, 0, out.data(), 200));
    // Two full-scale products: a 32-bit sum would overflow; the result keeps 16 bits.
    const int16_t min16 = -32768;
    int16_t single = 0;
    ASSERT_EQ(
        0, WebRtcSpl_ScaleAndAddVectorsWithRound(&min16, -32768, &min16, -32768, 16, &single, 1));
    // The sum is 2^31 plus the rounding term 2^15. Shifted right by 16 it is 32768, which reads as
    // -32768 in 16 bits.
    EXPECT_EQ(-32768, single);

    // The gain is about 1.83, so large samples wrap: 20000 becomes 36621 and is stored as -28915.
    WebRtcSpl_AffineTransformVector(out.data(), a.data(), 30000, 1 << 13, 14, 200);
    for (size_t i = 0; i < 200; ++i) {
        const double exact = std::floor((30000.0 * a[i] + 8192.0) / 16384.0);
        EXPECT_EQ(webrtc::spl::WrapW16(static_cast<int64_t>(exact)), out[i]);
    }
}

TEST_F(PlayoutSpl, DotProductSumsWideAndSaturates) {
    const std::vector<int16_t> loud(70000, 32767);
    // The exact sum is about 7.5e13, so it must be collected in more than 32 bits and limited once
    // at the end.
    EXPECT_EQ(kMax32, WebRtcSpl_DotProductWithScale(loud.data(), loud.data(), loud.size(), 0));
    const std::vector<int16_t> a = Random16(480);
    const std::vector<int16_t> b = Random16(480);
    // For shifts of 31 and 50 each product shrinks to -1 if it is negative and to 0 otherwise, so
    // the result is minus the number of negative products.
    for (int shift : {0, 6, 31, 50}) {
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            sum += std::floor(static_cast<double>(a[i]) * b[i] / std::ldexp(1.0, shift));
        }
        EXPECT_EQ(Clamp(sum, kMin32, kMax32),
                  WebRtcSpl_DotProductWithScale(a.data(), b.data(), a.size(), shift));
    }
}

TEST_F(PlayoutSpl, FiltersAgainstDoubleReference) {
    const int16_t coefficients[] = {4096, -2000, 1500, -300};
    // The three extra samples in front are the history that four coefficients need for the first
    // output.
    const std::vector<int16_t> input = Random16(3 + 240, 8000);
    std::vector<int16_t> ma(240);
    WebRtcSpl_FilterMAFastQ12(input.data() + 3, ma.data(), coefficients, 4, 240);
    for (size_t i = 0; i < 240; ++i) {
        double sum = 0;
        for (size_t j = 0; j < 4; ++j) {
            sum += coefficients[j] * static_cast<double>(input[3 + i - j]);
        }
        // The sum is limited before rounding, and the limits are not symmetric for that reason:
        // 134215679 + 2048 = 2^27 - 1, which still divides down to 32767. The lower limit is
        // -32768 * 4096.
        EXPECT_EQ(std::floor((Clamp(sum, -134217728, 134215679) + 2048) / 4096), ma[i]);
    }
    // AR filter: the three outputs before the block are its state.
    std::vector<int16_t> ar(3 + 240, 0);
    ar[0] = 100;
    ar[1] = -200;
    ar[2] = 300;
    std::vector<double> reference(ar.begin(), ar.end());
    // Both pointers are moved by 3, so input[i] and ar[i] belong to the same sample, and the
    // filter finds its state at the three positions before its output pointer.
    WebRtcSpl_FilterARFastQ12(input.data() + 3, ar.data() + 3, coefficients, 4, 240);
    for (size_t i = 3; i < reference.size(); ++i) {
        double sum = coefficients[0] * static_cast<double>(input[i]);
        for (size_t j = 1; j < 4; ++j) {
            sum -= coefficients[j] * reference[i - j];
        }
        // The rounded and limited value is stored back because the filter feeds its own 16-bit
        // outputs into later samples; an unrounded reference would drift away.
        reference[i] = std::floor((Clamp(sum, -134217728, 134215679) + 2048) / 4096);
        EXPECT_EQ(reference[i], ar[i]) << i;
    }
    // An exploding filter stays inside 16 bits.
    const int16_t unstable[] = {4096, -8191};
    std::vector<int16_t> out(1 + 50, 0);
    out[0] = 1000;
    const std::vector<int16_t> zeros(50, 0);
    WebRtcSpl_FilterARFastQ12(zeros.data(), out.data() + 1, unstable, 2, 50);
    // The feedback gain is 8191 / 4096, almost 2, so with silent input the output runs 1000, 2000,
    // 4000, 7999, 15996, 31988 and then stays at the limit.
    EXPECT_EQ(32767, out[50]);
}

// Levinson-Durbin in double precision, for comparison.
bool ReferenceLpc(const std::vector<double>& r, std::vector<double>* a, std::vector<double>* k) {
    // The vector r holds lags 0 to order and r[0] must not be zero, since it is the first divisor.
    // For r = {1, 0.5} the single step gives km = -0.5, a = {1, -0.5} and an error of 0.75.
    const size_t order = r.size() - 1;
    a->assign(order + 1, 0.0);
    k->assign(order, 0.0);
    (*a)[0] = 1.0;
    double error = r[0];
    for (size_t m = 1; m <= order; ++m) {
        double acc = 0;
        for (size_t i = 0; i < m; ++i) {
            acc += (*a)[i] * r[m - i];
        }
        const double km = -acc / error;
        (*k)[m - 1] = km;
        // The update combines a[i] with a[m - i] from the previous order, so it needs a copy; in
        // place, the second half would read values already changed.
        std::vector<double> next = *a;
        for (size_t i = 1; i < m; ++i) {
            next[i] = (*a)[i] + km * (*a)[m - i];
        }
        next[m] = km;
        *a = next;
        // The remaining error shrinks at every order and stays positive only while |km| is below
        // 1.
        error *= 1 - km * km;
    }
    return true;
}

TEST_F(PlayoutSpl, LevinsonDurbinMatchesDoublePrecision) {
    // White noise: nothing to predict.
    const int32_t white[] = {123456, 0, 0, 0, 0};
    int16_t a[5];
    int16_t k[4];
    ASSERT_EQ(1, WebRtcSpl_LevinsonDurbin(white, a, k, 4));
    EXPECT_EQ(std::vector<int16_t>({4096, 0, 0, 0, 0}), std::vector<int16_t>(a, a + 5));
    EXPECT_EQ(std::vector<int16_t>({0, 0, 0, 0}), std::vector<int16_t>(k, k + 4));

    // Auto-correlations of random AR(2) and AR(4) signals.
    for (int round = 0; round < 30; ++round) {
        // The order is that of the predictor, 4 in odd rounds and 8 in even ones; the signal
        // itself has two feedback terms in every round.
        const size_t order = round % 2 ? 4 : 8;
        std::normal_distribution<double> noise(0.0, 1000.0);
        const double c1 = 1.2 - 0.02 * round;
        const double c2 = -0.5;
        std::vector<double> x(4000, 0.0);
        for (size_t n = 2; n < x.size(); ++n) {
            x[n] = c1 * x[n - 1] + c2 * x[n - 2] + noise(rng_);
        }
        std::vector<int32_t> r(order + 1);
        std::vector<double> r_scaled(order + 1);
        double r0 = 0;
        for (size_t n = 0; n < x.size(); ++n) {
            r0 += x[n] * x[n];
        }
        for (size_t lag = 0; lag <= order; ++lag) {
            double sum = 0;
            for (size_t n = lag; n < x.size(); ++n) {
                sum += x[n] * x[n - lag];
            }
            // Dividing by r0 makes r[0] equal 1e9, and no other lag can exceed it in magnitude, so
            // every value fits in 32 bits.
            r[lag] = static_cast<int32_t>(sum / r0 * 1e9);
            // The reference gets the truncated integers, so the tolerances below measure the
            // recursion alone and not the loss of this conversion.
            r_scaled[lag] = r[lag];
        }
        std::vector<double> ref_a;
        std::vector<double> ref_k;
        ReferenceLpc(r_scaled, &ref_a, &ref_k);
        std::vector<int16_t> got_a(order + 1);
        std::vector<int16_t> got_k(order);
        ASSERT_EQ(1, WebRtcSpl_LevinsonDurbin(r.data(), got_a.data(), got_k.data(), order));
        EXPECT_EQ(4096, got_a[0]);
        for (size_t i = 1; i <= order; ++i) {
            // Predictor coefficients are in Q12 and reflection coefficients in Q15, hence the
            // different scale factors.
            EXPECT_NEAR(ref_a[i] * 4096, got_a[i], 2.0) << "round " << round << " a" << i;
        }
        for (size_t i = 0; i < order; ++i) {
            EXPECT_NEAR(ref_k[i] * 32768, got_k[i], 4.0) << "round " << round << " k" << i;
        }
    }
}

// The recursion is order by order: a longer predictor (past the orders the engine uses, so
// its work space is on the heap) starts with the same reflection coefficients.
TEST_F(PlayoutSpl, LevinsonDurbinHighOrderExtendsTheLowerOne) {
    std::vector<int32_t> r(21);
    for (size_t lag = 0; lag < r.size(); ++lag) {
        // A decaying cosine is a valid auto-correlation, which keeps the reflection coefficients
        // below 1 in magnitude at every order.
        r[lag] = static_cast<int32_t>(1e9 * std::pow(0.9, lag) * std::cos(0.3 * lag));
    }
    std::vector<int16_t> a16(17), k16(16), a20(21), k20(20);
    ASSERT_EQ(1, WebRtcSpl_LevinsonDurbin(r.data(), a16.data(), k16.data(), 16));
    ASSERT_EQ(1, WebRtcSpl_LevinsonDurbin(r.data(), a20.data(), k20.data(), 20));
    // The match must be exact, since a step never needs lags beyond its own order. The predictor
    // coefficients change with every added step, so those of the two orders are not compared.
    EXPECT_EQ(k16, std::vector<int16_t>(k20.begin(), k20.begin() + 16));
    EXPECT_EQ(4096, a20[0]);
}

TEST_F(PlayoutSpl, LevinsonDurbinRejectsUnstableInput) {
    // A second reflection coefficient just short of -1.
    const int32_t unstable[] = {1000000, 0, 999990};
    int16_t a[3];
    int16_t k[2];
    // With r[1] = 0 the first coefficient is 0 and the error stays at r[0], so the second one is
    // -999990 / 1000000 = -0.99999.
    EXPECT_EQ(0, WebRtcSpl_LevinsonDurbin(unstable, a, k, 2));
    // The first coefficient alone is not tested.
    const int32_t first_only[] = {1000, 1000};
    int16_t a1[2];
    int16_t k1[1];
    EXPECT_EQ(1, WebRtcSpl_LevinsonDurbin(first_only, a1, k1, 1));
    // Two equal lags give a coefficient of -1, which is -32768 in Q15; the bound also admits
    // -32767.
    EXPECT_LE(k1[0], -32767);
    const int32_t silent[] = {0, 0, 0};
    // Silence returns the same 0 as an unstable filter, so the return value alone does not tell
    // the two apart.
    EXPECT_EQ(0, WebRtcSpl_LevinsonDurbin(silent, a, k, 2));
    EXPECT_EQ(4096, a[0]);
}

TEST_F(PlayoutSpl, EnergyScalesToStayInside32Bits) {
    const std::vector<int16_t> silent(100, 0);
    // Starts at a value the function should not produce, so the 0 expected below shows that it was
    // written.
    int scale = -1;
    EXPECT_EQ(0, WebRtcSpl_Energy(silent.data(), silent.size(), &scale));
    EXPECT_EQ(0, scale);
    const int16_t small[] = {3, -4};
    EXPECT_EQ(25, WebRtcSpl_Energy(small, 2, &scale));
    EXPECT_EQ(0, scale);
    // 480 full-scale samples: 9 bits of count, no headroom in 32768^2.
    const std::vector<int16_t> loud(480, -32768);
    EXPECT_EQ(9, WebRtcSpl_GetScalingSquare(loud.data(), loud.size(), loud.size()));
    const int32_t energy = WebRtcSpl_Energy(loud.data(), loud.size(), &scale);
    EXPECT_EQ(9, scale);
    // Each product of 2^30 shifted by 9 is 2^21, and 480 of them give 1006632960, which fits in 32
    // bits. No set bits are lost, so scaling back is exact.
    EXPECT_EQ(480.0 * 32768 * 32768, std::ldexp(static_cast<double>(energy), scale));
    for (int round = 0; round < 20; ++round) {
        const std::vector<int16_t> v = Random16(1 + rng_() % 960, 1 << (rng_() % 16));
        double exact = 0;
        for (int16_t x : v) {
            exact += static_cast<double>(x) * x;
        }
        const int32_t got = WebRtcSpl_Energy(v.data(), v.size(), &scale);
        EXPECT_GE(got, 0);
        // A shifted product loses less than 2^scale, so the total error stays below that amount
        // times the number of samples.
        EXPECT_NEAR(exact, std::ldexp(static_cast<double>(got), scale),
                    static_cast<double>(v.size()) * std::ldexp(1.0, scale));
    }
}

TEST_F(PlayoutSpl, MemoryHelpers) {
    int16_t v[5] = {};
    // Only four of the five elements are filled; the untouched last one shows that the count is
    // respected. The calls below leave a spare element for the same purpose.
    WebRtcSpl_MemSetW16(v, -7, 4);
    EXPECT_EQ(std::vector<int16_t>({-7, -7, -7, -7, 0}), std::vector<int16_t>(v, v + 5));
    int32_t w[4] = {};
    WebRtcSpl_MemSetW32(w, kMin32, 3);
    EXPECT_EQ(std::vector<int32_t>({kMin32, kMin32, kMin32, 0}), std::vector<int32_t>(w, w + 4));
    WebRtcSpl_ZerosArrayW32(w, 2);
    EXPECT_EQ(std::vector<int32_t>({0, 0, kMin32, 0}), std::vector<int32_t>(w, w + 4));
    WebRtcSpl_ZerosArrayW16(v, 3);
    EXPECT_EQ(std::vector<int16_t>({0, 0, 0, -7, 0}), std::vector<int16_t>(v, v + 5));

    const int16_t ramp[] = {1, 2, 3, 4, 5};
    int16_t reversed[5] = {};
    WebRtcSpl_MemCpyReversedOrder(reversed, ramp, 5);
    EXPECT_EQ(std::vector<int16_t>({5, 4, 3, 2, 1}), std::vector<int16_t>(reversed, reversed + 5));

    // A request longer than the input copies the input and nothing from before it.
    int16_t tail[6] = {9, 9, 9, 9, 9, 9};
    // The return value is the number of samples copied, and the 9s mark the positions that must
    // stay untouched.
    EXPECT_EQ(2u, WebRtcSpl_CopyFromEndW16(ramp, 5, 2, tail));
    EXPECT_EQ(std::vector<int16_t>({4, 5, 9, 9, 9, 9}), std::vector<int16_t>(tail, tail + 6));
    EXPECT_EQ(5u, WebRtcSpl_CopyFromEndW16(ramp, 5, 6, tail));
    EXPECT_EQ(std::vector<int16_t>({1, 2, 3, 4, 5, 9}), std::vector<int16_t>(tail, tail + 6));
}

TEST_F(PlayoutSpl, UniformRandomFollowsTheSeedStep) {
    // The reference step in 64 bits: seed = (seed * 69069 + 1) mod 2^31, value = seed >> 16.
    const uint32_t starts[] = {0, 1, 12345, 0x7FFFFFFFu, 0xFFFFFFFFu};
    for (uint32_t start : starts) {
        uint64_t reference = start;
        uint32_t seed = start;
        std::vector<int16_t> values(64);
        uint32_t array_seed = start;
        // Fills in one call what RandU yields one value at a time; the comparison of the two seeds
        // after the loop shows that both forms can be mixed on one seed.
        EXPECT_EQ(values.size(), WebRtcSpl_RandUArray(values.data(), values.size(), &array_seed));
        for (size_t i = 0; i < values.size(); ++i) {
            // The product stays below 2^49 even for the largest start value, so 64 bits never
            // overflow. From a start of 1 the first step gives 69070, and its value is 69070 >> 16
            // = 1.
            reference = (reference * 69069 + 1) % (uint64_t{1} << 31);
            const int16_t value = WebRtcSpl_RandU(&seed);
            EXPECT_EQ(reference, seed) << start << " " << i;
            EXPECT_EQ(static_cast<int16_t>(reference >> 16), value);
            // The seed has 31 bits after the step, so 15 are left after the shift and the sign bit
            // is always clear.
            EXPECT_GE(value, 0);
            EXPECT_EQ(value, values[i]);
        }
        EXPECT_EQ(seed, array_seed);
    }
    // The Gaussian generator takes the same step.
    uint32_t uniform = 777;
    uint32_t gaussian = 777;
    WebRtcSpl_RandU(&uniform);
    WebRtcSpl_RandN(&gaussian);
    EXPECT_EQ(uniform, gaussian);
}

TEST_F(PlayoutSpl, MoreVectorArithmeticAgainstReference) {
    const int32_t in32[] = {kMin32, -70000, 70000, 0x40000001};
    int32_t out32[4];
    WebRtcSpl_VectorBitShiftW32(out32, 4, in32, 3);
    EXPECT_EQ(std::vector<int32_t>({kMin32 / 8, -8750, 8750, 0x08000000}),
              std::vector<int32_t>(out32, out32 + 4));
    // Left shifts keep the low 32 bits; a shift of 0 copies.
    WebRtcSpl_VectorBitShiftW32(out32, 4, in32, -1);
    // 0x40000001 doubled is 0x80000002, which reads as kMin32 + 2, and the only set bit of kMin32
    // falls out.
    EXPECT_EQ(std::vector<int32_t>({0, -140000, 140000, kMin32 + 2}),
              std::vector<int32_t>(out32, out32 + 4));
    WebRtcSpl_VectorBitShiftW32(out32, 4, in32, 0);
    EXPECT_EQ(std::vector<int32_t>(in32, in32 + 4), std::vector<int32_t>(out32, out32 + 4));

    auto floor_shift = [](double v, int shift) { return std::floor(v / std::ldexp(1.0, shift)); };
    auto wrap16 = [](double v) { return webrtc::spl::WrapW16(static_cast<int64_t>(v)); };
    const size_t n = 300;
    const std::vector<int16_t> a = Random16(n);
    const std::vector<int16_t> b = Random16(n);
    const std::vector<int16_t> start = Random16(n);
    std::vector<int16_t> out(n);

    // Each product is shifted by its own count and rounded down separately before the addition.
    // The gains are about -0.7 and 1.1, so the sum can pass 16 bits and wrap.
    WebRtcSpl_ScaleAndAddVectors(a.data(), -23000, 15, b.data(), 9000, 13, out.data(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(wrap16(floor_shift(-23000.0 * a[i], 15) + floor_shift(9000.0 * b[i], 13)),
                  out[i]);
    }

    // The next function adds to what is already in the output, so the output is first set to a
    // known copy. The offset 1 << 12 is half of 2^13 and gives rounding.
    out = start;
    WebRtcSpl_AddAffineVectorToVector(out.data(), a.data(), 31000, 1 << 12, 13, n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(wrap16(start[i] + floor_shift(31000.0 * a[i] + 4096.0, 13)), out[i]);
    }

    // With a shift of 0 the sum of two samples can leave the 16-bit range and wraps; from a shift
    // of 1 on it always fits.
    for (int shift : {0, 1, 5}) {
        WebRtcSpl_AddVectorsAndShift(out.data(), a.data(), b.data(), n,
                                     static_cast<int16_t>(shift));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(wrap16(floor_shift(static_cast<double>(a[i]) + b[i], shift)), out[i]);
        }
    }

    WebRtcSpl_ElementwiseVectorMult(out.data(), a.data(), b.data(), n, 14);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(wrap16(floor_shift(static_cast<double>(a[i]) * b[i], 14)), out[i]);
    }

    // The window runs backwards from its last element.
    WebRtcSpl_ReverseOrderMultArrayElements(out.data(), a.data(), b.data() + n - 1, n, 15);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(wrap16(floor_shift(static_cast<double>(a[i]) * b[n - 1 - i], 15)), out[i]);
    }
}

TEST_F(PlayoutSpl, AutoCorrelationScalesToStayInside32Bits) {
    auto check = [](const std::vector<int16_t>& v, size_t order) {
        // Prefilled with a marker so that a lag the function leaves unwritten shows up.
        std::vector<int32_t> result(order + 1, 12345);
        const int scale = WebRtcSpl_AutoCorrelation(v.data(), v.size(), order, result.data());
        EXPECT_EQ(WebRtcSpl_GetScalingSquare(v.data(), v.size(), v.size()), scale);
        for (size_t lag = 0; lag <= order; ++lag) {
            int64_t unscaled = 0;
            int64_t scaled = 0;
            // Adding the lag to j avoids v.size() - lag, which would wrap around in unsigned
            // arithmetic when the order exceeds the length, as it can in the random rounds.
            for (size_t j = 0; j + lag < v.size(); ++j) {
                const int64_t product = static_cast<int64_t>(v[j]) * v[j + lag];
                unscaled += product;
                scaled += static_cast<int64_t>(std::floor(std::ldexp(product, -scale)));
            }
            EXPECT_EQ(scaled, result[lag]) << "lag " << lag << " of " << v.size();
            // Scaling loses at most one unit per product.
            EXPECT_NEAR(static_cast<double>(unscaled), std::ldexp(result[lag], scale),
                        static_cast<double>(v.size()) * std::ldexp(1.0, scale));
        }
        return scale;
    };
    // Full-scale input: 2000 products of 2^30 need 11 bits of headroom.
    const std::vector<int16_t> loud(2000, -32768);
    EXPECT_EQ(11, check(loud, 4));
    // Quiet input needs no scaling.
    const std::vector<int16_t> quiet = {3, -1, 2};
    EXPECT_EQ(0, check(quiet, 2));
    std::vector<int32_t> lags(6, 99);
    WebRtcSpl_AutoCorrelation(quiet.data(), quiet.size(), 5, lags.data());
    // The lags are 9 + 1 + 4 = 14, -3 - 2 = -5 and 3 * 2 = 6. Lags at or beyond the length have no
    // products and must be written as 0.
    EXPECT_EQ(std::vector<int32_t>({14, -5, 6, 0, 0, 0}), lags);
    const std::vector<int16_t> silent(50, 0);
    EXPECT_EQ(0, check(silent, 3));
    for (int round = 0; round < 20; ++round) {
        const std::vector<int16_t> v = Random16(1 + rng_() % 960, 1 << (rng_() % 16));
        check(v, rng_() % 17);
    }
}

}  // namespace
