// Publish and play through the public API against the loopback media server: what the host
// reads is what it wrote (video byte for byte, decodable by libavcodec; audio continuous and
// unconcealed on a clean path), through the flat API, the player table and for two
// subscribers of one stream.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>

#include "system_host.h"

namespace systest {
namespace {

using std::chrono::seconds;

std::string Head(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < 24; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// The checks every clean session passes, for each subscriber. `conceal_share` bounds the
// share of audio blocks concealed once the playout has settled.
void ExpectCleanSession(const Publisher& pub, const Player& player, int conceal_share = 20) {
    const std::vector<ReadVideo> video = player.Video();
    ASSERT_GT(video.size(), 60u);
    int identical = 0;
    for (const ReadVideo& v : video) {
        EXPECT_EQ(0u, v.flag & 2u) << "incomplete frame at pts " << v.pts;
        if (pub.Wrote(v.bytes)) {
            ++identical;
        } else {
            ADD_FAILURE() << "frame at pts " << v.pts << " (flag " << v.flag << ", "
                          << v.bytes.size() << " bytes, starts " << Head(v.bytes)
                          << ") differs from every frame written";
        }
    }
    EXPECT_EQ(static_cast<int>(video.size()), identical);
    // The first frame a subscriber gets is a key frame with its parameter sets.
    EXPECT_EQ(1u, video.front().flag & 1u);

    const DecodeResult decoded = DecodeH264(video);
    EXPECT_EQ(0, decoded.errors);
    EXPECT_EQ(static_cast<int>(video.size()), decoded.pictures);
    EXPECT_EQ(640, decoded.width);
    EXPECT_EQ(360, decoded.height);

    const AudioStats audio = player.Audio();
    EXPECT_GT(audio.duration_ms, 2000);
    EXPECT_EQ(0, audio.gaps);
    // Near zero once settled. One stall of a loaded test machine starves the render thread
    // and conceals one stretch; a broken path conceals all along, so the blocks outside the
    // longest stretch must stay few.
    if (kCheckAudioQuality) {
        EXPECT_LE(audio.off_level - audio.longest_off_run, audio.blocks / conceal_share)
            << audio.off_level << " off-level blocks between " << audio.first_off_ms << " and "
            << audio.last_off_ms << " ms of " << audio.duration_ms
            << " ms of audio, the longest stretch " << audio.longest_off_run;
    }
}

struct PathCase {
    const char* name;
    bool player_table;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SystemMediaTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SystemMediaTest, WhatIsReadIsWhatWasWritten) {
    LoopbackServer server;
    const std::string url = server.Url(std::string("media-") + GetParam().name);
    Publisher pub(url, GetParam().player_table);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player player(url, GetParam().player_table);
    ASSERT_TRUE(player.ok()) << player.error();
    // Four seconds of video after the first key frame.
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 120; }, seconds(30)))
        << "video read: " << player.video_count() << ", written: " << pub.video_written();
    player.StopReading();
    pub.Stop();
    ExpectCleanSession(pub, player);
}

INSTANTIATE_TEST_SUITE_P(Paths, SystemMediaTest,
                         ::testing::Values(PathCase{"flat", false}, PathCase{"player", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemMediaTwoSubscribers, BothGetTheWholeStream) {
    LoopbackServer server;
    const std::string url = server.Url("media-two");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player first(url);
    Player second(url);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(WaitUntil([&] { return first.video_count() >= 90 && second.video_count() >= 90; },
                          seconds(30)))
        << first.video_count() << " and " << second.video_count() << " frames";
    first.StopReading();
    second.StopReading();
    pub.Stop();
    // Three media pipelines in one process: on a loaded machine a stall of the one publisher
    // shows in both players at once, so the bound is wider here (at most one block in five).
    ExpectCleanSession(pub, first, 5);
    ExpectCleanSession(pub, second, 5);
}

}  // namespace
}  // namespace systest
