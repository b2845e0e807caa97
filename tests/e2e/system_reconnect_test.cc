// Losing the server: with auto-reconnect (the flat API's default) media resume on the same
// handles after the loopback server restarts; without it (the facade's switch) the host hears
// of the lost connection once. Engine message 122 marks each start of a connection's session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/engine_messages.h"
#include "system_host.h"
#include "vexnet/qorm_context2.h"

namespace systest {
namespace {

using std::chrono::seconds;

TEST(SystemReconnect, MediaResumeOnTheSameHandlesAfterARestart) {
    LoopbackServer server;
    const std::string url = server.Url("reconnect");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 30; }, seconds(30)));

    // The restarted server has forgotten both sessions and answers nothing of them, so both
    // connections time out, reload by themselves and connect anew; once they have, it
    // answers heartbeats again. Until the publisher has published again it refuses
    // subscriptions, as a server does for a stream it does not have.
    const int pub_starts = pub.messages().Count(vexqorm::kEngineMsgSfuAddress);
    const int player_starts = player.messages().Count(vexqorm::kEngineMsgSfuAddress);
    server.sfu().SetScript(testsfu::kHebt, testsfu::Script::NoAnswer());
    server.sfu().SetScript(testsfu::kSub, testsfu::Script::Codes({testsfu::Reply{404, 0}}));
    const size_t mark = server.sfu().RecordCount();
    std::string error;
    ASSERT_TRUE(server.sfu().Restart(&error)) << error;
    const int before = player.video_count();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return pub.messages().Count(vexqorm::kEngineMsgSfuAddress) > pub_starts &&
                   player.messages().Count(vexqorm::kEngineMsgSfuAddress) > player_starts;
        },
        seconds(30)))
        << "player messages: " << player.messages().Summary()
        << "; publisher messages: " << pub.messages().Summary();
    server.sfu().SetScript(testsfu::kHebt, testsfu::Script{});
    ASSERT_TRUE(server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(30), mark));
    server.sfu().SetScript(testsfu::kSub, testsfu::Script{});
    // Publish and subscribe again on the same handles; a fresh key frame restarts the video.
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= before + 60; }, seconds(60)))
        << "video read after the restart: " << player.video_count() - before
        << "; player messages: " << player.messages().Summary()
        << "; publisher messages: " << pub.messages().Summary();
    player.StopReading();
    pub.Stop();
    int identical = 0;
    const std::vector<ReadVideo> video = player.Video();
    for (const ReadVideo& v : video) identical += pub.Wrote(v.bytes) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(video.size()), identical);
    EXPECT_EQ(0, player.messages().Count(vexqorm::kEngineMsgConnectionLost));
    EXPECT_EQ(0, pub.messages().Count(vexqorm::kEngineMsgConnectionLost));
}

TEST(SystemReconnect, WithoutAutoReconnectTheLossIsReportedOnce) {
    LoopbackServer server;
    MessageLog log;
    QormContext2 facade("system-no-reconnect");
    // The facade applies no URL options: the server address comes from the environment.
    setenv("SFUIP", "127.0.0.1", 1);
    setenv("SFUPORT", std::to_string(server.port()).c_str(), 1);
    const std::string url = "rtmp://127.0.0.1/live/no-reconnect";
    facade.Start(nullptr, url.c_str(), nullptr, nullptr, &MessageLog::OnMessage, &log, false);
    const uint32_t uid = facade.AddRemoteParticipant(url.c_str());
    facade.Subscribe(uid, true, true);
    // Connected: the server has answered the connect request.
    ASSERT_TRUE(server.sfu().WaitFor(testsfu::IsMsg(testsfu::kCon, 0), std::chrono::seconds(10)));

    server.sfu().Stop();
    ASSERT_TRUE(
        WaitUntil([&] { return log.Count(vexqorm::kEngineMsgConnectionLost) >= 1; }, seconds(30)));
    // The need stays while the server is away: no second report within the next reconnect
    // spacing and more.
    EXPECT_FALSE(
        WaitUntil([&] { return log.Count(vexqorm::kEngineMsgConnectionLost) >= 2; }, seconds(8)));
    facade.Stop();
    unsetenv("SFUIP");
    unsetenv("SFUPORT");
}

}  // namespace
}  // namespace systest
