/*
 * Checks shortening and lengthening of audio by feeding 30 ms signals to Accelerate and
 * PreemptiveExpand and comparing the return code, the reported length change and the real output
 * size. For pure tones it also fits one sinusoid to the whole output, so a splice that breaks the
 * phase shows up as noise. Tones, silence, a poorly correlated mix and input that is too short
 * steer the code into its different outcomes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/accelerate.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/preemptive_expand.h"

namespace webrtc {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> Tone(int fs, double f, size_t length, double amplitude) {
    std::vector<int16_t> out(length);
    for (size_t n = 0; n < length; ++n) {
        out[n] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2.0 * kPi * f * static_cast<double>(n) / fs)));
    }
    return out;
}

// SNR of x against the best least-squares sinusoid at frequency f.
double SinusoidFitSnrDb(const std::vector<int16_t>& x, int fs, double f) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double s = std::sin(2.0 * kPi * f * static_cast<double>(n) / fs);
        const double c = std::cos(2.0 * kPi * f * static_cast<double>(n) / fs);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[n] * s;
        xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double fit = a * std::sin(2.0 * kPi * f * static_cast<double>(n) / fs) +
                           b * std::cos(2.0 * kPi * f * static_cast<double>(n) / fs);
        signal += fit * fit;
        noise += (x[n] - fit) * (x[n] - fit);
    }
    // The floor on the noise keeps a perfect fit from dividing by zero. A result of 30 dB means
    // the residual holds a thousandth of the fitted energy.
    return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

// Distance of a length change from the nearest whole number of periods. The pitch is found at
// 4 kHz and refined by a parabola, so above 16 kHz it may miss by a sample or two.
size_t OffWholePeriods(size_t change, size_t period) {
    const size_t r = change % period;
    return std::min(r, period - r);
}

std::vector<int16_t> Samples(const AudioMultiVector& v) {
    std::vector<int16_t> out(v.Size());
    v[0].CopyTo(v.Size(), 0, out.data());
    return out;
}

// The signal library is initialised before each test. The background noise object is passed on
// without having been fed any audio.
class TimeStretchTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { WebRtcSpl_Init(); }
    BackgroundNoise bgn_{1};
};

TEST_P(TimeStretchTest, AccelerateRemovesWholePeriods) {
    const int fs = GetParam();
    const size_t period = static_cast<size_t>(fs / 250);  // 250 Hz
    const std::vector<int16_t> input = Tone(fs, 250.0, static_cast<size_t>(fs * 30 / 1000), 12000);
    Accelerate accelerate(fs, 1, bgn_);
    AudioMultiVector output(1);
    size_t change = 0;
    EXPECT_EQ(Accelerate::kSuccess,
              accelerate.Process(input.data(), input.size(), false, false, &output, &change));
    ASSERT_GT(change, 0u);
    // The tolerance grows with the rate through integer division: 0 samples at 8 kHz, then 1, 2
    // and 3 at 16, 32 and 48 kHz.
    EXPECT_LE(OffWholePeriods(change, period), static_cast<size_t>(fs / 16000));
    EXPECT_EQ(input.size() - change, output.Size());
    // The right length alone would not prove a clean join; the fit shows that the tone runs on in
    // phase across the cut.
    EXPECT_GE(SinusoidFitSnrDb(Samples(output), fs, 250.0), 30.0);
}

TEST_P(TimeStretchTest, PreemptiveExpandInsertsWholePeriods) {
    const int fs = GetParam();
    const size_t period = static_cast<size_t>(fs / 250);
    const std::vector<int16_t> input = Tone(fs, 250.0, static_cast<size_t>(fs * 30 / 1000), 12000);
    // The last argument is the overlap length, 5 samples at 8 kHz and scaled with the rate, so 30
    // at 48 kHz.
    PreemptiveExpand expand(fs, 1, bgn_, static_cast<size_t>(5 * fs / 8000));
    AudioMultiVector output(1);
    size_t change = 0;
    EXPECT_EQ(PreemptiveExpand::kSuccess,
              expand.Process(input.data(), input.size(), 0, false, &output, &change));
    // Without this check, an expansion that inserted nothing would satisfy both the period and the
    // size checks below.
    ASSERT_GT(change, 0u);
    EXPECT_LE(OffWholePeriods(change, period), static_cast<size_t>(fs / 16000));
    EXPECT_EQ(input.size() + change, output.Size());
    EXPECT_GE(SinusoidFitSnrDb(Samples(output), fs, 250.0), 30.0);
}

TEST_P(TimeStretchTest, UnsuitableInputPassesThrough) {
    const int fs = GetParam();
    // Only 20 ms, which is 160 samples at 8 kHz against the 240 used elsewhere.
    const std::vector<int16_t> short_input = Tone(fs, 250.0, static_cast<size_t>(fs / 50), 8000);
    Accelerate accelerate(fs, 1, bgn_);
    AudioMultiVector output(1);
    // Starts non-zero so that the later check proves Process() writes 0 on the error path and does
    // not just leave the variable alone.
    size_t change = 7;
    EXPECT_EQ(Accelerate::kError, accelerate.Process(short_input.data(), short_input.size(), false,
                                                     false, &output, &change));
    EXPECT_EQ(0u, change);
    EXPECT_EQ(short_input.size(), output.Size());

    const std::vector<int16_t> input = Tone(fs, 250.0, static_cast<size_t>(fs * 30 / 1000), 8000);
    const size_t overlap = static_cast<size_t>(5 * fs / 8000);
    PreemptiveExpand expand(fs, 1, bgn_, overlap);
    AudioMultiVector out2(1);
    // The input is long enough here, but all except the overlap is declared as old data: 240 - 5 =
    // 235 samples at 8 kHz. The call must refuse and still copy the input through.
    EXPECT_EQ(
        PreemptiveExpand::kError,
        expand.Process(input.data(), input.size(), input.size() - overlap, false, &out2, &change));
    EXPECT_EQ(input.size(), out2.Size());
}

TEST_P(TimeStretchTest, SilenceIsPassiveAndStretches) {
    const int fs = GetParam();
    const std::vector<int16_t> silence(static_cast<size_t>(fs * 30 / 1000), 0);
    Accelerate accelerate(fs, 1, bgn_);
    AudioMultiVector output(1);
    size_t change = 0;
    EXPECT_EQ(Accelerate::kSuccessLowEnergy,
              accelerate.Process(silence.data(), silence.size(), false, false, &output, &change));
    // How much is removed from silence is left open; the output only has to agree with the
    // reported change.
    EXPECT_EQ(silence.size() - change, output.Size());

    PreemptiveExpand expand(fs, 1, bgn_, static_cast<size_t>(5 * fs / 8000));
    AudioMultiVector out2(1);
    // Passive signals stretch even with more than 15 ms already in the buffer.
    EXPECT_EQ(PreemptiveExpand::kSuccessLowEnergy,
              expand.Process(silence.data(), silence.size(), static_cast<size_t>(fs / 50), false,
                             &out2, &change));
    EXPECT_EQ(silence.size() + change, out2.Size());
}

TEST_P(TimeStretchTest, WeakCorrelationNeedsForce) {
    const int fs = GetParam();
    // Two unrelated tones: active, but consecutive periods do not match.
    std::vector<int16_t> input = Tone(fs, 250.0, static_cast<size_t>(fs * 30 / 1000), 6000);
    const std::vector<int16_t> other = Tone(fs, 1130.0, input.size(), 6000);
    for (size_t n = 0; n < input.size(); ++n) {
        // Dividing the 250 Hz tone by 4 leaves a peak of 1500, so the sum stays within 7500.
        // Flipping the sign of every seventh sample of the other tone spoils the match between
        // neighbouring periods further.
        input[n] = static_cast<int16_t>(input[n] / 4 + other[n] * (n % 7 == 0 ? -1 : 1));
    }
    Accelerate accelerate(fs, 1, bgn_);
    AudioMultiVector output(1);
    size_t change = 0;
    const auto result =
        accelerate.Process(input.data(), input.size(), false, false, &output, &change);
    // Without force the result may differ between rates, so the length is checked only when no
    // stretch was made.
    if (result == Accelerate::kNoStretch) {
        EXPECT_EQ(input.size(), output.Size());
    }
    AudioMultiVector forced(1);
    // The same input must be shortened once force is set, however weak the correlation.
    EXPECT_EQ(Accelerate::kSuccess,
              accelerate.Process(input.data(), input.size(), false, true, &forced, &change));
    EXPECT_EQ(input.size() - change, forced.Size());
}

TEST(TimeStretchFastTest, FastModeRemovesAsManyPeriodsAsFit) {
    WebRtcSpl_Init();
    BackgroundNoise bgn(1);
    // 160 Hz at 8 kHz: 50 samples per period, two fit in 15 ms.
    const std::vector<int16_t> input = Tone(8000, 160.0, 240, 12000);
    Accelerate accelerate(8000, 1, bgn);
    AudioMultiVector output(1);
    size_t change = 0;
    EXPECT_EQ(Accelerate::kSuccess,
              accelerate.Process(input.data(), input.size(), true, false, &output, &change));
    // 15 ms is 120 samples at 8 kHz, and 120 / 50 rounds down to 2 periods. So 100 of the 240
    // samples go and 140 remain, with no tolerance at this rate.
    EXPECT_EQ(100u, change);
    EXPECT_EQ(140u, output.Size());
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeStretchTest, ::testing::Values(8000, 16000, 32000, 48000));

}  // namespace
}  // namespace webrtc
