// A publisher whose own session breaks while its subscriber stays connected: it reconnects,
// publishes again on the same SSRCs, and the subscriber, which never left, plays on. And a
// new publisher taking over a stream: the subscriber's SSRCs stay, their numbering starts
// again, as from a publisher that restarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "system_host.h"

namespace systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kVideoPayloadType = 100;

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

// Polls the player until it has read `count` frames, noting when each arrived (frames read
// before the call count as read at the clock's epoch).
std::vector<Clock::time_point> NoteReadTimes(const Player& player, int count,
                                             milliseconds timeout) {
    std::vector<Clock::time_point> at(static_cast<size_t>(player.video_count()));
    WaitUntil(
        [&] {
            const int n = player.video_count();
            while (static_cast<int>(at.size()) < n) at.push_back(Clock::now());
            return n >= count;
        },
        timeout);
    return at;
}

// The video payload of an RTP packet, without the FU indicator and header of a fragment.
//   V P X CC | M PT | sequence | timestamp | SSRC | CSRCs | extension | payload
std::vector<uint8_t> VideoPayload(const std::vector<uint8_t>& b) {
    if (b.size() < 12 || (b[1] & 0x7F) != kVideoPayloadType) return {};
    size_t pos = 12 + 4 * static_cast<size_t>(b[0] & 0x0F);
    if ((b[0] & 0x10) != 0 && b.size() >= pos + 4) {
        pos += 4 + 4 * static_cast<size_t>((b[pos + 2] << 8) | b[pos + 3]);
    }
    if (b.size() > pos && (b[pos] & 0x1F) == 28) pos += 2;
    return b.size() > pos ? std::vector<uint8_t>(b.begin() + pos, b.end()) : std::vector<uint8_t>();
}

