// Losing the server: with auto-reconnect (the flat API's default) media resume on the same
// handles after the loopback server restarts, and each new session publishes and subscribes
// as soon as its connect is answered; without it (the facade's switch) the host hears of the
// lost connection once. Engine message 122 marks each start of a connection's session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_messages.h"
#include "system_host.h"
#include "vexnet/qorm_context2.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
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

// How a case ends the sessions of both connections while media flow: it gets the endpoints
// of the publisher's and the player's sessions and returns when the server answers again.
struct SessionBreak {
    const char* name;
    Clock::time_point (*run)(LoopbackServer& server, Publisher& pub, Player& player,
                             const testsfu::Endpoint& pub_end, const testsfu::Endpoint& sub_end);
};

// Everything the server sends to a socket is lost: that session hears nothing more.
void CutOff(LoopbackServer& server, const testsfu::Endpoint& end) {
    testsfu::ImpairmentConfig cut;
    cut.loss = 1.0;
    server.sfu().SetImpairment(testsfu::Direction::kToClient, cut, end);
}

const SessionBreak kSessionBreaks[] = {
    {"HostReload",
     [](LoopbackServer&, Publisher& pub, Player& player, const testsfu::Endpoint&,
        const testsfu::Endpoint&) {
         EXPECT_EQ(0, vex_net_reload(pub.connection()->handle()));
         EXPECT_EQ(0, vex_net_reload(player.connection()->handle()));
         return Clock::now();
     }},
    // Both sessions time out and reload by themselves; new sockets are answered.
    {"ServerStopsAnsweringTheSessions",
     [](LoopbackServer& server, Publisher&, Player&, const testsfu::Endpoint& pub_end,
        const testsfu::Endpoint& sub_end) {
         CutOff(server, pub_end);
         CutOff(server, sub_end);
         return Clock::now();
     }},
    // The server is away for 3 s and comes back without the sessions it had.
    {"ServerOutage",
     [](LoopbackServer& server, Publisher&, Player&, const testsfu::Endpoint& pub_end,
        const testsfu::Endpoint& sub_end) {
         server.sfu().SetSilent(true);
         std::this_thread::sleep_for(seconds(3));
         CutOff(server, pub_end);
         CutOff(server, sub_end);
         server.sfu().SetSilent(false);
         return Clock::now();
     }},
};

void PrintTo(const SessionBreak& b, std::ostream* os) { *os << b.name; }

class SystemReconnectAfter : public ::testing::TestWithParam<SessionBreak> {};

// A new session's request of `subtype` after record `from`, from a socket other than `old`.
std::optional<testsfu::Received> NewSessionRequest(LoopbackServer& server, uint8_t subtype,
                                                   const testsfu::Endpoint& old, size_t from) {
    return server.sfu().WaitFor(
        [&](const testsfu::Received& r) {
            return r.Is(subtype, testsfu::kRequest) && !(r.from == old);
        },
        seconds(40), from);
}

// The connect request of `req`'s session that the server answered: it answers the first copy
// that reaches it once it answers again, as it arrives.
std::optional<testsfu::Received> AnsweredConnect(const std::vector<testsfu::Received>& records,
                                                 const testsfu::Received& req,
                                                 Clock::time_point answering) {
    for (const testsfu::Received& r : records) {
        if (r.seq >= req.seq) break;
        if (r.Is(testsfu::kCon, testsfu::kRequest) && r.from == req.from && r.at >= answering) {
            return r;
        }
    }
    return std::nullopt;
}

