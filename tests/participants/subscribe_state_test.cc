// The subscribe state machine and its transport monitor, driven through the real signalling
// client against the loopback media server, with the engine clock moved by the test hook.

#include <set>
#include <string>

#include "base/engine_messages.h"
#include "participants/remote_fixture.h"
#include "participants/subscribe_state.h"
#include "session/packet_statistics.h"
#include "support/subscribe_offer.h"

namespace vexqorm {
namespace remotetest {
namespace {

class SubscribeStateTest : public RemoteTest {
protected:
    // Distinct requests of a kind (the client's own retransmissions repeat a message id).
    size_t Requests(uint8_t subtype) {
        std::set<uint16_t> ids;
        for (const auto& r : mSfu.Records()) {
            if (r.Is(subtype, testsfu::kRequest)) {
                ids.insert(r.msg->msg_id);
            }
        }
        return ids.size();
    }

    bool WaitForRequests(uint8_t subtype, size_t n) {
        return WaitUntil([&] { return Requests(subtype) >= n; });
    }

    // Gives the worker a few turns at the current engine time.
    void Turns() { std::this_thread::sleep_for(30ms); }
};

TEST_F(SubscribeStateTest, NothingWantedSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t uid = AddRemote();
    mController->BroadcastConnState(QormTransport::kConnConnected);
    OS_AdvanceTickCountForTest(7000);
    Turns();
    EXPECT_EQ(Requests(testsfu::kSub), 0u);
    EXPECT_EQ(CountCode(kEngineMsgSubscribeSent), 0u);
    // Wanting a track starts the subscription at the next turn.
    mController->Subscribe(uid, false, true);
    ASSERT_TRUE(WaitForRequests(testsfu::kSub, 1));
    ASSERT_TRUE(WaitForCode(kEngineMsgSubscribeSent));
    // The telemetry text carries the URL without its query (it may hold a token).
    const std::string text = MessagesWithCode(kEngineMsgSubscribeSent).front().text;
    EXPECT_NE(text.find("id:" + std::to_string(uid) +
                        ",dn:sfu.example,an:live,sn:stream,url:rtmp://sfu.example/live/stream"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(SubscribeStateTest, FailedOrUnansweredSubscribeStopsAndSubscribesAgain) {
    struct Case {
        const char* name;
        testsfu::Script script;
        int64_t waitMs;
    };
    const std::vector<Case> cases = {
        {"result 403", testsfu::Script::Codes({testsfu::Reply{403, 0}}), 0},
        {"no result within 6000 ms", testsfu::Script::NoAnswer(), 6000},
    };
    ASSERT_NO_FATAL_FAILURE(Connect());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSfu.SetScript(testsfu::kSub, c.script);
        const size_t subs = Requests(testsfu::kSub);
        const size_t stops = Requests(testsfu::kStop);
        const size_t starts = CountCode(kEngineMsgSubscribeSent);
        const size_t stopRecord = mSfu.RecordCount();
        const std::string url = "rtmp://sfu.example/live/s" + std::to_string(index++);
        const uint32_t uid = AddRemote(url.c_str());
        auto failures = [&] { return CountCodeFor(kEngineMsgSubscribeFailed, uid); };
        mController->Subscribe(uid, true, true);
        mController->BroadcastConnState(QormTransport::kConnConnected);
        ASSERT_TRUE(WaitForRequests(testsfu::kSub, subs + 1));
        if (c.waitMs > 0) {
            // The margin covers the real time that passes meanwhile.
            OS_AdvanceTickCountForTest(c.waitMs - 500);
            Turns();
            EXPECT_EQ(failures(), 0u) << "failed before the deadline";
            OS_AdvanceTickCountForTest(500);
        }
        ASSERT_TRUE(WaitUntil([&] { return failures() == 1; }));
        ASSERT_TRUE(WaitForRequests(testsfu::kStop, stops + 1));
        // The stop is answered at once: subscribing again waits 1000 ms after that, here in
        // real time, measured from the stop's arrival (a lower bound holds under any load).
        mSfu.SetScript(testsfu::kSub, testsfu::Script());
        const auto stop =
            mSfu.WaitFor(testsfu::IsMsg(testsfu::kStop, testsfu::kRequest), 1s, stopRecord);
        ASSERT_TRUE(stop.has_value());
        ASSERT_TRUE(WaitForRequests(testsfu::kSub, subs + 2));
        const auto again =
            mSfu.WaitFor(testsfu::IsMsg(testsfu::kSub, testsfu::kRequest), 1s, stop->seq);
        ASSERT_TRUE(again.has_value());
        EXPECT_GE(again->at - stop->at, std::chrono::milliseconds(990));
        ASSERT_TRUE(WaitForCode(kEngineMsgSubscribeSent, starts + 2));
        EXPECT_EQ(failures(), 1u);
    }
}

TEST_F(SubscribeStateTest, UnansweredUpdatesAreRetriedFourTimesThenTheSubscriptionRestarts) {
    testsfu::Script sub;
    sub.sdp = vextest::AudioAndVideoOffer();
    mSfu.SetScript(testsfu::kSub, sub);
    mSfu.SetScript(testsfu::kSubu, testsfu::Script::NoAnswer());
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t uid = AddRemote();
    mController->Subscribe(uid, true, true);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));
    // Audio is no longer wanted: an update is due once the result is 1000 ms old.
    mController->Subscribe(uid, false, true);
    Turns();
    EXPECT_EQ(Requests(testsfu::kSubu), 0u);
    OS_AdvanceTickCountForTest(1000);
    ASSERT_TRUE(WaitForRequests(testsfu::kSubu, 1));
    for (size_t sent = 1; sent < 5; ++sent) {
        SCOPED_TRACE(sent);
        // No answer strictly after the 1000 ms wait; the retry follows 300 ms later.
        OS_AdvanceTickCountForTest(1001);
        Turns();
        EXPECT_EQ(Requests(testsfu::kSubu), sent);
        OS_AdvanceTickCountForTest(300);
        ASSERT_TRUE(WaitForRequests(testsfu::kSubu, sent + 1));
    }
    EXPECT_EQ(CountCode(kEngineMsgSubscribeFailed), 0u);
    OS_AdvanceTickCountForTest(1001);
    ASSERT_TRUE(WaitForCode(kEngineMsgSubscribeFailed));
    ASSERT_TRUE(WaitForRequests(testsfu::kStop, 1));
    EXPECT_EQ(Requests(testsfu::kSubu), 5u);
    // The update request has one entry: remove the audio msid of the settings.
    for (const auto& r : mSfu.Records()) {
        if (r.Is(testsfu::kSubu, testsfu::kRequest)) {
            ASSERT_EQ(r.msg->msid_cmds.size(), 1u);
            EXPECT_EQ(r.msg->msid_cmds[0].cmd, 1);
            EXPECT_EQ(r.msg->msid_cmds[0].msid, "lur audio");
            break;
        }
    }
}

// Loss and silence reports on the 2000 ms grid, the broken-stream answer, and the recovery
// report of the next session after a break.
TEST_F(SubscribeStateTest, MonitorReportsLossStallAndRecoveryAfterABreak) {
    testsfu::Script sub;
    sub.sdp = vextest::AudioAndVideoOffer();
    mSfu.SetScript(testsfu::kSub, sub);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t uid = AddRemote();
    mController->Subscribe(uid, true, true);
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(mFrames.Wait([&] { return !mFrames.mSubResults.empty(); }));
    // 1000 ms after the result the monitor anchors; its first check comes 2000 ms later.
    OS_AdvanceTickCountForTest(1000);
    Turns();
    EXPECT_EQ(CountCode(kEngineMsgHighLoss), 0u);
    OS_AdvanceTickCountForTest(2000);
    // Nothing expected in either kind counts as 100 % loss.
    ASSERT_TRUE(WaitForCode(kEngineMsgHighLoss));
    EXPECT_FALSE(mController->IsStreamBroken());
    // Silence of 8000 ms in both kinds is a stall.
    OS_AdvanceTickCountForTest(6000);
    ASSERT_TRUE(WaitForCode(kEngineMsgStreamSilent));
    // The stall's lines are logged after its message is posted.
    EXPECT_TRUE(WaitUntil(
        [&] { return HasLog("No audio packets received for user " + std::to_string(uid)); }));
    EXPECT_TRUE(WaitUntil(
        [&] { return HasLog("No video packets received for user " + std::to_string(uid)); }));
    EXPECT_TRUE(mController->IsStreamBroken());
    EXPECT_EQ(CountCode(kEngineMsgStreamRecovered), 0u);

    // A session break: the worker ends (stop request), restarts with new receive objects and
    // subscribes again once the session is back.
    const size_t subs = Requests(testsfu::kSub);
    size_t results = 0;
    {
        std::lock_guard<std::mutex> g(mFrames.mLock);
        results = mFrames.mSubResults.size();
    }
    mController->BroadcastConnState(QormTransport::kConnDisconnecting);
    ASSERT_TRUE(WaitForRequests(testsfu::kStop, 1));
    EXPECT_FALSE(mController->IsStreamBroken());
    mController->BroadcastConnState(QormTransport::kConnConnected);
    ASSERT_TRUE(WaitForRequests(testsfu::kSub, subs + 1));
    ASSERT_TRUE(mFrames.Wait([&] {
        for (size_t i = results; i < mFrames.mSubResults.size(); ++i) {
            if (mFrames.mSubResults[i].audio.mHaveAudio) return true;
        }
        return false;
    }));
    OS_AdvanceTickCountForTest(1000);
    Turns();
    OS_AdvanceTickCountForTest(2000);
    ASSERT_TRUE(WaitForCode(kEngineMsgStreamRecovered));
    EXPECT_EQ(CountCode(kEngineMsgStreamSilent), 1u);
    size_t running = 0;
    for (const auto& l : mLog.Logs()) {
        running += l.text.find("Running thread StateCheckerThr uid " + std::to_string(uid)) !=
                           std::string::npos
                       ? 1
                       : 0;
    }
    EXPECT_EQ(running, 2u);
}

// Checks keep the 2000 ms grid from the anchor; one that fell an hour behind is made once and
// the next comes at the following grid point, the missed periods skipped.
TEST(TransportMonitorTest, ACheckThatFellBehindSkipsTheMissedPeriods) {
    EngineServiceContext ctx("monitor-test");
    AVPacketsStatistcs stats(&ctx);
    TransportMonitor monitor;
    monitor.Start();
    int64_t audioRx = 0;
    int64_t videoRx = 0;
    float loss = 0;
    const auto check = [&](int64_t now) {
        return monitor.CheckState(now, audioRx, videoRx, loss, &stats, &ctx);
    };
    constexpr int64_t kAnchor = 1000000;
    constexpr int64_t kHour = 3600000;
    EXPECT_FALSE(check(kAnchor));
    struct Turn {
        int64_t at;  // from the anchor
        bool checks;
    } const turns[] = {
        {1999, false},        {2000, true},          {2005, false},        {4100, true},
        {kHour, true},        {kHour + 5, false},    {kHour + 40, false},  {kHour + 1999, false},
        {kHour + 2000, true}, {kHour + 2005, false}, {kHour + 4000, true},
    };
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.at);
        EXPECT_EQ(t.checks, check(kAnchor + t.at));
    }
}

}  // namespace
}  // namespace remotetest
// The worker sleeps until NextCheckTime: no check falls due before it, and one does at it.
TEST(TransportMonitorTest, NextCheckTimeIsTheGridPoint) {
    EngineServiceContext ctx("monitor-test");
    AVPacketsStatistcs stats(&ctx);
    TransportMonitor monitor;
    EXPECT_EQ(monitor.NextCheckTime(), INT64_MAX);
    monitor.Start();
    EXPECT_EQ(monitor.NextCheckTime(), INT64_MIN);
    int64_t audioRx = 0;
    int64_t videoRx = 0;
    float loss = 0;
    const auto check = [&](int64_t now) {
        return monitor.CheckState(now, audioRx, videoRx, loss, &stats, &ctx);
    };
    constexpr int64_t kAnchor = 1000000;
    EXPECT_FALSE(check(kAnchor));
    for (int64_t late : {int64_t{0}, int64_t{7}, int64_t{4100}}) {
        SCOPED_TRACE(late);
        const int64_t due = monitor.NextCheckTime();
        EXPECT_EQ((due - kAnchor) % TransportMonitor::kPeriodMs, 0);
        EXPECT_FALSE(check(due - 1));
        EXPECT_TRUE(check(due + late));
    }
    monitor.Stop();
    EXPECT_EQ(monitor.NextCheckTime(), INT64_MAX);
}

}  // namespace vexqorm
