// Settings records and the SFU address record.

#include <gtest/gtest.h>

#include <string>

#include "signalling/settings.h"

namespace {

// Checks the settings record of a connection and the address record used to reach the SFU. The
// local and remote halves each hold a track mode and msids, and the msid getters choose a default
// name by mode until a name has been set. The setters on the outer record write both halves at
// once. The record can be copied by plain assignment.
TEST(CdnSettings, DefaultMsidsFollowTheTrackMode) {
    vexqorm::CdnSettings settings;
    EXPECT_STREQ("lur audio", settings.mLocal.get_audio_msid());
    EXPECT_STREQ("lur video", settings.mLocal.get_video_msid());
    EXPECT_STREQ("lur audio", settings.mRemote.get_audio_msid());
    EXPECT_STREQ("lur video", settings.mRemote.get_video_msid());
    // The getters look at the mode when called, so changing it on an existing record switches the
    // default names at once.
    settings.mLocal.mTrackMode = 0;
    settings.mRemote.mTrackMode = 0;
    EXPECT_STREQ("quvane_audio", settings.mLocal.get_audio_msid());
    EXPECT_STREQ("quvane_video_camera_large", settings.mLocal.get_video_msid());
    EXPECT_STREQ("quvane_audio", settings.mRemote.get_audio_msid());
    EXPECT_STREQ("quvane_video_camera_large", settings.mRemote.get_video_msid());
    EXPECT_EQ(-1, settings.mRemote.mBufferingMs);
    EXPECT_TRUE(settings.mAutoReconnect);
    EXPECT_TRUE(settings.mHighInterleaveDelay);
    EXPECT_TRUE(settings.mTelemetry);
    EXPECT_FALSE(settings.mSfuOverride);
    EXPECT_STREQ("", settings.mSfuIp);
    EXPECT_EQ(0x12345678u, settings.mLocal.mAudioSsrc);
    EXPECT_EQ(0x99991111u, settings.mLocal.mVideoSsrc);
}

TEST(CdnSettings, SetMsidCutsAndIgnoresEmpty) {
    vexqorm::CdnSettings settings;
    settings.set_audio_msid("a1");
    // Mode 0 would select the other default name, but a msid that was set wins over the mode.
    settings.mLocal.mTrackMode = 0;
    EXPECT_STREQ("a1", settings.mLocal.get_audio_msid());
    EXPECT_STREQ("a1", settings.mRemote.get_audio_msid());
    // Empty and null text are ignored, so an earlier name can't be cleared this way.
    settings.set_audio_msid("");
    settings.set_audio_msid(nullptr);
    EXPECT_STREQ("a1", settings.mLocal.get_audio_msid());

    const std::string long_text(200, 'x');
    // Of the 200 characters 127 are kept, in both halves.
    settings.set_video_msid(long_text.c_str());
    EXPECT_EQ(std::string(127, 'x'), settings.mLocal.get_video_msid());
    EXPECT_EQ(std::string(127, 'x'), settings.mRemote.get_video_msid());
}

TEST(CdnSettings, PlainCopyKeepsEverything) {
    vexqorm::CdnSettings settings;
    settings.set_audio_msid("copied");
    settings.mRemote.mBufferingMs = 300;
    vexqorm::CdnSettings copy = settings;
    EXPECT_STREQ("copied", copy.mRemote.get_audio_msid());
    EXPECT_EQ(300, copy.mRemote.mBufferingMs);
}

TEST(SfuUrl, StartsEmptyAndNullLeavesEmpty) {
    vexqorm::SfuUrl url;
    EXPECT_TRUE(url.mUrl.isEmpty());
    EXPECT_TRUE(url.mIp.isEmpty());
    EXPECT_TRUE(url.mPort.isEmpty());
    // The cast makes this a null C string; assigning it must leave an empty string.
    url.mIp = static_cast<const char*>(nullptr);
    EXPECT_TRUE(url.mIp.isEmpty());
}

}  // namespace
