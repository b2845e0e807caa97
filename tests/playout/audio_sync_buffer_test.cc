/*
 * Checks a playout buffer of fixed length whose next index separates samples already played from
 * those still to come. Most tests fill it with a ramp, set the next and DTMF positions, run one
 * operation, and then check that the length is unchanged and that both positions moved along with
 * the samples. The remaining tests cover how audio is handed out into a frame, and how positions,
 * timestamp and contents are reset.
 */
#include "playout/audio/sync_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using webrtc::AudioFrame;
using webrtc::AudioMultiVector;
using webrtc::SyncBuffer;

// A buffer of `length` samples per channel holding 1, 2, 3, ... in every channel (negated in
// odd channels).
void FillRamp(SyncBuffer* buffer) {
    // Index i holds i + 1, so no sample is zero: a shift can be read off the first value, and any
    // zero found later was put there by the buffer.
    for (size_t c = 0; c < buffer->Channels(); ++c) {
        for (size_t i = 0; i < buffer->Size(); ++i) {
            const int value = static_cast<int>(i) + 1;
            buffer->Channel(c)[i] = static_cast<int16_t>(c % 2 ? -value : value);
        }
    }
}

// A new buffer counts as fully played: the next index sits at the end, so there is nothing to hand
// out yet.
TEST(PlayoutSyncBuffer, StartsWithHistoryOnly) {
    SyncBuffer buffer(2, 100);
    EXPECT_EQ(2u, buffer.Channels());
    EXPECT_EQ(100u, buffer.Size());
    EXPECT_EQ(100u, buffer.next_index());
    EXPECT_EQ(0u, buffer.FutureLength());
    EXPECT_EQ(0u, buffer.end_timestamp());
    EXPECT_EQ(0u, buffer.dtmf_index());
}

// Appending drops as many samples from the front, and both positions move back by that amount,
// stopping at 0. Adding 4 to a buffer of 10 takes next from 10 to 6 and DTMF from 8 to 4; adding
// 12 takes next from 3 to 0.
TEST(PlayoutSyncBuffer, PushBackKeepsTheLength) {
    struct Case {
        size_t next_index;
        size_t dtmf_index;
        size_t added;
        size_t expected_next;
        size_t expected_dtmf;
    };
    const Case cases[] = {
        {10, 8, 4, 6, 4},
        {10, 8, 10, 0, 0},
        {3, 2, 12, 0, 0},
        {10, 0, 0, 10, 0},
    };
    for (const Case& c : cases) {
        SyncBuffer buffer(1, 10);
        FillRamp(&buffer);
        buffer.set_next_index(c.next_index);
        buffer.set_dtmf_index(c.dtmf_index);
        AudioMultiVector append(1, c.added);
        buffer.PushBack(append);
        EXPECT_EQ(10u, buffer.Size());
        EXPECT_EQ(c.expected_next, buffer.next_index());
        EXPECT_EQ(c.expected_dtmf, buffer.dtmf_index());
        // After dropping 4 samples the ramp starts at 5. From 10 upwards no ramp sample is left to
        // check.
        if (c.added < 10) {
            EXPECT_EQ(static_cast<int16_t>(c.added + 1), buffer.Channel(0)[0]);
        }
    }
    // An append with another channel count is ignored; had it been taken, the next index would
    // have fallen to 6.
    SyncBuffer stereo(2, 10);
    AudioMultiVector mono(1, 4);
    stereo.PushBack(mono);
    EXPECT_EQ(10u, stereo.Size());
    EXPECT_EQ(10u, stereo.next_index());
}

// Zeros pushed in at a position shift the later samples towards the end, where the overflow is
// lost, so the length holds.
TEST(PlayoutSyncBuffer, InsertZerosMovesPositionsAtOrAfterIt) {
    struct Case {
        size_t next_index;
        size_t dtmf_index;
        size_t length;
        size_t position;
        size_t expected_next;
        size_t expected_dtmf;
    };
    const Case cases[] = {
        {3, 0, 2, 5, 3, 0},    // before the position: unchanged
        {5, 6, 2, 5, 7, 8},    // at and after: moved
        {9, 9, 4, 8, 10, 10},  // capped at the size; the length is cut to what fits
        {4, 0, 2, 0, 6, 0},    // a DTMF index of 0 stays 0
    };
    for (const Case& c : cases) {
        SyncBuffer buffer(1, 10);
        FillRamp(&buffer);
        buffer.set_next_index(c.next_index);
        buffer.set_dtmf_index(c.dtmf_index);
        buffer.InsertZerosAtIndex(c.length, c.position);
        EXPECT_EQ(10u, buffer.Size());
        EXPECT_EQ(c.expected_next, buffer.next_index());
        EXPECT_EQ(c.expected_dtmf, buffer.dtmf_index());
        // The ramp has no zero, so this one must have been inserted.
        EXPECT_EQ(0, buffer.Channel(0)[c.position]);
    }
    SyncBuffer buffer(1, 4);
    FillRamp(&buffer);
    buffer.PushFrontZeros(2);
    EXPECT_EQ(std::vector<int16_t>({0, 0, 1, 2}),
              std::vector<int16_t>({buffer.Channel(0)[0], buffer.Channel(0)[1],
                                    buffer.Channel(0)[2], buffer.Channel(0)[3]}));
}

