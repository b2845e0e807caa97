/*
 * Checks the fixed-point DSP helpers of the play-out code, mostly by recomputing each result in
 * double precision and allowing only the rounding error. Gains are Q14, so 16384 is unity, while
 * the slopes of the ramp, mute and unmute calls are Q20, 64 times finer. The ramps hand back the
 * gain reached, so that a later call can carry on from it. The other tests cover the steps of a
 * pitch search: downsampling to 4 kHz, correlation with automatic scaling, peak picking and lag
 * refinement. Each test builds its own signals and depends on no other.
 */
#include "playout/dsp/dsp_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/signal_processing_library.h"
#include "spl_fixture.h"

namespace {

using webrtc::AudioMultiVector;
using webrtc::AudioVector;
using webrtc::DspHelper;

class PlayoutDspHelper : public SplFixture {
protected:
    PlayoutDspHelper() : SplFixture(7) {}
};

TEST_F(PlayoutDspHelper, RampFollowsItsFactorAndClamps) {
    const std::vector<int16_t> in = Random16(480);
    std::vector<int16_t> out(480);
    // Rising ramp from 0.5: gain within half a sample of the double-precision product.
    const int increment = 100;
    // The returned gain is the one for the sample after the last: (8192 * 64 + 32 + 480 * 100) /
    // 64 = 8942 in Q14.
    const int end = DspHelper::RampSignal(in.data(), in.size(), 8192, increment, out.data());
    // The 32 is half a Q14 step, so dropping the six extra bits rounds to nearest instead of down.
    double factor_q20 = 8192 * 64 + 32;
    for (size_t i = 0; i < in.size(); ++i) {
        const double gain = std::min(std::floor(factor_q20 / 64), 16384.0) / 16384.0;
        EXPECT_NEAR(gain * in[i], out[i], 0.5 + 1e-9) << i;
        factor_q20 += increment;
    }
    EXPECT_EQ(std::min(16384, static_cast<int>((8192 * 64 + 32 + 480 * increment) / 64)), end);

    // A large increment stops at unity, a large decrement at silence.
    EXPECT_EQ(16384, DspHelper::RampSignal(in.data(), 10, 16000, 1 << 20, out.data()));
    // 1 << 20 is 16384 in Q14, so the gain is clamped to unity from the second sample on. The
    // first sample still gets 16000, which is why the last one is compared.
    EXPECT_EQ(in[9], out[9]);
    EXPECT_EQ(0, DspHelper::RampSignal(in.data(), 10, 16000, -(1 << 22), out.data()));
    EXPECT_EQ(0, out[9]);

    std::vector<int16_t> in_place = in;
    EXPECT_EQ(end, DspHelper::RampSignal(in_place.data(), in_place.size(), 8192, increment));
    std::vector<int16_t> expected(480);
    // Computed afresh because the clamping calls above have overwritten the start of out.
    DspHelper::RampSignal(in.data(), in.size(), 8192, increment, expected.data());
    EXPECT_EQ(expected, in_place);
}

TEST_F(PlayoutDspHelper, RampOnVectorsRampsTheRangeOfEveryChannel) {
    AudioMultiVector v(2);
    const std::vector<int16_t> interleaved(40, 1000);
    v.PushBackInterleaved(interleaved.data(), interleaved.size());
    // Each channel holds 20 samples and 15 + 10 runs past the end. The call must then leave the
    // data alone and return the start gain unchanged.
    EXPECT_EQ(12345, DspHelper::RampSignal(&v, 15, 10, 12345, -1000));
    EXPECT_EQ(1000, v[0][19]);
    // The slope is 1024 per sample in Q14. Sample 5 still has unity gain, sample 14 has 16384 - 9
    // * 1024 = 7168 and becomes 438, and the returned 6144 belongs to sample 15.
    const int end = DspHelper::RampSignal(&v, 5, 10, 16384, -(64 << 10));
    EXPECT_EQ(16384 - 10 * 1024, end);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(1000, v[c][4]);
        EXPECT_EQ(1000, v[c][5]);
        EXPECT_EQ(std::round(1000.0 * (16384 - 9 * 1024) / 16384), v[c][14]);
        EXPECT_EQ(1000, v[c][15]);
    }
    AudioVector single(4);
    single[0] = 100;
    EXPECT_EQ(16384, DspHelper::RampSignal(&single, 0, 4, 16384, 0));
    EXPECT_EQ(100, single[0]);
}

