/*
 * Plays publishers and subscribers over UDP sockets against the loopback server and checks what it
 * forwards, resends, encrypts and reports. The fixture starts a server for each of its tests, and
 * its helpers send a signalling request and read on until the matching answer comes, dropping what
 * arrives in between. Tests publish first and subscribe next, because the SSRCs in the subscribe
 * answer are the ones later media and RTCP are checked against. The bounds and description tests
 * at the end use the classes directly, without a socket.
 */
#include "testsfu/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/sender_report.h"
#include "media/rtcp/transport_feedback.h"
#include "support/raw_rtp.h"
#include "support/subscribe_offer.h"
#include "support/test_cipher.h"
#include "testsfu/raw_client.h"
#include "testsfu/sfu_wire.h"
#include "testsfu/test_sfu.h"

namespace testsfu {
namespace {

namespace rtcp = netsdk::webrtc::rtcp;

constexpr uint32_t kAudioSsrc = 0xA1A1A1A1;
constexpr uint32_t kVideoSsrc = 0xB1B1B1B1;
const char kUrl[] = "rtmp://example.test/live/relay";
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// Reads a big-endian word and does not check the length, so the caller must know that at + 3 is
// inside the packet. The SSRC is at 8 in RTP; in RTCP the sender is at 4 and, for feedback, the
// media source at 8.
uint32_t U32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Bytes 2 and 3 of the RTP header, high byte first.
uint16_t Seq(const Bytes& b) { return static_cast<uint16_t>((b[2] << 8) | b[3]); }

// An RTP packet; with `tseq` it carries the transport-wide sequence extension (id 5).
Bytes Rtp(uint32_t ssrc, uint16_t seq, uint32_t ts, const Bytes& payload,
          std::optional<uint16_t> tseq = std::nullopt, uint8_t pt = 100) {
    return vextest::RawRtp(pt, seq, ts, ssrc, payload, tseq);
}

// Builds an H.264 aggregation packet: type byte 24, then each unit behind its 16-bit big-endian
// size. For kSps and kPps that is 24, 0 8 and 8 bytes, 0 4 and 4 bytes, 17 bytes in all.
Bytes StapA(const std::vector<Bytes>& nals) {
    Bytes b = {24};
    for (const Bytes& n : nals) {
        b.push_back(static_cast<uint8_t>(n.size() >> 8));
        b.push_back(static_cast<uint8_t>(n.size()));
        b.insert(b.end(), n.begin(), n.end());
    }
    return b;
}

// A writer with nothing put in it yields just the message header, to which the fields of body are
// appended. The id comes back in the answer, where Exchange looks for it.
Bytes Request(uint8_t subtype, uint16_t id, const TlvWriter& body) {
    Bytes msg = TlvWriter(kRequest, id).data();
    msg.insert(msg.end(), body.data().begin(), body.data().end());
    return WrapApp(subtype, 0x0C11E47, msg);
}

MiniSdp Offer() { return vextest::AudioAndVideoOffer(kAudioSsrc, kVideoSsrc); }

// Looks at the first packet of the datagram only. The length is tested before any byte is read;
// the low five bits of byte 0 are the feedback format, and a negative fmt accepts any.
bool IsRtcp(const Bytes& b, uint8_t type, int fmt = -1) {
    return b.size() >= 8 && Classify(b.data(), b.size()) == DatagramKind::kRtcp && b[1] == type &&
           (fmt < 0 || (b[0] & 0x1F) == fmt);
}

bool IsRtp(const Bytes& b) { return Classify(b.data(), b.size()) == DatagramKind::kRtp; }

// GoogleTest makes a new fixture object for each test, so a test gets its own server and message
// ids that start at 1.
class RelayTest : public ::testing::Test {
protected:
    // The start is done here rather than in a constructor because ASSERT_TRUE needs a void
    // function to return from.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sfu_.Start(&error)) << error;
    }

    // Matches on subtype and id together, so a late answer to another request is not taken for
    // this one. Skipped datagrams are gone for the caller, media included. The timeout runs anew
    // for each datagram, so it gives up after 5 seconds of silence.
    std::optional<Message> Exchange(const RawClient& c, uint8_t subtype, const TlvWriter& body) {
        const uint16_t id = next_id_++;
        c.Send(sfu_.port(), Request(subtype, id, body));
        while (auto d = c.Recv()) {
            if (d->msg && d->msg->subtype == subtype && d->msg->msg_id == id) return d->msg;
        }
        return std::nullopt;
    }

    // A failed ASSERT in here records the failure but returns from this helper only, not from the
    // test that called it.
    void Publish(const RawClient& c, const MiniSdp& offer = Offer()) {
        TlvWriter body;
        body.Put(3, std::string(kUrl));
        body.Put(4, EncodeMiniSdp(offer));
        auto m = Exchange(c, kPub, body);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->code, 200);
    }

    // Returns a value and so cannot use ASSERT. On failure the result is an empty description,
    // which is why the number of tracks has to be checked before one is indexed.
    MiniSdp Subscribe(const RawClient& c) {
        TlvWriter body;
        body.Put(3, std::string(kUrl));
        auto m = Exchange(c, kSub, body);
        EXPECT_TRUE(m && m->sdp);
        return m && m->sdp ? *m->sdp : MiniSdp{};
    }

    // Waits for the first datagram that matches, skipping the rest.
    std::optional<Bytes> RecvMatching(const RawClient& c,
                                      const std::function<bool(const Bytes&)>& f) {
        // One deadline covers the whole search, so a steady flow of datagrams that do not match
        // cannot prolong it, unlike in Exchange.
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            auto d = c.Recv(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!d) break;
            if (f(d->bytes)) return d->bytes;
        }
        return std::nullopt;
    }

    TestSfu sfu_;
    uint16_t next_id_ = 1;
};

