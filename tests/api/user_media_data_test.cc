#include "api/user_media_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_messages.h"
#include "receive/avsync_flag.h"
#include "user_media_test_util.h"

namespace vextest {
namespace {

class UserMediaDataTest : public ContextFixture {
protected:
    ~UserMediaDataTest() override { gAvsyncEnable.store(1); }

    // Reads past the one-time wait: the first read that sees only one kind starts it.
    std::unique_ptr<Plexa::StreamFrameBase> ReadAfterWait() {
        EXPECT_EQ(nullptr, Read());
        OS_AdvanceTickCountForTest(200);
        return Read();
    }

    // Drains the video queue in order, as pts values.
    std::vector<int64_t> DrainVideoPts() {
        std::vector<int64_t> pts;
        UserMediaData* user = mCtx->LockUser(kUid, false);
        for (Plexa::StreamFrameVideo* v = user->GetVideoFrame(); v != nullptr;
             v = user->GetVideoFrame()) {
            pts.push_back(v->GetPts());
            delete v;
        }
        mCtx->UnlockUser(user);
        return pts;
    }
};

TEST_F(UserMediaDataTest, AudioAndVideoShareOneTimeline) {
    PushVideo(1500, 1500, kKeyWithSets);
    PushPcm(1000);
    EXPECT_EQ("1000", State(kUid, "video_jitter_output"));
    PushVideo(1040, 1040, 0);

    auto first = ReadAfterWait();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(Plexa::kStreamFormatH264, first->GetFormat());
    EXPECT_EQ(1500, first->GetDts());
    auto second = Read();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1570, second->GetDts());
    EXPECT_EQ(1570, second->GetPts());

    PushPcm(1020);
    PushPcm(1040);
    EXPECT_EQ("1040", State(kUid, "video_jitter_output"));
    for (int64_t expected : {1530, 1550, 1570}) {
        auto pcm = Read();
        ASSERT_NE(nullptr, pcm);
        EXPECT_EQ(Plexa::kStreamFormatPcm, pcm->GetFormat());
        EXPECT_EQ(expected, pcm->GetPts());
        EXPECT_EQ(expected, pcm->GetDts());
    }
    EXPECT_EQ(nullptr, Read());
}

TEST_F(UserMediaDataTest, VideoDtsAlwaysIncreases) {
    PushVideo(1000, 1000, kKeyWithSets);
    PushVideo(1010, 1000, 0);
    PushVideo(1020, 990, 0);
    ASSERT_NE(nullptr, ReadAfterWait());
    auto second = Read();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1005, second->GetDts());
    EXPECT_EQ(1015, second->GetPts());
    auto third = Read();
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(1010, third->GetDts());
    EXPECT_EQ(1040, third->GetPts());
    EXPECT_TRUE(Logged("VPTS: bad translated pts"));
}

TEST_F(UserMediaDataTest, VideoAdmission) {
    struct Step {
        int size;
        uint32_t flags;
        bool admitted;
    };
    const Step steps[] = {
        {64, Plexa::kVideoFlagKey, false},        // no parameter sets yet: dropped
        {64, 0, false},                           // dropped
        {6, kKeyWithSets, false},                 // too small: refused, not dropped
        {64, Plexa::kVideoFlagParamSets, false},  // sets but no key frame yet
        {64, kKeyWithSets, true},
        {64, 0, true},
        {64, Plexa::kVideoFlagIncomplete, false},
        {64, 0, false},  // waits for a key frame again
        {64, Plexa::kVideoFlagKey | Plexa::kVideoFlagIncomplete, false},
        {64, Plexa::kVideoFlagKey, true},
        {64, 0, true},
    };
    std::vector<int64_t> expected;
    int64_t dts = 100;
    for (const Step& step : steps) {
        auto frame = MakeVideo(dts, dts, step.flags, step.size);
        mCtx->PushVideoFrame(kUid, *frame);
        // Refused frames stay with the caller; admitted ones are taken over.
        EXPECT_EQ(step.admitted ? 0 : step.size, frame->mSize) << "dts " << dts;
        EXPECT_EQ(step.admitted, frame->Bits() == nullptr) << "dts " << dts;
        if (step.admitted) {
            expected.push_back(dts);
        }
        dts += 10;
    }
    int64_t audio = -1;
    int64_t video = -1;
    mCtx->GetPacketRecvCount(kUid, audio, video);
    EXPECT_EQ(0, audio);
    EXPECT_EQ(static_cast<int64_t>(sizeof(steps) / sizeof(steps[0])) - 2, video);
    EXPECT_TRUE(Logged("error input video frame size 6"));
    EXPECT_TRUE(Logged("UserMediaData: sps not found yet, drop frame"));
    EXPECT_EQ(expected, DrainVideoPts());
}

