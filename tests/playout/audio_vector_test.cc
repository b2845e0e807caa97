/*
 * Checks AudioVector, a ring buffer of 16-bit samples, first with small fixed cases for growth,
 * popping, fading and self-reference, then against a std::deque that receives the same operations.
 * Contents reads a vector out in logical order so that it can be compared with the deque whatever
 * its ring position. FillWrapped builds source vectors in two pushes, and ModelCrossFade gives the
 * deque a fade of its own. The random test applies one operation to both sides in each step and
 * compares them straight after, so a mismatch points at the operation just run.
 */
#include "playout/audio/audio_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace {

using webrtc::AudioVector;
using Model = std::deque<int16_t>;

// Reads through operator[], so the result depends on logical order and not on where the ring
// begins.
Model Contents(const AudioVector& v) {
    Model m;
    for (size_t i = 0; i < v.Size(); ++i) {
        m.push_back(v[i]);
    }
    return m;
}

// A vector holding data whose storage wraps around the end of its ring.
void FillWrapped(AudioVector* v, const std::vector<int16_t>& data) {
    // The second half goes in at the back and the first half then goes in front of it, which keeps
    // the order of data. With a single sample half is 0, so the push to the front adds nothing.
    v->Clear();
    const size_t half = data.size() / 2;
    v->PushBack(data.data() + half, data.size() - half);
    v->PushFront(data.data(), half);
}

// Cross-fade of the model, computed independently in double precision.
void ModelCrossFade(Model* own, const Model& other, size_t fade_length) {
    // The fade can't be longer than either side. A length of 0 skips the loop and leaves a plain
    // append.
    fade_length = std::min({fade_length, own->size(), other.size()});
    // Dividing by the length plus one keeps both ends of the fade mixed: a fade of one sample has
    // step 8192 and weighs both sides equally. The integer division is part of the expected
    // result, as in 16384 / 3 = 5461.
    const int step = 16384 / static_cast<int>(fade_length + 1);
    const size_t position = own->size() - fade_length;
    for (size_t i = 0; i < fade_length; ++i) {
        const double alpha = 16384.0 - step * static_cast<double>(i + 1);
        const double mixed =
            (alpha * (*own)[position + i] + (16384.0 - alpha) * other[i]) / 16384.0;
        (*own)[position + i] = static_cast<int16_t>(std::floor(mixed + 0.5));
    }
    // The first fade_length samples of other are already mixed in, so just the rest is appended.
    own->insert(own->end(), other.begin() + static_cast<ptrdiff_t>(fade_length), other.end());
}

TEST(PlayoutAudioVector, GrowthIsExact) {
    AudioVector v;
    EXPECT_EQ(11u, v.capacity());
    const std::vector<int16_t> ten(10, 7);
    v.PushBack(ten.data(), ten.size());
    EXPECT_EQ(11u, v.capacity());
    const int16_t one = 8;
    v.PushBack(&one, 1);
    // The eleventh sample no longer fits, since capacity exceeds size by at least one slot.
    // Storage grows to exactly 12 rather than doubling.
    EXPECT_EQ(12u, v.capacity());
    EXPECT_EQ(11u, v.Size());
    EXPECT_EQ(8, v[10]);

    AudioVector sized(5);
    EXPECT_EQ(5u, sized.Size());
    EXPECT_EQ(6u, sized.capacity());
    EXPECT_EQ(Model(5, 0), Contents(sized));
}

TEST(PlayoutAudioVector, PopsAreBounded) {
    AudioVector v;
    const int16_t data[] = {1, 2, 3};
    v.PushBack(data, 3);
    v.PopBack(0);
    EXPECT_EQ(3u, v.Size());
    // Asking for more than is held empties the vector and isn't an error.
    v.PopFront(5);
    EXPECT_TRUE(v.Empty());
    v.PushBack(data, 3);
    v.PopBack(9);
    EXPECT_TRUE(v.Empty());
}

TEST(PlayoutAudioVector, CrossFadeLengths) {
    const std::vector<int16_t> a = {1000, 2000, 3000, 4000};
    const std::vector<int16_t> b = {-1000, -2000};
    AudioVector own;
    AudioVector other;
    own.PushBack(a.data(), a.size());
    other.PushBack(b.data(), b.size());
    own.CrossFade(other, 0);
    EXPECT_EQ(Model({1000, 2000, 3000, 4000, -1000, -2000}), Contents(own));

    own.Clear();
    own.PushBack(a.data(), a.size());
    own.CrossFade(other, 100);
    // Fade over the two samples of the shorter vector: step = 16384 / 3.
    Model expected(a.begin(), a.end());
    // With a fade of 2 and a step of 5461, the sample 3000 becomes (10923 * 3000 - 5461 * 1000) /
    // 16384, rounded to 1667, and 4000 becomes 0. Nothing of b is left to append, so the size
    // stays 4.
    ModelCrossFade(&expected, Model(b.begin(), b.end()), 100);
    EXPECT_EQ(4u, own.Size());
    EXPECT_EQ(expected, Contents(own));
}

TEST(PlayoutAudioVector, InsertPastTheEndAppends) {
    AudioVector v;
    const int16_t data[] = {1, 2};
    v.PushBack(data, 2);
    // Position 100 is clamped to the current size in each of these three calls, so they append {1,
    // 2}, then one zero, then {1, 2} again.
    v.InsertAt(data, 2, 100);
    v.InsertZerosAt(1, 100);
    v.OverwriteAt(data, 2, 100);
    EXPECT_EQ(Model({1, 2, 1, 2, 0, 1, 2}), Contents(v));
}

