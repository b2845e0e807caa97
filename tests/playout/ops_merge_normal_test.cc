#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "playout/audio/sync_buffer.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/merge.h"
#include "playout/neteq/normal.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/statistics_calculator.h"

namespace webrtc {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 10000.0;

// 200 Hz: a whole number of samples per period at every rate.
std::vector<int16_t> Tone(int fs, size_t start, size_t length) {
    std::vector<int16_t> out(length);
    for (size_t n = 0; n < length; ++n) {
        out[n] = static_cast<int16_t>(std::lround(
            kAmplitude * std::sin(2.0 * kPi * 200.0 * static_cast<double>(start + n) / fs)));
    }
    return out;
}

double ToneJump(int fs) { return kAmplitude * 2.0 * kPi * 200.0 / fs; }

int MaxJump(const std::vector<int16_t>& x) {
    int jump = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        jump = std::max(jump, std::abs(x[i] - x[i - 1]));
    }
    return jump;
}

void Append(const AudioMultiVector& v, std::vector<int16_t>* out) {
    for (size_t i = 0; i < v.Size(); ++i) {
        out->push_back(v[0][i]);
    }
}

class MergeNormalTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        WebRtcSpl_Init();
        fs_ = GetParam();
        history_length_ = static_cast<size_t>(fs_ / 10);
        sync_buffer_ = std::make_unique<SyncBuffer>(1, history_length_);
        const std::vector<int16_t> history = Tone(fs_, 0, history_length_);
        AudioMultiVector played(1);
        played.PushBackInterleaved(history.data(), history.size());
        sync_buffer_->PushBack(played);
        sync_buffer_->set_next_index(sync_buffer_->Size());
        bgn_.set_mode(kBgnOff);
        expand_ =
            std::make_unique<Expand>(&bgn_, sync_buffer_.get(), &random_vector_, &stats_, fs_, 1);
    }

    int fs_ = 0;
    size_t history_length_ = 0;
    BackgroundNoise bgn_{1};
    RandomVector random_vector_;
    StatisticsCalculator stats_;
    std::unique_ptr<SyncBuffer> sync_buffer_;
    std::unique_ptr<Expand> expand_;
};

TEST_P(MergeNormalTest, MergeAfterExpandLeavesNoClick) {
    // One block of concealment sits in the sync buffer's future, not yet played.
    AudioMultiVector concealed(1);
    expand_->Process(&concealed);
    sync_buffer_->PushBack(concealed);
    sync_buffer_->set_next_index(sync_buffer_->Size() - concealed.Size());

    const size_t block = static_cast<size_t>(fs_ / 50);  // 20 ms
    // The packet after the loss, in phase with the tone at its own time.
    std::vector<int16_t> decoded = Tone(fs_, history_length_ + 3 * block, block);
    int16_t mute_factor = 16384;
    Merge merge(fs_, 1, expand_.get(), sync_buffer_.get());
    AudioMultiVector output(1);
    const size_t added = merge.Process(decoded.data(), decoded.size(), &mute_factor, &output);
    EXPECT_EQ(added, output.Size());

    std::vector<int16_t> played(sync_buffer_->Size());
    (*sync_buffer_)[0].CopyTo(played.size(), 0, played.data());
    Append(output, &played);
    EXPECT_LE(MaxJump(played), 1.5 * ToneJump(fs_));
    // The new packet's end is played unchanged.
    EXPECT_EQ(decoded.back(), played.back());
}

TEST_P(MergeNormalTest, MergeKeepsAtMost1260OldSamples) {
    // A long future of concealment: what is past the limit is pushed out.
    AudioMultiVector concealed(1);
    while (concealed.Size() < 1400) {
        AudioMultiVector more(1);
        expand_->Process(&more);
        concealed.PushBack(more);
    }
    auto long_buffer = std::make_unique<SyncBuffer>(1, 4000);
    long_buffer->PushBack(concealed);
    long_buffer->set_next_index(long_buffer->Size() - concealed.Size());
    ASSERT_GE(long_buffer->FutureLength(), 1400u);
    Merge merge(fs_, 1, expand_.get(), long_buffer.get());
    std::vector<int16_t> decoded = Tone(fs_, 0, static_cast<size_t>(fs_ / 100));
    int16_t mute_factor = 16384;
    AudioMultiVector output(1);
    const size_t added = merge.Process(decoded.data(), decoded.size(), &mute_factor, &output);
    EXPECT_EQ(added, output.Size());
    EXPECT_EQ(4000u, long_buffer->Size());
    EXPECT_EQ(1260u, long_buffer->FutureLength());
}

