// Connection states, the engine messages of connect results, the 601 re-send and the
// reconnect decisions of the transport.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/engine_messages.h"
#include "transport_test_util.h"

namespace transporttest {
namespace {

using testsfu::Reply;
using testsfu::Script;
using State = vexqorm::QormTransport::ConnState;

TEST_F(TransportTest, Connect200TwiceChangesStateOnce) {
    Connect();
    vexqorm::SigCmdConnParam again("0");
    again.mUrl = kUrl;
    ASSERT_TRUE(QueueThroughClient(again));
    ASSERT_TRUE(WaitForLogCount("Connect result: 200", 2));

    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgConnected));
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgSfuAddress));
    EXPECT_EQ((std::vector<uint32_t>{State::kConnConnecting, State::kConnConnected}),
              DrainStates());
    bool reconnect = false;
    EXPECT_FALSE(mTransport->NeedReconnect(reconnect));
}

// The answer to a connect can come back before the start has returned; it must still move
// the state on. A start that marked itself connecting after the answer sat in state 1 until
// the 4000 ms time-out. One answer code per test: the server takes a new client that gets an
// old one's port for a repeat and gives it the old answer.
class FastAnswerTest : public TransportTest {
protected:
    void StartAgainAndAgain(uint16_t code, uint32_t state) {
        mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{code, 0}}));
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            ASSERT_NO_FATAL_FAILURE(StartUntilState(state));
            EXPECT_EQ(state, mTransport->GetConnState());
            ASSERT_EQ((std::vector<uint32_t>{State::kConnConnecting, state}), DrainStates());
            mTransport->StopTransport();
            DrainStates();
        }
    }
};

TEST_F(FastAnswerTest, AcceptedStartConnects) { StartAgainAndAgain(200, State::kConnConnected); }

TEST_F(FastAnswerTest, RefusedStartFails) { StartAgainAndAgain(404, State::kConnFailed); }

TEST_F(TransportTest, Connect404WhileConnectingFails) {
    mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{404, 0}}));
    Start();
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgConnectFailed));
    const std::vector<int> codes = Codes();
    const auto not_found = std::find(codes.begin(), codes.end(), vexqorm::kEngineMsgNotFound);
    ASSERT_NE(codes.end(), not_found);
    EXPECT_LT(
        not_found - codes.begin(),
        std::find(codes.begin(), codes.end(), vexqorm::kEngineMsgConnectFailed) - codes.begin());
    EXPECT_EQ(State::kConnFailed, mTransport->GetConnState());

    bool reconnect = true;
    EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
    EXPECT_FALSE(reconnect);
}

TEST_F(TransportTest, Connect404WhileConnectedOnlyReports) {
    Connect();
    mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{404, 0}}));
    vexqorm::SigCmdConnParam again("0");
    again.mUrl = kUrl;
    ASSERT_TRUE(QueueThroughClient(again));
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgNotFound));
    ASSERT_TRUE(WaitForLogCount("Connect result: 404", 1));

    EXPECT_EQ(0u, CountCode(vexqorm::kEngineMsgConnectFailed));
    EXPECT_EQ(State::kConnConnected, mTransport->GetConnState());
}

TEST_F(TransportTest, FailureCodesMapToEngineMessages) {
    const struct {
        uint16_t code;
        int message;
    } cases[] = {{403, vexqorm::kEngineMsgForbidden}, {405, vexqorm::kEngineMsgStreamStopped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{c.code, 0}}));
        Start();
        ASSERT_TRUE(WaitForCode(c.message));
        ASSERT_TRUE(WaitForState(State::kConnFailed));
        mTransport->StopTransport();
    }
    EXPECT_EQ(2u, CountCode(vexqorm::kEngineMsgConnectFailed));
}

class Connect601Test : public TransportTest {
protected:
    // Connects into state 6, then re-sends with the server answering as scripted.
    void ResendWith(Script script) {
        mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{601, 0}}));
        Start();
        ASSERT_TRUE(WaitForState(State::kConnGot601));
        mSfu.SetScript(testsfu::kCon, std::move(script));
        mMark = mSfu.RecordCount();
        // The re-send moves the state on at once; read from the log, as the answer may
        // already have moved it further by the time the state is read. The line is logged
        // under the client lock and may reach the sink from another thread a little later.
        const std::string connected = StateChangeLine(State::kConnConnected);
        const size_t before = CountLogs(connected);
        mTransport->ProcessConnect601();
        ASSERT_TRUE(WaitForLogCount(connected, before + 1));
        ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgConnectResent));
        ASSERT_TRUE(mSfu.WaitFor(testsfu::IsMsg(testsfu::kCon, testsfu::kRequest), 3s, mMark));
    }

    size_t mMark = 0;
};

TEST_F(Connect601Test, ResendAnswered200StaysConnected) {
    ResendWith(Script{});
    ASSERT_TRUE(WaitForLogCount("Connect result: 200", 1));

    EXPECT_EQ(0u, CountCode(vexqorm::kEngineMsgConnected));
    EXPECT_EQ(
        (std::vector<uint32_t>{State::kConnConnecting, State::kConnGot601, State::kConnConnected}),
        DrainStates());
    // Answered: the re-send no longer times out (the client's own liveness check may still
    // ask for a retry once the clock has jumped).
    OS_AdvanceTickCountForTest(4001);
    bool reconnect = false;
    mTransport->NeedReconnect(reconnect);
    EXPECT_EQ(0u, CountLogs(" connect time out"));
    // Only one 601 re-send per 601.
    mTransport->ProcessConnect601();
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgConnectResent));
}

