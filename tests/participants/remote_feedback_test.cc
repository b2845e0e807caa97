// What a subscribing participant sends back to the server: NACK lists for missing packets,
// PLIs after incomplete frames (spaced across participants), receiver reports, RRTRs and
// transport-wide feedback, all read back with the RTCP parsers. Media comes from the loopback
// server, injected or relayed from a publishing participant through its impairment.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/transport_feedback.h"
#include "participants/remote_fixture.h"
#include "support/raw_rtp.h"
#include "support/subscribe_offer.h"

namespace vexqorm {
namespace remotetest {
namespace {

namespace rtcp = netsdk::webrtc::rtcp;
using testsfu::Bytes;

constexpr uint32_t kVideoSsrc = vextest::kOfferVideoSsrc;

// One H.264 slice in a single-unit packet, a frame of its own; with `tseq` it carries the
// transport-wide sequence extension (id 5).
Bytes VideoRtp(uint16_t seq, uint32_t ts, std::optional<uint16_t> tseq = std::nullopt,
               uint32_t ssrc = kVideoSsrc) {
    return vextest::RawRtp(0x80 | 100, seq, ts, ssrc, {0x41, 0x9A, 0x11, 0x22, 0x33, 0x44}, tseq);
}

// A fragment of an H.264 slice (FU-A): start and end flags as given, no marker.
Bytes FuA(uint16_t seq, uint32_t ts, bool start, bool end) {
    Bytes b = VideoRtp(seq, ts);
    b[1] = static_cast<uint8_t>((end ? 0x80 : 0) | 100);
    b.resize(12);
    const Bytes fu = {0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x05),
                      0x11, 0x22, 0x33};
    b.insert(b.end(), fu.begin(), fu.end());
    return b;
}

// A sender report with `words` 32-bit words after its header (6 for a whole one).
Bytes SenderReport(uint32_t ssrc, uint8_t words) {
    Bytes b = {0x80, 200, 0, words};
    const Bytes fields = {static_cast<uint8_t>(ssrc >> 24),
                          static_cast<uint8_t>(ssrc >> 16),
                          static_cast<uint8_t>(ssrc >> 8),
                          static_cast<uint8_t>(ssrc),
                          0xE0,
                          0,
                          0,
                          1,
                          0x80,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0x10,
                          0,
                          0,
                          0,
                          0,
                          5,
                          0,
                          0,
                          1,
                          0};
    b.insert(b.end(), fields.begin(), fields.begin() + 4 * words);
    return b;
}

struct Rtcp {
    size_t record;
    testsfu::Clock::time_point at;
    uint8_t type;
    uint8_t fmt;
    Bytes bytes;
};

class RemoteFeedbackTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        testsfu::Script sub;
        sub.sdp = vextest::AudioAndVideoOffer();
        mSfu.SetScript(testsfu::kSub, sub);
    }

    // Connects, subscribes one participant per URL to the scripted tracks and returns the
    // uids once each has its description.
    std::vector<uint32_t> Subscribed(size_t n) {
        EXPECT_NO_FATAL_FAILURE(Connect());
        std::vector<uint32_t> uids;
        for (size_t i = 0; i < n; ++i) {
            const std::string url = "rtmp://sfu.example/live/fb" + std::to_string(i);
            uids.push_back(AddRemote(url.c_str()));
            mController->Subscribe(uids.back(), true, true);
        }
        mController->BroadcastConnState(QormTransport::kConnConnected);
        EXPECT_TRUE(mFrames.Wait([&] { return mFrames.mSubResults.size() >= n; }));
        mClient = mSfu.LastClient();
        EXPECT_TRUE(mClient.has_value());
        return uids;
    }

    void Inject(const Bytes& b) { mSfu.SendDatagram(b, testsfu::SendOptions::To(*mClient)); }

