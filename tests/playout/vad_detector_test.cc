/*
 * Drives the WebRTC voice activity detector with synthetic sound and checks what it reports. The
 * parameterised tests build a signal at each of four sample rates and cut it into 10 ms frames,
 * and SpeechShare turns the answers per frame into a fraction. The remaining tests check which
 * calls the C interface refuses, how long speech is held after the sound stops, and how
 * PostDecodeVad reacts to being enabled and to the sample rate. A detector has to be created and
 * then initialised before it accepts frames.
 */
#include "playout/vad/webrtc_vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "playout/neteq/post_decode_vad.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Harmonics of a 130 Hz voice with formants near 700 and 1200 Hz, peak near -6 dBFS.
std::vector<int16_t> Vowel(int fs, size_t length) {
    std::vector<double> x(length, 0.0);
    // At every rate used here fs / 2 is at least 4000, so 3900 is the limit and the sum has 29
    // harmonics, the last at 3770 Hz. The same spectrum is therefore tested at all rates.
    for (int h = 1; h * 130.0 < std::min(3900.0, fs / 2.0); ++h) {
        const double f = h * 130.0;
        const double a = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                         0.5 / (1.0 + std::pow((f - 1200.0) / 200.0, 2)) + 0.05;
        for (size_t n = 0; n < length; ++n) {
            x[n] += a * std::sin(2.0 * kPi * f * static_cast<double>(n) / fs + h);
        }
    }
    double peak = 0.0;
    for (double v : x) {
        peak = std::max(peak, std::fabs(v));
    }
    std::vector<int16_t> out(length);
    for (size_t n = 0; n < length; ++n) {
        // Scaling by the measured peak puts the largest sample at 16000 of 32768, so rounding
        // cannot leave the 16-bit range.
        out[n] = static_cast<int16_t>(std::lround(x[n] / peak * 16000.0));
    }
    return out;
}

// White noise with an RMS of -50 dBFS.
std::vector<int16_t> QuietNoise(size_t length) {
    std::mt19937 rng(3);
    // The noise has zero mean, so its standard deviation is its RMS: 32768 * 10^-2.5 is about 104.
    std::normal_distribution<double> dist(0.0, 32768.0 * std::pow(10.0, -50.0 / 20.0));
    std::vector<int16_t> out(length);
    for (auto& s : out) {
        s = static_cast<int16_t>(std::lround(dist(rng)));
    }
    return out;
}

class VadTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        vad_ = WebRtcVad_Create();
        ASSERT_NE(nullptr, vad_);
        ASSERT_EQ(0, WebRtcVad_Init(vad_));
    }
    void TearDown() override { WebRtcVad_Free(vad_); }

    // Share of 10 ms frames from the 20th on reported as speech.
    double SpeechShare(const std::vector<int16_t>& signal) {
        const int fs = GetParam();
        const size_t frame = static_cast<size_t>(fs / 100);
        int speech = 0;
        int frames = 0;
        for (size_t start = 0, index = 0; start + frame <= signal.size(); start += frame, ++index) {
            const int result = WebRtcVad_Process(vad_, fs, &signal[start], frame);
            EXPECT_GE(result, 0);
            // The first 20 frames are still processed, so the detector's state moves on, but they
            // are not counted. The signal needs at least 21 whole frames, or the division below
            // has a zero divisor.
            if (index >= 20) {
                speech += result;
                ++frames;
            }
        }
        return static_cast<double>(speech) / frames;
    }

    VadInst* vad_ = nullptr;
};

TEST_P(VadTest, VowelIsSpeech) {
    EXPECT_GE(SpeechShare(Vowel(GetParam(), static_cast<size_t>(GetParam()))), 0.9);
}

