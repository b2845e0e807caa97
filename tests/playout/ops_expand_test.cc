/*
 * Exercises concealment end to end: a test builds a synthetic history, SetUpHistory() loads it
 * into a sync buffer as already played audio, and repeated Process() calls then extrapolate from
 * its end. The Expand object carries its fade and call count from one block to the next, so the
 * order and number of calls decide what each check sees. Those tests run at four sample rates. The
 * RandomVector tests need no fixture and check the noise table and the way it is read.
 */
#include "playout/neteq/expand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "playout/audio/sync_buffer.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/statistics_calculator.h"

namespace webrtc {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A sustained vowel: harmonics of f0 shaped by two formant peaks.
std::vector<int16_t> Vowel(int fs, double f0, size_t length, double peak, size_t start = 0) {
    std::vector<double> x(length, 0.0);
    // Stopping below 3800 Hz keeps the harmonics under the 4000 Hz Nyquist limit of the lowest
    // rate, so one spectrum serves all rates. For 140 Hz the last harmonic is 27, at 3780 Hz.
    for (int h = 1; h * f0 < 3800.0; ++h) {
        const double f = h * f0;
        const double a = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                         0.5 / (1.0 + std::pow((f - 1200.0) / 200.0, 2)) + 0.05;
        for (size_t n = 0; n < length; ++n) {
            x[n] += a * std::sin(2.0 * kPi * f * static_cast<double>(n + start) / fs + 0.3 * h);
        }
    }
    double max_abs = 0.0;
    for (double v : x) {
        max_abs = std::max(max_abs, std::fabs(v));
    }
    std::vector<int16_t> out(length);
    for (size_t n = 0; n < length; ++n) {
        out[n] = static_cast<int16_t>(std::lround(x[n] / max_abs * peak));
    }
    return out;
}

// Cosine similarity without removing the mean, over the shorter of the two lengths. It ignores a
// difference in gain, so a faded copy still scores 1, and it returns 0 when either side is silent
// instead of dividing by zero.
double NormalisedCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::vector<int16_t> Channel0(const AudioMultiVector& v) {
    std::vector<int16_t> out(v.Size());
    v[0].CopyTo(v.Size(), 0, out.data());
    return out;
}

class ExpandTest : public ::testing::TestWithParam<int> {
protected:
    // Takes the history as an argument, so each test must call it before touching expand_, which
    // is null until then.
    void SetUpHistory(const std::vector<int16_t>& history) {
        WebRtcSpl_Init();
        sync_buffer_ = std::make_unique<SyncBuffer>(1, history.size());
        AudioMultiVector played(1);
        played.PushBackInterleaved(history.data(), history.size());
        sync_buffer_->PushBack(played);
        // Placing the next index at the end marks the whole history as played, leaving no future
        // audio in the buffer.
        sync_buffer_->set_next_index(sync_buffer_->Size());
        bgn_.set_mode(kBgnOff);
        expand_ = std::make_unique<Expand>(&bgn_, sync_buffer_.get(), &random_vector_, &stats_,
                                           GetParam(), 1);
    }