    // Every RTCP packet the client sent, compound packets split.
    std::vector<Rtcp> SentRtcp() {
        std::vector<Rtcp> out;
        for (const auto& r : mSfu.Records()) {
            if (r.kind != testsfu::DatagramKind::kRtcp) continue;
            const uint8_t* p = r.bytes.data();
            size_t left = r.bytes.size();
            while (left > 0) {
                rtcp::CommonHeader h;
                if (!h.Parse(p, left)) break;
                const size_t size = static_cast<size_t>(h.NextPacket() - p);
                out.push_back(Rtcp{r.seq, r.at, h.type(), h.fmt(), Bytes(p, p + size)});
                p += size;
                left -= size;
            }
        }
        return out;
    }

    std::vector<rtcp::Nack> Nacks(uint32_t mediaSsrc) {
        std::vector<rtcp::Nack> out;
        for (const Rtcp& r : SentRtcp()) {
            if (r.type != 205 || r.fmt != 1) continue;
            rtcp::CommonHeader h;
            rtcp::Nack nack;
            if (h.Parse(r.bytes.data(), r.bytes.size()) && nack.Parse(h) &&
                nack.media_ssrc() == mediaSsrc) {
                out.push_back(nack);
            }
        }
        return out;
    }

    std::vector<Rtcp> Plis() {
        std::vector<Rtcp> out;
        for (const Rtcp& r : SentRtcp()) {
            if (r.type == 206 && r.fmt == 1) out.push_back(r);
        }
        return out;
    }

    std::optional<testsfu::Endpoint> mClient;
};

TEST_F(RemoteFeedbackTest, MissingPacketsAreNackedOnceWithTheUidAsSender) {
    const uint32_t uid = Subscribed(1)[0];
    for (uint16_t seq = 100; seq < 110; ++seq) {
        if (seq == 104 || seq == 105) continue;
        Inject(VideoRtp(seq, 3000u * seq));
    }
    ASSERT_TRUE(WaitUntil([&] { return !Nacks(kVideoSsrc).empty(); }));
    const auto nacks = Nacks(kVideoSsrc);
    EXPECT_EQ(nacks[0].sender_ssrc(), uid);
    EXPECT_EQ(nacks[0].packet_ids(), (std::vector<uint16_t>{104, 105}));
    EXPECT_TRUE(WaitUntil([&] { return CounterKey(uid, "video_nack_count") == 2; }));
    // The retransmissions arrive: nothing is asked again, and with no budget set a packet is
    // asked for once only.
    Inject(VideoRtp(104, 3000u * 104));
    Inject(VideoRtp(105, 3000u * 105));
    Inject(VideoRtp(120, 3000u * 120));
    ASSERT_TRUE(WaitUntil([&] { return Nacks(kVideoSsrc).size() >= 2; }));
    OS_AdvanceTickCountForTest(500);
    std::this_thread::sleep_for(100ms);
    std::vector<uint16_t> asked;
    for (const auto& n : Nacks(kVideoSsrc)) {
        asked.insert(asked.end(), n.packet_ids().begin(), n.packet_ids().end());
    }
    std::vector<uint16_t> expected = {104, 105};
    for (uint16_t s = 110; s < 120; ++s) expected.push_back(s);
    EXPECT_EQ(asked, expected);
}