TEST_F(RelayTest, PublishedStreamReachesEachSubscriberWithItsAnnouncedSsrcs) {
    RawClient pub, sub1, sub2;
    Publish(pub);
    // A key frame's parameter sets end up in the subscribe reply.
    pub.Send(sfu_.port(), Rtp(kVideoSsrc, 1, 9000, StapA({kSps, kPps})));
    // The subscribe comes from another socket, so the test waits until the server has the packet;
    // otherwise the reply could be made before the parameter sets are known.
    ASSERT_TRUE(
        sfu_.WaitFor([](const Received& r) { return r.kind == DatagramKind::kRtp; }, kWait));

    MiniSdp s1 = Subscribe(sub1);
    ASSERT_EQ(s1.audios.size(), 1u);
    ASSERT_EQ(s1.videos.size(), 1u);
    EXPECT_EQ(s1.audios[0].ssrc, kAudioSsrc);
    EXPECT_EQ(s1.audios[0].audio_config, AudioConfig(kAudioOpus, 48000, 2));
    EXPECT_EQ(s1.audios[0].msid, "mic");
    EXPECT_EQ(s1.videos[0].ssrc, kVideoSsrc);
    EXPECT_EQ(s1.videos[0].codec, kVideoH264);
    EXPECT_EQ(s1.videos[0].sps, kSps);
    EXPECT_EQ(s1.videos[0].pps, kPps);
    MiniSdp s2 = Subscribe(sub2);
    ASSERT_EQ(s2.videos.size(), 1u);
    // The publisher watching itself shares the connection: its copy must not carry the
    // SSRCs it sends with.
    MiniSdp own = Subscribe(pub);
    ASSERT_EQ(own.audios.size(), 1u);
    ASSERT_EQ(own.videos.size(), 1u);
    EXPECT_NE(own.audios[0].ssrc, kAudioSsrc);
    EXPECT_NE(own.videos[0].ssrc, kVideoSsrc);
    EXPECT_NE(own.audios[0].ssrc, own.videos[0].ssrc);
    // The list has audio before video, and the vector comparison depends on that order.
    EXPECT_EQ(sfu_.SubscribedSsrcs(pub.endpoint(), kUrl),
              (std::vector<uint32_t>{own.audios[0].ssrc, own.videos[0].ssrc}));

    const int kPackets = 20;
    for (int i = 0; i < kPackets; ++i) {
        // Audio runs from sequence 100 to 119 and video from 2 to 21, since video 1 was the
        // parameter set packet. The payload sizes differ, 40 and 300, so that a packet sent on
        // under the wrong SSRC is noticed.
        pub.Send(sfu_.port(), Rtp(kAudioSsrc, static_cast<uint16_t>(100 + i), 960u * i,
                                  Bytes(40, static_cast<uint8_t>(i)), std::nullopt, 111));
        pub.Send(sfu_.port(), Rtp(kVideoSsrc, static_cast<uint16_t>(2 + i), 9000u + 3000u * i,
                                  Bytes(300, static_cast<uint8_t>(i))));
    }
    struct Want {
        const RawClient* client;
        uint32_t audio;
        uint32_t video;
    };
    for (const Want& w : {Want{&sub1, s1.audios[0].ssrc, s1.videos[0].ssrc},
                          Want{&sub2, s2.audios[0].ssrc, s2.videos[0].ssrc},
                          Want{&pub, own.audios[0].ssrc, own.videos[0].ssrc}}) {
        std::map<uint32_t, std::set<uint16_t>> got;
        // Sets hold the sequence numbers, so a packet delivered twice counts once; the loop ends
        // at 40 different packets. Indexing the map creates an empty set for a track not seen yet.
        while (got[w.audio].size() + got[w.video].size() < 2 * kPackets) {
            auto b = RecvMatching(*w.client, IsRtp);
            ASSERT_TRUE(b);
            uint32_t ssrc = U32(*b, 8);
            ASSERT_TRUE(ssrc == w.audio || ssrc == w.video) << ssrc;
            // The packets are sent without a header extension or contributing sources, so the RTP
            // header is the fixed 12 bytes.
            size_t size = b->size() - 12;
            EXPECT_EQ(size, ssrc == w.audio ? 40u : 300u);
            got[ssrc].insert(Seq(*b));
        }
        // Sequence numbers pass through unchanged: the first audio packet is 100 and the last
        // video packet 1 + 20 = 21.
        EXPECT_EQ(*got[w.audio].begin(), 100);
        EXPECT_EQ(*got[w.video].rbegin(), 1 + kPackets);
    }
    auto streams = sfu_.Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].ssrc, kAudioSsrc);
    EXPECT_EQ(streams[0].packets, static_cast<uint64_t>(kPackets));
    // Video counts 21, because the parameter set packet sent before anyone subscribed is counted
    // too; sequences 1 to 21 have no gap, hence no loss.
    EXPECT_EQ(streams[1].packets, static_cast<uint64_t>(kPackets + 1));
    EXPECT_EQ(streams[1].lost, 0u);
}