TEST_F(PlayoutDspHelper, MuteUnmuteAndCrossFade) {
    std::vector<int16_t> signal(100, 20000);
    DspHelper::MuteSignal(signal.data(), 200 << 6, signal.size());
    EXPECT_EQ(20000, signal[0]);
    for (size_t i = 1; i < signal.size(); ++i) {
        // This gain has no lower clamp, unlike the ramp: at i = 82 it is 16384 - 16400 = -16, and
        // the samples change sign from there.
        const double factor = std::floor(((16384.0 * 64 + 32) - 200.0 * 64 * i) / 64);
        EXPECT_NEAR(20000 * factor / 16384, signal[i], 0.5 + 1e-9) << i;
    }

    const std::vector<int16_t> in(20, 10000);
    std::vector<int16_t> out(20);
    int16_t factor = 0;
    // The gain is applied before it is raised, so the first sample is silent and the last gets 19
    // * 500 = 9500. The 10000 written back is where the next block would start.
    DspHelper::UnmuteSignal(in.data(), in.size(), &factor, 500 << 6, out.data());
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(std::round(10000.0 * 9500 / 16384), out[19]);
    EXPECT_EQ(10000, factor);

    const std::vector<int16_t> a(10, 16000);
    const std::vector<int16_t> b(10, -16000);
    int16_t mix = 16384;
    // The factor is the weight of the first input and the second gets the rest. Ten steps of 1638
    // leave 4, just above zero; a larger step would take it below.
    DspHelper::CrossFade(a.data(), b.data(), 10, &mix, 1638, out.data());
    EXPECT_EQ(16000, out[0]);
    EXPECT_EQ(16384 - 10 * 1638, mix);
    for (size_t i = 0; i < 10; ++i) {
        const double m = (16384.0 - 1638.0 * i) / 16384.0;
        EXPECT_NEAR(m * 16000 - (1 - m) * 16000, out[i], 0.5 + 1e-9);
    }
}

TEST_F(PlayoutDspHelper, MinDistortionFindsThePeriod) {
    std::vector<int16_t> signal(400);
    for (size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * static_cast<double>(i) / 37.0));
    }
    int32_t distortion = -1;
    // The pointer sits well inside the signal because lags of up to 60 read samples before it.
    // Only one multiple of the period 37 lies between 20 and 60, so the answer is unique.
    const size_t lag = DspHelper::MinDistortion(&signal[200], 20, 60, 100, &distortion);
    EXPECT_EQ(37u, lag);
    EXPECT_LT(distortion, 100 * 2);
    // A constant signal ties at every lag: the first wins.
    const std::vector<int16_t> flat(100, 5);
    EXPECT_EQ(10u, DspHelper::MinDistortion(&flat[50], 10, 20, 30, &distortion));
    EXPECT_EQ(0, distortion);
}

