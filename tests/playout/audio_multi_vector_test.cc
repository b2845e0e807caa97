/*
 * Checks the multi-channel sample vector against a plain reference model: one deque of samples per
 * channel. A few short tests pin the edge cases by hand, namely zero channels, an incomplete last
 * frame, mismatched channel counts and an index past the end. The long random test then applies
 * the same operation to the vector and to the model, and compares their full contents after every
 * step. Reads are compared through a helper that interleaves the model in the same frame order as
 * the vector.
 */
#include "playout/audio/audio_multi_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace {

using webrtc::AudioMultiVector;
using Model = std::vector<std::deque<int16_t>>;

// Copies the vector out sample by sample through its index operators, so a comparison covers the
// length of every channel as well as its values.
Model Contents(const AudioMultiVector& v) {
    Model m(v.Channels());
    for (size_t c = 0; c < v.Channels(); ++c) {
        for (size_t i = 0; i < v[c].Size(); ++i) {
            m[c].push_back(v[c][i]);
        }
    }
    return m;
}

// Emits one sample per channel for each frame, lowest channel first. The deque access is
// unchecked, so callers must clamp first: start + length may not exceed the channel length.
std::vector<int16_t> Interleave(const Model& m, size_t start, size_t length) {
    std::vector<int16_t> out;
    for (size_t i = start; i < start + length; ++i) {
        for (const auto& channel : m) {
            out.push_back(channel[i]);
        }
    }
    return out;
}

TEST(PlayoutAudioMultiVector, ZeroChannelsMakeOne) {
    AudioMultiVector v(0);
    EXPECT_EQ(1u, v.Channels());
    EXPECT_TRUE(v.Empty());
    AudioMultiVector sized(3, 4);
    EXPECT_EQ(3u, sized.Channels());
    EXPECT_EQ(4u, sized.Size());
}

// Seven samples in two channels make 7 / 2 = 3 whole frames, and the trailing 4 is dropped instead
// of leaving channel 0 longer than channel 1.
TEST(PlayoutAudioMultiVector, InterleavedRemainderIsIgnored) {
    AudioMultiVector v(2);
    const int16_t data[] = {1, -1, 2, -2, 3, -3, 4};
    v.PushBackInterleaved(data, 7);
    EXPECT_EQ(Model({{1, 2, 3}, {-1, -2, -3}}), Contents(v));
    int16_t out[8] = {};
    // Reads return samples, not frames: ten frames are asked for, three exist, so 3 * 2 = 6.
    EXPECT_EQ(6u, v.ReadInterleaved(10, out));
    EXPECT_EQ(std::vector<int16_t>(data, data + 6), std::vector<int16_t>(out, out + 6));
    EXPECT_EQ(4u, v.ReadInterleavedFromEnd(2, out));
    EXPECT_EQ(std::vector<int16_t>({2, -2, 3, -3}), std::vector<int16_t>(out, out + 4));
    // Frame 5 lies past the three stored, so nothing is read.
    EXPECT_EQ(0u, v.ReadInterleavedFromIndex(5, 2, out));
}

// Each operation that pairs two vectors must do nothing when their channel counts differ. The mono
// source holds four frames and the stereo one three, so an append or a copy that went through
// would show in the length.
TEST(PlayoutAudioMultiVector, DifferentChannelCountsLeaveTheDestinationUnchanged) {
    AudioMultiVector stereo(2, 3);
    AudioMultiVector mono(1);
    const int16_t data[] = {5, 6, 7, 8};
    mono.PushBackInterleaved(data, 4);
    const Model before = Contents(stereo);
    stereo.PushBack(mono);
    stereo.PushBackFromIndex(mono, 1);
    stereo.OverwriteAt(mono, 2, 0);
    stereo.CrossFade(mono, 2);
    mono.CopyTo(&stereo);
    EXPECT_EQ(before, Contents(stereo));
    // A null destination has to be tolerated; returning from the call is the whole check.
    mono.CopyTo(nullptr);
}

// An index past the end is clamped to the last sample, so index 10 in a source of three appends
// just the 3. An empty source has no last sample to clamp to, hence the separate case.
TEST(PlayoutAudioMultiVector, PushBackFromIndexClampsAndIgnoresAnEmptySource) {
    AudioMultiVector v(1);
    AudioMultiVector empty(1);
    v.PushBackFromIndex(empty, 0);
    EXPECT_TRUE(v.Empty());
    AudioMultiVector source(1);
    const int16_t data[] = {1, 2, 3};
    source.PushBackInterleaved(data, 3);
    v.PushBackFromIndex(source, 10);
    EXPECT_EQ(Model({{3}}), Contents(v));
}