TEST_F(UserMediaDataTest, FullVideoQueueDropsBeforeNextKeyFrame) {
    for (int i = 0; i < 331; ++i) {
        const uint32_t flags = i == 0 ? kKeyWithSets : (i == 5 ? Plexa::kVideoFlagKey : 0u);
        PushVideo(1000 + i * 10, 1000 + i * 10, flags);
    }
    const auto pts = DrainVideoPts();
    ASSERT_EQ(330u, pts.size());
    EXPECT_EQ(1030, pts[3]);
    EXPECT_EQ(1050, pts[4]);
    EXPECT_TRUE(Logged("Video fb drop one"));
    int64_t audio = 0;
    int64_t video = 0;
    mCtx->GetPacketRecvCount(kUid, audio, video);
    EXPECT_EQ(330, video);
}

TEST_F(UserMediaDataTest, VideoMemoryStaysBoundedWithoutKeyFrames) {
    // Nobody takes video, and only the first frame is a key frame.
    PushVideo(0, 10, kKeyWithSets);
    int64_t dts = 20;
    for (int i = 0; i < 400; ++i, dts += 10) {
        PushVideo(dts, dts, 0);
        UserMediaData* user = mCtx->LockUser(kUid, false);
        ASSERT_LE(user->GetVideoQueueLengthMs(), 329 * 10);
        mCtx->UnlockUser(user);
    }
    EXPECT_TRUE(Logged("Video fb drop oldest, wait for key frame"));
    // After the forced drop the rest waits for a key frame.
    const int64_t keyDts = dts;
    PushVideo(keyDts, keyDts, Plexa::kVideoFlagKey);
    PushVideo(keyDts + 10, keyDts + 10, 0);
    const auto pts = DrainVideoPts();
    // The key frame cut the undecodable tail back to make room for itself and its successor.
    ASSERT_EQ(330u, pts.size());
    EXPECT_EQ(20, pts[0]);
    EXPECT_EQ(3290, pts[327]);
    EXPECT_EQ(keyDts, pts[328]);
    EXPECT_EQ(keyDts + 10, pts[329]);
}