TEST_F(PlayoutDspHelper, PeakDetectionEdges) {
    // Maximum at index 0: reported as is.
    std::vector<int16_t> first = {900, 100, 50, 20, 10, 0};
    size_t index = 99;
    int16_t value = 0;
    // The vector holds one sample more than the length passed, as in the other single-peak calls
    // here, so a look at the sample after the last stays in bounds. Calls for two peaks pass the
    // full size.
    DspHelper::PeakDetection(first.data(), 5, 1, 2, &index, &value);
    EXPECT_EQ(0u, index);
    EXPECT_EQ(900, value);

    // Maximum at length - 2 with a larger last value: the linear mean.
    std::vector<int16_t> end = {10, 20, 30, 400, 500};
    size_t indices[2];
    int16_t values[2];
    // The last sample is not a candidate, so 400 wins over 500. The second result of 10 shows that
    // 20 and 30, up to two samples before the peak, were cleared first.
    DspHelper::PeakDetection(end.data(), 5, 2, 4, indices, values);
    // Indices are returned at the full rate, 2 * fs_mult steps per input sample. The midpoint
    // between samples 3 and 4 is therefore 7 * 4 = 28.
    EXPECT_EQ((2u * 3 + 1) * 4, indices[0]);
    EXPECT_EQ((400 + 500) >> 1, values[0]);
    EXPECT_EQ(0u, indices[1]);
    EXPECT_EQ(10, values[1]);

    // Two samples: the maximum is both first and next to last. The mean still applies; a fit
    // would need the sample before the data, so the first sample is taken as is.
    std::vector<int16_t> rising = {5, 9};
    DspHelper::PeakDetection(rising.data(), 2, 2, 2, indices, values);
    EXPECT_EQ(2u, indices[0]);
    EXPECT_EQ(7, values[0]);
    std::vector<int16_t> falling = {9, 5};
    DspHelper::PeakDetection(falling.data(), 2, 2, 2, indices, values);
    EXPECT_EQ(0u, indices[0]);
    EXPECT_EQ(9, values[0]);

    // A symmetric peak is not moved by the fit.
    std::vector<int16_t> symmetric = {0, 100, 300, 100, 0, 0};
    DspHelper::PeakDetection(symmetric.data(), 5, 1, 6, &index, &value);
    EXPECT_EQ(2u * 2 * 6, index);
    EXPECT_EQ(300, value);
}

TEST_F(PlayoutDspHelper, PeakDetectionFindsSampledParabolasAtFullRate) {
    for (int fs_mult : {1, 2, 4, 6}) {
        // These positions keep the maximum away from both ends, so the parabola fit is used. The
        // neighbours are at most 1.5 samples from the peak, where the curve is still 16625 and not
        // cut off at zero.
        for (double true_peak = 3.1; true_peak < 6.9; true_peak += 0.17) {
            std::vector<int16_t> data(13, 0);
            for (size_t i = 0; i < 12; ++i) {
                const double d = static_cast<double>(i) - true_peak;
                data[i] = static_cast<int16_t>(std::max(0.0, 20000 - 1500 * d * d));
            }
            size_t index = 0;
            int16_t value = 0;
            DspHelper::PeakDetection(data.data(), 12, 1, fs_mult, &index, &value);
            const double full_rate_peak = true_peak * 2 * fs_mult;
            // The fit resolves the peak to within one full-rate sample.
            EXPECT_NEAR(full_rate_peak, static_cast<double>(index), 1.0)
                << fs_mult << " " << true_peak;
            EXPECT_NEAR(20000, value, 200);
        }
    }
    // Two peaks: the first is zeroed before the second search.
    std::vector<int16_t> two = {0, 50, 900, 50, 0, 0, 0, 40, 600, 40, 0};
    size_t indices[2];
    int16_t values[2];
    DspHelper::PeakDetection(two.data(), 11, 2, 1, indices, values);
    EXPECT_EQ(4u, indices[0]);
    EXPECT_EQ(900, values[0]);
    EXPECT_EQ(16u, indices[1]);
    EXPECT_EQ(600, values[1]);
}

