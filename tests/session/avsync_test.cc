#include "session/av_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "session/packet_statistics.h"

namespace {

constexpr int64_t kWrap = 4294967296LL;
constexpr int64_t kShift = 1261440000000LL;

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts) {
    std::vector<uint8_t> p(12 + 40, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    }
    return p;
}

class AVSyncTest : public ::testing::Test {
protected:
    // Counts the packet in the statistics and reports it, as the subscriber's worker does.
    int64_t Receive(int kind, uint32_t ts, int64_t rx) {
        std::vector<uint8_t> p = Rtp(kind == 0 ? mAudioSeq++ : mVideoSeq++, ts);
        uint64_t useq = 0;
        uint64_t uts = 0;
        EXPECT_TRUE(mStats.onOneRtpPacket(p.data(), p.size(), kind == 0, &useq, &uts, rx));
        mSync.onPacketReceived(0x1234, kind, static_cast<int64_t>(uts), rx);
        return static_cast<int64_t>(uts);
    }

    vexqorm::AVPacketsStatistcs mStats{nullptr};
    AVSync mSync{nullptr, &mStats, true};
    uint16_t mAudioSeq = 100;
    uint16_t mVideoSeq = 5000;
};

TEST_F(AVSyncTest, AudioFirstAnchorsAtArrivalAndVideoFollowsAudio) {
    const int64_t r = 1000000;
    int64_t uts = Receive(0, 48000, r);
    EXPECT_EQ(48000 + kWrap, uts);
    EXPECT_EQ(48000 + kWrap, mSync.getUnwrappedAudioTs(48000));
    EXPECT_EQ(r, mSync.getAudioPts(48000));
    Receive(0, 48000 + 960, r + 25);
    EXPECT_EQ(r + 20, mSync.getAudioPts(48000 + 960));

    int64_t vts = Receive(1, 900000, r + 40);
    EXPECT_EQ(r + 20, mSync.getVideoPtsWithUts(vts));
    EXPECT_EQ(r + 120, mSync.getVideoPts(900000 + 9000));
    EXPECT_EQ(r, mSync.GetFirstAudioPacketRxTime());
    EXPECT_EQ(r + 40, mSync.GetFirstVideoPacketRxTime());
}

TEST_F(AVSyncTest, VideoFirstAnchorsAtArrivalAndAudioFollowsVideo) {
    const int64_t r = 2000000;
    Receive(1, 123450, r);
    Receive(1, 123450 + 3600, r + 45);
    EXPECT_EQ(r + 40, mSync.getVideoPts(123450 + 3600));
    Receive(0, 777, r + 50);
    EXPECT_EQ(r + 40, mSync.getAudioPts(777));
    EXPECT_EQ(r + 60, mSync.getAudioPts(777 + 960));
}

TEST_F(AVSyncTest, LateArrivalTimesAreShiftedBeforeAnchoring) {
    const int64_t rx = kShift + 5000;
    Receive(0, 0, rx);
    EXPECT_EQ(5000, mSync.getAudioPts(0));
    EXPECT_EQ(rx, mSync.GetFirstAudioPacketRxTime());
}

TEST_F(AVSyncTest, AudioClockRateScalesAudioTime) {
    mSync.SetAudioRtpClockRate(0);
    mSync.SetAudioRtpClockRate(-5);
    mSync.SetAudioRtpClockRate(16000);
    Receive(0, 16000, 3000000);
    Receive(0, 16000 + 320, 3000000 + 20);
    EXPECT_EQ(3000000 + 20, mSync.getAudioPts(16000 + 320));
}