// Video that leads the audio by more than the queue holds, as a subscription that starts while
// the publisher's backlog drains sees it, or as an audio gap leaves it: audio flows at
// real-time pace and the host reads after every block.
TEST_F(UserMediaDataTest, VideoLeadingBeyondTheQueueStillFlows) {
    struct Case {
        const char* name;
        int64_t leadMs;
        int backlogFrames;  // arrive within the first second
        // 0: none; else the frame ten before every so many comes incomplete, and the host
        // waits for the key frame that starts the next so many.
        int lossPeriod;
        int64_t audioGapFrom;  // no audio arrives from here on for audioGapMs
        int64_t audioGapMs;
    };
    const Case cases[] = {
        {"lead beyond the queue", 15000, 0, 0, 0, 0},
        {"backlog on top of a small lead", 6000, 900, 0, 0, 0},
        {"lead with lost frames", 15000, 0, 240, 0, 0},
        {"audio gap longer than the queue", 0, 0, 0, 5000, 15000},
    };
    constexpr int64_t kBlockMs = 20;
    constexpr int64_t kRunMs = 40000;
    constexpr int kGop = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mCtx->RemoveUserMediaData(kUid);
        std::vector<int64_t> videoReadAt;
        int64_t audioRead = 0;
        int frame = 0;
        for (int64_t now = 0; now < kRunMs; now += kBlockMs) {
            if (now < c.audioGapFrom || now >= c.audioGapFrom + c.audioGapMs) {
                PushPcm(1000 + now);
            }
            // Frame k arrives at k/30 s, or within the first second while the backlog lasts.
            while (true) {
                const int64_t arrival = frame < c.backlogFrames
                                            ? frame * 1000 / c.backlogFrames
                                            : (frame - c.backlogFrames) * 100 / 3 + 1000;
                if (c.backlogFrames == 0 ? frame * 100 / 3 > now : arrival > now) {
                    break;
                }
                const int64_t pts = 1000 + c.leadMs + frame * 100 / 3;
                uint32_t flags = frame % kGop == 0 ? Plexa::kVideoFlagKey : 0u;
                flags |= frame == 0 ? Plexa::kVideoFlagParamSets : 0u;
                if (c.lossPeriod != 0 && frame % c.lossPeriod == c.lossPeriod - 10) {
                    flags = Plexa::kVideoFlagIncomplete;
                }
                PushVideo(pts, pts, flags);
                ++frame;
            }
            OS_AdvanceTickCountForTest(kBlockMs);
            for (auto f = Read(); f != nullptr; f = Read()) {
                if (f->GetFormat() == Plexa::kStreamFormatPcm) {
                    audioRead += kBlockMs;
                } else {
                    videoReadAt.push_back(now);
                }
            }
        }
        // Audio is never held up by the video.
        EXPECT_GE(audioRead, kRunMs - c.audioGapMs - 200);
        // Once video comes out while audio flows, it keeps coming at its own pace. In an audio
        // gap it waits for the audio as long as the queue holds it.
        const auto flowing =
            std::lower_bound(videoReadAt.begin(), videoReadAt.end(), c.audioGapFrom + c.audioGapMs);
        EXPECT_GT(std::distance(flowing, videoReadAt.end()), 60);
        for (auto it = flowing; std::distance(it, videoReadAt.end()) > 60; it += 60) {
            EXPECT_LE(*(it + 60) - *it, 3000) << "frame " << (it - videoReadAt.begin());
        }
    }
}

TEST_F(UserMediaDataTest, AudioGateAndOneTimeWait) {
    PushPcm(1000);
    PushPcm(1020);
    EXPECT_EQ(nullptr, Read());
    PushPcm(1040);
    EXPECT_EQ(nullptr, Read());  // starts the wait for video
    // Leaves room for the clock's own progress.
    OS_AdvanceTickCountForTest(100);
    EXPECT_EQ(nullptr, Read());
    OS_AdvanceTickCountForTest(100);
    auto pcm = Read();
    ASSERT_NE(nullptr, pcm);
    const int64_t first = pcm->GetPts();
    // The wait happens once only.
    pcm = Read();
    ASSERT_NE(nullptr, pcm);
    EXPECT_EQ(first + 20, pcm->GetPts());

    const auto opened = MessagesWithCode(vexqorm::kEngineMsgAudioOutputStarted);
    ASSERT_EQ(1u, opened.size());
    EXPECT_NE(opened[0].find("who=10,desc=\"id:10,cost1:0,cost2:0\""), std::string::npos)
        << opened[0];
    EXPECT_TRUE(Logged("Allow audio output (current size 3 >= threshold 3)"));
}

