// Heartbeats and the liveness time-out of a connected client.

#include <gtest/gtest.h>

#include "client_test_util.h"
#include "support/rtp_packet_builders.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Reply;
using testsfu::Script;

const vextest::Bytes kRtp = vextest::PlainRtp(1, 1, 9);

std::vector<testsfu::Received> HeartbeatRequests(const testsfu::TestSfu& sfu) {
    std::vector<testsfu::Received> out;
    for (const auto& r : sfu.Records()) {
        if (r.Is(testsfu::kHebt, testsfu::kRequest) &&
            (out.empty() || out.back().msg->msg_id != r.msg->msg_id)) {
            out.push_back(r);
        }
    }
    return out;
}

TEST_F(ClientTest, HeartbeatsStartAtOnceThenFollowAboutEverySecond) {
    Connect();
    ASSERT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kHebt, testsfu::kRequest), 3, 5s));
    const auto beats = HeartbeatRequests(mSfu);
    ASSERT_GE(beats.size(), 3u);
    // The first one follows the connect at the first idle turn; every later one waits more
    // than a second (the steady clock may read a little short of the engine clock).
    auto connect = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s);
    ASSERT_TRUE(connect);
    EXPECT_LT(beats[0].at - connect->at, 1000ms);
    for (size_t i = 1; i < beats.size(); ++i) {
        EXPECT_GT(beats[i].at - beats[i - 1].at, 950ms);
        EXPECT_EQ(static_cast<uint16_t>(beats[i - 1].msg->msg_id + 1), beats[i].msg->msg_id);
    }
    EXPECT_EQ(0u, mListener.Count(vexqorm::kMsgErrorWarning));
}

TEST_F(ClientTest, SilenceGivesExactlyOneTimeoutAndHeartbeatsStop) {
    // Heartbeat answers with another code do not count as a sign of life.
    mSfu.SetScript(testsfu::kHebt, Script::Codes({Reply{500, 0}}));
    Connect();
    // A second of real time passes with answered heartbeats; the jump then lands more than
    // 4000 ms after the connect answer but less after the last heartbeat answer.
    ASSERT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kHebt, testsfu::kRequest), 2, 3s));
    OS_AdvanceTickCountForTest(3500);
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 1, 3s));
    auto error = mListener.Get<vexqorm::MsgErrorWarning>(vexqorm::kMsgErrorWarning);
    EXPECT_STREQ("0-rtcpapp-0-0", error->invokeId.c_str());
    EXPECT_EQ(2, error->kind);
    EXPECT_EQ(vexqorm::kErrSignallingTimeout, error->code);

    // Only what this client sends counts: the server's port may be one another test process
    // used moments before, whose clients can still be sending to it.
    const auto connect = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s);
    ASSERT_TRUE(connect);
    const testsfu::Endpoint own = connect->from;
    const auto fromClient = [own](testsfu::Predicate pred) {
        return [own, pred](const testsfu::Received& r) { return r.from == own && pred(r); };
    };
    const size_t mark = mSfu.RecordCount();
    OS_AdvanceTickCountForTest(5000);
    EXPECT_FALSE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 2, 500ms));
    EXPECT_FALSE(mSfu.WaitFor(fromClient(IsMsg(testsfu::kHebt, testsfu::kRequest)), 300ms, mark));
    // Disconnected: media are dropped.
    mClient->QueueRtpPacket(kRtp.data(), static_cast<int>(kRtp.size()));
    EXPECT_FALSE(mSfu.WaitFor(fromClient(testsfu::IsMedia()), 200ms, mark));
}

TEST_F(ClientTest, MediaKeepTheConnectionAliveWithoutHeartbeatAnswers) {
    Connect();
    mSfu.SetSilent(true);
    for (int round = 1; round <= 3; ++round) {
        OS_AdvanceTickCountForTest(2500);
        ASSERT_TRUE(mSfu.SendDatagram(kRtp));
        ASSERT_TRUE(mListener.WaitForPackets(static_cast<size_t>(round), 2s));
    }
    EXPECT_FALSE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 1, 300ms));
    // Still connected: outgoing media leave.
    const size_t mark = mSfu.RecordCount();
    mClient->QueueRtpPacket(kRtp.data(), static_cast<int>(kRtp.size()));
    EXPECT_TRUE(mSfu.WaitFor(testsfu::IsMedia(), 1s, mark));
}

TEST_F(ClientTest, DisconnectStopsHeartbeatsAndMediaAtOnce) {
    mSfu.SetScript(testsfu::kDisc, Script::NoAnswer());
    Connect();
    ASSERT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kHebt, testsfu::kRequest), 3s));
    vexqorm::SigCmdDisconnParam disc("0");
    ASSERT_TRUE(mClient->QueueCommand(&disc));
    auto req = mSfu.WaitFor(IsMsg(testsfu::kDisc, testsfu::kRequest), 2s);
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->msg->elements.empty());
    // The client sends the request first and then counts itself disconnected. Commands run in
    // order on one thread, so once the request of a second command is out, the first has
    // finished.
    vexqorm::SigCmdDisconnParam after("0");
    ASSERT_TRUE(mClient->QueueCommand(&after));
    ASSERT_TRUE(mSfu.WaitFor(
        [&](const testsfu::Received& r) {
            return r.Is(testsfu::kDisc, testsfu::kRequest) && r.msg->msg_id != req->msg->msg_id;
        },
        2s, req->seq));
    mClient->QueueRtpPacket(kRtp.data(), static_cast<int>(kRtp.size()));
    EXPECT_FALSE(mSfu.WaitFor(testsfu::IsMedia(), 1500ms, req->seq));
    EXPECT_EQ(0u, CountRecords(
                      [&](const testsfu::Received& r) {
                          return r.Is(testsfu::kHebt, testsfu::kRequest) &&
                                 r.msg->msg_id > req->msg->msg_id;
                      },
                      req->seq));
}

}  // namespace
}  // namespace sigtest