// 300 packets missing at once: the first NACK carries 253, and the other 47 stay candidates
// and go out in the next pass instead of being counted as asked.
TEST_F(RemoteFeedbackTest, CandidatesBeyondOnePacketGoInTheNextPass) {
    const uint32_t uid = Subscribed(1)[0];
    Inject(VideoRtp(1000, 90000));
    Inject(VideoRtp(1301, 93000));
    ASSERT_TRUE(WaitUntil([&] { return Nacks(kVideoSsrc).size() >= 2; }));
    const auto nacks = Nacks(kVideoSsrc);
    ASSERT_EQ(nacks[0].packet_ids().size(), 253u);
    EXPECT_EQ(nacks[0].packet_ids().front(), 1001);
    EXPECT_EQ(nacks[0].packet_ids().back(), 1253);
    ASSERT_EQ(nacks[1].packet_ids().size(), 47u);
    EXPECT_EQ(nacks[1].packet_ids().front(), 1254);
    EXPECT_EQ(nacks[1].packet_ids().back(), 1300);
    EXPECT_TRUE(WaitUntil([&] { return CounterKey(uid, "video_nack_count") == 300; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Nacks(kVideoSsrc).size(), 2u);
}

// An incomplete frame leaves the jitter buffer after its wait: a PLI follows with the uid as
// sender and the video SSRC as media source. Two participants that both want one share the
// process-wide 50 ms spacing.
TEST_F(RemoteFeedbackTest, IncompleteFramesAskForKeyFramesSpacedAcrossParticipants) {
    const auto uids = Subscribed(2);
    // A frame whose middle fragment never comes, then a complete one behind it.
    Inject(FuA(10, 9000, true, false));
    Inject(FuA(12, 9000, false, true));
    Inject(VideoRtp(13, 12000));
    ASSERT_TRUE(WaitUntil([&] { return !Plis().empty(); }));
    rtcp::CommonHeader h;
    rtcp::Pli pli;
    const Bytes first = Plis()[0].bytes;
    ASSERT_TRUE(h.Parse(first.data(), first.size()) && pli.Parse(h));
    EXPECT_TRUE(pli.sender_ssrc() == uids[0] || pli.sender_ssrc() == uids[1]);
    EXPECT_EQ(pli.media_ssrc(), kVideoSsrc);
    // Both participants got the same packets and keep wanting a key frame; without the
    // shared spacing each would send one every 5 ms turn. Over 500 ms (by arrival, so with
    // some slack for the way there) at most one PLI per 50 ms leaves.
    ASSERT_TRUE(WaitUntil([&] { return Plis().size() >= 2; }));
    const auto firstAt = Plis()[0].at;
    ASSERT_TRUE(WaitUntil(
        [&] { return testsfu::Clock::now() - firstAt > std::chrono::milliseconds(600); }));
    size_t inWindow = 0;
    std::set<uint32_t> senders;
    for (const Rtcp& r : Plis()) {
        if (r.at - firstAt < std::chrono::milliseconds(500)) ++inWindow;
        rtcp::CommonHeader ph;
        rtcp::Pli p;
        if (ph.Parse(r.bytes.data(), r.bytes.size()) && p.Parse(ph))
            senders.insert(p.sender_ssrc());
    }
    EXPECT_GE(inWindow, 2u);
    EXPECT_LE(inWindow, 12u);
    // Which participant takes a free slot is a matter of turns; every PLI is one of theirs.
    for (uint32_t sender : senders) {
        EXPECT_TRUE(sender == uids[0] || sender == uids[1]) << sender;
    }
    // The application's request goes out at once, whatever the spacing.
    const size_t before = Plis().size();
    mController->RemoteParticipantSendPLI(uids[1]);
    ASSERT_TRUE(WaitUntil([&] { return Plis().size() > before; }));
}

TEST_F(RemoteFeedbackTest, ReportsAndTransportFeedbackParseBack) {
    Subscribed(1);
    // A sender report too short to hold its fields is skipped; one of another SSRC is only
    // logged; the video one is answered by the next receiver report.
    Inject(SenderReport(kVideoSsrc, 2));
    Inject(SenderReport(0x7777, 6));
    Inject(SenderReport(kVideoSsrc, 6));
    for (uint16_t i = 0; i < 20; ++i) {
        Inject(VideoRtp(static_cast<uint16_t>(500 + i), 3000u * i, static_cast<uint16_t>(7 + i)));
    }
    bool rr = false;
    bool rrtr = false;
    // Feedback may come in several packets; together they report transport sequence numbers
    // 7 to 26.
    std::set<uint16_t> reported;
    ASSERT_TRUE(WaitUntil(
        [&] {
            reported.clear();
            for (const Rtcp& r : SentRtcp()) {
                rtcp::CommonHeader h;
                if (!h.Parse(r.bytes.data(), r.bytes.size())) continue;
                if (r.type == 201) {
                    rtcp::ReceiverReport report;
                    if (report.Parse(h) && report.sender_ssrc() == 0 &&
                        report.report_blocks().size() == 1 &&
                        report.report_blocks()[0].source_ssrc() == kVideoSsrc) {
                        rr = true;
                    }
                } else if (r.type == 207) {
                    rtcp::ExtendedReports xr;
                    if (xr.Parse(h) && xr.sender_ssrc() == 0 && xr.rrtr().has_value()) rrtr = true;
                } else if (r.type == 205 && r.fmt == 15) {
                    rtcp::TransportFeedback tf;
                    if (tf.Parse(h)) {
                        EXPECT_EQ(tf.sender_ssrc(), 0u);
                        EXPECT_EQ(tf.media_ssrc(), kVideoSsrc);
                        for (const auto& p : tf.GetReceivedPackets()) {
                            reported.insert(p.sequence_number());
                        }
                    }
                }
            }
            return rr && rrtr && reported.size() == 20 && *reported.begin() == 7 &&
                   *reported.rbegin() == 26;
        },
        10s))
        << "rr " << rr << " rrtr " << rrtr << " feedback " << reported.size();
    EXPECT_TRUE(HasLog("received SR rtcp"));
}

// Through the relay and its impairment: packets the link drops are asked for and resent, and
// the loss shows in the NACK counter.
TEST_F(RemoteFeedbackTest, DroppedPacketsOfARelayedStreamAreRecovered) {
    mSfu.SetScript(testsfu::kSub, testsfu::Script());
    ASSERT_NO_FATAL_FAILURE(Connect());
    // A raw publisher on its own socket: the relay forwards its packets to subscribers.
    const std::string url = "rtmp://sfu.example/live/relayed";
    const uint32_t uid = AddRemote(url.c_str());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mSfu.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const Bytes& b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    {
        testsfu::TlvWriter body;
        body.Put(3, url);
        testsfu::MiniSdp offer = vextest::AudioAndVideoOffer();
        body.Put(4, testsfu::EncodeMiniSdp(offer));
        Bytes msg = testsfu::TlvWriter(testsfu::kRequest, 900).data();
        msg.insert(msg.end(), body.data().begin(), body.data().end());
        send(testsfu::WrapApp(testsfu::kPub, 0x0C11E47, msg));
    }
    ASSERT_TRUE(WaitUntil([&] { return !mSfu.Streams().empty(); }));
    mController->Subscribe(uid, true, true);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));
    const auto subscriber = mSfu.WaitFor(testsfu::IsMsg(testsfu::kSub, testsfu::kRequest), 1s);
    ASSERT_TRUE(subscriber.has_value());
    testsfu::ImpairmentConfig loss;
    loss.loss = 0.2;
    loss.seed = 7;
    mSfu.SetImpairment(testsfu::Direction::kToClient, loss, subscriber->from);
    for (uint16_t seq = 0; seq < 200; ++seq) {
        send(VideoRtp(seq, 3000u * seq));
    }
    // The impairment stays until the relay has taken every packet.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& s : mSfu.Streams()) {
            if (s.video && s.packets == 200) return true;
        }
        return false;
    }));
    mSfu.SetImpairment(testsfu::Direction::kToClient, testsfu::ImpairmentConfig{},
                       subscriber->from);
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& s : mSfu.Streams()) {
            if (s.video && s.nacks_served > 0) return true;
        }
        return false;
    })) << "nacks sent "
        << Nacks(kVideoSsrc).size() << ", frames " << mFrames.mVideo.size();
    EXPECT_GT(CounterKey(uid, "video_nack_count"), 0);
    close(fd);
}

}  // namespace
}  // namespace remotetest
}  // namespace vexqorm