TEST_F(UserMediaDataTest, AudioGateMessageCarriesStartupCosts) {
    const int64_t now = OS_GetTickCount();
    SetState(0, "open_time", std::to_string(now - 1000));
    SetState(kUid, "subscribe_time", std::to_string(now - 400));
    for (int i = 0; i < 3; ++i) {
        PushPcm(1000 + 20 * i);
    }
    const auto opened = MessagesWithCode(vexqorm::kEngineMsgAudioOutputStarted);
    ASSERT_EQ(1u, opened.size());
    long long cost1 = 0;
    long long cost2 = 0;
    const size_t at = opened[0].find("desc=\"");
    ASSERT_NE(std::string::npos, at);
    ASSERT_EQ(2,
              sscanf(opened[0].c_str() + at, "desc=\"id:10,cost1:%lld,cost2:%lld", &cost1, &cost2));
    EXPECT_GE(cost1, 1000);
    EXPECT_EQ(cost1 - 600, cost2);
}

TEST_F(UserMediaDataTest, AudioQueueIsCapped) {
    for (int i = 0; i < 205; ++i) {
        auto frame = MakePcm(1000 + 20 * i);
        mCtx->PushPcmFrame(kUid, *frame);
        // The caller gets the oldest queued frame back once the queue is over its cap.
        EXPECT_EQ(i < 200 ? 0 : 960, frame->GetSamples()) << i;
    }
    EXPECT_EQ(200, mCtx->getPcmFrameCount(kUid));
}

TEST_F(UserMediaDataTest, AvsyncFlagDecidesOrder) {
    // Set at load; every test that clears it sets it back.
    EXPECT_EQ(1, gAvsyncEnable.load());
    for (const bool avsync : {true, false}) {
        SCOPED_TRACE(avsync);
        mCtx->RemoveUserMediaData(kUid);
        gAvsyncEnable.store(avsync ? 1 : 0);
        for (int i = 0; i < 3; ++i) {
            PushPcm(1000 + 20 * i);
        }
        // Video far ahead of the audio.
        PushVideo(5000, 5000, kKeyWithSets);
        PushVideo(5040, 5040, 0);
        std::vector<int> kinds;
        for (auto f = Read(); f != nullptr; f = Read()) {
            kinds.push_back(f->GetFormat() == Plexa::kStreamFormatPcm ? 0 : 1);
        }
        if (avsync) {
            // Audio goes first and video is held behind it once audio runs dry.
            EXPECT_EQ((std::vector<int>{0, 0, 0}), kinds);
        } else {
            EXPECT_EQ((std::vector<int>{1, 1, 0, 0, 0}), kinds);
        }
    }
}

