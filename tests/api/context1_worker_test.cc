// The engine context's command worker against the loopback media server: the order of its
// reconnect decisions, the 6000 ms spacing (moved with the engine-clock hook), one
// connection-lost report per episode, reload and the destroy order.

#include "api/qorm_context1.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "osal/osal.h"
#include "support/raw_rtp.h"
#include "support/recording_sink.h"
#include "support/subscribe_offer.h"
#include "testsfu/test_sfu.h"

namespace vextest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "rtmp://sfu.example/live/worker";

class Context1WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SFUIP");
        unsetenv("SFUPORT");
        ASSERT_TRUE(mSfu.Start());
        mCtx = std::make_unique<QormContext1>("worker-test");
        mCtx->SetLogFunc(true, &RecordingSink::OnLog, &mSink, false, false, false,
                         vexqorm::EngineService::kLogDetail);
        mCtx->SetMsgHandler(&RecordingSink::OnMessage, &mSink);
        vexqorm::CdnSettings* settings = mCtx->GetSetting();
        std::snprintf(settings->mSfuIp, sizeof(settings->mSfuIp), "127.0.0.1");
        std::snprintf(settings->mSfuPort, sizeof(settings->mSfuPort), "%u", mSfu.port());
        settings->mSfuOverride = true;
    }

    void TearDown() override {
        mCtx.reset();
        mSfu.Stop();
        OS_ResetTickCountForTest();
    }

    size_t CountLogs(const std::string& text) { return mSink.CountLogs(text); }

    // The worker logs its lines as it goes; nothing else signals a turn.
    bool WaitForLogCount(const std::string& text, size_t n,
                         std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (CountLogs(text) < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    size_t CountMessages(int code) {
        size_t n = 0;
        for (const auto& m : mSink.Messages()) {
            n += m.code == code ? 1 : 0;
        }
        return n;
    }

    // Messages reach the handler on the message output thread.
    bool WaitForMessageCount(int code, size_t n, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (CountMessages(code) < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Connect requests from distinct sockets: every start of the session opens a new one.
    size_t ConnectAttempts() {
        std::set<testsfu::Endpoint> from;
        for (const auto& r : mSfu.Records()) {
            if (r.Is(testsfu::kCon, testsfu::kRequest)) {
                from.insert(r.from);
            }
        }
        return from.size();
    }

    bool WaitForConnectAttempts(size_t n, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ConnectAttempts() < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool WaitConnected(std::chrono::steady_clock::time_point deadline) {
        while (mCtx->GetConnState() != 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return mCtx->GetConnState() == 2;
    }

    // A session whose server offers audio and video to subscribers, with its statistics
    // report an hour away, so that once settled its worker has nothing due by time; returns
    // when it is connected.
    void StartSettling() {
        testsfu::Script sub;
        sub.sdp = AudioAndVideoOffer();
        mSfu.SetScript(testsfu::kSub, sub);
        mCtx->SetInfoCallbackInterval(3600000);
        mCtx->Start(kUrl);
        ASSERT_TRUE(WaitConnected(std::chrono::steady_clock::now() + 5s));
    }

    void RefuseConnects() {
        mSfu.SetScript(testsfu::kCon, testsfu::Script::Codes({testsfu::Reply{500, 0}}));
    }

    testsfu::TestSfu mSfu;
    RecordingSink mSink;
    std::unique_ptr<QormContext1> mCtx;
};

TEST_F(Context1WorkerTest, FailedConnectWaitsForTheSpacingThenReloads) {
    RefuseConnects();
    mCtx->Start(kUrl);
    ASSERT_TRUE(WaitForConnectAttempts(1));
    // Several turns see the failed state without reconnecting: 6000 ms have not passed since
    // the worker started.
    ASSERT_TRUE(WaitForLogCount(" CONN_FAIL", 5));
    EXPECT_EQ(1u, ConnectAttempts());
    EXPECT_EQ(0u, CountLogs("Reconnecting:"));

    OS_AdvanceTickCountForTest(6000);
    ASSERT_TRUE(WaitForConnectAttempts(2));
    EXPECT_GE(CountLogs("Reconnecting: connection error or stuck."), 1u);
    EXPECT_GE(CountLogs("Process command 2"), 1u);

    // The reload restarted the spacing: the second failure waits another 6000 ms.
    const size_t failTurns = CountLogs(" CONN_FAIL");
    ASSERT_TRUE(WaitForLogCount(" CONN_FAIL", failTurns + 5));
    EXPECT_EQ(2u, ConnectAttempts());
    OS_AdvanceTickCountForTest(6000);
    EXPECT_TRUE(WaitForConnectAttempts(3));
    EXPECT_EQ(0u, CountMessages(vexqorm::kEngineMsgConnectionLost));
}

TEST_F(Context1WorkerTest, WithoutAutoReconnectOneConnectionLostPerEpisode) {
    mCtx->GetSetting()->mAutoReconnect = false;
    RefuseConnects();
    mCtx->Start(kUrl);
    ASSERT_TRUE(WaitForLogCount(" CONN_FAIL", 2));
    OS_AdvanceTickCountForTest(6000);
    ASSERT_TRUE(WaitForMessageCount(vexqorm::kEngineMsgConnectionLost, 1));
    // The connection stays failed for many turns: still one report, and no reconnect.
    const size_t turns = CountLogs(" CONN_FAIL");
    ASSERT_TRUE(WaitForLogCount(" CONN_FAIL", turns + 10));
    EXPECT_EQ(1u, CountLogs("NotifyConnLost"));
    EXPECT_EQ(1u, CountMessages(vexqorm::kEngineMsgConnectionLost));
    EXPECT_EQ(1u, ConnectAttempts());

    // A reload by the host clears the need for a turn; the next failure is a new episode.
    mCtx->ReLoad();
    ASSERT_TRUE(WaitForConnectAttempts(2));
    ASSERT_TRUE(WaitForMessageCount(vexqorm::kEngineMsgConnectionLost, 2));
    // The line may wait behind lines other threads logged under a lock, and so reach the sink
    // after the message it went out with.
    ASSERT_TRUE(WaitForLogCount("NotifyConnLost", 2));
    EXPECT_EQ(2u, CountLogs("NotifyConnLost"));
}

TEST_F(Context1WorkerTest, ConnectPendingTooLongReloadsAtOnce) {
    mSfu.SetScript(testsfu::kCon, testsfu::Script::NoAnswer());
    mCtx->Start(kUrl);
    ASSERT_TRUE(WaitForConnectAttempts(1));
    // Past the 4000 ms connect limit but short of the 6000 ms spacing.
    OS_AdvanceTickCountForTest(4100);
    ASSERT_TRUE(WaitForConnectAttempts(2));
    EXPECT_GE(CountLogs("Reconnecting: need immediate reconnect."), 1u);
}

// A settled session's worker sleeps until something it acts on wakes it: here until the end
// of the spacing 6000 ms after its start, as the statistics report is an hour away. A
// participant added meanwhile still gets the session's state at once and subscribes.
TEST_F(Context1WorkerTest, AParticipantAddedToASettledSessionStartsAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartSettling());
    const uint32_t uid = mCtx->AddRemoteParticipant("rtmp://sfu.example/live/added");
    mCtx->Subscribe(uid, true, true);
    // Well before the spacing ends; a worker that missed the new participant would sleep on.
    const auto left = started + 5s - std::chrono::steady_clock::now();
    ASSERT_GT(left, 1s);
    EXPECT_TRUE(WaitForLogCount("Subscribe code=200", 1,
                                std::chrono::duration_cast<std::chrono::milliseconds>(left)));
}

// Past the spacing, a settled session's worker sleeps until the statistics report, an hour
// away here. A subscribed stream turning broken (its video time stamps jump back 30 s) wakes
// it, and the session reloads at once.
TEST_F(Context1WorkerTest, AStreamTurningBrokenWakesASettledSession) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartSettling());
    const uint32_t uid = mCtx->AddRemoteParticipant("rtmp://sfu.example/live/broken");
    mCtx->Subscribe(uid, true, true);
    ASSERT_TRUE(WaitForLogCount("Subscribe code=200", 1));
    const std::optional<testsfu::Endpoint> client = mSfu.LastClient();
    ASSERT_TRUE(client.has_value());
    const auto spacingOver =
        started + std::chrono::milliseconds(QormContext1::kReconnectSpacingMs + 200);
    while (std::chrono::steady_clock::now() < spacingOver) {
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<uint8_t> slice = {0x41, 0x9A, 0x11};
    mSfu.SendDatagram(RawRtp(0x80 | 100, 1, 3000000, kOfferVideoSsrc, slice),
                      testsfu::SendOptions::To(*client));
    mSfu.SendDatagram(RawRtp(0x80 | 100, 2, 300000, kOfferVideoSsrc, slice),
                      testsfu::SendOptions::To(*client));
    EXPECT_TRUE(WaitForLogCount("Reconnecting: stream stuck detected.", 1));
    EXPECT_TRUE(WaitForConnectAttempts(2));
}

// CPU time the command worker's thread has used, in ms, from the scheduler's count; -1 when
// the thread is not found. The fixture's context is the only one in the process.
double WorkerCpuMs() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    double ms = -1;
    while (dirent* e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        double ns = 0;
        // The kernel keeps the first 15 characters of a thread's name.
        if (std::getline(comm, name) && name == "QormContext1Com" &&
            std::ifstream(task + "/schedstat") >> ns) {
            ms = ns / 1e6;
        }
    }
    closedir(dir);
    return ms;
}

// A report interval further ahead than a clock can count ("never", INT64_MAX, and 1e13 ms) is
// no deadline: past the spacing a settled worker sleeps through a whole second, in its turns
// and in its wait alike.
TEST_F(Context1WorkerTest, AReportIntervalPastTheClockLeavesASettledWorkerAsleep) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartSettling());
    std::this_thread::sleep_until(started +
                                  std::chrono::milliseconds(QormContext1::kReconnectSpacingMs));
    for (const int64_t interval : {std::numeric_limits<int64_t>::max(), int64_t{10000000000000}}) {
        SCOPED_TRACE(interval);
        const uint64_t turns = mCtx->TurnsForTest();
        const double cpu = WorkerCpuMs();
        ASSERT_GE(cpu, 0);
        mCtx->SetInfoCallbackInterval(interval);
        std::this_thread::sleep_for(1s);
        // The turn the new interval wakes, and the one at the end of the spacing if it falls
        // within the second; a 40 ms grid would give 25.
        EXPECT_LE(mCtx->TurnsForTest() - turns, 3u);
        EXPECT_LT(WorkerCpuMs() - cpu, 100);
        EXPECT_EQ(2u, mCtx->GetConnState());
    }
}