TEST_F(Connect601Test, RefusedResendIsFailedConnect) {
    ResendWith(Script::Codes({Reply{403, 0}}));
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgConnectFailed));
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgForbidden));
    EXPECT_EQ(State::kConnFailed, mTransport->GetConnState());
    bool reconnect = true;
    EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
    EXPECT_FALSE(reconnect);
}

TEST_F(Connect601Test, Second601LeavesTheResendToItsTimeOut) {
    ResendWith(Script::Codes({Reply{601, 0}}));
    ASSERT_TRUE(WaitForLogCount("Connect result: 601", 2));
    EXPECT_EQ(0u, CountCode(vexqorm::kEngineMsgConnectFailed));
    EXPECT_EQ(State::kConnConnected, mTransport->GetConnState());
    mTransport->ProcessConnect601();
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgConnectResent));
    bool reconnect = false;
    EXPECT_FALSE(mTransport->NeedReconnect(reconnect));
    OS_AdvanceTickCountForTest(4001);
    EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
    EXPECT_TRUE(reconnect);
    EXPECT_EQ(State::kConnRetry, mTransport->GetConnState());
}

TEST_F(Connect601Test, UnansweredResendAsksForRetry) {
    ResendWith(Script::NoAnswer());
    bool reconnect = false;
    EXPECT_FALSE(mTransport->NeedReconnect(reconnect));
    OS_AdvanceTickCountForTest(4001);
    EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
    EXPECT_TRUE(reconnect);
    // The line may wait behind lines held from the client's threads and reach the sink later.
    EXPECT_TRUE(WaitForLogCount(" connect time out", 1));
    EXPECT_EQ(1u, CountLogs(" connect time out"));
    EXPECT_EQ(State::kConnRetry, mTransport->GetConnState());
}

TEST_F(TransportTest, ConnectPendingTimesOutAfter4000Ms) {
    mSfu.SetScript(testsfu::kCon, Script::NoAnswer());
    // The connect tick lies in [before, after]; only a check through which the engine clock
    // stayed at before + 4000 counts, so no more than 4000 ms had passed. On a loaded machine
    // the clock can move on during a check, and the connect then rightly times out: that
    // round starts over.
    bool checked = false;
    for (int round = 0; round < 20 && !checked; ++round) {
        if (round > 0) {
            mTransport->StopTransport();
        }
        const int64_t before = OS_GetTickCount();
        Start();
        const int64_t after = OS_GetTickCount();
        ASSERT_EQ(State::kConnConnecting, mTransport->GetConnState());
        for (int attempt = 0; attempt < 100; ++attempt) {
            bool reconnect = false;
            OS_AdvanceTickCountForTest(before + 4000 - OS_GetTickCount());
            const bool asked = mTransport->NeedReconnect(reconnect);
            if (OS_GetTickCount() == before + 4000) {
                checked = true;
                EXPECT_FALSE(asked);
                EXPECT_FALSE(reconnect);
                OS_AdvanceTickCountForTest(after + 4001 - OS_GetTickCount());
                EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
                EXPECT_TRUE(reconnect);
                break;
            }
            if (asked) {
                break;
            }
        }
    }
    EXPECT_TRUE(checked);
}

TEST_F(TransportTest, LivenessTimeoutGivesRetryState) {
    Connect();
    // Any datagram is a sign of life: a quiet server sends none, as a lost one would.
    mSfu.SetSilent(true);
    // A refresh racing the jump (an answer still on its way) moves the last sign of life along
    // with it; jump again then.
    bool retry = false;
    for (int jump = 0; jump < 10 && !retry; ++jump) {
        OS_AdvanceTickCountForTest(5000);
        retry = WaitForState(State::kConnRetry, 300ms);
    }
    ASSERT_TRUE(retry);
    bool reconnect = false;
    EXPECT_TRUE(mTransport->NeedReconnect(reconnect));
    EXPECT_TRUE(reconnect);
}

TEST_F(TransportTest, StateQueueKeepsTheNewestChangesWhenNobodyTakesThem) {
    for (int i = 0; i < 1000; ++i) {
        mTransport->StopTransport();
    }
    Connect();
    const std::vector<uint32_t> states = DrainStates();
    ASSERT_EQ(vexqorm::QormTransport::kMaxConnStateChanges, states.size());
    EXPECT_EQ(State::kConnIdle, states.front());
    EXPECT_EQ(State::kConnConnecting, states[states.size() - 2]);
    EXPECT_EQ(State::kConnConnected, states.back());
}

TEST_F(TransportTest, StopQueuesStatesAndEndsBorrowing) {
    mTransport->StopTransport();
    EXPECT_EQ((std::vector<uint32_t>{State::kConnIdle}), DrainStates());

    Connect();
    vexqorm::VexQorm* client = mTransport->Lock();
    ASSERT_NE(nullptr, client);
    // Recursive: a borrower may nest the pair.
    vexqorm::VexQorm* nested = mTransport->Lock();
    EXPECT_EQ(client, nested);
    mTransport->Unlock(nested);
    mTransport->Unlock(client);

    mTransport->StopTransport();
    std::vector<uint32_t> states = DrainStates();
    // The client may answer the disconnect it was sent before it is destroyed: that result
    // queues one more idle state.
    if (states.size() == 3 && states.back() == State::kConnIdle) {
        states.pop_back();
    }
    EXPECT_EQ((std::vector<uint32_t>{State::kConnDisconnecting, State::kConnIdle}), states);
    EXPECT_EQ(nullptr, mTransport->Lock());
    mTransport->Unlock(nullptr);
    EXPECT_EQ(State::kConnIdle, mTransport->GetConnState());
}

}  // namespace
}  // namespace transporttest
