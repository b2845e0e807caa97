/*
 * Drives a RemoteDelayStatistics object through its two inputs, network delays and player times,
 * and checks the delay reports it posts through the engine's message queue. A test records network
 * delays for a pts, then supplies player times for it through Join, which first moves the test
 * clock past the reporting interval. Reports then drains the queue and parses what the sink
 * collected. The sink keeps its messages for the whole test, so each call returns the earlier
 * reports again and the tests index into a growing list.
 */
#include "receive/remote_delay_statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "osal/osal.h"
#include "support/recording_sink.h"

namespace vexqorm {
namespace {

using std::chrono::seconds;

constexpr uint32_t kUid = 10;
// Must differ from kEngineMsgPlayDelay, or markers would be parsed as reports.
constexpr uint32_t kMarker = 9999;

// Fields stand in the order sscanf fills them. gd is the sum of td, jd, ud, dd and rd; ut stays
// outside that sum.
struct Report {
    int gd, td, jd, ud, dd, rd, ut;
};

class RemoteDelayStatisticsTest : public ::testing::Test {
protected:
    RemoteDelayStatisticsTest() : mCtx("delay"), mStats(&mCtx, kUid) {
        mCtx.SetMsgHandler(&vextest::RecordingSink::OnMessage, &mSink);
    }

    // Player times far enough from the last report that a report may follow.
    void Join(uint64_t pts, int64_t t1, int64_t t2) {
        OS_AdvanceTickCountForTest(2001);
        mStats.AddPlayerDelayInfo(pts, static_cast<uint64_t>(t1), static_cast<uint64_t>(t2));
    }

    // Posts a marker and waits for it: the queue is FIFO, so every report posted before it
    // has arrived by then.
    std::vector<Report> Reports() {
        EngineService::PostEngineMessage(&mCtx, kMarker, "", 0, "");
        // Counts markers over the fixture's life, because the sink still holds those of earlier
        // calls.
        ++mPosted;
        for (;;) {
            const auto messages = mSink.Messages();
            size_t markers = 0;
            for (const auto& m : messages) {
                markers += m.code == kMarker ? 1 : 0;
            }
            if (markers == mPosted) {
                break;
            }
            // Asking for one more than the snapshot held means a message that lands between the
            // snapshot and this wait is not missed.
            if (!mSink.WaitForMessages(messages.size() + 1, seconds(10))) {
                ADD_FAILURE() << "marker message never arrived";
                break;
            }
        }
        std::vector<Report> out;
        for (const auto& m : mSink.Messages()) {
            if (m.code != kEngineMsgPlayDelay) {
                continue;
            }
            EXPECT_NE(m.text.find("where=RemoteDelayStatistics,who=10,"), std::string::npos);
            Report r{};
            const size_t at = m.text.find("desc=\"");
            EXPECT_NE(at, std::string::npos);
            EXPECT_EQ(
                7, sscanf(m.text.c_str() + at, "desc=\"gd:%d,td:%d,jd:%d,ud:%d,dd:%d,rd:%d,ut:%d",
                          &r.gd, &r.td, &r.jd, &r.ud, &r.dd, &r.rd, &r.ut));
            out.push_back(r);
        }
        return out;
    }