// Audio the subscription no longer carries (the host turned it off, an update removed it) holds
// no video, whatever of it is still queued or played; once it is carried again, the sync holds
// the video behind it as before.
TEST_F(UserMediaDataTest, VideoIsHeldOnlyForAudioTheSubscriptionCarries) {
    struct Case {
        const char* name;
        bool audioCarried;
        std::vector<int> kinds;
    };
    const Case cases[] = {
        {"audio carried", true, {0, 0, 0}},
        {"audio off", false, {1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mCtx->RemoveUserMediaData(kUid);
        vexqorm::AudioSubResult audio;
        vexqorm::VideoSubResult video;
        audio.mHaveAudio = true;
        video.mHaveVideo = true;
        mCtx->onSubResult(kUid, audio, video);
        for (int i = 0; i < 3; ++i) {
            PushPcm(1000 + 20 * i);
        }
        audio.mHaveAudio = c.audioCarried;
        mCtx->onSubResult(kUid, audio, video);
        // Video far ahead of the audio.
        PushVideo(5000, 5000, kKeyWithSets);
        PushVideo(5040, 5040, 0);
        std::vector<int> kinds;
        for (auto f = Read(); f != nullptr; f = Read()) {
            kinds.push_back(f->GetFormat() == Plexa::kStreamFormatPcm ? 0 : 1);
        }
        EXPECT_EQ(c.kinds, kinds);
    }
}

struct Freeze {
    long long ft = -1;
    int inv = -1;
    int st = -1;
};

Freeze ParseFreeze(const std::string& message) {
    Freeze f;
    const size_t at = message.find("desc=\"");
    if (at != std::string::npos) {
        sscanf(message.c_str() + at, "desc=\"ft:%lld,inv:%d,st:%d", &f.ft, &f.inv, &f.st);
    }
    return f;
}

TEST_F(UserMediaDataTest, FreezeReports) {
    PushVideo(1000, 1000, kKeyWithSets);
    for (int i = 1; i < 4; ++i) {
        PushVideo(1000 + i * 40, 1000 + i * 40, 0);
    }
    // The clock also runs on its own, so a gap is at least the advance and at most the
    // advance plus the time these steps took.
    EXPECT_EQ(nullptr, Read());
    OS_AdvanceTickCountForTest(200);
    const int64_t start = OS_GetTickCount();
    ASSERT_NE(nullptr, Read());
    OS_AdvanceTickCountForTest(450);
    ASSERT_NE(nullptr, Read());
    const int64_t firstGap = OS_GetTickCount() - start;
    PushVideo(2000, 2000, Plexa::kVideoFlagIncomplete);
    OS_AdvanceTickCountForTest(5000);
    ASSERT_NE(nullptr, Read());
    const int64_t secondGap = OS_GetTickCount() - start - 450;

    auto video = MessagesWithCode(vexqorm::kEngineMsgVideoFrozen);
    ASSERT_EQ(2u, video.size());
    EXPECT_NE(video[0].find("where=UserMediaData,who=10,"), std::string::npos) << video[0];
    const Freeze first = ParseFreeze(video[0]);
    EXPECT_GE(first.ft, 250);
    EXPECT_LE(first.ft, firstGap - 200);
    EXPECT_EQ(0, first.inv);
    EXPECT_EQ(1, first.st);
    const Freeze second = ParseFreeze(video[1]);
    EXPECT_GE(second.ft, 4800);
    EXPECT_LE(second.ft, secondGap - 200);
    EXPECT_EQ(1, second.inv);
    EXPECT_EQ(0, second.st);
    EXPECT_TRUE(Logged("Freeze, type 1 time "));

    // Audio freezes report 152.
    mCtx->RemoveUserMediaData(kUid);
    for (int i = 0; i < 4; ++i) {
        PushPcm(1000 + 20 * i);
    }
    EXPECT_EQ(nullptr, Read());
    OS_AdvanceTickCountForTest(200);
    const int64_t audioStart = OS_GetTickCount();
    ASSERT_NE(nullptr, Read());
    OS_AdvanceTickCountForTest(450);
    ASSERT_NE(nullptr, Read());
    const int64_t audioGap = OS_GetTickCount() - audioStart;
    const auto audio = MessagesWithCode(vexqorm::kEngineMsgAudioFrozen);
    ASSERT_EQ(1u, audio.size());
    const Freeze a = ParseFreeze(audio[0]);
    EXPECT_GE(a.ft, 250);
    EXPECT_LE(a.ft, audioGap - 200);
    EXPECT_EQ(0, a.inv);
    EXPECT_EQ(1, a.st);
}

TEST_F(UserMediaDataTest, LatencyKeysPerTwentyVideoFrames) {
    // Audio lands at 30, 50, ...; video at 30, 40, ...: the two interleave with latencies
    // alternating 0 and 10.
    for (int i = 0; i < 30; ++i) {
        PushPcm(20 * i);
    }
    PushVideo(0, 0, kKeyWithSets);
    for (int i = 1; i < 45; ++i) {
        PushVideo(10 * i, 10 * i, 0);
    }
    int videoOut = 0;
    bool audioFirst = false;
    while (videoOut < 19) {
        auto f = Read();
        ASSERT_NE(nullptr, f);
        if (f->GetFormat() == Plexa::kStreamFormatPcm) {
            audioFirst = audioFirst || videoOut == 0;
        } else {
            ++videoOut;
        }
    }
    ASSERT_TRUE(audioFirst);
    EXPECT_EQ("", State(kUid, "va_latency_max"));
    for (;;) {
        auto f = Read();
        ASSERT_NE(nullptr, f);
        if (f->GetFormat() != Plexa::kStreamFormatPcm) {
            break;
        }
    }
    EXPECT_EQ("10", State(kUid, "va_latency_max"));
    EXPECT_EQ("0", State(kUid, "va_latency_min"));
    EXPECT_EQ("5", State(kUid, "va_latency_avg"));

    // The sample list starts again: 19 more video frames write nothing.
    SetState(kUid, "va_latency_max", "x");
    for (videoOut = 0; videoOut < 19;) {
        auto f = Read();
        ASSERT_NE(nullptr, f);
        videoOut += f->GetFormat() == Plexa::kStreamFormatPcm ? 0 : 1;
    }
    EXPECT_EQ("x", State(kUid, "va_latency_max"));
}

TEST_F(UserMediaDataTest, SampleRateChangeKeepsTimelineContinuous) {
    struct Push {
        int samples;
        int rate;
    };
    // 20 ms each except the 1000-sample frames (20.83 ms).
    const Push pushes[] = {{960, 48000}, {1000, 48000}, {1000, 48000}, {320, 16000},
                           {320, 16000}, {882, 44100},  {960, 48000}};
    int64_t pts = 1000;
    for (const Push& p : pushes) {
        PushPcm(pts, p.samples, p.rate);
        pts += 20;
    }
    UserMediaData* user = mCtx->LockUser(kUid, false);
    ASSERT_NE(nullptr, user);
    std::vector<int64_t> out;
    Plexa::StreamFramePcm frame;
    while (user->GetAudioPcm(frame)) {
        out.push_back(frame.GetPts());
    }
    mCtx->UnlockUser(user);
    ASSERT_EQ(7u, out.size());
    // Base 1000 plus the exact sums 20, 40.83, 61.67, 81.67, 101.67, 121.67, 141.67 ms.
    EXPECT_EQ((std::vector<int64_t>{1020, 1040, 1061, 1081, 1101, 1121, 1141}), out);
}

// Read blocks go back to a spare list and carry later blocks. Blocks that shrink and grow,
// in channels and rates too, are read through the public path exactly as pushed; the pushing
// frame, reused like the jitter buffer's, comes back empty every time.
TEST_F(UserMediaDataTest, ReusedPcmBlocksCarryExactlyTheirOwnSamples) {
    struct Block {
        int samples;
        int channels;
        int rate;
    };
    const Block blocks[] = {{960, 1, 48000},  {160, 1, 8000},  {960, 2, 48000}, {320, 1, 16000},
                            {1920, 2, 48000}, {441, 1, 44100}, {480, 2, 48000}, {960, 1, 48000}};
    std::vector<std::vector<int16_t>> pushed;
    Plexa::StreamFramePcm frame;
    int64_t pts = 1000;
    auto push = [&]() {
        const Block& b = blocks[pushed.size() % std::size(blocks)];
        std::vector<int16_t> samples(static_cast<size_t>(b.samples * b.channels));
        for (size_t k = 0; k < samples.size(); ++k) {
            samples[k] = static_cast<int16_t>(pushed.size() * 1000 + k);
        }
        frame.CopyFrame(reinterpret_cast<const uint8_t*>(samples.data()), b.samples, b.channels,
                        b.rate, 16);
        frame.SetPts(pts);
        frame.SetDts(pts);
        frame.SetDuration(b.samples * 1000, b.rate);
        pts += b.samples * 1000 / b.rate;
        mCtx->PushPcmFrame(kUid, frame);
        EXPECT_EQ(0, frame.GetSamples());
        EXPECT_EQ(0, frame.GetPts());
        pushed.push_back(std::move(samples));
    };
    size_t read = 0;
    auto check = [&](std::unique_ptr<Plexa::StreamFrameBase> out) {
        ASSERT_NE(nullptr, out);
        ASSERT_EQ(Plexa::kStreamFormatPcm, out->GetFormat());
        const auto& pcm = static_cast<const Plexa::StreamFramePcm&>(*out);
        const Block& b = blocks[read % std::size(blocks)];
        SCOPED_TRACE("block " + std::to_string(read));
        EXPECT_EQ(b.samples, pcm.GetSamples());
        EXPECT_EQ(b.channels, pcm.GetChannels());
        EXPECT_EQ(b.rate, pcm.GetSampleRate());
        EXPECT_EQ(b.channels * 2, pcm.GetBytesPerSample());
        const std::vector<int16_t>& want = pushed[read];
        ASSERT_NE(nullptr, pcm.GetBuffer());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), pcm.GetBuffer()));
        ++read;
    };
    for (int i = 0; i < 3; ++i) {
        push();
    }
    check(ReadAfterWait());
    // The queue swings between one and a few blocks, so spares are taken in a changing order.
    for (int i = 0; i < 40; ++i) {
        push();
        if (i % 4 != 3) {
            check(Read());
        }
        if (i % 9 == 8) {
            while (pushed.size() - read > 1) {
                check(Read());
            }
        }
    }
    while (read < pushed.size()) {
        check(Read());
    }
    EXPECT_EQ(nullptr, Read());
}

