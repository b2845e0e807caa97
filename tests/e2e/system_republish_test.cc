// A publisher whose own session breaks while its subscriber stays connected: it reconnects,
// publishes again on the same SSRCs, and the subscriber, which never left, plays on. And a
// new publisher taking over a stream: the subscriber's SSRCs stay, their numbering starts
// again, as from a publisher that restarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "system_host.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Cuts everything the server sends one client: it hears no heartbeat answers, times out and
// starts a new session on its own.
testsfu::ImpairmentConfig CutOff() {
    testsfu::ImpairmentConfig cut;
    cut.loss = 1.0;
    return cut;
}

bool IsRtpFrom(const testsfu::Received& r, const testsfu::Endpoint& from) {
    return r.kind == testsfu::DatagramKind::kRtp && r.from == from;
}

TEST(SystemRepublish, SubscriberPlaysOnAfterThePublisherReconnects) {
    LoopbackServer server;
    const std::string url = server.Url("republish");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    const auto published = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(10));
    ASSERT_TRUE(published);
    const testsfu::Endpoint pub_end = published->from;
    // Long enough that the first session's sequence numbers lie far ahead of a restart at 0.
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 240; }, seconds(60)));

    const int pub_starts = pub.messages().Count(122);
    const int player_starts = player.messages().Count(122);
    const size_t mark = server.sfu().RecordCount();
    server.sfu().SetImpairment(testsfu::Direction::kToClient, CutOff(), pub_end);
    // The new session comes from a new socket; only the publisher publishes.
    const auto republished =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(30), mark);
    ASSERT_TRUE(republished) << "publisher messages: " << pub.messages().Summary();
    server.sfu().SetImpairment(testsfu::Direction::kToClient, testsfu::ImpairmentConfig{}, pub_end);
    const testsfu::Endpoint new_end = republished->from;
    const int read_at_publish = player.video_count();
    const auto resumed =
        WaitUntil([&] { return player.video_count() >= read_at_publish + 10; }, seconds(20));
    const auto resumed_at = Clock::now();
    ASSERT_TRUE(resumed) << "video read after the new publish: "
                         << player.video_count() - read_at_publish
                         << "; player messages: " << player.messages().Summary();
    // The new session's first media, and the last of the old one before it broke.
    const std::vector<testsfu::Received> records = server.sfu().Records();
    auto after = std::find_if(records.begin(), records.end(), [&](const testsfu::Received& r) {
        return r.seq > republished->seq && IsRtpFrom(r, new_end);
    });
    auto before = std::find_if(records.rbegin(), records.rend(), [&](const testsfu::Received& r) {
        return r.seq < republished->seq && IsRtpFrom(r, pub_end);
    });
    ASSERT_NE(after, records.end());
    ASSERT_NE(before, records.rend());
    const auto first_new_media = after->at;
    const auto outage = std::chrono::duration_cast<milliseconds>(after->at - before->at);
    // Ten frames at 30 per second take a third of a second of the two.
    const auto resume_ms =
        std::chrono::duration_cast<milliseconds>(resumed_at - first_new_media).count();
    EXPECT_LT(resume_ms, 2000) << "outage " << outage.count() << " ms";

    ASSERT_TRUE(
        WaitUntil([&] { return player.video_count() >= read_at_publish + 90; }, seconds(30)));
    player.StopReading();
    pub.Stop();
    // Only the publisher's session restarted.
    EXPECT_GT(pub.messages().Count(122), pub_starts);
    EXPECT_EQ(player_starts, player.messages().Count(122));
    int identical = 0;
    const std::vector<ReadVideo> video = player.Video();
    for (const ReadVideo& v : video) identical += pub.Wrote(v.bytes) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(video.size()), identical);
    if (kCheckAudioQuality) {
        // Concealment covers the outage and no more: a one-second margin for the playout to
        // take up the new session's packets.
        const AudioStats audio = player.Audio();
        ASSERT_GT(audio.blocks, 0);
        const int64_t longest_off_ms = audio.longest_off_run * audio.duration_ms / audio.blocks;
        EXPECT_LE(longest_off_ms, outage.count() + 1000)
            << "outage " << outage.count() << " ms, off blocks " << audio.off_level;
    }
}

// The server hands a subscriber each track of a stream under the same SSRC whoever
// publishes it: a second publisher's sequence numbers and timestamps, starting again, come
// as a backward jump on the SSRCs the subscriber knows.
TEST(SystemRepublish, SubscriberPlaysOnWhenANewPublisherTakesOverTheStream) {
    LoopbackServer server;
    const std::string url = server.Url("takeover");
    Publisher first(url);
    ASSERT_TRUE(first.ok()) << first.error();
    first.Start();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    const auto published = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(10));
    ASSERT_TRUE(published);
    const testsfu::Endpoint first_end = published->from;
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 240; }, seconds(60)));

    // The first publisher stays connected and writes nothing more.
    first.Stop();
    const size_t mark = server.sfu().RecordCount();
    Publisher second(url);
    ASSERT_TRUE(second.ok()) << second.error();
    const auto taken = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(10), mark);
    ASSERT_TRUE(taken);
    const testsfu::Endpoint second_end = taken->from;
    second.Start();
    const auto media =
        server.sfu().WaitFor([&](const testsfu::Received& r) { return IsRtpFrom(r, second_end); },
                             seconds(10), taken->seq);
    ASSERT_TRUE(media);
    const int read_at_takeover = player.video_count();
    const bool resumed =
        WaitUntil([&] { return player.video_count() >= read_at_takeover + 10; }, seconds(20));
    const auto resume_ms =
        std::chrono::duration_cast<milliseconds>(Clock::now() - media->at).count();
    ASSERT_TRUE(resumed) << "video read after the takeover: "
                         << player.video_count() - read_at_takeover;
    EXPECT_LT(resume_ms, 2000);
    const std::vector<testsfu::Received> records = server.sfu().Records();
    auto before = std::find_if(records.rbegin(), records.rend(), [&](const testsfu::Received& r) {
        return r.seq < media->seq && IsRtpFrom(r, first_end);
    });
    ASSERT_NE(before, records.rend());
    const auto outage = std::chrono::duration_cast<milliseconds>(media->at - before->at);

    ASSERT_TRUE(
        WaitUntil([&] { return player.video_count() >= read_at_takeover + 90; }, seconds(30)));
    player.StopReading();
    second.Stop();
    int identical = 0;
    const std::vector<ReadVideo> video = player.Video();
    for (const ReadVideo& v : video) {
        identical += first.Wrote(v.bytes) || second.Wrote(v.bytes) ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(video.size()), identical);
    if (kCheckAudioQuality) {
        const AudioStats audio = player.Audio();
        ASSERT_GT(audio.blocks, 0);
        const int64_t longest_off_ms = audio.longest_off_run * audio.duration_ms / audio.blocks;
        EXPECT_LE(longest_off_ms, outage.count() + 1000)
            << "outage " << outage.count() << " ms, off blocks " << audio.off_level;
    }
}

}  // namespace
}  // namespace systest