TEST_F(PlayoutDspHelper, DownsampleTo4kHz) {
    std::vector<int16_t> out(40);
    const std::vector<int16_t> in(960, 1000);
    EXPECT_EQ(-1, DspHelper::DownsampleTo4kHz(in.data(), in.size(), 40, 44100, true, out.data()));
    // Three samples cannot fill the seven-tap filter, so even a single output is refused.
    EXPECT_EQ(-1, DspHelper::DownsampleTo4kHz(in.data(), 3, 1, 48000, true, out.data()));
    struct Case {
        int rate;
        const int16_t* taps;
        size_t tap_count;
    };
    const Case cases[] = {
        {8000, DspHelper::kDownsample8kHzTbl, 3},   {16000, DspHelper::kDownsample16kHzTbl, 5},
        {32000, DspHelper::kDownsample32kHzTbl, 7}, {48000, DspHelper::kDownsample48kHzTbl, 7},
        {24000, DspHelper::kDownsample48kHzTbl, 7}, {12000, DspHelper::kDownsample48kHzTbl, 7}};
    for (const Case& c : cases) {
        const size_t factor = static_cast<size_t>(c.rate / 4000);
        // The 8 extra samples cover the filter's history and delay. The tightest case is 12000 Hz
        // with compensation, where the last output reads index 6 + 4 + 39 * 3 = 127 of 128
        // samples.
        const std::vector<int16_t> signal = Random16(40 * factor + 8, 16000);
        for (bool compensate : {false, true}) {
            ASSERT_EQ(0, DspHelper::DownsampleTo4kHz(signal.data(), signal.size(), 40, c.rate,
                                                     compensate, out.data()));
            const size_t delay = compensate ? (c.tap_count + 1) / 2 : 0;
            for (size_t i = 0; i < 40; ++i) {
                // 2048 is half of 4096, the unity gain of the Q12 taps, so the floor below rounds
                // to nearest before saturating to 16 bits.
                double sum = 2048;
                const size_t center = c.tap_count - 1 + delay + i * factor;
                for (size_t k = 0; k < c.tap_count; ++k) {
                    sum += c.taps[k] * static_cast<double>(signal[center - k]);
                }
                EXPECT_EQ(std::max(-32768.0, std::min(32767.0, std::floor(sum / 4096))), out[i]);
            }
        }
    }
}

TEST_F(PlayoutDspHelper, CrossCorrelationWithAutoShiftAvoidsOverflow) {
    const std::vector<int16_t> quiet = Random16(100, 100);
    std::vector<int32_t> out(8, 77);
    // A zero length must still overwrite every output, hence the 77 put there beforehand.
    EXPECT_EQ(
        0, webrtc::CrossCorrelationWithAutoShift(quiet.data(), quiet.data(), 0, 8, 1, out.data()));
    EXPECT_EQ(std::vector<int32_t>(8, 0), out);
    EXPECT_EQ(
        0, webrtc::CrossCorrelationWithAutoShift(quiet.data(), quiet.data(), 50, 8, 1, out.data()));

    const std::vector<int16_t> loud(600, 32767);
    // The full sum is 480 * 32767 * 32767, about 5.15e11. It takes a shift of at least 8 to fit in
    // 32 bits.
    const int scaling =
        webrtc::CrossCorrelationWithAutoShift(loud.data(), loud.data(), 480, 8, 1, out.data());
    EXPECT_GT(scaling, 0);
    const double exact = 480.0 * 32767 * 32767 / std::ldexp(1.0, scaling);
    for (int32_t value : out) {
        EXPECT_GT(value, 0);
        // The tolerance lets each of the 480 products lose up to one unit in the shift.
        EXPECT_NEAR(exact, value, 480);
    }

    // A negative step reads earlier samples of the second sequence, which count for the scale.
    std::vector<int16_t> second(600, 1);
    // Only the last of the eight lags starts at index 0 and reads this sample. The true sum there,
    // about 1.09e9, would fit unshifted, so the equal scaling shows that the shift comes from the
    // peak values and the length, not from the sums.
    second[0] = 32767;
    const int backwards =
        webrtc::CrossCorrelationWithAutoShift(loud.data(), &second[7], 480, 8, -1, out.data());
    EXPECT_EQ(scaling, backwards);
}

}  // namespace