// Nodes of frames the host took carry later frames: frames of changing sizes keep their bytes.
TEST_F(UserMediaDataTest, ReusedVideoNodesKeepEachFramesBytes) {
    const int sizes[] = {64, 4000, 7, 900, 20000, 8};
    std::vector<std::vector<uint8_t>> pushed;
    size_t read = 0;
    int64_t dts = 1000;
    auto push = [&](int size) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (size_t k = 0; k < bytes.size(); ++k) {
            bytes[k] = static_cast<uint8_t>(pushed.size() * 7 + k);
        }
        Plexa::StreamFrameH264 frame;
        frame.SetBits(bytes.data(), size, false);
        frame.SetPts(dts);
        frame.SetDts(dts);
        frame.SetFlag(pushed.empty() ? kKeyWithSets : 0);
        dts += 33;
        mCtx->PushVideoFrame(kUid, frame);
        pushed.push_back(std::move(bytes));
    };
    auto drain = [&]() {
        UserMediaData* user = mCtx->LockUser(kUid, false);
        ASSERT_NE(nullptr, user);
        for (std::unique_ptr<Plexa::StreamFrameVideo> v(user->GetVideoFrame()); v;
             v.reset(user->GetVideoFrame())) {
            ASSERT_LT(read, pushed.size());
            SCOPED_TRACE("frame " + std::to_string(read));
            EXPECT_EQ(std::vector<uint8_t>(v->Bits(), v->Bits() + v->mSize), pushed[read]);
            ++read;
        }
        mCtx->UnlockUser(user);
    };
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            push(sizes[i]);
            if (i % 2 == 1) {
                drain();
            }
        }
    }
    drain();
    EXPECT_EQ(pushed.size(), read);
}

TEST_F(UserMediaDataTest, PcmWithoutRateIsRefused) {
    auto frame = MakePcm(1000);
    frame->SetDuration(960000, 0);
    mCtx->PushPcmFrame(kUid, *frame);
    EXPECT_EQ(960, frame->GetSamples());
    EXPECT_EQ(0, mCtx->getPcmFrameCount(kUid));
    EXPECT_TRUE(Logged("error input audio frame duration"));
}

TEST_F(UserMediaDataTest, JankCountsGapsAboveTwoHundredMs) {
    PushVideo(1000, 1000, kKeyWithSets);
    PushVideo(1100, 1100, 0);
    PushVideo(1400, 1400, 0);
    PushVideo(1450, 1450, 0);
    PushVideo(1800, 1800, 0);
    ASSERT_NE(nullptr, ReadAfterWait());
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(nullptr, Read());
    }
    UserMediaData* user = mCtx->LockUser(kUid, false);
    EXPECT_EQ(300 + 350, user->GetJankTime(true));
    EXPECT_EQ(0, user->GetJankTime(false));
    mCtx->UnlockUser(user);
}

}  // namespace
}  // namespace vextest