// The index of the first frame read from `first_read` on that holds slice data `from` sent
// after record `after` (64 bytes of it: parameter sets repeat, slice data does not), read
// no earlier than the packet reached the server (two publishers of the same test pattern
// send the same pictures); -1 when none does. Frames are read in the order they were sent.
int FirstFrameFrom(const std::vector<testsfu::Received>& records, const testsfu::Endpoint& from,
                   size_t after, const std::vector<ReadVideo>& video,
                   const std::vector<Clock::time_point>& read_at, int first_read) {
    constexpr size_t kProbe = 64;
    const size_t read = std::min(video.size(), read_at.size());
    for (const testsfu::Received& r : records) {
        if (r.seq <= after || !IsRtpFrom(r, from)) continue;
        const std::vector<uint8_t> payload = VideoPayload(r.bytes);
        if (payload.size() < kProbe) continue;
        for (size_t i = static_cast<size_t>(first_read); i < read; ++i) {
            const auto& bytes = video[i].bytes;
            if (read_at[i] >= r.at && std::search(bytes.begin(), bytes.end(), payload.begin(),
                                                  payload.begin() + kProbe) != bytes.end()) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

// Audio read over a span of time: the playout delivers a block every block length,
// concealment included, so a gap in delivery shows as less audio than time.
struct AudioSpan {
    AudioStats since;
    Clock::time_point since_at;
    AudioStats until;
    Clock::time_point until_at;
};

// Audio flows on through the outage, and concealment covers the outage and no more: a
// second's margin for the playout to take up the new packets.
void ExpectNoAudioGapBeyond(const AudioSpan& span, milliseconds outage) {
    const int64_t elapsed =
        std::chrono::duration_cast<milliseconds>(span.until_at - span.since_at).count();
    EXPECT_GE(span.until.duration_ms - span.since.duration_ms, elapsed - 1000)
        << "outage " << outage.count() << " ms";
    const AudioStats& audio = span.until;
    ASSERT_GT(audio.blocks, 0);
    const int64_t longest_off_ms = audio.longest_off_run * audio.duration_ms / audio.blocks;
    EXPECT_LE(longest_off_ms, outage.count() + 1000)
        << "outage " << outage.count() << " ms, off blocks " << audio.off_level;
}

// What a subscriber got once a stream's publisher changed from `old_end` to `new_end` (whose
// publish is record `published`): a first frame of the new publisher within 2 s of its first
// media, 90 frames in all, and the audio over that time.
void ExpectPlaysOn(LoopbackServer& server, Player& player, const testsfu::Endpoint& old_end,
                   const testsfu::Endpoint& new_end, size_t published) {
    AudioSpan span;
    span.since = player.Audio();
    span.since_at = Clock::now();
    const int read_before = player.video_count();
    const std::vector<Clock::time_point> read_at =
        NoteReadTimes(player, read_before + 90, seconds(40));
    span.until = player.Audio();
    span.until_at = Clock::now();
    ASSERT_GE(static_cast<int>(read_at.size()), read_before + 90)
        << "video read after the new publish: " << player.video_count() - read_before
        << "; player messages: " << player.messages().Summary();

    const std::vector<testsfu::Received> records = server.sfu().Records();
    auto first_new = std::find_if(records.begin(), records.end(), [&](const testsfu::Received& r) {
        return r.seq > published && IsRtpFrom(r, new_end);
    });
    auto last_old = std::find_if(records.rbegin(), records.rend(), [&](const testsfu::Received& r) {
        return r.seq < published && IsRtpFrom(r, old_end);
    });
    ASSERT_NE(first_new, records.end());
    ASSERT_NE(last_old, records.rend());
    const auto outage = std::chrono::duration_cast<milliseconds>(first_new->at - last_old->at);
    const int first_frame =
        FirstFrameFrom(records, new_end, published, player.Video(), read_at, read_before);
    ASSERT_GE(first_frame, read_before) << "no frame of the new publisher read";
    ASSERT_LT(first_frame, static_cast<int>(read_at.size()));
    const auto resume =
        std::chrono::duration_cast<milliseconds>(read_at[first_frame] - first_new->at);
    EXPECT_LT(resume.count(), 2000) << "outage " << outage.count() << " ms";
    if (kCheckAudioQuality) {
        ExpectNoAudioGapBeyond(span, outage);
    }
}

struct RtpNumber {
    uint32_t ssrc = 0;
    uint16_t seq = 0;
};

std::optional<RtpNumber> ReadRtpNumber(const testsfu::Received& r) {
    if (r.kind != testsfu::DatagramKind::kRtp || r.bytes.size() < 12) return std::nullopt;
    const auto& b = r.bytes;
    RtpNumber n;
    n.seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    n.ssrc = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    return n;
}

// On the wire at the server: each SSRC of the publisher's new session (whose publish is
// record `published`) starts just after the highest sequence number its old session sent,
// within the 600 records a receiver keeps, not from a fresh start.
void ExpectNumberingContinues(const std::vector<testsfu::Received>& records,
                              const testsfu::Endpoint& old_end, const testsfu::Endpoint& new_end,
                              size_t published) {
    std::map<uint32_t, uint16_t> old_top;
    std::map<uint32_t, uint16_t> new_first;
    for (const testsfu::Received& r : records) {
        const std::optional<RtpNumber> n = ReadRtpNumber(r);
        if (!n) continue;
        if (r.seq < published && r.from == old_end) {
            auto top = old_top.find(n->ssrc);
            if (top == old_top.end()) {
                old_top[n->ssrc] = n->seq;
            } else if (static_cast<int16_t>(n->seq - top->second) > 0) {
                top->second = n->seq;
            }
        } else if (r.seq > published && r.from == new_end) {
            new_first.emplace(n->ssrc, n->seq);
        }
    }
    ASSERT_FALSE(new_first.empty());
    for (const auto& [ssrc, first] : new_first) {
        const auto top = old_top.find(ssrc);
        ASSERT_NE(top, old_top.end()) << "SSRC " << ssrc << " is new in the second session";
        const uint16_t step = static_cast<uint16_t>(first - top->second);
        EXPECT_GE(step, 1) << "SSRC " << ssrc << ": old top " << top->second << ", new first "
                           << first;
        EXPECT_LT(step, 600) << "SSRC " << ssrc << ": old top " << top->second << ", new first "
                             << first;
    }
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
    const testsfu::Endpoint old_end = published->from;
    // Long enough that the first session's sequence numbers lie far ahead of a restart at 0.
    ASSERT_TRUE(WaitUntil([&] { return player.video_count() >= 240; }, seconds(60)));

    const int pub_starts = pub.messages().Count(122);
    const int player_starts = player.messages().Count(122);
    const size_t mark = server.sfu().RecordCount();
    server.sfu().SetImpairment(testsfu::Direction::kToClient, CutOff(), old_end);
    // The new session comes from a new socket; only the publisher publishes.
    const auto republished =
        server.sfu().WaitFor(testsfu::IsMsg(testsfu::kPub, 0), seconds(30), mark);
    ASSERT_TRUE(republished) << "publisher messages: " << pub.messages().Summary();
    // The frames written while no session ran are gone: the first of the new session is
    // undecodable, and the subscriber asks for a key frame.
    pub.AnswerPictureRequests();
    server.sfu().SetImpairment(testsfu::Direction::kToClient, testsfu::ImpairmentConfig{}, old_end);
    ExpectPlaysOn(server, player, old_end, republished->from, republished->seq);
    ExpectNumberingContinues(server.sfu().Records(), old_end, republished->from, republished->seq);
    player.StopReading();
    pub.Stop();
    // Only the publisher's session restarted.
    EXPECT_GT(pub.messages().Count(122), pub_starts);
    EXPECT_EQ(player_starts, player.messages().Count(122));
    int identical = 0;
    const std::vector<ReadVideo> video = player.Video();
    for (const ReadVideo& v : video) identical += pub.Wrote(v.bytes) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(video.size()), identical);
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
    second.Start();
    ExpectPlaysOn(server, player, first_end, taken->from, taken->seq);
    player.StopReading();
    second.Stop();
    int identical = 0;
    const std::vector<ReadVideo> video = player.Video();
    for (const ReadVideo& v : video) {
        identical += first.Wrote(v.bytes) || second.Wrote(v.bytes) ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(video.size()), identical);
}

}  // namespace
}  // namespace systest