TEST_F(RelayTest, NackedPacketsAreResentAndKeyFrameRequestsReachThePublisher) {
    RawClient pub, sub;
    Publish(pub);
    MiniSdp s = Subscribe(sub);
    ASSERT_EQ(s.videos.size(), 1u);
    const uint32_t video = s.videos[0].ssrc;
    // Each payload is filled with the low byte of its sequence number, which lets the resend check
    // below tell whether the right packet came back.
    for (uint16_t seq = 100; seq < 110; ++seq) {
        pub.Send(sfu_.port(),
                 Rtp(kVideoSsrc, seq, seq * 3000u, Bytes(100, static_cast<uint8_t>(seq))));
    }
    // Reads the ten originals first, so that RTP seen after this point is a resend.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(RecvMatching(sub, IsRtp));

    rtcp::Nack nack;
    nack.SetSenderSsrc(1);
    nack.SetMediaSsrc(video);
    const uint16_t ids[] = {103, 105, 5000};  // 5000 was never sent
    nack.SetPacketIds(ids, 3);
    sub.Send(sfu_.port(), nack.Build());
    std::set<uint16_t> resent;
    for (int i = 0; i < 2; ++i) {
        auto b = RecvMatching(sub, IsRtp);
        ASSERT_TRUE(b);
        EXPECT_EQ(U32(*b, 8), video);
        EXPECT_EQ((*b)[12], static_cast<uint8_t>(Seq(*b)));
        resent.insert(Seq(*b));
    }
    EXPECT_EQ(resent, (std::set<uint16_t>{103, 105}));
    // The unknown 5000 is not counted as served either: three ids asked for, two served.
    EXPECT_EQ(sfu_.Streams()[1].nacks_served, 2u);

    // A NACK for an SSRC the subscriber was not given resends nothing.
    rtcp::Nack stranger;
    // Asks for 103, which was resent just before, so the SSRC is the one thing that can make the
    // relay refuse it.
    stranger.SetMediaSsrc(0x12345678);
    stranger.SetPacketIds(ids, 1);
    sub.Send(sfu_.port(), stranger.Build());

    // Builds a matcher for a picture loss indication, type 206 with format 1, whose media SSRC
    // sits at offset 8.
    auto pli_for = [](uint32_t ssrc) {
        return [ssrc](const Bytes& b) { return IsRtcp(b, 206, 1) && U32(b, 8) == ssrc; };
    };
    rtcp::Pli pli;
    pli.SetMediaSsrc(video);
    sub.Send(sfu_.port(), pli.Build());
    EXPECT_TRUE(RecvMatching(pub, pli_for(kVideoSsrc)));
    rtcp::Fir fir;
    fir.AddRequestTo(video, 45);
    sub.Send(sfu_.port(), fir.Build());
    // The subscriber's FIR also reaches the publisher as a PLI. The earlier PLI was consumed by
    // the previous wait, so this is a second one.
    EXPECT_TRUE(RecvMatching(pub, pli_for(kVideoSsrc)));
    // The stranger's NACK was sent from the same socket ahead of the PLI and FIR. Checking once
    // those have got through gives it time to have been handled, so an unchanged 2 means it was
    // ignored.
    EXPECT_EQ(sfu_.Streams()[1].nacks_served, 2u);

    // Requests of the test host, addressed so the client's transport routes them.
    ASSERT_TRUE(sfu_.RequestNack(kVideoSsrc, {7, 9}));
    auto b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 205, 1); });
    ASSERT_TRUE(b);
    rtcp::CommonHeader h;
    ASSERT_TRUE(h.Parse(b->data(), b->size()));
    rtcp::Nack parsed;
    ASSERT_TRUE(parsed.Parse(h));
    EXPECT_EQ(parsed.media_ssrc(), kVideoSsrc);
    EXPECT_EQ(parsed.packet_ids(), (std::vector<uint16_t>{7, 9}));
    ASSERT_TRUE(sfu_.RequestFir(kVideoSsrc));
    b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 206, 4); });
    ASSERT_TRUE(b);
    ASSERT_TRUE(h.Parse(b->data(), b->size()));
    rtcp::Fir parsed_fir;
    ASSERT_TRUE(parsed_fir.Parse(h));
    ASSERT_EQ(parsed_fir.requests().size(), 1u);
    EXPECT_EQ(parsed_fir.requests()[0].ssrc, kVideoSsrc);
    // A FIR names its target in the request entry; the media SSRC in the header is set to the same
    // stream so that it can be routed by it.
    EXPECT_EQ(U32(*b, 8), kVideoSsrc);
    ASSERT_TRUE(sfu_.RequestPli(kAudioSsrc));
    EXPECT_TRUE(RecvMatching(pub, pli_for(kAudioSsrc)));
    ASSERT_TRUE(sfu_.RequestRrtr(kVideoSsrc));
    b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 207); });
    ASSERT_TRUE(b);
    ASSERT_TRUE(h.Parse(b->data(), b->size()));
    rtcp::ExtendedReports xr;
    ASSERT_TRUE(xr.Parse(h));
    // An extended report has no media SSRC field, so the publisher's own SSRC goes in as the
    // sender.
    EXPECT_EQ(xr.sender_ssrc(), kVideoSsrc);
    EXPECT_TRUE(xr.rrtr());
    // No stream has this SSRC, so there is nobody to ask and the call reports false.
    EXPECT_FALSE(sfu_.RequestPli(0x12345678));
}

// The fraction counts units of 1/2^32 second. It is widened to 64 bits and multiplied before the
// shift, or the microseconds would be lost: 0x80000000 gives 500000. The product stays below
// 4.3e15 and cannot overflow.
uint64_t NtpMicros(netsdk::webrtc::NtpTime t) {
    return uint64_t{t.seconds()} * 1000000 + ((uint64_t{t.fractions()} * 1000000) >> 32);
}