    // Declared before mStats, whose constructor receives its address.
    EngineServiceContext mCtx;
    vextest::RecordingSink mSink;
    RemoteDelayStatistics mStats;
    size_t mPosted = 0;
};

TEST_F(RemoteDelayStatisticsTest, JoinedFrameIsReportedWithItsBreakdown) {
    // The two readings bracket the unknown tick at which the hand-over is stamped. With before
    // 1000 and after 1002, t1 is 1012 and dd may be 10 to 12, while rd is exactly 25 - 10 = 15.
    const int64_t before = OS_GetTickCount();
    mStats.AddNetDelayInfo(500, 30, 40, 50);
    const int64_t after = OS_GetTickCount();
    Join(500, after + 10, after + 25);

    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    const Report& r = reports[0];
    EXPECT_EQ(30, r.td);
    EXPECT_EQ(40, r.jd);
    EXPECT_EQ(50, r.ud);
    EXPECT_GE(r.dd, 10);
    EXPECT_LE(r.dd, 10 + (after - before));
    EXPECT_EQ(15, r.rd);
    EXPECT_EQ(r.td + r.jd + r.ud + r.dd + r.rd, r.gd);
    EXPECT_GE(r.ut, 0);
}

TEST_F(RemoteDelayStatisticsTest, NoReportBeforeFirstJoinNorWithinTwoSeconds) {
    mStats.AddNetDelayInfo(100, 1, 0, 0);
    // 99 lies below the recorded pts, so nothing joins and record 100 stays for the later Join.
    Join(99, 0, 0);
    EXPECT_TRUE(Reports().empty());

    const int64_t now = OS_GetTickCount();
    Join(100, now, now);
    mStats.AddNetDelayInfo(200, 2, 0, 0);
    // Called directly because Join would advance the clock and let a second report through.
    mStats.AddPlayerDelayInfo(200, static_cast<uint64_t>(now), static_cast<uint64_t>(now));
    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(1, reports[0].td);
}

TEST_F(RemoteDelayStatisticsTest, JoinRules) {
    const int64_t now = OS_GetTickCount();
    // Times for a pts never recorded drop the older records only.
    mStats.AddNetDelayInfo(10, 1, 0, 0);
    mStats.AddNetDelayInfo(30, 3, 0, 0);
    // Drops record 10 and keeps 30, so the Join for 10 finds nothing. The td values differ per
    // record and show which one was joined.
    Join(20, now, now);
    Join(10, now, now);
    EXPECT_TRUE(Reports().empty());
    Join(30, now, now);
    auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(3, reports[0].td);

    // Equal pts are kept in arrival order and joined one at a time; a second join of the
    // same pts finds the next record, and a third finds none.
    mStats.AddNetDelayInfo(40, 4, 0, 0);
    mStats.AddNetDelayInfo(40, 5, 0, 0);
    Join(40, now, now);
    Join(40, now, now);
    // With no record left, a report still goes out but repeats the previous figures: td 5 and rd
    // 0, not the 7 passed here.
    Join(40, now, now + 7);
    reports = Reports();
    ASSERT_EQ(4u, reports.size());
    EXPECT_EQ(4, reports[1].td);
    EXPECT_EQ(5, reports[2].td);
    EXPECT_EQ(5, reports[3].td);
    EXPECT_EQ(0, reports[3].rd);

    // Out-of-order records are sorted by pts.
    mStats.AddNetDelayInfo(60, 6, 0, 0);
    mStats.AddNetDelayInfo(50, 7, 0, 0);
    Join(50, now, now);
    Join(60, now, now);
    reports = Reports();
    ASSERT_EQ(6u, reports.size());
    EXPECT_EQ(7, reports[4].td);
    EXPECT_EQ(6, reports[5].td);
}

TEST_F(RemoteDelayStatisticsTest, KeepsAtMost150Pending) {
    const int64_t now = OS_GetTickCount();
    for (int pts = 1; pts <= 151; ++pts) {
        mStats.AddNetDelayInfo(static_cast<uint64_t>(pts), pts, 0, 0);
    }
    // Record 151 exceeded the limit and pushed out the oldest, pts 1. As nothing has joined yet,
    // there are no earlier figures to repeat and no report follows.
    Join(1, now, now);
    EXPECT_TRUE(Reports().empty());
    Join(2, now, now);
    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(2, reports[0].td);
}

TEST_F(RemoteDelayStatisticsTest, PlayerTimesAcrossThe32BitWrap) {
    // Put the hand-over just below a multiple of 2^32 so the player's 32-bit times wrap.
    const int64_t now = OS_GetTickCount();
    // For now = 5000 this gives 4294967296, and the advance below leaves the clock about 1000 ms
    // short of it.
    const int64_t wrap = ((now >> 32) + 1) << 32;
    OS_AdvanceTickCountForTest(wrap - now - 1000);
    const int64_t handOver = OS_GetTickCount();
    mStats.AddNetDelayInfo(700, 5, 0, 0);
    const int64_t after = OS_GetTickCount();
    // Join advances the clock by 2001 ms; the times lie past the wrap.
    const int64_t t1 = after + 2500;
    const int64_t t2 = after + 2520;
    ASSERT_LT(handOver, wrap);
    ASSERT_GE(t1, wrap);
    Join(700, t1, t2);

    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    // A difference taken across the wrap must still come out near 2500, not negative or off by
    // 2^32.
    EXPECT_GE(reports[0].dd, 2500);
    EXPECT_LE(reports[0].dd, 2500 + (after - handOver));
    EXPECT_EQ(20, reports[0].rd);
    EXPECT_EQ(reports[0].td + reports[0].dd + reports[0].rd, reports[0].gd);
    OS_ResetTickCountForTest();
}

}  // namespace
}  // namespace vexqorm