// The connected state that starts a participant is the last of a restart's state changes:
// the publish and the subscribe leave within 500 ms of the connect answer, and media play
// again within 2 s of the later of the two answers.
TEST_P(SystemReconnectAfter, PublishAndSubscribeFollowTheConnectAnswer) {
    LoopbackServer server;
    const std::string url = server.Url("reconnect-soon");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    // A new subscription asks for a picture to start from once, as it subscribes, and the host
    // answers as an encoder does. Both sessions start again at once, so the subscribe can
    // reach the server before the new publish and the request the publisher's old session:
    // then the picture waits for the next periodic key frame, here at most a second away.
    pub.SetKeyFrameInterval(1);
    pub.Start();
    pub.AnswerPictureRequests();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 30; }, seconds(30)));
    const auto published = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(1));
    const auto subscribed = server.sfu().WaitFor(testsfu::IsMsg(testsfu::kSub, 0), seconds(1));
    ASSERT_TRUE(published && subscribed);

    const size_t mark = server.sfu().RecordCount();
    const Clock::time_point answering =
        GetParam().run(server, pub, player, published->from, subscribed->from);
    const auto republished = NewSessionRequest(server, testsfu::kPub, published->from, mark);
    const auto resubscribed = NewSessionRequest(server, testsfu::kSub, subscribed->from, mark);
    ASSERT_TRUE(republished && resubscribed)
        << "publisher messages: " << pub.messages().Summary()
        << "; player messages: " << player.messages().Summary();
    const Clock::time_point both = std::max(republished->at, resubscribed->at);
    const int read_before = player.video_count();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<ReadVideo> video = player.Video();
            return std::any_of(video.begin() + read_before, video.end(),
                               [&](const ReadVideo& v) { return v.read_at > both; });
        },
        seconds(30)))
        << "player messages: " << player.messages().Summary();

    const std::vector<testsfu::Received> records = server.sfu().Records();
    const auto pub_connect = AnsweredConnect(records, *republished, answering);
    const auto sub_connect = AnsweredConnect(records, *resubscribed, answering);
    ASSERT_TRUE(pub_connect && sub_connect);
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    EXPECT_LT(ms(republished->at - pub_connect->at), 500);
    EXPECT_LT(ms(resubscribed->at - sub_connect->at), 500);
    const std::vector<ReadVideo> video = player.Video();
    const auto first = std::find_if(video.begin(), video.end(),
                                    [&](const ReadVideo& v) { return v.read_at > both; });
    ASSERT_NE(first, video.end());
    EXPECT_LT(ms(first->read_at - std::max(pub_connect->at, sub_connect->at)), 2000)
        << "connects answered " << ms(pub_connect->at - answering) << " and "
        << ms(sub_connect->at - answering) << " ms after the server answered again";
    player.StopReading();
    pub.Stop();
}

INSTANTIATE_TEST_SUITE_P(Breaks, SystemReconnectAfter, ::testing::ValuesIn(kSessionBreaks),
                         [](const ::testing::TestParamInfo<SessionBreak>& info) {
                             return std::string(info.param.name);
                         });