TEST_F(RelayTest, SenderReportsAndDlrrAnswersParseBack) {
    RawClient pub, sub;
    Publish(pub);
    MiniSdp s = Subscribe(sub);
    ASSERT_EQ(s.videos.size(), 1u);
    const uint32_t video = s.videos[0].ssrc;
    // This is 4096 ticks short of the wrap, about 46 ms at 90 kHz.
    const uint32_t kTs = 0xFFFFF000;  // wraps between reports
    pub.Send(sfu_.port(), Rtp(kVideoSsrc, 1, kTs, Bytes(100, 1)));
    ASSERT_TRUE(RecvMatching(sub, IsRtp));

    // Two reports: RTP time moves with NTP time at 90 kHz since the packet's arrival.
    std::vector<rtcp::SenderReport> reports;
    while (reports.size() < 2) {
        // Audio and video reports arrive on the same socket, so the sender SSRC at offset 4 picks
        // those of the video stream.
        auto b =
            RecvMatching(sub, [&](const Bytes& x) { return IsRtcp(x, 200) && U32(x, 4) == video; });
        ASSERT_TRUE(b);
        rtcp::CommonHeader h;
        ASSERT_TRUE(h.Parse(b->data(), b->size()));
        reports.emplace_back();
        ASSERT_TRUE(reports.back().Parse(h));
    }
    for (const rtcp::SenderReport& sr : reports) {
        // One packet went out, and the octets count its payload of 100 without the RTP header.
        EXPECT_EQ(sr.sender_packet_count(), 1u);
        EXPECT_EQ(sr.sender_octet_count(), 100u);
    }
    // Microseconds since 1900 are about 4e15, below 2^53, so the conversion to double loses
    // nothing.
    double ntp_s = (static_cast<double>(NtpMicros(reports[1].ntp())) -
                    static_cast<double>(NtpMicros(reports[0].ntp()))) /
                   1e6;
    // The difference is taken modulo 2^32 and so survives the wrap: from 0xFFFFF000 to 0x00014F90
    // is 90000 ticks, one second.
    double rtp_s =
        static_cast<uint32_t>(reports[1].rtp_timestamp() - reports[0].rtp_timestamp()) / 90000.0;
    // The two reports must lie well apart, or the comparison of the two clocks would pass on
    // almost any values.
    EXPECT_GT(ntp_s, 0.5);
    EXPECT_NEAR(rtp_s, ntp_s, 0.05);
    auto unix_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // NTP counts from 1900 and Unix time from 1970, 2208988800 seconds later. The 10 seconds of
    // tolerance leave room for the time since the report was made.
    EXPECT_NEAR(static_cast<double>(NtpMicros(reports[1].ntp())) - 2208988800e6,
                static_cast<double>(unix_us), 10e6);

    rtcp::ExtendedReports rrtr;
    rrtr.SetSenderSsrc(0x5555);
    rtcp::Rrtr block;
    block.SetNtp(netsdk::webrtc::NtpTime(0x11223344, 0x55667788));
    rrtr.SetRrtr(block);
    sub.Send(sfu_.port(), rrtr.Build());
    auto b = RecvMatching(sub, [](const Bytes& x) { return IsRtcp(x, 207); });
    ASSERT_TRUE(b);
    rtcp::CommonHeader h;
    ASSERT_TRUE(h.Parse(b->data(), b->size()));
    rtcp::ExtendedReports dlrr;
    ASSERT_TRUE(dlrr.Parse(h));
    // The answer may come under either SSRC the subscriber was given, as the request was not tied
    // to one track.
    EXPECT_TRUE(dlrr.sender_ssrc() == s.audios[0].ssrc || dlrr.sender_ssrc() == video);
    ASSERT_EQ(dlrr.dlrr().sub_blocks().size(), 1u);
    EXPECT_EQ(dlrr.dlrr().sub_blocks()[0].ssrc, 0x5555u);
    // The middle 32 bits of the NTP time sent: the low half of 0x11223344 and the high half of
    // 0x55667788.
    EXPECT_EQ(dlrr.dlrr().sub_blocks()[0].last_rr, 0x33445566u);
    // The delay is in units of 1/65536 second, so the limit is 5 seconds.
    EXPECT_LT(dlrr.dlrr().sub_blocks()[0].delay_since_last_rr, 65536u * 5);

    // The publisher's reports: its stream as received, with its last sender report.
    rtcp::SenderReport own;
    own.SetSenderSsrc(kVideoSsrc);
    own.SetNtp(netsdk::webrtc::NtpTime(0xAABBCCDD, 0xEEFF0000));
    // The sender report goes out before packet 3 on the same socket, so a receiver report that
    // knows packet 3 is expected to know the sender report as well.
    pub.Send(sfu_.port(), own.Build());
    pub.Send(sfu_.port(), Rtp(kVideoSsrc, 3, kTs + 6000, Bytes(100, 3)));  // 2 is lost
    bool seen = false;
    while (!seen) {
        b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 201); });
        ASSERT_TRUE(b);
        ASSERT_TRUE(h.Parse(b->data(), b->size()));
        rtcp::ReceiverReport rr;
        ASSERT_TRUE(rr.Parse(h));
        EXPECT_EQ(rr.sender_ssrc(), Options{}.ssrc);
        ASSERT_EQ(rr.report_blocks().size(), 1u);
        const rtcp::ReportBlock& rb = rr.report_blocks()[0];
        EXPECT_EQ(rb.source_ssrc(), kVideoSsrc);
        // Reports made before packet 3 was handled show a lower sequence number and are passed
        // over. After it, 3 packets were expected and 2 received, so 1 is lost.
        if (rb.extended_high_seq_num() != 3) continue;
        EXPECT_EQ(rb.cumulative_lost(), 1u);
        // Again the middle 32 bits, here of 0xAABBCCDD and 0xEEFF0000.
        EXPECT_EQ(rb.last_sr(), 0xCCDDEEFFu);
        seen = true;
    }
}

