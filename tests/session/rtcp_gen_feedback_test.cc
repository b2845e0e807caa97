/*
 * Feeds arrival times and transport sequence numbers into a RemoteEstimator, has it write a
 * transport feedback packet into a buffer and parses that packet back, so most checks rest on what
 * would go on the wire. A successful report uses up the stored points and moves the base past
 * them, which is why many tests send twice. The timing tests shift the engine clock by a test
 * offset while the real clock keeps running, so they repeat a run until no tick disturbs it. The
 * last test also covers the wake-up times of ReceiverReportBuilder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_service.h"
#include "media/rtcp/transport_feedback.h"
#include "osal/osal.h"
#include "session/packet_statistics.h"
#include "session/rtcp_feedback.h"
#include "support/recording_sink.h"

namespace {

using netsdk::webrtc::rtcp::TransportFeedback;
using vexqorm::RemoteEstimator;

class RtcpGenFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override { mEstimator.SetMediaSSRC(0xCAFE, nullptr); }
    // The offset belongs to the engine clock, not to the fixture, so without this reset a later
    // test would start from a moved clock.
    void TearDown() override { OS_ResetTickCountForTest(); }

    // Index starts at zero, so after a successful write it is the packet length that bounds the
    // parse. Null stands both for a refused report and for bytes that do not parse. The call
    // changes the estimator: the points it reports are gone afterwards.
    std::unique_ptr<TransportFeedback> Send() {
        size_t index = 0;
        if (!mEstimator.ProcessFeedBack(mBuffer, &index, sizeof(mBuffer))) {
            return nullptr;
        }
        return TransportFeedback::ParseFrom(mBuffer, index);
    }

    // Lists arrivals without the losses; a lost number shows up as a jump here and is counted in
    // GetPacketStatusCount().
    static std::vector<uint16_t> Seqs(const TransportFeedback& fb) {
        std::vector<uint16_t> seqs;
        for (const auto& p : fb.GetReceivedPackets()) {
            seqs.push_back(p.sequence_number());
        }
        return seqs;
    }

    RemoteEstimator mEstimator;
    uint8_t mBuffer[1024] = {};
};

TEST_F(RtcpGenFeedbackTest, GapIsReportedAndBaseMovesOn) {
    // 10000 ms is not a multiple of 64 (156 steps make 9984), so the base time alone cannot give
    // this arrival back.
    mEstimator.IncomingPacket(10000, 100);
    mEstimator.IncomingPacket(10005, 101);
    mEstimator.IncomingPacket(10020, 103);
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->media_ssrc(), 0xCAFEu);
    EXPECT_EQ(fb->sender_ssrc(), 0u);
    EXPECT_EQ(fb->GetBaseSequence(), 100);
    // The lost 102 takes a status too: 100 to 103 makes four, of which three are arrivals.
    EXPECT_EQ(fb->GetPacketStatusCount(), 4u);
    EXPECT_EQ(Seqs(*fb), (std::vector<uint16_t>{100, 101, 103}));
    // The reference time has 64 ms steps; the first delta makes up the rest.
    EXPECT_EQ(fb->GetBaseTimeUs() + fb->GetReceivedPackets()[0].delta_us(), 10000 * 1000);
    EXPECT_EQ(fb->GetFeedbackSequenceNumber(), 0);
    EXPECT_EQ(fb->GetReceivedPackets()[1].delta_us(), 5000);

    // Points were cleared; the next feedback starts after 103.
    EXPECT_FALSE(Send());
    mEstimator.IncomingPacket(10040, 105);
    fb = Send();
    ASSERT_TRUE(fb);
    // The base is the number after the last one reported, not the first arrival. 104 is therefore
    // covered as lost, and with 105 that makes two statuses.
    EXPECT_EQ(fb->GetBaseSequence(), 104);
    EXPECT_EQ(fb->GetPacketStatusCount(), 2u);
    EXPECT_EQ(fb->GetFeedbackSequenceNumber(), 1);
}

TEST_F(RtcpGenFeedbackTest, RepeatedAndFarAheadNumbersAreIgnored) {
    mEstimator.IncomingPacket(1000, 101);
    testing::internal::CaptureStdout();
    // With a null context the repeat message goes to stdout, so the capture encloses just this
    // call.
    mEstimator.IncomingPacket(1001, 101);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "add repeat point unwrappedSeq 101 transportSequenceNumber 101\n");
    testing::internal::CaptureStdout();
    // 101 + 0x8000 is half of the 16-bit range ahead and is dropped without a message; one less is
    // still accepted. The refused number has to come first: after the accepted one it would be a
    // single step ahead of the newest arrival.
    mEstimator.IncomingPacket(1002, 101 + 0x8000);
    mEstimator.IncomingPacket(1003, 101 + 0x7FFF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(Seqs(*fb), (std::vector<uint16_t>{101, 101 + 0x7FFF}));
}

TEST_F(RtcpGenFeedbackTest, ReorderedPointEndsThePacket) {
    mEstimator.IncomingPacket(1000, 100);
    mEstimator.IncomingPacket(1001, 102);
    // 101 arrives after 102, and a feedback packet cannot step back to a lower number. It is
    // written with 100 and 102 as arrivals, so 101 counts as lost.
    mEstimator.IncomingPacket(1002, 101);
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(Seqs(*fb), (std::vector<uint16_t>{100, 102}));
    // 101 went with the points; the next feedback starts at 103.
    mEstimator.IncomingPacket(1010, 104);
    fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->GetBaseSequence(), 103);
}

// The numbers must be unwrapped before they are ordered; compared as plain 16-bit values, 0 would
// sort before 65534 and become the base.
TEST_F(RtcpGenFeedbackTest, SequenceWrapInOneFeedback) {
    mEstimator.IncomingPacket(1000, 65534);
    mEstimator.IncomingPacket(1001, 65535);
    mEstimator.IncomingPacket(1002, 0);
    mEstimator.IncomingPacket(1003, 1);
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->GetBaseSequence(), 65534);
    EXPECT_EQ(Seqs(*fb), (std::vector<uint16_t>{65534, 65535, 0, 1}));
}

TEST_F(RtcpGenFeedbackTest, DueMoreThanIntervalAfterFirstPacket) {
    EXPECT_FALSE(mEstimator.NeedSendFeedBack());
    // The engine clock keeps running under the test offset: a run counts only when no tick
    // fell between the packet and its reading, nor between setting the clock and the check.
    bool clean = false;
    // A fresh estimator per attempt keeps an abandoned run from leaving points behind, and the cap
    // turns a clock that never holds still into a failure rather than a hang.
    for (int attempt = 0; attempt < 1000 && !clean; ++attempt) {
        RemoteEstimator estimator;
        estimator.SetMediaSSRC(0xCAFE, nullptr);
        const int64_t first = OS_GetTickCount();
        estimator.IncomingPacket(first, 1);
        if (OS_GetTickCount() != first) {
            continue;
        }
        // The offset is relative, so the current reading is subtracted to land on first + 100. At
        // exactly 100 ms the feedback is not yet due; one tick later it is.
        OS_AdvanceTickCountForTest(first + 100 - OS_GetTickCount());
        const bool due = estimator.NeedSendFeedBack();
        if (OS_GetTickCount() != first + 100) {
            continue;
        }
        clean = true;
        EXPECT_FALSE(due);
        OS_AdvanceTickCountForTest(1);
        EXPECT_TRUE(estimator.NeedSendFeedBack());
        size_t index = 0;
        ASSERT_TRUE(estimator.ProcessFeedBack(mBuffer, &index, sizeof(mBuffer)));
        EXPECT_FALSE(estimator.NeedSendFeedBack());
    }
    // Without this the test would pass even if no attempt had reached its checks.
    EXPECT_TRUE(clean);
}

// The estimator rebuilds one kept packet for every report: a short report after a long one
// (two-bit chunks, a missing run) is byte for byte the packet built new.
TEST_F(RtcpGenFeedbackTest, ShortReportAfterLongOneMatchesAFreshPacket) {
    int64_t t = 1000;
    uint16_t seq = 10;
    for (int i = 0; i < 150; ++i) {
        // Steps 49, 99 and 149 take 70 ms. Deltas are counted in 250 us units and one byte holds
        // at most 63.75 ms, so these need the large form and with it two-bit status symbols. At i
        // == 100 the number jumps by 6, leaving five missing.
        t += i % 50 == 49 ? 70 : 1;
        seq = static_cast<uint16_t>(seq + (i == 100 ? 6 : 1));
        mEstimator.IncomingPacket(t, seq);
    }
    auto first = Send();
    ASSERT_TRUE(first);
    ASSERT_EQ(150u, first->GetReceivedPackets().size());

    TransportFeedback fresh;
    fresh.SetMediaSsrc(0xCAFE);
    // These fields must match what the estimator sets by itself: the base follows the last
    // reported number, the time is that of the first new arrival in microseconds, and the feedback
    // number is 1 because the long report used 0.
    fresh.SetBase(static_cast<uint16_t>(seq + 1), (t + 5) * 1000);
    fresh.SetFeedbackSequenceNumber(1);
    for (int i = 1; i <= 3; ++i) {
        mEstimator.IncomingPacket(t + 5 * i, static_cast<uint16_t>(seq + i));
        ASSERT_TRUE(fresh.AddReceivedPacket(static_cast<uint16_t>(seq + i), (t + 5 * i) * 1000));
    }
    uint8_t want[1024] = {};
    size_t wantLength = 0;
    ASSERT_TRUE(fresh.Create(want, &wantLength, sizeof(want), nullptr));
    size_t length = 0;
    ASSERT_TRUE(mEstimator.ProcessFeedBack(mBuffer, &length, sizeof(mBuffer)));
    // Comparing raw bytes also catches status chunks, deltas or a size left over from the long
    // report, which a parsed comparison might hide.
    EXPECT_EQ(std::vector<uint8_t>(want, want + wantLength),
              std::vector<uint8_t>(mBuffer, mBuffer + length));
}

TEST_F(RtcpGenFeedbackTest, SenderSsrcReachesTheFeedback) {
    mEstimator.SetSenderSSRC(0x5EED1234);
    mEstimator.IncomingPacket(1000, 40);
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->sender_ssrc(), 0x5EED1234u);
    EXPECT_EQ(fb->media_ssrc(), 0xCAFEu);
    // A failed feedback restarts the points, not the sender.
    mEstimator.IncomingPacket(1001, 41);
    size_t index = 0;
    // Twelve bytes cannot hold the packet, whose fixed part alone takes 20, so the write fails and
    // 41 is lost with the points.
    EXPECT_FALSE(mEstimator.ProcessFeedBack(mBuffer, &index, 12));
    mEstimator.IncomingPacket(1002, 42);
    fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->sender_ssrc(), 0x5EED1234u);
}

TEST_F(RtcpGenFeedbackTest, IntervalFollowsBitrateWithinBounds) {
    using Setup = std::function<void(RemoteEstimator&)>;
    // The interval is the last distance in ms from the first packet at which feedback is not due;
    // one ms more makes it due.
    struct Case {
        const char* name;
        Setup setup;
        int64_t interval;
    };
    // The division drops its remainder: 100 kbps gives 544000 / 5000 = 108.8, so 108. SetInterval
    // takes the upper bound first, then the lower.
    const Case cases[] = {
        {"default", [](RemoteEstimator&) {}, 100},
        // 544000 / (300000 * 0.05) = 36.3 ms.
        {"300 kbps", [](RemoteEstimator& e) { e.OnBitrateChanged(300000); }, 36},
        {"100 kbps", [](RemoteEstimator& e) { e.OnBitrateChanged(100000); }, 108},
        {"1 kbps", [](RemoteEstimator& e) { e.OnBitrateChanged(1000); }, 10880},
        {"zero bitrate ignored", [](RemoteEstimator& e) { e.OnBitrateChanged(0); }, 100},
        {"negative bitrate ignored", [](RemoteEstimator& e) { e.OnBitrateChanged(-8000); }, 100},
        {"bounds keep the default", [](RemoteEstimator& e) { e.SetInterval(250, 50); }, 100},
        {"bounds move the interval down", [](RemoteEstimator& e) { e.SetInterval(80, 20); }, 80},
        {"bounds move the interval up", [](RemoteEstimator& e) { e.SetInterval(400, 150); }, 150},
        {"high bitrate to the lower bound",
         [](RemoteEstimator& e) {
             // 300 kbps alone would give 36 ms, which the lower bound lifts to 50.
             e.SetInterval(250, 50);
             e.OnBitrateChanged(300000);
         },
         50},
        {"low bitrate to the upper bound",
         [](RemoteEstimator& e) {
             // 20 kbps alone would give 544000 / 1000 = 544 ms, cut to 250.
             e.SetInterval(250, 50);
             e.OnBitrateChanged(20000);
         },
         250},
        {"bounds after the bitrate",
         [](RemoteEstimator& e) {
             // Bounds also apply to an interval already computed: 10880 is cut to 500 at once.
             e.OnBitrateChanged(1000);
             e.SetInterval(500, 0);
         },
         500},
        {"inverted bounds refused",
         [](RemoteEstimator& e) {
             // The upper bound lies below the lower one, so neither is taken and the later bitrate
             // still reaches 10880.
             e.SetInterval(50, 250);
             e.OnBitrateChanged(1000);
         },
         10880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As above: only runs in which the engine clock did not tick on its own count.
        bool clean = false;
        for (int attempt = 0; attempt < 1000 && !clean; ++attempt) {
            // Each attempt drops the offset of the one before; otherwise steps as long as 10880 ms
            // would add up over the retries.
            OS_ResetTickCountForTest();
            RemoteEstimator estimator;
            estimator.SetMediaSSRC(0xCAFE, nullptr);
            c.setup(estimator);
            const int64_t first = OS_GetTickCount();
            estimator.IncomingPacket(first, 1);
            if (OS_GetTickCount() != first) {
                continue;
            }
            OS_AdvanceTickCountForTest(first + c.interval - OS_GetTickCount());
            const bool due = estimator.NeedSendFeedBack();
            if (OS_GetTickCount() != first + c.interval) {
                continue;
            }
            clean = true;
            EXPECT_FALSE(due);
            OS_AdvanceTickCountForTest(1);
            EXPECT_TRUE(estimator.NeedSendFeedBack());
        }
        EXPECT_TRUE(clean);
    }
}

TEST_F(RtcpGenFeedbackTest, OldPointsLeaveTheArrivalWindow) {
    // When 1501 arrives this point is 501 ms old and is dropped, while the one from 1400 is 101 ms
    // old and stays. The base remains 1, so the report covers number 1 as not received.
    mEstimator.IncomingPacket(1000, 1);
    mEstimator.IncomingPacket(1400, 2);
    mEstimator.IncomingPacket(1501, 3);
    auto fb = Send();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->GetBaseSequence(), 1);
    EXPECT_EQ(Seqs(*fb), (std::vector<uint16_t>{2, 3}));
}

TEST_F(RtcpGenFeedbackTest, FailedCreateEmptiesTheEstimator) {
    mEstimator.IncomingPacket(1000, 500);
    mEstimator.IncomingPacket(1001, 501);
    size_t index = 0;
    EXPECT_FALSE(mEstimator.ProcessFeedBack(mBuffer, &index, 12));
    // A failed write leaves the caller's position alone.
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(mEstimator.NeedSendFeedBack());
    EXPECT_FALSE(Send());
    // The base is unset, so the next packet sets it afresh.
    mEstimator.IncomingPacket(2000, 900);
    auto fb = Send();
    ASSERT_TRUE(fb);
    // Had the base survived the failure, it would be 502 and the report would carry 399 statuses
    // up to 900.
    EXPECT_EQ(fb->GetBaseSequence(), 900);
    EXPECT_EQ(fb->GetPacketStatusCount(), 1u);
}

TEST_F(RtcpGenFeedbackTest, NegativeArrivalIsLoggedAndDropped) {
    // The estimator is handed a pointer to this context, so the context is declared first and
    // outlives it.
    vexqorm::EngineServiceContext ctx("fb");
    vextest::RecordingSink sink;
    ctx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &sink, false, false, false,
                   vexqorm::EngineService::kLogDetail);
    RemoteEstimator estimator;
    estimator.SetMediaSSRC(1, &ctx);
    estimator.IncomingPacket(-1, 7);
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, vexqorm::EngineService::kLogError);
    // The context name leads the line, and the time is printed as unsigned 64-bit, which turns -1
    // into 2^64 - 1.
    EXPECT_EQ(logs[0].text, "fb IncomingPacket input error arrivalTimeMs 18446744073709551615\n");
    size_t index = 0;
    EXPECT_FALSE(estimator.ProcessFeedBack(mBuffer, &index, sizeof(mBuffer)));
    EXPECT_FALSE(estimator.ProcessFeedBack(nullptr, &index, sizeof(mBuffer)));
}

}  // namespace

namespace {

// `check` read with the engine clock at `tick`; runs where a tick slipped in are repeated.
bool AtTick(int64_t tick, const std::function<bool()>& check) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // After a disturbed run the clock is already past the tick, so this advance is negative
        // and sets it back. The check may run several times and must not change what it reads.
        OS_AdvanceTickCountForTest(tick - OS_GetTickCount());
        const bool value = check();
        if (OS_GetTickCount() == tick) {
            return value;
        }
    }
    // The recorded failure matters because callers that expect false would otherwise accept this
    // return value.
    ADD_FAILURE() << "the clock never held still";
    return false;
}

}  // namespace

// The subscriber sleeps until these ticks: each is the first at which its check turns true.
TEST_F(RtcpGenFeedbackTest, NextTimesAreWhereTheChecksTurnTrue) {
    // INT64_MAX means there is no time to wake for.
    EXPECT_EQ(mEstimator.NextFeedBackTime(), INT64_MAX);
    // The arrival uses the engine clock, since the due check compares against that same clock.
    mEstimator.IncomingPacket(OS_GetTickCount(), 1);
    const int64_t feedback = mEstimator.NextFeedBackTime();
    ASSERT_NE(feedback, INT64_MAX);
    EXPECT_FALSE(AtTick(feedback - 1, [this] { return mEstimator.NeedSendFeedBack(); }));
    EXPECT_TRUE(AtTick(feedback, [this] { return mEstimator.NeedSendFeedBack(); }));
    ASSERT_NE(Send(), nullptr);
    // Due again by time, but with nothing to report it waits for the next arrival.
    EXPECT_EQ(mEstimator.NextFeedBackTime(), INT64_MAX);

    vexqorm::ReceiverReportBuilder report;
    EXPECT_EQ(report.NextReportTime(), INT64_MAX);
    EXPECT_EQ(report.NextRRTRReportTime(), INT64_MAX);
    report.SetMediaSSRC(0xCAFE);
    // Once the SSRC is known the first RRTR is due immediately, so its time must not lie in the
    // future.
    EXPECT_LE(report.NextRRTRReportTime(), OS_GetTickCount());
    EXPECT_TRUE(report.NeedSendRRTRReport());
    size_t index = 0;
    ASSERT_TRUE(report.BuildRRTR(mBuffer, &index, sizeof(mBuffer)));
    const int64_t rrtr = report.NextRRTRReportTime();
    EXPECT_FALSE(AtTick(rrtr - 1, [&report] { return report.NeedSendRRTRReport(); }));
    EXPECT_TRUE(AtTick(rrtr, [&report] { return report.NeedSendRRTRReport(); }));

    // A receiver report needs a sender report to answer; the media SSRC alone gives it no time.
    EXPECT_EQ(report.NextReportTime(), INT64_MAX);
    report.IncomingSRPacket(1, 2);
    Plexa::PacketStatistcs stats(nullptr, 100);
    index = 0;
    // Building the report consumes the sender report, so there is no next time until another
    // arrives. That second one yields a time spaced from this build.
    ASSERT_TRUE(report.BuildRR(mBuffer, &index, sizeof(mBuffer), stats));
    EXPECT_EQ(report.NextReportTime(), INT64_MAX);
    report.IncomingSRPacket(3, 4);
    const int64_t rr = report.NextReportTime();
    EXPECT_FALSE(AtTick(rr - 1, [&report] { return report.NeedSendReport(); }));
    EXPECT_TRUE(AtTick(rr, [&report] { return report.NeedSendReport(); }));
}
