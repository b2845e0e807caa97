// A lossy, delayed path to the player: 5 % random loss with 50 ms +- 10 ms of delay. Lost
// video packets come back through NACK and the server's resends, so frames still arrive
// whole and byte-identical; lost audio is covered by redundancy and concealment.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "system_host.h"

namespace systest {
namespace {

using std::chrono::seconds;

TEST(SystemImpairment, NackRecoversVideoAndAudioStaysMostlyClean) {
    LoopbackServer server;
    testsfu::ImpairmentConfig path;
    path.loss = 0.05;
    path.delay_ms = 40;  // plus 0..20 ms of jitter: 50 ms +- 10 ms
    path.jitter_ms = 20;
    path.seed = 29;
    server.sfu().SetImpairment(testsfu::Direction::kToClient, path);

    const std::string url = server.Url("impaired");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 240; }, seconds(60)))
        << "video read: " << player.video_count();
    player.StopReading();
    pub.Stop();

    const auto counts = server.sfu().GetImpairmentCounts(testsfu::Direction::kToClient);
    ASSERT_TRUE(counts.has_value());
    uint64_t resent = 0;
    for (const testsfu::StreamStats& s : server.sfu().Streams()) {
        if (s.video) resent += s.nacks_served;
    }
    const std::vector<ReadVideo> video = player.Video();
    int incomplete = 0, identical = 0;
    for (const ReadVideo& v : video) {
        incomplete += (v.flag & 2u) ? 1 : 0;
        identical += pub.Wrote(v.bytes) ? 1 : 0;
    }
    const AudioStats audio = player.Audio();
    std::cout << "packets to the player " << counts->offered << ", lost " << counts->lost
              << "; video packets resent on NACK " << resent << "; video frames read "
              << video.size() << ", incomplete " << incomplete << ", identical " << identical
              << "; audio blocks " << audio.blocks << ", off level " << audio.off_level << "\n";

    EXPECT_GT(counts->lost, counts->offered / 50);  // the path really lost packets
    EXPECT_GT(resent, 0u);
    // Nearly every frame is recovered whole; an incomplete one never passes as whole.
    EXPECT_LE(incomplete, static_cast<int>(video.size()) / 20);
    EXPECT_EQ(static_cast<int>(video.size()) - incomplete, identical);
    if (kCheckAudioQuality) {
        EXPECT_LE(audio.off_level, audio.blocks / 10);
    }
}

}  // namespace
}  // namespace systest