TEST_F(Context1WorkerTest, CommandsFollowTheStateMachine) {
    mCtx->Start(kUrl);
    ASSERT_TRUE(WaitForConnectAttempts(1));
    ASSERT_TRUE(WaitConnected(std::chrono::steady_clock::now() + 5s));
    // A reload while running restarts with the URL of the last start.
    mCtx->ReLoad();
    ASSERT_TRUE(WaitForConnectAttempts(2));
    for (const auto& r : mSfu.Records()) {
        if (r.Is(testsfu::kCon, testsfu::kRequest)) {
            ASSERT_TRUE(r.msg->url.has_value());
            EXPECT_EQ(kUrl, *r.msg->url);
        }
    }
    mCtx->Stop();
    ASSERT_TRUE(WaitForLogCount("Process command 1", 1));
    // Stop and reload while idle change nothing; nothing else is queued after them.
    mCtx->Stop();
    mCtx->ReLoad();
    ASSERT_TRUE(WaitForLogCount("Process command 2", 2));
    EXPECT_EQ(2u, ConnectAttempts());
    // A null URL is ignored.
    mCtx->Start(nullptr);
    EXPECT_EQ(0u, mCtx->PendingCommands());
}

TEST_F(Context1WorkerTest, StateQueriesWithoutUsers) {
    EXPECT_EQ(0, mCtx->GetState(10, 2));
    EXPECT_EQ(-1, mCtx->GetState(10, 1));
    EXPECT_EQ(nullptr, mCtx->GetFrameRoundRobin());
    int out = 5;
    EXPECT_EQ(nullptr, mCtx->GetFrame(10, &out));
    EXPECT_EQ(0, out);
    EXPECT_EQ(-1, mCtx->GetH26XNaluPrefixType());
}

}  // namespace
}  // namespace vextest