TEST_F(RelayTest, TransportFeedbackTellsWhatArrived) {
    RawClient pub;
    Publish(pub);
    const int kPackets = 300;
    std::set<uint16_t> sent;
    // Starts near the wrap; every tenth packet is "lost" on the way.
    for (int i = 0; i < kPackets; ++i) {
        // The 16-bit number wraps at i = 136, since 65400 + 136 = 65536. The number is used up
        // even for a skipped packet, which leaves the gap the feedback has to report.
        uint16_t tseq = static_cast<uint16_t>(65400 + i);
        if (i % 10 == 3) continue;
        sent.insert(tseq);
        // Both tracks draw on one transport-wide sequence, so a single feedback message can cover
        // packets of either SSRC.
        uint32_t ssrc = i % 3 ? kVideoSsrc : kAudioSsrc;
        pub.Send(sfu_.port(), Rtp(ssrc, static_cast<uint16_t>(i), 90u * i, Bytes(200, 0), tseq));
        // In steps, so the server's socket buffer never overflows on a loaded machine.
        if (sent.size() % 30 == 0) {
            ASSERT_TRUE(sfu_.WaitForCount(IsMedia(), sent.size(), kWait));
        }
    }
    std::set<uint16_t> acked;
    std::set<uint16_t> missing;
    int64_t last_us = -1;
    // The acknowledgements are spread over several messages, so they are gathered until the 270
    // packets sent are covered.
    while (acked.size() < sent.size()) {
        auto b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 205, 15); });
        ASSERT_TRUE(b) << acked.size() << " of " << sent.size();
        auto fb = rtcp::TransportFeedback::ParseFrom(b->data(), b->size());
        ASSERT_TRUE(fb);
        EXPECT_TRUE(fb->media_ssrc() == kAudioSsrc || fb->media_ssrc() == kVideoSsrc);
        EXPECT_EQ(fb->sender_ssrc(), Options{}.ssrc);
        std::set<uint16_t> in_this;
        // Each delta is relative to the packet before, so after the loop t is the arrival time of
        // the last packet in this message.
        int64_t t = fb->GetBaseTimeUs();
        for (const auto& p : fb->GetReceivedPackets()) {
            EXPECT_TRUE(sent.count(p.sequence_number())) << p.sequence_number();
            // The insert fails on a number already present, which would mean two messages reported
            // the same packet.
            EXPECT_TRUE(acked.insert(p.sequence_number()).second) << "acked twice";
            in_this.insert(p.sequence_number());
            t += p.delta_us();
        }
        // The status count includes packets not received. The cast lets the numbers run on past
        // 65535 to 0, and what is not among the received ones is a reported loss.
        for (size_t k = 0; k < fb->GetPacketStatusCount(); ++k) {
            uint16_t seq = static_cast<uint16_t>(fb->GetBaseSequence() + k);
            if (!in_this.count(seq)) missing.insert(seq);
        }
        // Messages must come in time order: the last arrival in one is not earlier than the last
        // arrival in the one before.
        EXPECT_GE(t, last_us);
        last_us = t;
    }
    EXPECT_EQ(acked, sent);
    // The 16-bit subtraction recovers i across the wrap: 7 - 65400 becomes 143, and 143 % 10 is 3.
    for (uint16_t m : missing) EXPECT_EQ(static_cast<uint16_t>(m - 65400) % 10, 3) << m;
    // The first and the last packet are sent, so each of the 30 gaps lies between received packets
    // and has to be reported.
    EXPECT_EQ(missing.size(), static_cast<size_t>(kPackets / 10));
}

// The feedback times a packet when it leaves the publisher's impaired link, so the queue of a
// rate limit shows as arrivals spaced by each packet's sending time.
TEST_F(RelayTest, TransportFeedbackTimesArrivalsAfterTheLink) {
    RawClient pub;
    Publish(pub);
    constexpr int kRateKbps = 50;
    ImpairmentConfig link;
    link.rate_kbps = kRateKbps;
    link.delay_ms = 30;
    // Set for this publisher's endpoint and only after the publish, so the signalling above was
    // not slowed by the link.
    sfu_.SetImpairment(Direction::kToServer, link, pub.endpoint());
    const int kPackets = 5;
    size_t bytes = 0;
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = Rtp(kVideoSsrc, static_cast<uint16_t>(i), 3000u * i, Bytes(1200, 0),
                      static_cast<uint16_t>(100 + i));
        // The link charges for the whole datagram, so the size includes header and extension. The
        // packets are equally long, and the last size stands for them all.
        bytes = p.size();
        pub.Send(sfu_.port(), p);
    }
    std::map<uint16_t, int64_t> arrival_us;
    while (arrival_us.size() < kPackets) {
        auto b = RecvMatching(pub, [](const Bytes& x) { return IsRtcp(x, 205, 15); });
        ASSERT_TRUE(b) << arrival_us.size() << " of " << kPackets;
        auto fb = rtcp::TransportFeedback::ParseFrom(b->data(), b->size());
        ASSERT_TRUE(fb);
        int64_t t = fb->GetBaseTimeUs();
        for (const auto& p : fb->GetReceivedPackets()) {
            // The running sum gives each packet its own arrival time, here kept under its sequence
            // number so that neighbours can be compared across messages.
            t += p.delta_us();
            arrival_us[p.sequence_number()] = t;
        }
    }
    // Bits divided by kbit/s give milliseconds, and the factor 1000 makes them microseconds: 1250
    // bytes at 50 kbit/s would take 200000.
    const int64_t sending_us = static_cast<int64_t>(bytes) * 8 * 1000 / kRateKbps;
    // Starts at the second packet, as each is compared with the one before; the first has no
    // predecessor.
    for (uint16_t seq = 101; seq < 100 + kPackets; ++seq) {
        // Feedback times have a resolution of 250 us.
        EXPECT_NEAR(arrival_us[seq] - arrival_us[seq - 1], sending_us, 250) << seq;
    }
}

TEST_F(RelayTest, StopEndsForwardingAndRestartDropsEveryStream) {
    RawClient pub, sub;
    Publish(pub);
    MiniSdp s = Subscribe(sub);
    ASSERT_EQ(s.audios.size(), 1u);
    TlvWriter stop;
    stop.Put(3, std::string(kUrl));
    // A stop from a subscriber ends its subscription and leaves the publisher's two streams in
    // place.
    ASSERT_TRUE(Exchange(sub, kStop, stop));
    EXPECT_TRUE(sfu_.SubscribedSsrcs(sub.endpoint(), kUrl).empty());
    ASSERT_EQ(sfu_.Streams().size(), 2u);

    const uint16_t port = sfu_.port();
    std::string error;
    // The restart forgets the publication, so the client has to publish again before there are
    // streams, although it keeps its socket and the server its port.
    ASSERT_TRUE(sfu_.Restart(&error)) << error;
    EXPECT_EQ(sfu_.port(), port);
    EXPECT_TRUE(sfu_.Streams().empty());
    // The new socket answers on the same port.
    TlvWriter hb;
    EXPECT_TRUE(Exchange(pub, kHebt, hb));
    Publish(pub);
    EXPECT_EQ(sfu_.Streams().size(), 2u);
    // The same stop message sent by the publisher removes the streams themselves.
    ASSERT_TRUE(Exchange(pub, kStop, stop));
    EXPECT_TRUE(sfu_.Streams().empty());
}