TEST_P(VadTest, QuietNoiseIsNotSpeech) {
    EXPECT_LE(SpeechShare(QuietNoise(static_cast<size_t>(GetParam()) * 2)), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, VadTest, ::testing::Values(8000, 16000, 32000, 48000));

TEST(VadApiTest, RatesLengthsAndModes) {
    // At 8000 Hz, 240 samples are 30 ms and pass, while 100 are 12.5 ms and fail. 441 samples at
    // 44100 Hz are 10 ms, so there it is the rate that is refused.
    EXPECT_EQ(0, WebRtcVad_ValidRateAndFrameLength(8000, 240));
    EXPECT_EQ(-1, WebRtcVad_ValidRateAndFrameLength(8000, 100));
    EXPECT_EQ(-1, WebRtcVad_ValidRateAndFrameLength(44100, 441));
    EXPECT_EQ(0, WebRtcVad_ValidRateAndFrameLength(48000, 1440));

    VadInst* vad = WebRtcVad_Create();
    ASSERT_NE(nullptr, vad);
    std::vector<int16_t> frame(240, 0);
    EXPECT_EQ(-1, WebRtcVad_set_mode(vad, 1));
    EXPECT_EQ(-1, WebRtcVad_Process(vad, 8000, frame.data(), 240));
    ASSERT_EQ(0, WebRtcVad_Init(vad));
    EXPECT_EQ(-1, WebRtcVad_set_mode(vad, 4));
    EXPECT_EQ(0, WebRtcVad_set_mode(vad, 3));
    EXPECT_EQ(-1, WebRtcVad_Process(vad, 8000, frame.data(), 100));
    EXPECT_EQ(-1, WebRtcVad_Process(vad, 8000, nullptr, 240));
    EXPECT_EQ(-1, WebRtcVad_Init(nullptr));
    // Silence carries no energy: no speech.
    EXPECT_EQ(0, WebRtcVad_Process(vad, 8000, frame.data(), 240));
    WebRtcVad_Free(vad);
}

TEST(VadApiTest, HangOverAfterSpeech) {
    VadInst* vad = WebRtcVad_Create();
    ASSERT_EQ(0, WebRtcVad_Init(vad));
    const std::vector<int16_t> vowel = Vowel(8000, 8000);
    for (size_t i = 0; i < 40; ++i) {
        WebRtcVad_Process(vad, 8000, &vowel[i * 80], 80);
    }
    // Silent frames afterwards: speech is held for the long hang-over (14 frames at mode 0),
    // plus at most one frame while the band filters still ring.
    const std::vector<int16_t> silence(80, 0);
    int held = 0;
    // The cap of 30 ends the loop if speech is never released, and then the upper bound below
    // fails.
    while (held < 30 && WebRtcVad_Process(vad, 8000, silence.data(), 80) == 1) {
        ++held;
    }
    EXPECT_GE(held, 14);
    EXPECT_LE(held, 15);
    WebRtcVad_Free(vad);
}

TEST(PostDecodeVadTest, RunsOnlyAtNarrowAndWideBand) {
    webrtc::PostDecodeVad vad;
    std::vector<int16_t> vowel = Vowel(16000, 800);  // 50 ms: one 30 and one 20 ms frame
    vad.Update(vowel.data(), vowel.size(), webrtc::AudioDecoder::kSpeech, false, 16000);
    EXPECT_FALSE(vad.running());
    vad.Enable();
    ASSERT_TRUE(vad.enabled());
    EXPECT_TRUE(vad.running());
    for (int i = 0; i < 30; ++i) {
        vad.Update(vowel.data(), vowel.size(), webrtc::AudioDecoder::kSpeech, false, 16000);
    }
    EXPECT_TRUE(vad.active_speech());
    std::vector<int16_t> silence(800, 0);
    for (int i = 0; i < 30; ++i) {
        vad.Update(silence.data(), silence.size(), webrtc::AudioDecoder::kSpeech, false, 16000);
    }
    EXPECT_FALSE(vad.active_speech());

    // At 32 kHz the update stops the detector and activity goes back to true, although the last
    // answer was false.
    vad.Update(silence.data(), silence.size(), webrtc::AudioDecoder::kSpeech, false, 32000);
    EXPECT_FALSE(vad.running());
    EXPECT_TRUE(vad.active_speech());
    vad.Disable();
    EXPECT_FALSE(vad.enabled());
}

}  // namespace