TEST_F(AVSyncTest, RepeatedTimestampIsQuietAndAJumpIsReportedOnce) {
    // Asked before the first audio packet fixed the offset: the next answer jumps.
    Receive(1, 0, 1000000);
    std::vector<uint8_t> p = Rtp(1, 0);
    uint64_t useq = 0;
    uint64_t uts = 0;
    ASSERT_TRUE(mStats.onOneRtpPacket(p.data(), p.size(), true, &useq, &uts, 1000000));
    int64_t early = mSync.getAudioPts(960);
    mSync.onPacketReceived(0, 0, static_cast<int64_t>(uts), 1000000);

    testing::internal::CaptureStdout();
    int64_t first = mSync.getAudioPts(960);
    EXPECT_EQ(1000020, first);
    EXPECT_NE(early, first);
    // The same timestamp again is answered without a check; the next one is checked
    // against the early answer.
    EXPECT_EQ(first + 20, mSync.getAudioPts(1920));
    std::string jump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, jump.find("AVSync: getAudioPts pts=1000040 ")) << jump;
    EXPECT_EQ(1, std::count(jump.begin(), jump.end(), '\n'));

    testing::internal::CaptureStdout();
    EXPECT_EQ(first + 20, mSync.getAudioPts(1920));
    EXPECT_EQ(first + 40, mSync.getAudioPts(2880));
    EXPECT_EQ(first + 540, mSync.getAudioPts(2880 + 24000));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(AVSyncOffTest, PlainTimestampLines) {
    vexqorm::AVPacketsStatistcs stats(nullptr);
    AVSync sync(nullptr, &stats, false);
    std::vector<uint8_t> p = Rtp(1, 96000);
    uint64_t useq = 0;
    uint64_t uts = 0;
    ASSERT_TRUE(stats.onOneRtpPacket(p.data(), p.size(), true, &useq, &uts, 1000));
    sync.onPacketReceived(0, 0, static_cast<int64_t>(uts), 1000);
    EXPECT_EQ(2000, sync.getAudioPts(96000));
    EXPECT_EQ(1000, sync.getVideoPtsWithUts(kWrap + 90000));
}

// Video on the offset line from one packet at uts V0 received at R: pts = R - V0 / 90 + u / 90.
// A rebase is seen through the truncation of the report line: a report whose timestamp sits
// 45 ticks into a millisecond moves the probe 1 ms below the offset line, one on a millisecond
// boundary leaves it there.
class AVSyncRebaseTest : public AVSyncTest {
protected:
    static constexpr uint32_t kV0 = 90000;
    static constexpr int64_t kR = 5000000;
    static constexpr int64_t kT = 9000000;

    void SetUp() override {
        mV0 = Receive(1, kV0, kR);
        mBase = (mV0 + 89) / 90 * 90;
    }

    // Report i (5 s apart), then the first pts after it and a probe 10 ms later; returns the
    // probe's distance from the offset line.
    int64_t Report(int i, int phase) {
        int64_t step = 450000LL * i;
        mSync.set_video_sr(3900000000000LL + 5000 * i, 0, mBase + step + phase, kT + 5000LL * i);
        mSync.getVideoPtsWithUts(mBase + step + 60);
        int64_t probe = mBase + step + 900;
        return mSync.getVideoPtsWithUts(probe) - (kR - mV0 / 90 + probe / 90);
    }

    int64_t mV0 = 0;
    // The first whole millisecond of video time at or after V0.
    int64_t mBase = 0;
};

TEST_F(AVSyncRebaseTest, FirstRebaseAfter30SecondsThenEvery120) {
    mSync.set_audio_sr(3900000000000LL, 0, kWrap, kT);
    for (int i = 0; i <= 40; ++i) {
        int phase = (i >= 6 && i < 30) ? 45 : 0;
        int64_t expected = (i >= 6 && i < 30) ? -1 : 0;
        ASSERT_EQ(expected, Report(i, phase)) << "report " << i;
    }
}

TEST_F(AVSyncRebaseTest, OnlyVideoReportsKeepTheOffsetLine) {
    for (int i = 0; i <= 10; ++i) {
        ASSERT_EQ(0, Report(i, 45)) << "report " << i;
    }
}

TEST_F(AVSyncTest, RenderAndWorkerThreadsTogether) {
    Receive(0, 0, 1000000);
    Receive(1, 0, 1000000);
    std::atomic<bool> stop{false};
    std::thread render([&] {
        uint32_t ts = 0;
        while (!stop.load()) {
            mSync.getAudioPts(ts);
            mSync.getUnwrappedAudioTs(ts);
            ts += 960;
        }
    });
    std::thread video([&] {
        int64_t uts = kWrap;
        while (!stop.load()) {
            mSync.getVideoPtsWithUts(uts);
            uts += 3000;
        }
    });
    for (int i = 1; i < 2000; ++i) {
        Receive(0, 960u * i, 1000000 + 20 * i);
        Receive(1, 3000u * i, 1000000 + 33 * i);
        if (i % 100 == 0) {
            mSync.set_audio_sr(3900000000000LL + i, 0, kWrap + 960 * i, 1000000 + 20 * i);
            mSync.set_video_sr(3900000000000LL + i, 0, kWrap + 3000 * i, 1000000 + 60000 * i);
            mSync.SetAudioRtpClockRate(48000);
        }
    }
    stop = true;
    render.join();
    video.join();
    EXPECT_EQ(1000000, mSync.GetFirstAudioPacketRxTime());
}

}  // namespace