TEST_F(RelayTest, UpdateIsAnsweredWithTheTracksTheSubscriptionKeeps) {
    RawClient pub, sub, stranger;
    Publish(pub);
    const MiniSdp answered = Subscribe(sub);
    ASSERT_EQ(answered.audios.size(), 1u);
    ASSERT_EQ(answered.videos.size(), 1u);
    // The expected partial answers are cut from the real one, so they carry the SSRCs that the
    // subscription was given.
    MiniSdp audio, video;
    audio.audios = answered.audios;
    video.videos = answered.videos;
    // The answer to an update, encoded, so that every field (SSRCs and all) is compared.
    auto update = [&](const RawClient& c, const std::vector<MsidCmd>& cmds) {
        TlvWriter body;
        body.Put(3, std::string(kUrl));
        for (const MsidCmd& cmd : cmds) {
            // A command is one byte followed by the msid text, and field 5 is put once for each
            // command.
            Bytes value = {cmd.cmd};
            value.insert(value.end(), cmd.msid.begin(), cmd.msid.end());
            body.Put(5, value);
        }
        auto m = Exchange(c, kSubu, body);
        EXPECT_TRUE(m && m->code == 200 && m->problems.empty());
        return EncodeMiniSdp(m && m->sdp ? *m->sdp : MiniSdp{});
    };
    struct Step {
        std::vector<MsidCmd> cmds;
        MiniSdp kept;
    };
    // The steps act on one subscription, so each starts from what the one before left, and their
    // order matters. Command 1 drops a track and 0 brings it back; dropping it twice, an unknown
    // msid or command 2 changes nothing.
    const Step steps[] = {
        {{}, answered},
        {{{1, "mic"}}, video},
        {{{1, "mic"}}, video},
        {{{0, "mic"}}, answered},
        {{{1, "cam"}, {1, "mic"}}, MiniSdp{}},
        {{{0, "cam"}}, video},
        {{{0, "mic"}, {1, "elsewhere"}, {2, "cam"}}, answered},
        {{{1, "cam"}}, audio},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(update(sub, steps[i].cmds), EncodeMiniSdp(steps[i].kept));
    }
    // Another client's update neither answers with this subscription nor changes it.
    EXPECT_EQ(update(stranger, {{0, "cam"}}), EncodeMiniSdp(MiniSdp{}));
    // An update without commands reads the current state and leaves it as it is; the last step
    // left audio.
    EXPECT_EQ(update(sub, {}), EncodeMiniSdp(audio));
    // A scripted description answers as scripted, while the commands still count.
    Script scripted;
    scripted.sdp = vextest::AudioAndVideoOffer();
    sfu_.SetScript(kSubu, scripted);
    EXPECT_EQ(update(sub, {{0, "cam"}}), EncodeMiniSdp(scripted.sdp));
    sfu_.SetScript(kSubu, Script{});
    // With the script cleared the answer has both tracks again, so the cam command sent under the
    // script took effect.
    EXPECT_EQ(update(sub, {}), EncodeMiniSdp(answered));
    // A new subscribe starts from its own answer; after a stop nothing is kept.
    EXPECT_EQ(update(sub, {{1, "mic"}}), EncodeMiniSdp(video));
    EXPECT_EQ(EncodeMiniSdp(Subscribe(sub)), EncodeMiniSdp(answered));
    // The fresh subscribe has undone the dropped mic, both in its own answer and in the state kept
    // for later updates.
    EXPECT_EQ(update(sub, {}), EncodeMiniSdp(answered));
    TlvWriter stop;
    stop.Put(3, std::string(kUrl));
    ASSERT_TRUE(Exchange(sub, kStop, stop));
    EXPECT_EQ(update(sub, {}), EncodeMiniSdp(MiniSdp{}));
    // The publisher watching itself: its stop ends the stream, not what it subscribes.
    const MiniSdp own = Subscribe(pub);
    ASSERT_EQ(own.videos.size(), 1u);
    MiniSdp ownVideo;
    ownVideo.videos = own.videos;
    EXPECT_EQ(update(pub, {{1, "mic"}}), EncodeMiniSdp(ownVideo));
    ASSERT_TRUE(Exchange(pub, kStop, stop));
    EXPECT_TRUE(sfu_.Streams().empty());
    // The streams are gone, yet the publisher's subscription still answers with video alone, so
    // the two are kept apart.
    EXPECT_EQ(update(pub, {}), EncodeMiniSdp(ownVideo));
}

// The value of one-byte extension element `id`, if the packet carries it.
std::optional<Bytes> ExtElement(const Bytes& b, uint8_t id) {
    // Bit 0x10 marks an extension and 0xBEDE the one-byte element form. The fixed offsets hold for
    // packets without contributing sources.
    if (!(b[0] & 0x10) || b[12] != 0xBE || b[13] != 0xDE) return std::nullopt;
    // The length counts 32-bit words after the 4-byte extension header: 2 words end at 16 + 8 =
    // 24.
    size_t end = 16 + 4 * size_t{static_cast<uint16_t>((b[14] << 8) | b[15])};
    for (size_t i = 16; i < end && i < b.size();) {
        // A zero byte is padding between elements and has no length of its own.
        if (b[i] == 0) {
            ++i;
            continue;
        }
        // The low four bits hold the length minus one: 0x51 is element 5 with 2 bytes of data.
        size_t len = (b[i] & 0x0F) + 1u;
        if ((b[i] >> 4) == id) return Bytes(b.begin() + i + 1, b.begin() + i + 1 + len);
        i += 1 + len;
    }
    return std::nullopt;
}

// Skips the 12-byte header and, if present, the extension: with 2 words of elements the payload
// starts at 12 + 4 + 8 = 24.
Bytes Payload(const Bytes& b) {
    size_t pos = 12;
    if (b[0] & 0x10) pos += 4 + 4 * size_t{static_cast<uint16_t>((b[14] << 8) | b[15])};
    return Bytes(b.begin() + pos, b.end());
}

