/*
 * Checks the statistics object that takes both audio and video RTP packets and routes each to its
 * own per-stream record. Packets enter through one call with an audio flag, and the tests then
 * read back the windows, a timestamp error flag covering both streams, and the round-trip time.
 * Packets of one stream must be fed in order of intent, because each timestamp is judged against
 * those before it. The last test runs the readers beside the receiving thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "session/packet_statistics.h"
#include "stats_test_packets.h"

namespace {

using vexqorm::AVPacketsStatistcs;
using vextest::MakeRtp;

// A failed ASSERT_TRUE returns from this helper only, so the calling test carries on. The receive
// time is fixed at 1000.
void Receive(AVPacketsStatistcs& stats, bool audio, uint16_t seq, uint32_t ts) {
    const std::vector<uint8_t> p = MakeRtp(seq, ts);
    uint64_t useq = 0;
    uint64_t uts = 0;
    ASSERT_TRUE(stats.onOneRtpPacket(p.data(), p.size(), audio, &useq, &uts, 1000));
}

TEST(StatsAvStatisticsTest, StreamsAreCountedApart) {
    AVPacketsStatistcs stats(nullptr);
    Receive(stats, true, 10, 0);
    Receive(stats, false, 500, 0);
    Receive(stats, false, 501, 0);
    // A stream's first packet puts 19 gap records before itself: audio has 19 + 1, video 19 + 2.
    EXPECT_EQ(stats.mAudioStat.GetWindow().size(), 20u);
    EXPECT_EQ(stats.mVideoStat.GetWindow().size(), 21u);
    // Eight bytes cannot hold the 12-byte RTP header, so the call fails and leaves the output
    // values as they were.
    const uint8_t short_packet[8] = {};
    uint64_t useq = 5;
    uint64_t uts = 6;
    EXPECT_FALSE(stats.onOneRtpPacket(short_packet, sizeof(short_packet), true, &useq, &uts, 1));
    EXPECT_EQ(useq, 5u);
}

// The limit is 20 seconds of ticks: 48000 * 20 = 960000 and 16000 * 20 = 320000. A step back of
// exactly that passes; one millisecond more (48 or 16 ticks) sets the flag.
TEST(StatsAvStatisticsTest, AudioTimestampErrorPastTwentySeconds) {
    struct Case {
        int rate;
        uint32_t back;
        bool error;
    } cases[] = {
        {48000, 960000, false},
        {48000, 960048, true},
        {16000, 320000, false},
        {16000, 320016, true},
    };
    for (const Case& c : cases) {
        AVPacketsStatistcs stats(nullptr);
        stats.SetAudioRtpClockRate(c.rate);
        const uint32_t start = 5000000;
        Receive(stats, true, 1, start);
        Receive(stats, true, 2, start + 960);
        EXPECT_FALSE(stats.IsTsErrorDetected());
        Receive(stats, true, 3, start + 960 - c.back);
        EXPECT_EQ(stats.IsTsErrorDetected(), c.error) << c.rate << " " << c.back;
        // The flag stays.
        Receive(stats, true, 4, start + 960 - c.back + 960);
        EXPECT_EQ(stats.IsTsErrorDetected(), c.error);
    }
}

TEST(StatsAvStatisticsTest, ClockRateOfZeroIsRefused) {
    AVPacketsStatistcs stats(nullptr);
    stats.SetAudioRtpClockRate(0);
    stats.SetAudioRtpClockRate(-8000);
    Receive(stats, true, 1, 2000000);
    Receive(stats, true, 2, 2000000 - 960048);
    // Still judged at 48000 Hz.
    EXPECT_TRUE(stats.IsTsErrorDetected());
}

TEST(StatsAvStatisticsTest, VideoTimestampErrorPastTwentySeconds) {
    // At 90000 ticks per second, 20 seconds are 1800000 ticks; one tick more is an error.
    for (uint32_t back : {1800000u, 1800001u}) {
        AVPacketsStatistcs stats(nullptr);
        Receive(stats, false, 1, 9000000);
        Receive(stats, false, 2, 9000000 - back);
        EXPECT_EQ(stats.IsTsErrorDetected(), back > 1800000u);
    }
    // Audio jumping far forward is no error.
    AVPacketsStatistcs stats(nullptr);
    Receive(stats, true, 1, 0);
    // The largest step that still unwraps as forward, just under half the 32-bit range.
    Receive(stats, true, 2, 0x7FFFFFFF);
    EXPECT_FALSE(stats.IsTsErrorDetected());
}

TEST(StatsAvStatisticsTest, RttThroughFilter) {
    AVPacketsStatistcs stats(nullptr);
    EXPECT_EQ(stats.GetRTT(), 100);
    EXPECT_EQ(stats.GetRTTSample(), 0);
    stats.OnRttUpdate(0, 0);
    EXPECT_EQ(stats.GetRTT(), 100);
    for (int i = 0; i < 10; ++i) {
        stats.OnRttUpdate(60, 0);
    }
    EXPECT_EQ(stats.GetRTT(), 60);
    // The sample getter returns the raw 4000, although the filter itself caps samples at 3000.
    stats.OnRttUpdate(4000, 0);
    EXPECT_EQ(stats.GetRTTSample(), 4000);
    // A single outlier does not move the filtered value.
    EXPECT_EQ(stats.GetRTT(), 60);
}

TEST(StatsAvStatisticsTest, ReadersOnOtherThreads) {
    AVPacketsStatistcs stats(nullptr);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // The audio render thread unwraps timestamps, the estimator reads RTT and loss.
        while (!done.load()) {
            (void)stats.mAudioStat.unwrap_ts(12345);
            (void)stats.GetRTT();
            (void)stats.GetRTTSample();
            (void)stats.mVideoStat.getLossRateInInterval(3);
            (void)stats.IsTsErrorDetected();
            (void)stats.mAudioStat.GetLastRxTime();
        }
    });
    // Even numbers go to audio and odd ones to video, so each stream also sees every second
    // sequence number missing.
    for (int i = 0; i < 2000; ++i) {
        Receive(stats, i % 2 == 0, static_cast<uint16_t>(i), 960u * i);
        stats.OnRttUpdate(50 + i % 7, 0);
    }
    // Must come before the join, since the reader loops until it sees this.
    done = true;
    reader.join();
    EXPECT_EQ(stats.mAudioStat.GetLastRxTime(), 1000);
}

}  // namespace