// Whether `r` is RTP of `ssrc`; its sequence number goes to `seq`.
bool IsRtpOf(const testsfu::Received& r, uint32_t ssrc, uint16_t* seq) {
    const testsfu::Bytes& b = r.bytes;
    if (r.kind != testsfu::DatagramKind::kRtp || b.size() < 12) return false;
    const uint32_t s =
        (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | uint32_t{b[11]};
    *seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    return s == ssrc;
}

// The sequence numbers of `ssrc`, unwrapped, that the server took as the publication's: RTP from
// the socket whose publish request came last before it, as the relay takes it. What another
// socket sends (a session that has not published yet) does not reach the publication.
std::set<int64_t> PublishedNumbers(const std::vector<testsfu::Received>& records, uint32_t ssrc) {
    std::set<int64_t> numbers;
    std::optional<testsfu::Endpoint> publisher;
    int64_t last = -1;
    for (const testsfu::Received& r : records) {
        uint16_t seq = 0;
        if (r.Is(testsfu::kPub, testsfu::kRequest)) {
            publisher = r.from;
        } else if (publisher && r.from == *publisher && IsRtpOf(r, ssrc, &seq)) {
            last = last < 0 ? seq
                            : last + static_cast<int16_t>(
                                         static_cast<uint16_t>(seq - static_cast<uint16_t>(last)));
            numbers.insert(last);
        }
    }
    return numbers;
}

// The numbers between the first and the last the server took that it never took.
std::vector<int64_t> Gaps(const std::set<int64_t>& numbers) {
    std::vector<int64_t> gaps;
    if (numbers.empty()) return gaps;
    for (int64_t n = *numbers.begin(); n < *numbers.rbegin(); ++n) {
        if (numbers.count(n) == 0) gaps.push_back(n);
    }
    return gaps;
}

// Asks the publication for the numbers missing so far with NACKs, as a server does, until each
// has come or `limit` has passed; returns those still missing.
std::vector<int64_t> RecoverGaps(LoopbackServer& server, uint32_t ssrc, milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::vector<int64_t> gaps = Gaps(PublishedNumbers(server.sfu().Records(), ssrc));
    while (!gaps.empty() && Clock::now() < deadline) {
        std::set<uint16_t> ids;
        for (int64_t n : gaps) ids.insert(static_cast<uint16_t>(n));
        const size_t from = server.sfu().RecordCount();
        server.sfu().RequestNack(ssrc, std::vector<uint16_t>(ids.begin(), ids.end()));
        // Asked again after a while, in case a resend was lost as well.
        server.sfu().WaitForCount(
            [&](const testsfu::Received& r) {
                uint16_t seq = 0;
                return IsRtpOf(r, ssrc, &seq) && ids.count(seq) != 0;
            },
            ids.size(), milliseconds(300), from);
        gaps = Gaps(PublishedNumbers(server.sfu().Records(), ssrc));
    }
    return gaps;
}

// The latest sequence number, in RTP order, of `ssrc` that came from `end` at or after record
// `from`. Not the last to arrive: that can be a resend of an earlier number that a NACK asked for.
std::optional<uint16_t> LastNumberFrom(LoopbackServer& server, uint32_t ssrc,
                                       const testsfu::Endpoint& end, size_t from) {
    std::optional<uint16_t> last;
    for (const testsfu::Received& r : server.sfu().Records()) {
        uint16_t seq = 0;
        if (r.seq >= from && r.from == end && IsRtpOf(r, ssrc, &seq) &&
            (!last || static_cast<int16_t>(static_cast<uint16_t>(seq - *last)) > 0)) {
            last = seq;
        }
    }
    return last;
}

// Whether a NACK for `seq`, asked again after a while in case a resend is lost, brings it from
// `end` within a few seconds.
bool ResentFrom(LoopbackServer& server, uint32_t ssrc, uint16_t seq, const testsfu::Endpoint& end) {
    for (int ask = 0; ask < 10; ++ask) {
        const size_t from = server.sfu().RecordCount();
        server.sfu().RequestNack(ssrc, {seq});
        const auto resent = server.sfu().WaitFor(
            [&](const testsfu::Received& r) {
                uint16_t got = 0;
                return r.from == end && IsRtpOf(r, ssrc, &got) && got == seq;
            },
            milliseconds(500), from);
        if (resent) return true;
    }
    return false;
}

std::string Join(const std::vector<int64_t>& numbers) {
    std::string text;
    for (int64_t n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
}

// How a case ends the publisher's session at `end`. `reload_after_write` arms the host to
// reload from its writing thread right after its next frame of the track a test follows (for
// video, its next key frame), while that frame's packets are on their way out.
struct PublisherBreak {
    const char* name;
    int rounds;
    void (*run)(LoopbackServer& server, const testsfu::Endpoint& end,
                std::atomic<bool>& reload_after_write);
};

void ReloadAfterTheNextWrite(LoopbackServer&, const testsfu::Endpoint&, std::atomic<bool>& reload) {
    reload = true;
}

// Heartbeats go unanswered: the session times out and reloads.
void StopAnsweringTheSession(LoopbackServer& server, const testsfu::Endpoint& end,
                             std::atomic<bool>&) {
    CutOff(server, end);
}

const PublisherBreak kVideoBreaks[] = {
    {"HostReloadsRightAfterAKeyFrame", 8, ReloadAfterTheNextWrite},
    {"ServerStopsAnsweringTheSession", 2, StopAnsweringTheSession},
};

const PublisherBreak kAudioBreaks[] = {
    {"HostReloadsRightAfterAnAudioFrame", 8, ReloadAfterTheNextWrite},
    {"ServerStopsAnsweringTheSession", 2, StopAnsweringTheSession},
};

void PrintTo(const PublisherBreak& b, std::ostream* os) { *os << b.name; }

std::string BreakName(const ::testing::TestParamInfo<PublisherBreak>& info) {
    return info.param.name;
}

enum class Track { kAudio, kVideo };

// A numbered packet is never lost to a session's end: each sequence number the publisher gave
// out on `track` reaches the publication, or comes when the server asks for it on the next
// session.
void CheckEveryNumberArrives(const PublisherBreak& brk, Track track) {
    LoopbackServer server;
    const std::string url = server.Url("reconnect-numbers");
    // Before the publisher, whose thread reads it until the publisher is gone.
    std::atomic<bool> reload{false};
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.SetKeyFrameInterval(1);
    void* handle = pub.connection()->handle();
    auto reload_now = [&reload, handle] {
        if (reload.exchange(false)) {
            EXPECT_EQ(0, vex_net_reload(handle));
        }
    };
    if (track == Track::kVideo) {
        pub.SetVideoWriteHook([reload_now](bool key) {
            if (key) reload_now();
        });
    } else {
        pub.SetAudioWriteHook(reload_now);
    }
    pub.Start();
    std::optional<testsfu::Received> published =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, testsfu::kRequest), seconds(10));
    ASSERT_TRUE(published && published->msg->sdp);
    const testsfu::MiniSdp& sdp = *published->msg->sdp;
    ASSERT_FALSE(track == Track::kVideo ? sdp.videos.empty() : sdp.audios.empty());
    const uint32_t ssrc = track == Track::kVideo ? sdp.videos[0].ssrc : sdp.audios[0].ssrc;
    auto media_from = [&](const testsfu::Endpoint& end) {
        return [&, end](const testsfu::Received& r) {
            uint16_t seq = 0;
            return r.from == end && IsRtpOf(r, ssrc, &seq);
        };
    };
    ASSERT_TRUE(server.sfu().WaitFor(media_from(published->from), seconds(10), published->seq));
    for (int round = 0; round < brk.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const testsfu::Endpoint end = published->from;
        const size_t began = published->seq;
        const size_t mark = server.sfu().RecordCount();
        brk.run(server, end, reload);
        published = NewSessionRequest(server, testsfu::kPub, end, mark);
        ASSERT_TRUE(published) << pub.messages().Summary();
        ASSERT_TRUE(server.sfu().WaitFor(media_from(published->from), seconds(10), published->seq));
        const std::vector<int64_t> lost = RecoverGaps(server, ssrc, seconds(5));
        ASSERT_TRUE(lost.empty()) << "never received: " << Join(lost);
        // A packet the ended session did send is answered too: what its client took may not
        // have left.
        const std::optional<uint16_t> last = LastNumberFrom(server, ssrc, end, began);
        ASSERT_TRUE(last);
        EXPECT_TRUE(ResentFrom(server, ssrc, *last, published->from)) << *last;
    }
    pub.Stop();
}

class SystemReconnectVideo : public ::testing::TestWithParam<PublisherBreak> {};

TEST_P(SystemReconnectVideo, EveryNumberReachesThePublicationOrComesOnANack) {
    CheckEveryNumberArrives(GetParam(), Track::kVideo);
}

INSTANTIATE_TEST_SUITE_P(Breaks, SystemReconnectVideo, ::testing::ValuesIn(kVideoBreaks),
                         BreakName);

class SystemReconnectAudio : public ::testing::TestWithParam<PublisherBreak> {};

TEST_P(SystemReconnectAudio, EveryNumberReachesThePublicationOrComesOnANack) {
    CheckEveryNumberArrives(GetParam(), Track::kAudio);
}

INSTANTIATE_TEST_SUITE_P(Breaks, SystemReconnectAudio, ::testing::ValuesIn(kAudioBreaks),
                         BreakName);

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