// Decrypts in place. The callers pass whole 16-byte blocks and hold the iv, which starts as zeros
// for each unit or frame.
void DecryptBlocks(const Bytes& key, uint8_t* data, size_t length, uint8_t* iv) {
    void* ctx = vextest::TestAesCreate();
    vextest::TestAesInit(ctx, key.data(), static_cast<int>(key.size()));
    vextest::TestAesDecrypt(ctx, data, data, static_cast<int>(length), iv);
    vextest::TestAesFree(ctx);
}

// What the subscriber's decryption gives back for a slice NAL unit (escapes removed).
Bytes DecryptSlice(const Bytes& key, const Bytes& nal) {
    Bytes rbsp = vextest::H264Unescape(nal);
    uint8_t iv[16] = {};
    // The first 32 bytes are clear, then 16 of every 160 are encrypted. In a unit of 300 bytes the
    // blocks start at 32 and 192. The comparison is strict, so a block that would end exactly at
    // the end of the unit stays clear.
    for (size_t pos = 32; rbsp.size() > pos + 16; pos += 160)
        DecryptBlocks(key, &rbsp[pos], 16, iv);
    return rbsp;
}

// Neighbouring bytes differ, so shifted data does not compare equal. The first byte is set apart
// because it serves as the unit's header; size must be at least 1.
Bytes Pattern(size_t size, uint8_t first) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(first + i % 200 + 1);
    b[0] = first;
    return b;
}

TEST_F(RelayTest, EncryptsH264AndAacWithTheLayoutTheClientDecrypts) {
    RawClient pub, early, late;
    MiniSdp offer = Offer();
    offer.audios[0].audio_config = AudioConfig(kAudioAac, 48000, 2);
    Publish(pub, offer);
    Subscribe(early);
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // A key of 15 bytes is refused, and the stream can still be encrypted with a proper one
    // afterwards.
    EXPECT_FALSE(sfu_.EncryptStream(kUrl, 7, Bytes(15, 1), "key=x;IV=y"));
    ASSERT_TRUE(sfu_.EncryptStream(kUrl, 7, key, "key=wrapped-key;IV=0011", 2));
    auto key_infos = [&](const RawClient& c) {
        std::multiset<std::string> msids;
        // A multiset is used because the same msid is expected twice. The loop also ends on a
        // timeout, and the comparison with want then fails.
        while (msids.size() < 4) {
            auto d = c.Recv();
            if (!d) break;
            if (!d->msg || d->msg->notify_type != 6) continue;
            const Bytes& p = d->msg->notify_data;
            EXPECT_EQ((p[3] << 8) | p[4], 7);
            // A 16-bit length at offset 16 moves the start of the msid, which runs to the end of
            // the data: with a length of 30 it starts at 51.
            size_t l = static_cast<size_t>((p[16] << 8) | p[17]);
            msids.insert(std::string(p.begin() + 21 + l, p.end()));
        }
        return msids;
    };
    const std::multiset<std::string> want = {"cam", "cam", "mic", "mic"};
    EXPECT_EQ(key_infos(early), want);
    // This client joins after encryption was switched on and must still be told the key for both
    // tracks.
    Subscribe(late);
    EXPECT_EQ(key_infos(late), want);

    const Bytes adts_frame = Pattern(100, 0xFF);
    const Bytes idr = Pattern(300, 0x65);
    const Bytes big_idr = Pattern(2500, 0x65);
    pub.Send(sfu_.port(), Rtp(kAudioSsrc, 1, 0, adts_frame, 0x0102, 99));
    pub.Send(sfu_.port(), Rtp(kVideoSsrc, 1, 0, kSps));
    pub.Send(sfu_.port(), Rtp(kVideoSsrc, 2, 0, idr));
    // The header byte is not sent as payload, so 2499 bytes are split into three parts of 833.
    const size_t part = (big_idr.size() - 1) / 3;
    for (size_t i = 0; i < 3; ++i) {
        // The first byte keeps the top three bits of the unit's header with type 28; the second
        // has the real type plus a start or end bit. For 0x65 the pairs are 7C 85, 7C 05 and 7C
        // 45.
        Bytes fu = {
            static_cast<uint8_t>((big_idr[0] & 0xE0) | 28),
            static_cast<uint8_t>((big_idr[0] & 0x1F) | (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0))};
        size_t from = 1 + i * part;
        size_t to = i == 2 ? big_idr.size() : from + part;
        fu.insert(fu.end(), big_idr.begin() + from, big_idr.begin() + to);
        pub.Send(sfu_.port(), Rtp(kVideoSsrc, static_cast<uint16_t>(3 + i), 0, fu));
    }

    for (const RawClient* c : {&early, &late}) {
        std::map<std::pair<uint32_t, uint16_t>, Bytes> got;
        // One audio and five video packets, keyed by SSRC and sequence number because both tracks
        // use number 1.
        while (got.size() < 6) {
            auto b = RecvMatching(*c, IsRtp);
            ASSERT_TRUE(b);
            EXPECT_EQ(ExtElement(*b, 10), Bytes{7}) << "key id on every packet";
            got[{U32(*b, 8), Seq(*b)}] = *b;
        }
        const Bytes& audio = got[{kAudioSsrc, 1}];
        EXPECT_EQ(ExtElement(audio, 5), (Bytes{0x01, 0x02})) << "other elements kept";
        Bytes aac = Payload(audio);
        ASSERT_EQ(aac.size(), adts_frame.size());
        EXPECT_NE(aac, adts_frame);
        uint8_t iv[16] = {};
        // The first 16 bytes are clear, and so is a tail shorter than a block: of 100 bytes, 80
        // are decrypted and the last 4 left alone.
        DecryptBlocks(key, &aac[16], (aac.size() - 16) / 16 * 16, iv);
        EXPECT_EQ(aac, adts_frame);
        EXPECT_EQ(Payload(got[{kVideoSsrc, 1}]), kSps) << "parameter sets stay clear";
        Bytes slice = Payload(got[{kVideoSsrc, 2}]);
        EXPECT_NE(slice, idr);
        // Both sides are compared without escape bytes, as encrypted data may need escapes at
        // other places than the original.
        EXPECT_EQ(DecryptSlice(key, slice), vextest::H264Unescape(idr));
        // Puts the unit's header together again from the fragment: top three bits from its first
        // byte, type from its second.
        Bytes nal = {static_cast<uint8_t>((Payload(got[{kVideoSsrc, 3}])[0] & 0xE0) |
                                          (Payload(got[{kVideoSsrc, 3}])[1] & 0x1F))};
        for (uint16_t seq = 3; seq < 6; ++seq) {
            Bytes fu = Payload(got[{kVideoSsrc, seq}]);
            EXPECT_EQ(fu[1] & 0xC0, seq == 3 ? 0x80 : seq == 5 ? 0x40 : 0);
            nal.insert(nal.end(), fu.begin() + 2, fu.end());
        }
        // Block positions count from the start of the whole unit, so the fragments have to be
        // joined before anything is decrypted.
        EXPECT_EQ(DecryptSlice(key, nal), vextest::H264Unescape(big_idr));
    }
    // A resend is the encrypted packet.
    rtcp::Nack nack;
    nack.SetMediaSsrc(kVideoSsrc);
    const uint16_t ids[] = {2};
    nack.SetPacketIds(ids, 1);
    // This client has already read its six packets, so the next RTP packet is the resend.
    early.Send(sfu_.port(), nack.Build());
    auto resent = RecvMatching(early, IsRtp);
    ASSERT_TRUE(resent);
    EXPECT_EQ(DecryptSlice(key, Payload(*resent)), vextest::H264Unescape(idr));
}

