/*
 * Tests the bandwidth estimation path from transport feedback to the rates handed to the audio and
 * video senders. The adapter tests match feedback against the send records of simulated senders
 * and check arrival times, losses and base time wrap. The controller tests mostly run a LinkSim,
 * which passes simulated traffic and feedback through a CongestionController, and then read the
 * targets the senders received. One test skips the simulation and feeds the controller random
 * feedback directly. Roundtrip passes feedback through its wire form, because parsing changes how
 * the base time reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/engine_service.h"
#include "link_sim.h"
#include "media/rtcp/transport_feedback.h"
#include "send/bwe/congestion_controller.h"
#include "send/bwe/transport_feedback_adapter.h"
#include "support/recording_sink.h"

namespace {

using netsdk::webrtc::rtcp::TransportFeedback;
using vextest::SimAudioSender;
using vextest::SimVideoSender;

constexpr int64_t kTickUs = 64000;
// The feedback base time is a 24-bit count of 64 ms ticks, so it wraps after about 12.4 days.
constexpr int64_t kWrapTicks = int64_t{1} << 24;

TEST(ConstantsTest, ExportedValues) {
    EXPECT_EQ(vexqorm::kMinBitrate, 100000);
    EXPECT_EQ(vexqorm::kMaxBitrate, 6000000);
    EXPECT_DOUBLE_EQ(vexqorm::kMinBitrateMultiplier, 0.2);
    EXPECT_EQ(vexqorm::bwDiffThreshold, 20000);
    EXPECT_FLOAT_EQ(vexqorm::bwDiffPercentThreshold, 0.05f);
    EXPECT_DOUBLE_EQ(vexqorm::bwDeltaThreshold, 0.2);
}

TEST(SaturatingTest, DifferencesWithNoneSaturate) {
    using vexqorm::kMinusInfinity;
    using vexqorm::kPlusInfinity;
    EXPECT_EQ(vexqorm::SatSub(1000, kMinusInfinity), kPlusInfinity);
    EXPECT_EQ(vexqorm::SatSub(1000, kPlusInfinity), kMinusInfinity);
    // Two equal infinities give 0, so comparing two packets that both lack a time yields no
    // difference.
    EXPECT_EQ(vexqorm::SatSub(kPlusInfinity, kPlusInfinity), 0);
    // Finite operands saturate as well when their difference would pass the end of the range.
    EXPECT_EQ(vexqorm::SatSub(kPlusInfinity - 1, -10), kPlusInfinity);
    EXPECT_EQ(vexqorm::SatSub(kMinusInfinity + 1, 10), kMinusInfinity);
    EXPECT_EQ(vexqorm::SatSub(5, 7), -2);
    EXPECT_EQ(vexqorm::SatAbs(kMinusInfinity), kPlusInfinity);
}

// Feedback through the wire format, as the participant hands it over.
std::unique_ptr<TransportFeedback> Roundtrip(const TransportFeedback& feedback) {
    // Parsing may yield null, so a caller should check the result before using it.
    std::vector<uint8_t> bytes = feedback.Build();
    return TransportFeedback::ParseFrom(bytes.data(), bytes.size());
}

class AdapterTest : public ::testing::Test {
protected:
    // The adapter keeps pointers to both senders, so they are declared before it and outlive it.
    AdapterTest() : audio(80), video(500000), adapter(&audio, &video) {}

    SimAudioSender audio;
    SimVideoSender video;
    vexqorm::TransportFeedbackAdapter adapter;
};

TEST_F(AdapterTest, MissingPacketsAndSendRecords) {
    // Audio and video draw on one transport numbering: 11 is audio, the rest video. The feedback
    // skips 11 and 12, which makes them lost, and reports 14, which nobody sent.
    video.OnSent(10, 5000, 1200, 10);
    audio.OnSent(11, 5001, 100);
    video.OnSent(12, 5002, 1200, 12);
    video.OnSent(13, 5003, 1200, 13);
    TransportFeedback feedback;
    feedback.SetBase(10, 40 * kTickUs);
    feedback.AddReceivedPacket(10, 40 * kTickUs + 20000);
    feedback.AddReceivedPacket(13, 40 * kTickUs + 30000);
    feedback.AddReceivedPacket(14, 40 * kTickUs + 31000);
    auto parsed = Roundtrip(feedback);
    ASSERT_TRUE(parsed);

    vexqorm::TransportPacketsFeedback report = adapter.ProcessTransportFeedback(*parsed, 7000);
    EXPECT_EQ(report.feedback_time_ms, 7000);
    // 14 has no send record and is left out.
    ASSERT_EQ(report.packet_feedbacks.size(), 4u);
    // The last vector covers the whole range 10 to 14, including the number without a send record.
    EXPECT_EQ(adapter.LastPacketFeedbackVector().size(), 5u);
    const auto& p = report.packet_feedbacks;
    // The first report ties its remote base time to the local feedback time, so arrival is 7000
    // plus the 20 ms offset from the base.
    EXPECT_EQ(p[0].receive_time_ms, 7000 + 20);
    EXPECT_FALSE(p[1].IsReceived());
    EXPECT_TRUE(p[1].audio);
    EXPECT_EQ(p[1].sent_packet.size, 100);
    EXPECT_FALSE(p[2].IsReceived());
    EXPECT_FALSE(p[2].audio);
    EXPECT_EQ(p[3].receive_time_ms, 7000 + 30);
    EXPECT_EQ(p[3].sent_packet.send_time_ms, 5003);
    EXPECT_EQ(report.LostWithSendInfo().size(), 2u);
    EXPECT_EQ(report.SortedByReceiveTime().size(), 2u);
}

TEST_F(AdapterTest, BaseTimeWrapAdvancesByTheShortDistance) {
    struct Case {
        const char* name;
        bool through_wire;
    };
    // Through the wire the 24-bit base time reads back signed (negative near the wrap).
    for (const Case& c : {Case{"built", false}, Case{"parsed", true}}) {
        // Each case needs a new adapter, because the first report sets the time reference for the
        // ones that follow.
        vexqorm::TransportFeedbackAdapter fresh(&audio, &video);
        video.OnSent(100, 5000, 1000, 100);
        video.OnSent(101, 5100, 1000, 101);

        TransportFeedback first;
        first.SetBase(100, (kWrapTicks - 1) * kTickUs);
        first.AddReceivedPacket(100, (kWrapTicks - 1) * kTickUs);
        TransportFeedback second;
        // The base goes from tick 2^24 - 1 to 2^24 + 2, which a 24-bit field holds as 2. The short
        // distance is 3 ticks, or 192 ms, so the second packet lands at 9192 even though its
        // report is handled at 20000.
        second.SetBase(101, kWrapTicks * kTickUs + 2 * kTickUs);
        second.AddReceivedPacket(101, kWrapTicks * kTickUs + 2 * kTickUs);

        std::unique_ptr<TransportFeedback> a = c.through_wire ? Roundtrip(first) : nullptr;
        std::unique_ptr<TransportFeedback> b = c.through_wire ? Roundtrip(second) : nullptr;
        if (c.through_wire) {
            // All 24 bits set reads back as -1 tick, so the parsed case starts from a negative
            // base.
            ASSERT_LT(a->GetBaseTimeUs(), 0) << c.name;
        }
        auto r1 = fresh.ProcessTransportFeedback(c.through_wire ? *a : first, 9000);
        // A report arriving late must still be placed by the remote base time.
        auto r2 = fresh.ProcessTransportFeedback(c.through_wire ? *b : second, 20000);
        ASSERT_EQ(r1.packet_feedbacks.size(), 1u);
        ASSERT_EQ(r2.packet_feedbacks.size(), 1u);
        EXPECT_EQ(r1.packet_feedbacks[0].receive_time_ms, 9000) << c.name;
        EXPECT_EQ(r2.packet_feedbacks[0].receive_time_ms, 9000 + 3 * 64) << c.name;
    }
}

TEST_F(AdapterTest, LossRecoveryReportsEveryPacketToTheVideoSender) {
    struct RecordingVideo : SimVideoSender {
        RecordingVideo() : SimVideoSender(500000) {}
        void ReadFeedbackPacket(uint16_t seq, bool lost) override {
            // A lost packet is stored as its negated number. Zero would look the same either way,
            // so the sequence under test has to avoid it.
            reads.push_back(lost ? -seq : seq);
        }
        void UpdateStatus(int64_t now_ms) override { status = now_ms; }
        std::vector<int> reads;
        int64_t status = 0;
    } recording;
    // The fixture's adapter points at the plain video sender, so the recording one needs an
    // adapter of its own.
    vexqorm::TransportFeedbackAdapter with_recovery(&audio, &recording);
    with_recovery.LossRecOpt(true);
    TransportFeedback feedback;
    feedback.SetBase(5, 0);
    feedback.AddReceivedPacket(5, 1000);
    feedback.AddReceivedPacket(7, 2000);
    with_recovery.ProcessTransportFeedback(feedback, 4321);
    // None of these numbers has a send record, yet each is reported, including the gap at 6.
    EXPECT_EQ(recording.reads, (std::vector<int>{5, -6, 7}));
    EXPECT_EQ(recording.status, 4321);
}

TEST(TransportPacketsFeedbackTest, ReceiveTimeOrderIntoKeptStorage) {
    struct Packet {
        uint16_t seq;
        int64_t send_ms;
        int64_t receive_ms;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<uint16_t> order;
    };
    // An infinite receive time is how a packet result says that the packet never arrived.
    const int64_t lost = vexqorm::kPlusInfinity;
    // Order is by receive time, then by send time: 8 and 9 both arrive at 70, but 9 was sent at 12
    // and goes first. Packets 11 and 12 tie on both and stay as reported.
    const std::vector<Case> cases = {
        {"in order, lost left out",
         {{1, 10, 50}, {2, 11, lost}, {3, 12, 52}, {4, 13, 53}},
         {1, 3, 4}},
        {"late arrival", {{5, 10, 60}, {6, 11, 55}, {7, 12, 61}}, {6, 5, 7}},
        {"same receive time by send time", {{8, 14, 70}, {9, 12, 70}, {10, 13, 69}}, {10, 9, 8}},
        {"full ties keep the report order",
         {{11, 20, 80}, {12, 20, 80}, {13, 19, 81}, {14, 20, 79}},
         {14, 11, 12, 13}},
        {"shorter than the last", {{15, 30, 90}}, {15}},
    };
    // One vector for every report, as the controller keeps it.
    std::vector<vexqorm::PacketResult> kept;
    for (const Case& c : cases) {
        vexqorm::TransportPacketsFeedback report;
        for (const Packet& p : c.packets) {
            vexqorm::PacketResult result;
            result.sent_packet.sequence_number = p.seq;
            result.sent_packet.send_time_ms = p.send_ms;
            result.receive_time_ms = p.receive_ms;
            report.packet_feedbacks.push_back(result);
        }
        // The output vector still holds the previous case's packets, so the call has to replace
        // them. The last case shrinks from four entries to one and would expose leftovers.
        report.SortedByReceiveTime(&kept);
        const std::vector<vexqorm::PacketResult> fresh = report.SortedByReceiveTime();
        std::vector<uint16_t> kept_order;
        std::vector<uint16_t> fresh_order;
        for (const vexqorm::PacketResult& r : kept) {
            kept_order.push_back(r.sent_packet.sequence_number);
        }
        for (const vexqorm::PacketResult& r : fresh) {
            fresh_order.push_back(r.sent_packet.sequence_number);
        }
        EXPECT_EQ(kept_order, c.order) << c.name;
        EXPECT_EQ(fresh_order, c.order) << c.name;
    }
}

// At 20 Mbit/s the link has far more room than the starting rates used with it, so the first
// targets follow the initial bitrate and not congestion.
vextest::LinkConfig WideLink(int64_t init_bps, int audio_payload) {
    vextest::LinkConfig config;
    config.schedule = {{0, 20000000}};
    config.one_way_delay_ms = 20;
    config.init_bitrate_bps = init_bps;
    config.audio_payload_bytes = audio_payload;
    return config;
}

// 160-byte audio packets every 20 ms: 64 kbit/s.
constexpr int kAudio64k = 160 - 12 - 8 - 5;

TEST(CongestionControllerTest, RedundancyCapAndVideoFloor) {
    struct Case {
        int64_t init_bps;
        int max_level;
        // Zero means the row makes no check of the video target.
        int64_t video_bps;
    };
    // The first update hands back about the initial rate (plus one increase step).
    for (const Case& c : {Case{500000, 6, 0}, Case{100000, 0, vexqorm::kMinBitrate}}) {
        vextest::LinkSim sim(WideLink(c.init_bps, kAudio64k));
        int64_t t = 0;
        // Steps of 1 ms stop right at the first audio update, before later ones can move the
        // values being compared. The 20000 limit ends the loop if no update comes.
        while (sim.Audio().UpdateCount() == 0 && t < 20000) {
            sim.Run(1);
            ++t;
        }
        ASSERT_LT(t, 20000);
        int rate = sim.Audio().RateAtUpdate();
        ASSERT_NEAR(rate, 64, 2);
        int64_t stable = sim.Video().TotalTarget();
        EXPECT_NEAR(stable, c.init_bps, 1000);
        // The cap is first derived from the measured rate and then pinned to the row's number, so
        // a wrong measurement cannot hide behind a matching formula.
        EXPECT_EQ(sim.Audio().MaxLevel(), std::max<int64_t>(0, stable / (rate * 1000) - 1));
        EXPECT_EQ(sim.Audio().MaxLevel(), c.max_level) << c.init_bps;
        if (c.video_bps > 0) {
            EXPECT_EQ(sim.Video().VideoTarget(), c.video_bps);
        }
    }
}

TEST(CongestionControllerTest, MessagesOnLargeChangesAndOncePerSecond) {
    // Declared before the context, so the handler's target outlives the context that posts to it.
    vextest::RecordingSink sink;
    vexqorm::EngineServiceContext ctx("bwe");
    ctx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &sink);
    vextest::LinkConfig config = WideLink(500000, 40);
    // The link carries only 300 kbit/s against a 500 kbit/s start, which forces the estimate to
    // move and produces both large and small changes.
    config.schedule = {{0, 300000}};
    vextest::LinkSim sim(config, &ctx);
    sim.Run(30000);
    const auto& calls = sim.Video().Calls();
    ASSERT_GE(calls.size(), 2u);

    // Which of the controller's updates must post, by the thresholds and the 1 s interval.
    std::vector<int64_t> expected;
    int64_t last_video = 0;
    // Starting at minus infinity makes the first update post through the time rule, whatever its
    // size.
    int64_t next_message = vexqorm::kMinusInfinity;
    for (const auto& call : calls) {
        int64_t change = std::llabs(call.video_bps - last_video);
        double relative = last_video == 0 ? 0 : static_cast<double>(change) / last_video;
        // Any one condition is enough. Going from 300000 to 318000 changes by 18000, below the
        // absolute limit, but 6 percent is over the relative one.
        if (change > 20000 || relative > 0.05 || call.t_ms > next_message) {
            expected.push_back(call.video_bps);
            next_message = call.t_ms + 1000;
        }
        // The comparison is with the previous update, not the last posted one, so slow drift in
        // small steps posts only through the interval.
        last_video = call.video_bps;
    }
    // Some updates must have been held back; otherwise posting on every update would pass this
    // test too.
    ASSERT_LT(expected.size(), calls.size());
    ASSERT_TRUE(sink.WaitForMessages(expected.size(), std::chrono::seconds(10)));
    // Output stops before the messages are copied, so the count is compared on a settled list.
    ctx.StopMessageOutput();
    auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_NE(messages[i].text.find("code=221,"), std::string::npos) << messages[i].text;
        EXPECT_NE(messages[i].text.find("who=0,"), std::string::npos);
        std::string desc =
            "desc=\"video_stable_target_rate_bps:" + std::to_string(expected[i]) + "\"";
        EXPECT_NE(messages[i].text.find(desc), std::string::npos) << messages[i].text;
    }
}

TEST(CongestionControllerTest, NetworkInfoAfterFirstUpdate) {
    vextest::LinkSim sim(WideLink(800000, 40));
    // Before the first update the stable rate reads -1, which tells "not known yet" from a real
    // rate.
    EXPECT_EQ(sim.Controller().GetNetworkInfo().stable_target_rate_bps, -1);
    sim.Run(8000);
    const vexqorm::NetworkInfo& info = sim.Controller().GetNetworkInfo();
    EXPECT_EQ(info.stable_target_rate_bps, sim.Video().TotalTarget());
    EXPECT_GT(info.round_trip_time_ms, 0);
    EXPECT_GT(info.ack_rate_bps, 0);
    EXPECT_GT(info.delay_bwe_rate_bps, 0);
    // No remote estimate has been given so far, hence -1; the padding rate, by contrast, is a real
    // 0.
    EXPECT_EQ(info.remote_video_bps, -1);
    EXPECT_EQ(info.padding_rate_bps, 0);
    EXPECT_GT(info.audio_send_rate_bps, 0);
    EXPECT_EQ(info.loss_rate, 0);

    sim.Controller().SetRemoteEstimatedBitrate(5000, 150);
    sim.Run(3000);
    // The second argument is in kbit/s: 150 becomes a video target of 150000 bit/s, well below the
    // 800 kbit/s start.
    EXPECT_EQ(sim.Video().VideoTarget(), 150000);
}

TEST(CongestionControllerTest, HostileFeedbackNeverOverflows) {
    // Base times anywhere in the signed 24-bit range, reordered and huge receive deltas,
    // unknown and known numbers: the controller must stay defined (UBSan) and keep its
    // outputs in range.
    SimAudioSender audio(80);
    SimVideoSender video(500000);
    vexqorm::CongestionController controller(nullptr, &audio, &video);
    controller.SetInitBitrate(500000);
    controller.SetTsnParameters("1");
    controller.SetLossRecParameters("1");
    // A fixed seed makes std::mt19937 repeat the same sequence, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 800; ++i) {
        // The base may lie anywhere in 16 bits, and the casts let the following numbers wrap past
        // 65535 to 0.
        uint16_t base = static_cast<uint16_t>(rng());
        for (int k = 0; k < 8; ++k) {
            video.OnSent(static_cast<uint16_t>(base + k), 1 + static_cast<int64_t>(rng() % 100000),
                         1200, i * 8 + k);
        }
        TransportFeedback feedback;
        // Up to four times the 24-bit range, so the wire field folds the value and the parsed base
        // takes both signs.
        int64_t ref_us = static_cast<int64_t>(rng() % (kWrapTicks * 4)) * kTickUs;
        feedback.SetBase(base, ref_us);
        int64_t t_us = ref_us;
        uint16_t seq = base;
        for (int k = 0; k < 10; ++k) {
            // Steps of 1 to 3 leave gaps that count as losses. Ten steps end at least 10 past the
            // base, while send records stop at base + 7, so known and unknown numbers mix.
            seq = static_cast<uint16_t>(seq + 1 + rng() % 3);
            // Arrival moves by up to 8 s in either direction between neighbours, giving reordered
            // and very large deltas.
            t_us += static_cast<int64_t>(rng() % 16000000) - 8000000;
            feedback.AddReceivedPacket(seq, t_us);
        }
        auto parsed = Roundtrip(feedback);
        ASSERT_TRUE(parsed);
        // Every seventh report carries a random local time; the others advance by 37 ms per step,
        // so the clock jumps both ways.
        int64_t now = i % 7 == 0 ? static_cast<int64_t>(rng()) : 1000000 + 37 * i;
        controller.OnTransportFeedbackAt(*parsed, now);
    }
    for (const auto& call : video.Calls()) {
        EXPECT_GE(call.video_bps, vexqorm::kMinBitrate);
        EXPECT_LE(call.total_bps, vexqorm::kMaxBitrate);
    }
}

TEST(CongestionControllerTest, NullTextsAreRefused) {
    vextest::LinkSim sim(WideLink(500000, 40));
    sim.Controller().SetTsnParameters(nullptr);
    sim.Controller().SetLossRecParameters(nullptr);
    sim.Controller().OnTransportFeedback(nullptr);
    // The refused calls must leave the controller usable, so feedback still has to flow
    // afterwards.
    sim.Run(1000);
    EXPECT_GT(sim.FeedbackCount(), 0u);
}

}  // namespace