TEST(PlayoutAudioMultiVector, MatchesDequeModelUnderRandomOperations) {
    std::mt19937 rng(99);
    // The bound is inclusive: random(10) yields 0 to 10, so empty operations occur too. The fixed
    // seed repeats the same sequence each run, which makes a reported step reproducible.
    const auto random = [&rng](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
    for (size_t channels = 1; channels <= 3; ++channels) {
        AudioMultiVector v(channels);
        Model m(channels);
        for (int step = 0; step < 3000; ++step) {
            const size_t size = m[0].size();
            const size_t length = random(10);
            // Reaches up to two past the end, so that clamping of positions is exercised as well.
            const size_t position = random(size + 2);
            AudioMultiVector other(channels);
            // A fresh operand of 0 to 10 whole frames per step. Its model is read back from the
            // vector itself, so case 0 checks that appending to a filled vector gives the same
            // samples as appending to an empty one.
            std::vector<int16_t> interleaved(random(10) * channels);
            for (auto& s : interleaved) {
                s = static_cast<int16_t>(rng());
            }
            other.PushBackInterleaved(interleaved.data(), interleaved.size());
            const Model other_model = Contents(other);
            const size_t other_size = other_model[0].size();
            switch (rng() % 9) {
                case 0:
                    v.PushBackInterleaved(interleaved.data(), interleaved.size());
                    for (size_t c = 0; c < channels; ++c) {
                        m[c].insert(m[c].end(), other_model[c].begin(), other_model[c].end());
                    }
                    break;
                case 1:
                    v.PushBack(other);
                    for (size_t c = 0; c < channels; ++c) {
                        m[c].insert(m[c].end(), other_model[c].begin(), other_model[c].end());
                    }
                    break;
                case 2:
                    v.PushBackFromIndex(other, position);
                    if (other_size > 0) {
                        // The position was drawn from the size of v, not of this source, so it
                        // often lies beyond the source and is clamped to its last sample.
                        const size_t from = std::min(position, other_size - 1);
                        for (size_t c = 0; c < channels; ++c) {
                            m[c].insert(m[c].end(),
                                        other_model[c].begin() + static_cast<ptrdiff_t>(from),
                                        other_model[c].end());
                        }
                    }
                    break;
                case 3:
                    v.PopFront(length);
                    for (auto& c : m) {
                        c.erase(c.begin(),
                                c.begin() + static_cast<ptrdiff_t>(std::min(length, size)));
                    }
                    break;
                case 4:
                    v.PopBack(length);
                    for (auto& c : m) {
                        c.erase(c.end() - static_cast<ptrdiff_t>(std::min(length, size)), c.end());
                    }
                    break;
                case 5: {
                    v.OverwriteAt(other, length, position);
                    // The write begins no later than the end, so it never leaves a gap, and it
                    // grows the vector only when it runs over. With size 5, position 7, length 4
                    // and three source frames, at = 5 and n = 3, which gives size 8; at position 1
                    // the size stays 5.
                    const size_t n = std::min(length, other_size);
                    const size_t at = std::min(position, size);
                    for (size_t c = 0; c < channels; ++c) {
                        m[c].resize(std::max(size, at + n));
                        std::copy(other_model[c].begin(),
                                  other_model[c].begin() + static_cast<ptrdiff_t>(n),
                                  m[c].begin() + static_cast<ptrdiff_t>(at));
                    }
                    break;
                }
                case 6:
                    // Only ever grows: a smaller request leaves the size alone, and added samples
                    // are zero, as in a resized deque.
                    v.AssertSize(position + length);
                    for (auto& c : m) {
                        c.resize(std::max(size, position + length));
                    }
                    break;
                case 7:
                    // Both channels are drawn independently, so copying a channel onto itself is
                    // covered too.
                    if (channels > 1) {
                        const size_t from = rng() % channels;
                        const size_t to = rng() % channels;
                        v.CopyChannel(from, to);
                        m[to] = m[from];
                    }
                    break;
                default: {
                    // One frame more than can be read, filled with a marker: the first slot after
                    // the expected samples must still hold 77, which shows the read stopped in
                    // time.
                    std::vector<int16_t> out((length + 1) * channels, 77);
                    const size_t at = std::min(position, size);
                    const size_t n = std::min(length, size - at);
                    ASSERT_EQ(n * channels,
                              v.ReadInterleavedFromIndex(position, length, out.data()));
                    ASSERT_EQ(Interleave(m, at, n),
                              std::vector<int16_t>(
                                  out.begin(), out.begin() + static_cast<ptrdiff_t>(n * channels)));
                    ASSERT_EQ(77, out[n * channels]);
                    break;
                }
            }
            // Runs after the read case too, so a read that altered the vector would fail here.
            ASSERT_EQ(m, Contents(v)) << "step " << step;
            ASSERT_EQ(m[0].size(), v.Size());
        }
        // Whatever length the random steps left, the result is exactly four zeros per channel, not
        // four more.
        v.Zeros(4);
        EXPECT_EQ(Model(channels, std::deque<int16_t>(4, 0)), Contents(v));
        v.Clear();
        EXPECT_TRUE(v.Empty());
    }
}

}  // namespace