// What clients can make the relay keep is bounded: streams, subscribers of one URL and
// subscriptions of one client.
TEST(RelayBoundsTest, PublicationsAndSubscriptionsStopAtTheirBounds) {
    // The send callback drops what it is given; the bounds are read from return values and
    // queries, without a server.
    Relay relay(1, [](const Endpoint&, const Bytes&) {});
    const Endpoint publisher{"127.0.0.1", 1000};
    auto url = [](size_t i) { return "rtmp://example.test/live/s" + std::to_string(i); };
    for (size_t i = 0; i < Relay::kMaxPublications; ++i) {
        ASSERT_TRUE(relay.OnPublish(publisher, url(i), Offer())) << i;
    }
    EXPECT_FALSE(relay.OnPublish(publisher, url(Relay::kMaxPublications), Offer()));
    // At the bound, a URL already published can still be published again from another endpoint. It
    // replaces the old entry, as the count of two streams for each publication shows.
    EXPECT_TRUE(relay.OnPublish(Endpoint{"127.0.0.1", 1001}, url(0), Offer()));
    EXPECT_EQ(relay.Stats().size(), 2 * Relay::kMaxPublications);

    const struct {
        const char* what;
        size_t bound;
        bool sameClient;
    } cases[] = {{"per url", Relay::kMaxSubscribersPerUrl, false},
                 {"per client", Relay::kMaxSubscriptionsPerClient, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay.Clear();
        // Publishes one stream more than a client may subscribe to, so that the last subscribe is
        // turned away by the bound and not for want of a stream.
        for (size_t i = 0; i <= Relay::kMaxSubscriptionsPerClient; ++i) {
            ASSERT_TRUE(relay.OnPublish(publisher, url(i), Offer()));
        }
        auto client = [&](size_t i) {
            // Either one client takes many URLs or many clients, told apart by port, take one URL,
            // so that one bound is reached at a time.
            return Endpoint{"127.0.0.2", static_cast<uint16_t>(c.sameClient ? 2000 : 2000 + i)};
        };
        auto target = [&](size_t i) { return c.sameClient ? url(i) : url(0); };
        for (size_t i = 0; i < c.bound; ++i) {
            relay.OnSubscribe(client(i), target(i), MiniSdp{});
            ASSERT_FALSE(relay.SubscribedSsrcs(client(i), target(i)).empty()) << i;
        }
        // A subscribe over the bound is seen by its missing SSRCs.
        relay.OnSubscribe(client(c.bound), target(c.bound), MiniSdp{});
        EXPECT_TRUE(relay.SubscribedSsrcs(client(c.bound), target(c.bound)).empty());
        // Subscribing again to what it has already does not count twice.
        relay.OnSubscribe(client(0), target(0), MiniSdp{});
        // The table is full at this point, so the repeated subscribe passes only if it is
        // recognised as one already held.
        EXPECT_FALSE(relay.SubscribedSsrcs(client(0), target(0)).empty());
    }
}

TEST(ServerBoundsTest, RecordsAreBoundedByDefault) {
    // Minutes of audio and video at a few Mbit/s (some 400 datagrams a second) fit.
    EXPECT_NE(Options().max_records, 0u);
    // Four minutes at that rate make 4 * 60 * 400 = 96000 records.
    EXPECT_GE(Options().max_records, 4u * 60 * 400);
}

TEST(DescribeTest, RequestsKeepTheirSecretsOut) {
    Received r;
    r.kind = DatagramKind::kSignalling;
    Message m;
    m.subtype = kCon;
    m.kind = kRequest;
    m.url = "rtmp://example.test/live/s?token=urlsecret";
    m.session = SessionParams{};
    m.session->token = "sessionsecret";
    r.msg = m;
    const std::string line = Describe(r, r.at);
    // The URL is shown up to its query, which is where the token is.
    EXPECT_NE(std::string::npos, line.find(" url=rtmp://example.test/live/s")) << line;
    // The session token appears by its length alone, 13 characters.
    EXPECT_NE(std::string::npos, line.find(" token_length=13")) << line;
    // Both tokens contain this word, so one search covers the URL's and the session's.
    EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

}  // namespace
}  // namespace testsfu
