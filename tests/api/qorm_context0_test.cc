/*
 * Checks how one context keeps media for each remote user, from delivery to reading. Frames,
 * stream descriptions and first-packet values go in by uid and make the user on demand, while
 * queries leave an unknown uid unmade. Tests look into a user's queues between LockUser and
 * UnlockUser, and take frames out through Read or GetFrame, which may first have to outlast a
 * one-time wait on the engine clock. The audio-video sync flag is a global, so the test that
 * clears it sets it again before it ends.
 */
#include "api/qorm_context0.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api/user_media_data.h"
#include "receive/avsync_flag.h"
#include "user_media_test_util.h"

namespace vextest {
namespace {

class QormContext0Test : public ContextFixture {};

TEST_F(QormContext0Test, UsersAreMadeByEngineDeliveriesOnly) {
    PushPcm(1000, 960, 48000, 12);
    UserMediaData* user = mCtx->LockUser(12, false);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(1, user->GetPcmFrameCount());
    mCtx->UnlockUser(user);

    EXPECT_EQ(nullptr, Read(13));
    // The seeds 5 and 6 tell "left untouched" from "written as zero": for an unknown uid
    // GetPacketRecvCount keeps the caller's values, while GetPacketRecvInfo overwrites them with
    // 0.
    int64_t audio = 5;
    int64_t video = 6;
    mCtx->GetPacketRecvCount(13, audio, video);
    EXPECT_EQ(5, audio);
    EXPECT_EQ(6, video);
    mCtx->GetPacketRecvInfo(13, audio, video);
    EXPECT_EQ(0, audio);
    EXPECT_EQ(0, video);
    EXPECT_EQ(nullptr, mCtx->LockUser(13, false));
    // With a single user every index wraps round to it, and the answer 12 also shows that the
    // queries for 13 added nobody.
    EXPECT_EQ(12u, mCtx->GetUidOfNthUser(7));
}

TEST_F(QormContext0Test, UidOfNthUser) {
    EXPECT_EQ(0u, mCtx->GetUidOfNthUser(0));
    EXPECT_EQ(0u, mCtx->GetUidOfNthUser(3));
    // The uids arrive out of order on purpose: the index follows ascending uid, not arrival.
    for (uint32_t uid : {12u, 10u, 11u}) {
        mCtx->onFirstPacketReceived(uid, 0, 1);
    }
    const struct {
        uint64_t n;
        // The index is taken modulo the number of users, so with three users 4 gives 4 % 3 = 1,
        // uid 11, and 300 gives 0, uid 10.
        uint32_t uid;
    } cases[] = {{0, 10}, {1, 11}, {2, 12}, {3, 10}, {4, 11}, {300, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.uid, mCtx->GetUidOfNthUser(c.n)) << c.n;
    }
    mCtx->RemoveUserMediaData(10);
    mCtx->RemoveUserMediaData(12);
    // Removing a uid that was never added must leave the remaining user in place.
    mCtx->RemoveUserMediaData(99);
    for (uint64_t n : {0u, 1u, 5u}) {
        EXPECT_EQ(11u, mCtx->GetUidOfNthUser(n));
    }
}

TEST_F(QormContext0Test, FrameSinkTakesFramesOverByExchange) {
    vexqorm::FrameSink& sink = *mCtx;
    vexqorm::AudioSubResult audioDesc;
    vexqorm::VideoSubResult videoDesc;
    videoDesc.mHaveVideo = true;
    sink.onSubResult(kUid, audioDesc, videoDesc);
    sink.onFirstPacketReceived(kUid, 0, 111);
    sink.onFirstPacketReceived(kUid, 1, 222);
    // Index 0 is audio and 1 is video; any value stored for index 2 would show up in the 111 and
    // 222 expected below.
    sink.onFirstPacketReceived(kUid, 2, 333);

    auto key = MakeVideo(1000, 1000, kKeyWithSets);
    // Taken before the push, because the exchange leaves the caller's frame empty; the same
    // address must come out of GetFrame at the end, which proves the bytes were not copied.
    const uint8_t* bits = key->Bits();
    sink.onVideoFrame(kUid, *key);
    EXPECT_EQ(nullptr, key->Bits());
    EXPECT_EQ(0, key->mSize);
    auto next = MakeVideo(1100, 1100, 0);
    sink.onVideoFrame(kUid, *next);
    auto pcm = MakePcm(1000);
    sink.onPcmFrame(kUid, *pcm);
    EXPECT_EQ(0, pcm->GetSamples());
    EXPECT_EQ(1, sink.getPcmFrameCount(kUid));

    int64_t audio = 0;
    int64_t video = 0;
    mCtx->GetPacketRecvInfo(kUid, audio, video);
    EXPECT_EQ(111, audio);
    EXPECT_EQ(222, video);
    mCtx->GetPacketRecvCount(kUid, audio, video);
    EXPECT_EQ(1, audio);
    EXPECT_EQ(2, video);

    UserMediaData* user = mCtx->LockUser(kUid, false);
    // The video description says there is video: the cache is the video queue's length.
    EXPECT_EQ(100, user->GetCacheFrameDuration());
    mCtx->UnlockUser(user);

    // The queued object itself goes to the host.
    EXPECT_EQ(nullptr, Read());
    // The empty read above started the one-time wait, and 200 ms on the engine clock lets it run
    // out.
    OS_AdvanceTickCountForTest(200);
    int64_t ts = 0;
    std::unique_ptr<Plexa::StreamFrameBase> frame(mCtx->GetFrame(kUid, ts));
    ASSERT_NE(nullptr, frame);
    auto* out = dynamic_cast<Plexa::StreamFrameH264*>(frame.get());
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(bits, out->Bits());
    EXPECT_EQ(out->GetPts(), ts);
}

TEST_F(QormContext0Test, StreamInfoReportsTheDescriptionsAndCapsParameterSets) {
    auto info = std::make_unique<lur_worker_demux_info>();
    // A non-zero fill makes the fields that GetStreamInfo clears for an unknown user
    // distinguishable from those it leaves alone.
    memset(info.get(), 0x5a, sizeof(*info));
    mCtx->GetStreamInfo(40, info.get());
    EXPECT_EQ(0, info->has_audio);
    EXPECT_EQ(0, info->has_video);
    EXPECT_EQ(0, info->video_width);
    EXPECT_EQ(0, info->extradata_len);
    EXPECT_EQ(0x5a, info->extradata[0]) << "clearing leaves the parameter-set bytes alone";

    vexqorm::AudioSubResult audio;
    audio.mHaveAudio = true;
    audio.mChannels = 2;
    audio.mSampleRate = 44100;
    vexqorm::VideoSubResult video;
    video.mHaveVideo = true;
    video.mCodec = 5;
    video.mWidth = 1280;
    video.mHeight = 720;
    video.mProfile = 1;
    video.mLevel = 93;
    // The parameter sets are 100 bytes longer than the output array, so the copy must stop at
    // LUR_EXTRADATA_SIZE and report that length, with the last byte of the array still filled.
    video.Realloc(LUR_EXTRADATA_SIZE + 100);
    memset(video.mParamSets, 0x11, LUR_EXTRADATA_SIZE + 100);
    mCtx->onSubResult(40, audio, video);

    mCtx->GetStreamInfo(40, info.get());
    EXPECT_EQ(1, info->has_audio);
    EXPECT_EQ(2, info->audio_channels);
    EXPECT_EQ(44100, info->audio_sample_rate);
    EXPECT_EQ(1, info->has_video);
    EXPECT_EQ(5, info->video_codec);
    EXPECT_EQ(1280, info->video_width);
    EXPECT_EQ(720, info->video_height);
    EXPECT_EQ(1, info->video_profile);
    EXPECT_EQ(93, info->video_level);
    EXPECT_EQ(LUR_EXTRADATA_SIZE, info->extradata_len);
    EXPECT_EQ(0x11, info->extradata[LUR_EXTRADATA_SIZE - 1]);
}

TEST_F(QormContext0Test, UnlockOfNullLeavesLockFree) {
    EXPECT_EQ(nullptr, mCtx->LockUser(42, false));
    mCtx->UnlockUser(nullptr);
    Gate done;
    // The lock is tried from a second thread, so a lock left held by the failed lookup shows up as
    // a timeout, whatever the lock allows its own holder.
    std::thread other([&] {
        UserMediaData* user = mCtx->LockUser(kUid, true);
        mCtx->UnlockUser(user);
        done.Open();
    });
    EXPECT_TRUE(done.Wait(std::chrono::seconds(10)));
    other.join();
}

class FlaggedContext : public QormContext0 {
public:
    // The flag is set before any user exists, since users take it over when they are made.
    FlaggedContext() : QormContext0("flagged") { mHighInterleaveDelay = true; }
};

TEST(QormContext0FlagTest, NewUsersReceiveHighInterleaveDelay) {
    FlaggedContext ctx;
    UserMediaData* user = ctx.LockUser(kUid, true);
    ASSERT_NE(nullptr, user);
    EXPECT_TRUE(user->GetHighInterleaveDelay());
    ctx.UnlockUser(user);
}

TEST_F(QormContext0Test, DestroyWithFramesQueuedReleasesThem) {
    for (uint32_t uid : {10u, 11u, 12u}) {
        db_create(&mStore, uid);
        for (int i = 0; i < 5; ++i) {
            PushPcm(1000 + 20 * i, 960, 48000, uid);
            // Only the first frame is a key frame with parameter sets; without it the later ones
            // would not be admitted to the queue.
            PushVideo(1000 + 40 * i, 1000 + 40 * i, i == 0 ? kKeyWithSets : 0u, uid);
        }
    }
    mCtx->RemoveUserMediaData(11);
    // The push makes user 11 afresh, so the count is 1 and not 6: removal took the five queued
    // blocks with it.
    PushPcm(5000, 960, 48000, 11);
    UserMediaData* user = mCtx->LockUser(11, false);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(1, user->GetPcmFrameCount());
    mCtx->UnlockUser(user);
    // No expectation follows, so a bad release here shows only as a crash or under a memory
    // checker.
    mCtx.reset();
}

TEST_F(QormContext0Test, ConcurrentPushesAndReads) {
    // With sync on, video could be held behind audio that has run dry, and the reader might never
    // reach the full count.
    gAvsyncEnable.store(0);
    // 150 stays below the caps of 200 audio blocks and 330 video frames, so nothing is dropped
    // however far the reader lags, and exactly 300 frames must come out.
    constexpr int kFrames = 150;
    std::atomic<int> read{0};
    std::thread audio([&] {
        for (int i = 0; i < kFrames; ++i) {
            PushPcm(1000 + 20 * i);
        }
    });
    std::thread video([&] {
        for (int i = 0; i < kFrames; ++i) {
            PushVideo(1000 + 20 * i, 1000 + 20 * i, i % 30 == 0 ? kKeyWithSets : 0u);
        }
    });
    std::thread reader([&] {
        // The deadline uses the real clock because the loop itself pushes the engine clock
        // forward.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read.load() < 2 * kFrames && std::chrono::steady_clock::now() < deadline) {
            if (Read() != nullptr) {
                read.fetch_add(1);
            } else {
                // Lets the one-time wait run out instead of sleeping.
                OS_AdvanceTickCountForTest(10);
                std::this_thread::yield();
            }
        }
    });
    std::thread stats([&] {
        for (int i = 0; i < 200; ++i) {
            UserMediaData* user = mCtx->LockUser(kUid, false);
            if (user != nullptr) {
                user->GetJankTime(true);
                user->SetPlayerDelay(1000, 0, 0);
            }
            // Runs for a null user too, which is the case until the first push has made the user.
            mCtx->UnlockUser(user);
            std::this_thread::yield();
        }
    });
    audio.join();
    video.join();
    stats.join();
    reader.join();
    gAvsyncEnable.store(1);
    EXPECT_EQ(2 * kFrames, read.load());
}

}  // namespace
}  // namespace vextest