// Only two of the four samples fit at index 4, and the rest are cut off instead of growing the
// buffer. The second call asks for 100, more than the source has or the buffer can take.
TEST(PlayoutSyncBuffer, ReplaceAtIndexStaysInside) {
    SyncBuffer buffer(1, 6);
    AudioMultiVector replacement(1);
    const int16_t data[] = {9, 9, 9, 9};
    replacement.PushBackInterleaved(data, 4);
    buffer.ReplaceAtIndex(replacement, 4);
    EXPECT_EQ(6u, buffer.Size());
    EXPECT_EQ(9, buffer.Channel(0)[5]);
    EXPECT_EQ(0, buffer.Channel(0)[3]);
    buffer.ReplaceAtIndex(replacement, 2, 100);
    EXPECT_EQ(6u, buffer.Size());
}

// With next at 7 of 10, only three of the five frames asked for exist. They start at ramp value 8,
// and next advances by the three delivered.
TEST(PlayoutSyncBuffer, GetNextAudioReadsOnlyTheFuture) {
    SyncBuffer buffer(2, 10);
    FillRamp(&buffer);
    buffer.set_next_index(7);
    AudioFrame frame;
    // Stale values, set so that the checks below prove the frame is reset before it is filled.
    frame.sample_rate_hz_ = 48000;
    frame.id_ = 5;
    buffer.GetNextAudioInterleaved(5, &frame);
    EXPECT_EQ(3u, frame.samples_per_channel_);
    EXPECT_EQ(2u, frame.num_channels_);
    EXPECT_EQ(10u, buffer.next_index());
    EXPECT_EQ(0, frame.sample_rate_hz_);
    EXPECT_EQ(-1, frame.id_);
    EXPECT_EQ(AudioFrame::kUndefined, frame.speech_type_);
    EXPECT_EQ(AudioFrame::kVadUnknown, frame.vad_activity_);
    EXPECT_FALSE(frame.muted_);
    // The seventh value lies just past the three stereo frames and must still be zero.
    const std::vector<int16_t> expected = {8, -8, 9, -9, 10, -10, 0};
    EXPECT_EQ(expected, std::vector<int16_t>(frame.data(), frame.data() + 7));
}

// The frame capacity counts samples over all channels, so stereo gets half of it per channel. The
// next index advances by what was delivered, not by the 3000 asked for, so the remainder stays
// available.
TEST(PlayoutSyncBuffer, GetNextAudioNeverOverrunsTheFrame) {
    SyncBuffer buffer(2, 3000);
    buffer.set_next_index(0);
    AudioFrame frame;
    buffer.GetNextAudioInterleaved(3000, &frame);
    EXPECT_EQ(AudioFrame::kMaxDataSizeSamples / 2, frame.samples_per_channel_);
    EXPECT_EQ(AudioFrame::kMaxDataSizeSamples / 2, buffer.next_index());
}

TEST(PlayoutSyncBuffer, FlushAndPositions) {
    SyncBuffer buffer(1, 8);
    FillRamp(&buffer);
    buffer.set_next_index(100);
    EXPECT_EQ(8u, buffer.next_index());
    buffer.set_dtmf_index(100);
    EXPECT_EQ(8u, buffer.dtmf_index());
    // The timestamp wraps at 32 bits: 0xFFFFFFF0 + 0x20 leaves 0x10.
    buffer.set_end_timestamp(0xFFFFFFF0u);
    buffer.IncreaseEndTimestamp(0x20);
    EXPECT_EQ(0x10u, buffer.end_timestamp());
    // Moved off the end so that the return to 8 is visibly the work of the flush, which keeps the
    // length but zeroes the samples.
    buffer.set_next_index(2);
    buffer.Flush();
    EXPECT_EQ(8u, buffer.Size());
    EXPECT_EQ(8u, buffer.next_index());
    EXPECT_EQ(0u, buffer.end_timestamp());
    EXPECT_EQ(0u, buffer.dtmf_index());
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(0, buffer.Channel(0)[i]);
    }
}

}  // namespace