TEST(PlayoutAudioVector, OperationsWithItselfUseACopy) {
    AudioVector v;
    const int16_t data[] = {1, 2, 3};
    v.PushBack(data, 3);
    // Source and destination are the same object, so growing or moving the storage during the push
    // must not disturb the samples being read. The length doubles from 3 to 6, then to 12.
    v.PushBack(v);
    v.PushFront(v);
    EXPECT_EQ(Model({1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}), Contents(v));
    // Writing two samples at index 11 of 12 replaces the last one and adds one, giving 13.
    v.OverwriteAt(v, 2, 11);
    EXPECT_EQ(13u, v.Size());
}

// Every operation against a deque under random sequences, with small vectors so the ring
// wraps often.
TEST(PlayoutAudioVector, MatchesDequeModelUnderRandomOperations) {
    std::mt19937 rng(1234);
    // The bound is inclusive: random(12) gives 0 to 12, so empty operations are covered too.
    const auto random = [&rng](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
    const auto samples = [&rng](size_t n) {
        std::vector<int16_t> out(n);
        for (auto& s : out) {
            s = static_cast<int16_t>(rng());
        }
        return out;
    };
    for (int round = 0; round < 40; ++round) {
        AudioVector v;
        Model m;
        for (int step = 0; step < 400; ++step) {
            const size_t size = m.size();
            const size_t length = random(12);
            // Reaches up to two past the end, to exercise the clamping of positions.
            const size_t position = random(size + 2);
            const std::vector<int16_t> data = samples(length);
            AudioVector source;
            // A fresh source each step, filled in two pushes, so that copies between vectors also
            // read from data that may lie in two pieces.
            FillWrapped(&source, samples(random(12)));
            const Model source_model = Contents(source);
            switch (rng() % 14) {
                case 0:
                    v.PushBack(data.data(), length);
                    m.insert(m.end(), data.begin(), data.end());
                    break;
                case 1:
                    v.PushFront(data.data(), length);
                    m.insert(m.begin(), data.begin(), data.end());
                    break;
                case 2:
                    v.PushBack(source);
                    m.insert(m.end(), source_model.begin(), source_model.end());
                    break;
                case 3: {
                    // The start is drawn first and the count from what remains, so the range stays
                    // inside source. Both may be at their limit, which gives an empty range.
                    const size_t from = random(source.Size());
                    const size_t count = random(source.Size() - from);
                    v.PushBack(source, count, from);
                    m.insert(m.end(), source_model.begin() + static_cast<ptrdiff_t>(from),
                             source_model.begin() + static_cast<ptrdiff_t>(from + count));
                    break;
                }
                case 4:
                    v.PushFront(source);
                    m.insert(m.begin(), source_model.begin(), source_model.end());
                    break;
                case 5:
                    v.PopFront(length);
                    // A deque can't erase past its end, so the model needs the clamp that the
                    // vector applies itself.
                    m.erase(m.begin(), m.begin() + static_cast<ptrdiff_t>(std::min(length, size)));
                    break;
                case 6:
                    v.PopBack(length);
                    m.erase(m.end() - static_cast<ptrdiff_t>(std::min(length, size)), m.end());
                    break;
                case 7:
                    v.Extend(length);
                    m.insert(m.end(), length, 0);
                    break;
                case 8:
                    v.InsertAt(data.data(), length, position);
                    m.insert(m.begin() + static_cast<ptrdiff_t>(std::min(position, size)),
                             data.begin(), data.end());
                    break;
                case 9:
                    v.InsertZerosAt(length, position);
                    m.insert(m.begin() + static_cast<ptrdiff_t>(std::min(position, size)), length,
                             0);
                    break;
                case 10: {
                    v.OverwriteAt(data.data(), length, position);
                    const size_t at = std::min(position, size);
                    // Overwriting may lengthen the vector but never shortens it: size 5 with 4
                    // samples at 3 gives 7.
                    m.resize(std::max(size, at + length));
                    std::copy(data.begin(), data.end(), m.begin() + static_cast<ptrdiff_t>(at));
                    break;
                }
                case 11: {
                    // May exceed the source by up to two, and the vector must then copy just what
                    // the source has.
                    const size_t count = random(source.Size() + 2);
                    v.OverwriteAt(source, count, position);
                    const size_t n = std::min(count, source.Size());
                    const size_t at = std::min(position, size);
                    m.resize(std::max(size, at + n));
                    std::copy(source_model.begin(),
                              source_model.begin() + static_cast<ptrdiff_t>(n),
                              m.begin() + static_cast<ptrdiff_t>(at));
                    break;
                }
                case 12:
                    v.CrossFade(source, length);
                    ModelCrossFade(&m, source_model, length);
                    break;
                default: {
                    // One element more than requested, filled with a marker, so that a write past
                    // the copied range shows up.
                    std::vector<int16_t> out(length + 1, 77);
                    v.CopyTo(length, position, out.data());
                    const size_t at = std::min(position, size);
                    const size_t n = std::min(length, size - at);
                    for (size_t i = 0; i < n; ++i) {
                        ASSERT_EQ(m[at + i], out[i]);
                    }
                    // When fewer than length samples remain after the position, CopyTo must stop
                    // at n and leave the rest of the output alone.
                    ASSERT_EQ(77, out[n]);
                    AudioVector copy;
                    v.CopyTo(&copy);
                    ASSERT_EQ(m, Contents(copy));
                    break;
                }
            }
            ASSERT_EQ(m.size(), v.Size());
            ASSERT_EQ(m.empty(), v.Empty());
            ASSERT_EQ(m, Contents(v)) << "round " << round << " step " << step;
            // One slot or more stays free in the ring, whichever operation ran last.
            ASSERT_LT(v.Size(), v.capacity());
        }
        v.Clear();
        EXPECT_TRUE(v.Empty());
    }
}

}  // namespace