TEST_P(MergeNormalTest, ShortAndTinyMergeInputs) {
    Merge merge(fs_, 1, expand_.get(), sync_buffer_.get());
    // No longer than 10 ms still merges; shorter than the filter correlates against silence
    // and still merges.
    for (size_t length : {static_cast<size_t>(fs_ / 100), size_t{4}, size_t{0}}) {
        AudioMultiVector concealed(1);
        expand_->Process(&concealed);
        sync_buffer_->PushBack(concealed);
        sync_buffer_->set_next_index(sync_buffer_->Size() - concealed.Size());
        std::vector<int16_t> decoded = Tone(fs_, 0, length);
        int16_t mute_factor = 16384;
        AudioMultiVector output(1);
        const size_t added = merge.Process(decoded.data(), decoded.size(), &mute_factor, &output);
        EXPECT_EQ(added, output.Size());
        EXPECT_GE(added + concealed.Size(), length);
        EXPECT_LE(mute_factor, 16384);
    }
}

TEST_P(MergeNormalTest, NormalAfterExpandLeavesNoClick) {
    AudioMultiVector concealed(1);
    expand_->Process(&concealed);
    std::vector<int16_t> played(history_length_);
    (*sync_buffer_)[0].CopyTo(played.size(), 0, played.data());
    Append(concealed, &played);
    sync_buffer_->PushBack(concealed);

    DecoderDatabase db(CreateBuiltinAudioDecoderFactory());
    Normal normal(fs_, &db, bgn_, expand_.get());
    const size_t block = static_cast<size_t>(fs_ / 100);
    const std::vector<int16_t> decoded = Tone(fs_, history_length_ + concealed.Size(), block);
    int16_t mute_factor = 16384;
    AudioMultiVector output(1);
    ASSERT_EQ(static_cast<int>(block),
              normal.Process(decoded.data(), block, kModeExpand, &mute_factor, &output));
    Append(output, &played);
    EXPECT_LE(MaxJump(played), 1.5 * ToneJump(fs_));
    EXPECT_EQ(16384, mute_factor);
}

TEST_P(MergeNormalTest, NormalPassThroughAndRejects) {
    DecoderDatabase db(CreateBuiltinAudioDecoderFactory());
    Normal normal(fs_, &db, bgn_, expand_.get());
    const std::vector<int16_t> decoded = Tone(fs_, 0, 160);
    int16_t mute_factors[2] = {16384, 16384};
    AudioMultiVector output(1);
    ASSERT_EQ(160, normal.Process(decoded.data(), 160, kModeNormal, mute_factors, &output));
    for (size_t i = 0; i < 160; ++i) {
        ASSERT_EQ(decoded[i], output[0][i]);
    }

    AudioMultiVector stereo(2);
    EXPECT_EQ(0, normal.Process(decoded.data(), 5, kModeNormal, mute_factors, &stereo));
    EXPECT_TRUE(stereo.Empty());
    EXPECT_EQ(0, normal.Process(decoded.data(), 0, kModeNormal, mute_factors, &stereo));

    // Muted from earlier: unmutes by 64 / fs_mult per sample.
    mute_factors[0] = 8192;
    AudioMultiVector ramp(1);
    normal.Process(decoded.data(), 160, kModeNormal, mute_factors, &ramp);
    EXPECT_EQ(std::min(16384, 8192 + 160 * (64 / (fs_ / 8000))), mute_factors[0]);
}