    // Expand is given pointers to the members above it. Being declared last, it is destroyed
    // first, so those pointers stay valid for its whole life.
    BackgroundNoise bgn_{1};
    RandomVector random_vector_;
    StatisticsCalculator stats_;
    std::unique_ptr<SyncBuffer> sync_buffer_;
    std::unique_ptr<Expand> expand_;
};

TEST_P(ExpandTest, ContinuesVowelThenDecaysToExactSilence) {
    const int fs = GetParam();
    const size_t history_length = static_cast<size_t>(fs / 10);  // 100 ms
    // One call makes 100 ms of history plus the 100 ms that follow it, so the true continuation
    // shares phase and scale with what Expand sees. The first block must be no longer than that
    // second half for the slice below to stay in range.
    const std::vector<int16_t> signal = Vowel(fs, 140.0, history_length + fs / 10, 12000.0);
    SetUpHistory(std::vector<int16_t>(signal.begin(), signal.begin() + history_length));

    AudioMultiVector out(1);
    ASSERT_EQ(0, expand_->Process(&out));
    ASSERT_GT(out.Size(), 0u);
    const std::vector<int16_t> first = Channel0(out);
    const std::vector<int16_t> lost(signal.begin() + history_length,
                                    signal.begin() + history_length + first.size());
    EXPECT_GE(NormalisedCorrelation(first, lost), 0.7);

    // Block energies only fall, and once muted the output is exact zeros.
    double previous_energy = 1e300;
    bool muted = false;
    for (int block = 0; block < 400 && !muted; ++block) {
        AudioMultiVector next(1);
        ASSERT_EQ(0, expand_->Process(&next));
        const std::vector<int16_t> samples = Channel0(next);
        double energy = 0.0;
        for (int16_t s : samples) {
            energy += static_cast<double>(s) * s;
        }
        // The mean per sample, not the sum, lets blocks of different lengths be compared.
        energy /= static_cast<double>(samples.size());
        EXPECT_LE(energy, previous_energy * 1.05) << "block " << block;
        previous_energy = energy;
        muted = expand_->Muted();
    }
    ASSERT_TRUE(muted);
    // Muted() is read after a block has been produced, and that block may still contain the end of
    // the fade. Only the next one has to be all zeros.
    AudioMultiVector silent(1);
    expand_->Process(&silent);
    for (int16_t s : Channel0(silent)) {
        ASSERT_EQ(0, s);
    }
}

TEST_P(ExpandTest, LoudLowPitchedOnsetNeverGetsLouder) {
    const int fs = GetParam();
    // 80 Hz with few harmonics: a pitch period longer than 512 samples at 48 kHz.
    const size_t history_length = static_cast<size_t>(256 * fs / 8000);
    const double period = fs / 80.0;
    std::vector<int16_t> history(history_length);
    // Quiet until just over one period before the end, then eight times louder.
    const size_t onset =
        history_length - static_cast<size_t>(period) - static_cast<size_t>(10 * fs / 8000);
    int source_peak = 0;
    for (size_t n = 0; n < history_length; ++n) {
        const double t = 2.0 * kPi * 80.0 * static_cast<double>(n) / fs;
        const double x = std::sin(t) + 0.5 * std::sin(2 * t + 0.4) + 0.3 * std::sin(3 * t + 1.1);
        // The three sines sum to at most 1.8, so the loud part stays within 28800 and cannot
        // overflow.
        history[n] = static_cast<int16_t>(std::lround(x * (n < onset ? 2000.0 : 16000.0)));
        source_peak = std::max(source_peak, std::abs(static_cast<int>(history[n])));
    }
    SetUpHistory(history);

    for (int block = 0; block < 30; ++block) {
        AudioMultiVector out(1);
        ASSERT_EQ(0, expand_->Process(&out));
        for (int16_t s : Channel0(out)) {
            ASSERT_LE(std::abs(static_cast<int>(s)), 1.1 * source_peak) << "block " << block;
        }
        // The mute factor is in Q14, where 16384 is full gain, so concealment may attenuate but
        // not amplify.
        ASSERT_LE(expand_->MuteFactor(0), 16384);
        ASSERT_GE(expand_->MuteFactor(0), 0);
    }
}

TEST_P(ExpandTest, SilentHistoryGivesSilence) {
    const int fs = GetParam();
    // An all-zero history has no energy and no correlation peak, so any gain or normalisation
    // derived from it must cope with zero.
    SetUpHistory(std::vector<int16_t>(static_cast<size_t>(fs / 10), 0));
    for (int block = 0; block < 3; ++block) {
        AudioMultiVector out(1);
        ASSERT_EQ(0, expand_->Process(&out));
        ASSERT_GT(out.Size(), 0u);
        for (int16_t s : Channel0(out)) {
            ASSERT_EQ(0, s);
        }
    }
}

TEST_P(ExpandTest, CountsExpandsAndResets) {
    const int fs = GetParam();
    SetUpHistory(Vowel(fs, 200.0, static_cast<size_t>(fs / 10), 8000.0));
    // The limit is bracketed, not pinned: it must not be reported after 199 calls and must be
    // after 202.
    for (int i = 0; i < 199; ++i) {
        AudioMultiVector out(1);
        expand_->Process(&out);
    }
    EXPECT_FALSE(expand_->TooManyExpands());
    for (int i = 0; i < 3; ++i) {
        AudioMultiVector out(1);
        expand_->Process(&out);
    }
    EXPECT_TRUE(expand_->TooManyExpands());
    EXPECT_TRUE(expand_->Muted());
    // Reset() has to clear both the fade and the call count, as both were just seen set.
    expand_->Reset();
    EXPECT_FALSE(expand_->Muted());
    EXPECT_FALSE(expand_->TooManyExpands());
}

INSTANTIATE_TEST_SUITE_P(Rates, ExpandTest, ::testing::Values(8000, 16000, 32000, 48000));

TEST(RandomVectorTest, TableIsWhiteZeroMeanNoise) {
    const int16_t* t = RandomVector::kRandomTable;
    const int16_t head[] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
    const int16_t tail[] = {4761, 3205, -12259, -8579};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(head[i], t[i]);
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tail[i], t[252 + i]);
    }
    double sum = 0.0;
    double sum2 = 0.0;
    for (size_t i = 0; i < RandomVector::kRandomTableSize; ++i) {
        sum += t[i];
        sum2 += static_cast<double>(t[i]) * t[i];
    }
    const double n = RandomVector::kRandomTableSize;
    EXPECT_LT(std::fabs(sum / n), 200.0);
    EXPECT_NEAR(8192.0, std::sqrt(sum2 / n), 400.0);
    // Flat spectrum: no circular autocorrelation lag stands out.
    for (size_t lag = 1; lag < 32; ++lag) {
        double acc = 0.0;
        for (size_t i = 0; i < RandomVector::kRandomTableSize; ++i) {
            // The index wraps because the table is read circularly. Dividing by sum2, the value at
            // lag 0, makes the limit a fraction of the table's total energy.
            acc += static_cast<double>(t[i]) * t[(i + lag) % RandomVector::kRandomTableSize];
        }
        EXPECT_LT(std::fabs(acc / sum2), 0.2) << "lag " << lag;
    }
}

TEST(RandomVectorTest, GenerateWalksTheTableWithItsIncrement) {
    RandomVector rv;
    int16_t out[4];
    rv.Generate(2, out);
    // The index advances before each read. From 777 with increment 1 the first read is at 778 &
    // 255 = 10 and the second at 11.
    EXPECT_EQ(RandomVector::kRandomTable[(777 + 1) & 255], out[0]);
    EXPECT_EQ(RandomVector::kRandomTable[(777 + 2) & 255], out[1]);
    rv.IncreaseSeedIncrement(2);
    rv.Generate(2, out + 2);
    // The seed now stands at 779 and the increment is 1 + 2 = 3, so the reads fall on 782 & 255 =
    // 14 and 785 & 255 = 17.
    EXPECT_EQ(RandomVector::kRandomTable[(779 + 3) & 255], out[2]);
    EXPECT_EQ(RandomVector::kRandomTable[(779 + 6) & 255], out[3]);
    rv.IncreaseSeedIncrement(255);
    // The increment wraps like the index: (3 + 255) & 255 = 2.
    EXPECT_EQ(2, rv.seed_increment());
}

}  // namespace
}  // namespace webrtc
