/*
 * Tests packet impairment twice: as a bare model and inside a running server. The model tests feed
 * packets at simulated times and judge the returned delivery times, where an empty list means lost
 * and two entries mean duplicated, so no real waiting is involved. The wire tests send datagrams
 * between raw clients and the server, with impairments set per direction and client. They rely on
 * the server's own counts where the kernel could drop datagrams too.
 */
#include "testsfu/impairment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "support/raw_rtp.h"
#include "support/subscribe_offer.h"
#include "testsfu/raw_client.h"
#include "testsfu/test_sfu.h"

namespace testsfu {
namespace {

using std::chrono::milliseconds;
using TimePoint = Impairment::Clock::time_point;

constexpr int kPackets = 4000;

// Entry i of both vectors belongs to packet i. An empty delivery list means the packet was lost,
// and two times mean it was duplicated.
struct Fate {
    int sent = 0;
    std::vector<std::vector<TimePoint>> deliveries;  // per packet
    std::vector<TimePoint> offered;
};

// Offers `count` packets of `bytes`, one every `gap`, on a simulated clock.
Fate Offer(const ImpairmentConfig& c, int count = kPackets, size_t bytes = 200,
           std::chrono::microseconds gap = std::chrono::milliseconds(1)) {
    // A new model per call starts the random sequence from the seed again, which is what makes two
    // runs comparable.
    Impairment imp(c);
    Fate f;
    TimePoint t{};
    for (int i = 0; i < count; ++i, t += gap) {
        f.offered.push_back(t);
        f.deliveries.push_back(imp.Admit(bytes, t));
    }
    f.sent = count;
    return f;
}

double LossRate(const Fate& f) {
    size_t lost = std::count_if(f.deliveries.begin(), f.deliveries.end(),
                                [](const auto& d) { return d.empty(); });
    return static_cast<double>(lost) / f.sent;
}

TEST(ImpairmentTest, RandomLossMatchesItsRateAndRepeatsWithTheSeed) {
    for (double loss : {0.02, 0.1, 0.3}) {
        ImpairmentConfig c;
        c.loss = loss;
        c.seed = 7;
        Fate f = Offer(c);
        // Binomial deviation over 4000 packets is under 0.008; the bound is several times that.
        EXPECT_NEAR(LossRate(f), loss, 0.04) << loss;
        EXPECT_EQ(Offer(c).deliveries, f.deliveries) << "same seed, same fate";
        c.seed = 8;
        EXPECT_NE(Offer(c).deliveries, f.deliveries);
    }
    // A default config loses nothing.
    EXPECT_EQ(LossRate(Offer(ImpairmentConfig{})), 0.0);
}

TEST(ImpairmentTest, GilbertElliottLossComesInBursts) {
    ImpairmentConfig c;
    c.gilbert = true;
    c.good_to_bad = 0.02;
    c.bad_to_good = 0.25;
    // No loss in the good state and certain loss in the bad one, so the lost packets show exactly
    // how long the bad state lasts.
    c.loss_good = 0;
    c.loss_bad = 1;
    c.seed = 3;
    // About 0.074 of 20000 packets, near 1480, should be lost in some 370 bursts, enough for a
    // steady average.
    Fate f = Offer(c, 20000);
    // Stationary share of the bad state: 0.02 / (0.02 + 0.25); mean burst length 1 / 0.25.
    EXPECT_NEAR(LossRate(f), 0.02 / 0.27, 0.03);
    int bursts = 0, lost = 0;
    for (size_t i = 0; i < f.deliveries.size(); ++i) {
        if (!f.deliveries[i].empty()) continue;
        ++lost;
        // A burst starts at a lost packet whose predecessor arrived: losses at 2, 3 and 7 make
        // three lost packets in two bursts.
        if (i == 0 || !f.deliveries[i - 1].empty()) ++bursts;
    }
    ASSERT_GT(bursts, 0);
    EXPECT_NEAR(static_cast<double>(lost) / bursts, 4.0, 1.5);
}

TEST(ImpairmentTest, DelayWithJitterKeepsOrderAndStaysInRange) {
    ImpairmentConfig c;
    c.delay_ms = 40;
    c.jitter_ms = 10;
    Fate f = Offer(c);
    TimePoint last{};
    double total_ms = 0;
    for (int i = 0; i < f.sent; ++i) {
        // Stops the test before the [0] below could read an empty list.
        ASSERT_EQ(f.deliveries[i].size(), 1u);
        auto d =
            std::chrono::duration<double, std::milli>(f.deliveries[i][0] - f.offered[i]).count();
        // Suppose packet 0 draws 50 ms and packet 1, offered at 1 ms, draws 40. It would be due at
        // 41 ms but has to wait until 50, a delay of 49. Waiting for an earlier packet can
        // therefore never push a delay past 50 ms.
        EXPECT_GE(d, 40.0);
        EXPECT_LE(d, 50.0);
        EXPECT_GE(f.deliveries[i][0], last);
        last = f.deliveries[i][0];
        total_ms += d;
    }
    // Holding order pushes the mean above the middle of the range, never past its top.
    EXPECT_GT(total_ms / f.sent, 44.0);
}

TEST(ImpairmentTest, ReorderingAndDuplicationMatchTheirRates) {
    ImpairmentConfig c;
    c.reorder = 0.1;
    // Packets are offered 1 ms apart, so one held for 5 ms is overtaken by the next unless that is
    // held too.
    c.reorder_ms = 5;
    c.duplicate = 0.05;
    c.seed = 11;
    Fate f = Offer(c);
    int late = 0, doubled = 0;
    for (int i = 0; i < f.sent; ++i) {
        ASSERT_FALSE(f.deliveries[i].empty());
        doubled += f.deliveries[i].size() == 2;
        // Held back: it arrives after the packet offered next.
        late += i + 1 < f.sent && f.deliveries[i][0] > f.deliveries[i + 1][0];
    }
    // Two neighbours that are both held keep their order, so a late packet also needs a next one
    // that is not held: 0.1 * 0.9.
    EXPECT_NEAR(static_cast<double>(late) / f.sent, 0.1 * 0.9, 0.03);
    EXPECT_NEAR(static_cast<double>(doubled) / f.sent, 0.05, 0.02);
}

TEST(ImpairmentTest, RateLimitPacesAndDropsAtTheQueueLimit) {
    struct Case {
        size_t queue_bytes;
        int queue_ms;
        double max_wait_ms;
    };
    // 1000-byte packets offered at 8 Mbit/s into 800 kbit/s: one leaves every 10 ms.
    for (const Case& k : {Case{20000, 0, 200.0}, Case{0, 50, 60.0}}) {
        // 800 kbit/s is 100 bytes per ms. A 20000-byte queue thus drains in 200 ms, while a 50 ms
        // limit allows that wait plus 10 ms to send the packet itself.
        ImpairmentConfig c;
        c.rate_kbps = 800;
        c.queue_bytes = k.queue_bytes;
        c.queue_ms = k.queue_ms;
        Fate f = Offer(c, 3000, 1000);
        std::vector<TimePoint> out;
        for (int i = 0; i < f.sent; ++i) {
            if (f.deliveries[i].empty()) continue;
            auto wait =
                std::chrono::duration<double, std::milli>(f.deliveries[i][0] - f.offered[i]);
            EXPECT_LE(wait.count(), k.max_wait_ms);
            out.push_back(f.deliveries[i][0]);
        }
        // 3 s of offer at 100 packets/s, plus what the queue held at the end.
        EXPECT_GE(out.size(), 300u);
        // 300 packets leave in 3 s and a 20000-byte queue holds 20 more, so about 320 is the most
        // to expect.
        EXPECT_LE(out.size(), 325u);
        for (size_t i = 1; i < out.size(); ++i) {
            // Holds across dropped packets too, since only delivered ones are in the list.
            EXPECT_GE(out[i] - out[i - 1], milliseconds(10));
        }
    }
    // Without queue settings a rate limit still drops once a second of traffic waits.
    ImpairmentConfig c;
    c.rate_kbps = 800;
    Fate f = Offer(c, 3000, 1000);
    size_t delivered = 0;
    for (int i = 0; i < f.sent; ++i) {
        if (f.deliveries[i].empty()) continue;
        ++delivered;
        const std::chrono::duration<double, std::milli> wait = f.deliveries[i][0] - f.offered[i];
        EXPECT_LE(wait.count(), 1010.0);
    }
    // 300 packets sent in 3 s plus about 100 still waiting, which is one second of traffic.
    EXPECT_GE(delivered, 390u);
    EXPECT_LE(delivered, 410u);
}

TEST(ImpairmentTest, PeriodicLossDropsEveryNthPacketOfEachStreamOfItsKind) {
    // Rounds of one packet of each stream and a datagram of no stream; the 10th, 20th and 30th
    // packet of each stream of the kind is lost, nothing else. Two clients receive the same
    // SSRC: each counts its own.
    const Endpoint a{"127.0.0.1", 4000};
    const Endpoint b{"127.0.0.1", 4001};
    const MediaPacket streams[] = {
        {a, 1, MediaKind::kAudio}, {b, 1, MediaKind::kAudio}, {a, 2, MediaKind::kVideo}};
    for (MediaKind kind : {MediaKind::kAny, MediaKind::kAudio, MediaKind::kVideo}) {
        ImpairmentConfig c;
        c.drop_every = 10;
        c.drop_kind = kind;
        // Periodic loss on its own is enough to make a config active.
        ASSERT_TRUE(c.active());
        Impairment imp(c);
        std::vector<int> lost[3];
        int lost_other = 0;
        for (int round = 1; round <= 30; ++round) {
            // With one counter per SSRC, a and b would share the count of SSRC 1: the 10th packet
            // would be b's in round 5, and a would lose none.
            for (int i = 0; i < 3; ++i) {
                if (imp.Admit(200, TimePoint{}, streams[i]).empty()) lost[i].push_back(round);
            }
            // Without a media description the packet belongs to no stream, so it must neither be
            // dropped nor advance a counter.
            lost_other += imp.Admit(200, TimePoint{}).empty();
        }
        for (int i = 0; i < 3; ++i) {
            const bool acts = kind == MediaKind::kAny || kind == streams[i].kind;
            const std::vector<int> want = acts ? std::vector<int>{10, 20, 30} : std::vector<int>{};
            EXPECT_EQ(lost[i], want) << static_cast<int>(kind) << " stream " << i;
        }
        EXPECT_EQ(lost_other, 0);
        // Each affected stream loses 3 of its 30 packets: three streams give 9, the two audio
        // streams 6, the video stream 3.
        EXPECT_EQ(imp.lost(), kind == MediaKind::kAny ? 9u : kind == MediaKind::kAudio ? 6u : 3u);
    }
}

TEST(ImpairmentTest, ParsesItsText) {
    ImpairmentConfig c;
    std::string error;
    ASSERT_TRUE(
        ParseImpairment("loss=0.1,delay=20,jitter=5,reorder=0.01,reorder-ms=30,dup=0.02,rate=500,"
                        "queue-bytes=10000,queue-ms=100,seed=9",
                        &c, &error))
        << error;
    EXPECT_EQ(c.loss, 0.1);
    EXPECT_EQ(c.delay_ms, 20);
    EXPECT_EQ(c.jitter_ms, 5);
    EXPECT_EQ(c.reorder_ms, 30);
    EXPECT_EQ(c.rate_kbps, 500);
    EXPECT_EQ(c.queue_bytes, 10000u);
    EXPECT_EQ(c.queue_ms, 100);
    EXPECT_EQ(c.seed, 9u);
    // The four values are separated by slashes; the second is bad_to_good and the fourth loss_bad.
    ASSERT_TRUE(ParseImpairment("ge=0.01/0.3/0/0.9", &c, &error)) << error;
    EXPECT_TRUE(c.gilbert);
    EXPECT_EQ(c.bad_to_good, 0.3);
    EXPECT_EQ(c.loss_bad, 0.9);
    ASSERT_TRUE(ParseImpairment("drop-every=10,drop-kind=audio", &c, &error)) << error;
    EXPECT_EQ(c.drop_every, 10);
    EXPECT_EQ(c.drop_kind, MediaKind::kAudio);
    // Covers a probability above 1, negative numbers, an unknown key, too few ge values, an
    // unknown kind and keys without a value.
    for (const char* bad : {"loss=2", "delay=-1", "nonsense=1", "ge=0.1/0.2", "loss",
                            "drop-every=-1", "drop-kind=data", "drop-kind"}) {
        EXPECT_FALSE(ParseImpairment(bad, &c, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// On the wire: only the impaired client loses and gets duplicates, in about their shares,
// and a datagram lost toward the server is recorded but never acted on.
TEST(ImpairmentWireTest, ActsPerClientAndDirection) {
    TestSfu sfu;
    ASSERT_TRUE(sfu.Start());
    RawClient impaired, clean;
    ImpairmentConfig c;
    c.loss = 0.2;
    c.duplicate = 0.1;
    c.seed = 5;
    sfu.SetImpairment(Direction::kToClient, c, impaired.endpoint());
    // Outside the sequence numbers 0 to 1999 used below, so it can only mean the end.
    constexpr uint16_t kMarker = 0xFFFF;
    auto rtp = [](uint16_t seq) {
        // A bare 12-byte RTP header: version 2, payload type 96, the sequence number in bytes 2
        // and 3, a zero timestamp and SSRC 1.
        return Bytes{
            0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0,
            0,    1};
    };
    std::map<uint16_t, int> got;
    // Reads while the main thread sends, so the datagrams do not pile up in the socket. It alone
    // touches got until it is joined, and the deadline ends it should the marker go missing.
    std::thread reader([&] {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            auto d = impaired.Recv(milliseconds(100));
            if (!d) continue;
            uint16_t seq = static_cast<uint16_t>((d->bytes[2] << 8) | d->bytes[3]);
            if (seq == kMarker) return;
            got[seq]++;
        }
    });
    const int kCount = 2000;
    int got_clean = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(
            sfu.SendDatagram(rtp(static_cast<uint16_t>(i)), SendOptions::To(impaired.endpoint())));
        ASSERT_TRUE(
            sfu.SendDatagram(rtp(static_cast<uint16_t>(i)), SendOptions::To(clean.endpoint())));
        // Reading after each send keeps at most one datagram waiting, which is why this client can
        // be expected to receive all of them.
        got_clean += clean.Recv().has_value();
    }
    // The shares are judged where the impairment acts: a loaded kernel may drop datagrams on
    // the way to the client on top of it, never add any.
    const auto counts = sfu.GetImpairmentCounts(Direction::kToClient, impaired.endpoint());
    ASSERT_TRUE(counts);
    EXPECT_FALSE(sfu.GetImpairmentCounts(Direction::kToClient, clean.endpoint()));
    // Cleared first so the marker cannot be lost. The counts were taken before this, since a
    // client without an impairment has none.
    sfu.SetImpairment(Direction::kToClient, ImpairmentConfig{}, impaired.endpoint());
    ASSERT_TRUE(sfu.SendDatagram(rtp(kMarker), SendOptions::To(impaired.endpoint())));
    reader.join();
    EXPECT_EQ(got_clean, kCount);
    EXPECT_EQ(counts->offered, static_cast<uint64_t>(kCount));
    EXPECT_NEAR(static_cast<double>(counts->lost) / kCount, 0.2, 0.05);
    // Only packets that were not lost can be duplicated, so the share is taken of the roughly 1600
    // survivors, not of 2000.
    EXPECT_NEAR(static_cast<double>(counts->duplicated) / (kCount - counts->lost), 0.1, 0.04);
    int copies = 0;
    for (const auto& g : got) copies += g.second;
    // Upper bounds only: distinct numbers cannot exceed the survivors, nor copies the survivors
    // plus duplicates.
    EXPECT_LE(got.size(), kCount - counts->lost);
    EXPECT_LE(static_cast<uint64_t>(copies), kCount - counts->lost + counts->duplicated);
    EXPECT_GT(got.size(), 0u);

    ImpairmentConfig drop_all;
    drop_all.loss = 1;
    sfu.SetImpairment(Direction::kToServer, drop_all, clean.endpoint());
    clean.Send(sfu.port(), WrapApp(kHebt, 1, TlvWriter(kRequest, 1).data()));
    // The impairment may be removed only once the server has recorded message 1; otherwise that
    // message could arrive unimpaired and be answered.
    EXPECT_TRUE(sfu.WaitFor(IsMsgId(kHebt, kRequest, 1), kWait));
    sfu.SetImpairment(Direction::kToServer, ImpairmentConfig{}, clean.endpoint());
    clean.Send(sfu.port(), WrapApp(kHebt, 1, TlvWriter(kRequest, 2).data()));
    // Handled in order, so an answer to the lost one would come first.
    auto answer = clean.Recv();
    ASSERT_TRUE(answer && answer->msg);
    EXPECT_EQ(answer->msg->msg_id, 2);
}

// The server knows the kind of each stream it relays, both ways: every 10th video packet
// of the publisher's uplink is lost and every 10th audio packet to the subscriber.
TEST(ImpairmentWireTest, PeriodicLossFindsTheKindOfRelayedStreams) {
    TestSfu sfu;
    ASSERT_TRUE(sfu.Start());
    RawClient pub, sub;
    const char kUrl[] = "rtmp://example.test/live/periodic";
    constexpr uint32_t kAudioSsrc = 0xA1A1A1A1;
    constexpr uint32_t kVideoSsrc = 0xB1B1B1B1;
    const MiniSdp offer = vextest::AudioAndVideoOffer(kAudioSsrc, kVideoSsrc);
    auto request = [&](const RawClient& c, uint8_t subtype, uint16_t id, bool withOffer) {
        TlvWriter body;
        body.Put(3, std::string(kUrl));
        if (withOffer) body.Put(4, EncodeMiniSdp(offer));
        // The writer starts a message with its type and id; the body's fields are then appended
        // behind it.
        Bytes msg = TlvWriter(kRequest, id).data();
        msg.insert(msg.end(), body.data().begin(), body.data().end());
        c.Send(sfu.port(), WrapApp(subtype, 1, msg));
        // Skips datagrams that are not the answer to this request. When Recv gives nothing, the
        // loop ends and an empty result is returned.
        while (auto d = c.Recv()) {
            if (d->msg && d->msg->subtype == subtype && d->msg->msg_id == id) return d->msg;
        }
        return std::optional<Message>();
    };
    auto published = request(pub, kPub, 1, true);
    ASSERT_TRUE(published && published->code == 200);
    auto subscribed = request(sub, kSub, 2, false);
    ASSERT_TRUE(subscribed && subscribed->code == 200);
    // The subscriber gets SSRCs of the server's choosing, so they are asked for here. Entry 1 is
    // taken as the video stream below.
    const std::vector<uint32_t> ssrcs = sfu.SubscribedSsrcs(sub.endpoint(), kUrl);
    ASSERT_EQ(ssrcs.size(), 2u);

    ImpairmentConfig c;
    c.drop_every = 10;
    c.drop_kind = MediaKind::kAudio;
    sfu.SetImpairment(Direction::kToClient, c, sub.endpoint());
    // The same config is reused with another kind, so audio loses packets only on the way down and
    // video only on the way up.
    c.drop_kind = MediaKind::kVideo;
    sfu.SetImpairment(Direction::kToServer, c, pub.endpoint());
    // Hides the file-wide constant. The last number, 54, must not be a dropped one, because the
    // receive loop waits for it: the 10th, 20th and so on are 9, 19, 29, 39 and 49.
    constexpr int kPackets = 55;
    for (int i = 0; i < kPackets; ++i) {
        pub.Send(sfu.port(), vextest::RawRtp(111, static_cast<uint16_t>(i), 960u * i, kAudioSsrc,
                                             Bytes(40, 1)));
        pub.Send(sfu.port(), vextest::RawRtp(100, static_cast<uint16_t>(i), 3000u * i, kVideoSsrc,
                                             Bytes(300, 2)));
    }
    // Order is kept, so everything relayed has arrived with the last video packet.
    std::map<uint32_t, std::vector<int>> got;
    // The empty check comes first because back() on an empty vector is undefined, and operator[]
    // creates such a vector on first use.
    while (got[ssrcs[1]].empty() || got[ssrcs[1]].back() != kPackets - 1) {
        auto d = sub.Recv();
        ASSERT_TRUE(d);
        // Other datagrams, which have no SSRC at bytes 8 to 11 of an RTP header, are passed over.
        if (Classify(d->bytes.data(), d->bytes.size()) != DatagramKind::kRtp) continue;
        const uint32_t ssrc = (uint32_t{d->bytes[8]} << 24) | (uint32_t{d->bytes[9]} << 16) |
                              (uint32_t{d->bytes[10]} << 8) | d->bytes[11];
        got[ssrc].push_back((d->bytes[2] << 8) | d->bytes[3]);
    }
    std::vector<int> want;
    for (int i = 0; i < kPackets; ++i) {
        // Numbers start at 0, so the 10th packet is number 9.
        if (i % 10 != 9) want.push_back(i);
    }
    // Both streams show the same gaps although they were lost on different sides, since the relay
    // keeps the publisher's sequence numbers.
    EXPECT_EQ(got[ssrcs[0]], want);
    EXPECT_EQ(got[ssrcs[1]], want);
    const auto down = sfu.GetImpairmentCounts(Direction::kToClient, sub.endpoint());
    const auto up = sfu.GetImpairmentCounts(Direction::kToServer, pub.endpoint());
    ASSERT_TRUE(down && up);
    // 55 / 10 rounds down to 5 lost packets in each direction.
    EXPECT_EQ(down->lost, static_cast<uint64_t>(kPackets / 10));
    EXPECT_EQ(up->lost, static_cast<uint64_t>(kPackets / 10));
}

}  // namespace
}  // namespace testsfu