TEST_P(MergeNormalTest, NormalAfterComfortNoiseWithoutDecoderFadesFromItself) {
    DecoderDatabase db(CreateBuiltinAudioDecoderFactory());
    Normal normal(fs_, &db, bgn_, expand_.get());
    const std::vector<int16_t> decoded = Tone(fs_, 0, static_cast<size_t>(fs_ / 100));
    int16_t mute_factor = 1000;
    AudioMultiVector output(1);
    normal.Process(decoded.data(), decoded.size(), kModeRfc3389Cng, &mute_factor, &output);
    EXPECT_EQ(16384, mute_factor);
    for (size_t i = 0; i < decoded.size(); ++i) {
        ASSERT_NEAR(decoded[i], output[0][i], 1);
    }
}

TEST_P(MergeNormalTest, LateAlignmentSearchStaysInsideItsBuffer) {
    // A future of several periods and a 10 ms packet put the alignment search at the far end
    // of the correlation; every size of that overlap is tried.
    const size_t fs_mult = static_cast<size_t>(fs_ / 8000);
    for (size_t old_length = 90 * fs_mult; old_length < 210 * fs_mult; old_length += 8 * fs_mult) {
        SetUp();
        AudioMultiVector concealed(1);
        while (concealed.Size() < old_length) {
            AudioMultiVector more(1);
            expand_->Process(&more);
            concealed.PushBack(more);
        }
        concealed.PopBack(concealed.Size() - old_length);
        sync_buffer_->PushBack(concealed);
        sync_buffer_->set_next_index(sync_buffer_->Size() - old_length);
        Merge merge(fs_, 1, expand_.get(), sync_buffer_.get());
        std::vector<int16_t> decoded = Tone(fs_, 0, static_cast<size_t>(fs_ / 100));
        int16_t mute_factor = 16384;
        AudioMultiVector output(1);
        const size_t added = merge.Process(decoded.data(), decoded.size(), &mute_factor, &output);
        EXPECT_EQ(added, output.Size());
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MergeNormalTest, ::testing::Values(8000, 16000, 32000, 48000));

// Concealment continuing a pure tone of a whole number of samples per period from the end of
// the sync buffer, one period per call: wherever the expanded signal is seamless it is the
// same tone, and the merge's alignment is set by the old length and the input length alone.
class ToneExpand : public Expand {
public:
    ToneExpand(BackgroundNoise* bgn, SyncBuffer* sync_buffer, RandomVector* random_vector,
               StatisticsCalculator* stats, int fs, std::vector<int16_t> period)
        : Expand(bgn, sync_buffer, random_vector, stats, fs, 1), period_(std::move(period)) {}
    int Process(AudioMultiVector* output) override {
        output->Clear();
        output->PushBackInterleaved(period_.data(), period_.size());
        return 0;
    }

private:
    const std::vector<int16_t> period_;
};

// The join as designed: the sync buffer's future, then whole expand periods, cut to
// 202 x fs_mult (`expanded`); the first `best` of them, then a cross-fade of
// min(60 x fs_mult, length of `expanded` - best, input length) samples into the input, then
// the input. Unmuted throughout (the input is quieter than the expanded signal).
std::vector<int16_t> DesignedJoin(const std::vector<int16_t>& expanded, size_t best,
                                  const std::vector<int16_t>& input, size_t fs_mult) {
    const size_t fade = std::min({60 * fs_mult, expanded.size() - best, input.size()});
    std::vector<int16_t> out(expanded.begin(), expanded.begin() + static_cast<long>(best));
    const int step = 16384 / static_cast<int>(fade + 1);
    int mix = 16384 - step;
    for (size_t i = 0; i < fade; ++i) {
        const int v = (mix * expanded[best + i] + (16384 - mix) * input[i] + 8192) >> 14;
        out.push_back(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
        mix -= step;
    }
    out.insert(out.end(), input.begin() + static_cast<long>(fade), input.end());
    return out;
}

// Alignments within 202 x fs_mult join exactly as designed, a cross-fade cut short where it
// would pass that length included. Alignments beyond it (a long old future, a short input)
// keep every sample of the old future, go on with the tone seamlessly up to the alignment and
// cross-fade over the full length into the input.
TEST(MergeJoinTest, LagsWithinAndBeyondTheExpandedSignal) {
    struct Case {
        int fs;
        size_t old_length;
        size_t input_length;
        bool within;
    };
    const Case cases[] = {
        {8000, 120, 80, true},    {8000, 250, 80, true},   {8000, 300, 80, false},
        {8000, 555, 160, false},  {16000, 300, 160, true}, {16000, 500, 160, true},
        {16000, 700, 160, false}, {48000, 900, 480, true}, {48000, 1250, 100, true},
        {48000, 1260, 40, false},
    };
    constexpr size_t kBufferLength = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.fs << " Hz, old " << c.old_length << ", input " << c.input_length);
        WebRtcSpl_Init();
        const size_t fs_mult = static_cast<size_t>(c.fs / 8000);
        const size_t period = static_cast<size_t>(c.fs / 200);
        const std::vector<int16_t> tone = Tone(c.fs, 0, kBufferLength + 4000);
        SyncBuffer sync_buffer(1, kBufferLength);
        AudioMultiVector played(1);
        played.PushBackInterleaved(tone.data(), kBufferLength);
        sync_buffer.PushBack(played);
        sync_buffer.set_next_index(kBufferLength - c.old_length);
        BackgroundNoise bgn(1);
        bgn.set_mode(kBgnOff);
        RandomVector random_vector;
        StatisticsCalculator stats;
        ToneExpand expand(
            &bgn, &sync_buffer, &random_vector, &stats, c.fs,
            std::vector<int16_t>(&tone[kBufferLength], &tone[kBufferLength] + period));
        Merge merge(c.fs, 1, &expand, &sync_buffer);

        std::vector<int16_t> input(c.input_length);
        uint32_t seed = 99;
        for (int16_t& x : input) {
            seed = seed * 1664525u + 1013904223u;
            x = static_cast<int16_t>(static_cast<int>(seed >> 23) - 256);
        }
        int16_t mute_factor = 16384;
        AudioMultiVector output(1);
        const size_t added = merge.Process(input.data(), input.size(), &mute_factor, &output);
        ASSERT_EQ(16384, mute_factor);
        ASSERT_EQ(added, output.Size());
        const size_t best = added + c.old_length - c.input_length;
        const size_t required = 202 * fs_mult;
        ASSERT_EQ(c.within, best <= required) << "alignment " << best;

        // The played part of the sync buffer is untouched; the old future is the merge's start.
        std::vector<int16_t> buffer(kBufferLength);
        sync_buffer[0].CopyTo(kBufferLength, 0, buffer.data());
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.end() - static_cast<long>(c.old_length),
                               tone.begin()));
        std::vector<int16_t> merged(buffer.end() - static_cast<long>(c.old_length), buffer.end());
        Append(output, &merged);

        std::vector<int16_t> expanded(
            tone.begin() + static_cast<long>(kBufferLength - c.old_length),
            tone.begin() + static_cast<long>(kBufferLength));
        while (expanded.size() < required) {
            expanded.insert(expanded.end(), &tone[kBufferLength], &tone[kBufferLength] + period);
        }
        if (c.within) {
            expanded.resize(required);
            EXPECT_EQ(DesignedJoin(expanded, best, input, fs_mult), merged);
        } else {
            // The tone goes on, seamless, as far as the longest cross-fade reaches.
            expanded.assign(tone.begin() + static_cast<long>(kBufferLength - c.old_length),
                            tone.begin() + static_cast<long>(kBufferLength - c.old_length + best +
                                                             60 * fs_mult));
            EXPECT_EQ(DesignedJoin(expanded, best, input, fs_mult), merged);
            EXPECT_LE(MaxJump(std::vector<int16_t>(merged.begin(),
                                                   merged.begin() + static_cast<long>(best + 1))),
                      1.5 * ToneJump(c.fs));
        }
    }
}

}  // namespace
}  // namespace webrtc
