// Heartbeats and the liveness time-out of a connected client.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>
#include <set>
#include <vector>

#include "client_test_util.h"
#include "signalling/vex_qorm_internal.h"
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

// A host whose log callback subscribes again on each subscribe the client logs as sent, so the
// command thread never finds its queue empty; `fill` tops the queue up to its limit instead.
struct BusyQueue {
    const char* name;
    bool fill;
};

void PrintTo(const BusyQueue& b, std::ostream* os) { *os << b.name; }

// A heartbeat seen on the client's side, with the ticks of the requests logged around it.
struct SentHeartbeat {
    uint16_t id;
    int64_t after;
    int64_t before;
};

class BusyQueueTest : public ClientTest, public ::testing::WithParamInterface<BusyQueue> {
protected:
    static int FeedOnLog(void* user, int, const char* format, va_list args) {
        auto* self = static_cast<BusyQueueTest*>(user);
        if (std::strstr(format, "Send command ") == nullptr) {
            return 0;
        }
        char line[128];
        std::vsnprintf(line, sizeof(line), format, args);
        char command[32] = {};
        unsigned id = 0;
        long long tick = 0;
        if (std::sscanf(line, "Send command %31s msgid=%u @%lld", command, &id, &tick) == 3) {
            self->OnRequestLogged(static_cast<uint16_t>(id), tick);
        }
        vexqorm::VexQorm* client = self->mFed;
        if (client != nullptr && std::strcmp(command, "subscribe") == 0) {
            vexqorm::SigCmdSubscribeParam sub("00000001");
            sub.mUrl = "rtmp://sfu.example/live/s";
            while (client->QueueCommand(&sub) && self->GetParam().fill) {
            }
        }
        return 0;
    }

    // The flood overruns the loopback server's receive buffer on a loaded machine, so the
    // heartbeats are counted before the socket. Every request but the heartbeat logs its message
    // id just before it goes out, and both draw their ids from one counter: an id skipped
    // between two logged requests went to a heartbeat sent between them.
    void OnRequestLogged(uint16_t id, int64_t tick) {
        std::lock_guard<std::mutex> lock(mSentLock);
        bool woken = tick >= mWakeAtTick;
        if (mRequests > 0) {
            for (uint16_t skipped = static_cast<uint16_t>(mLastId + 1); skipped != id; ++skipped) {
                mHeartbeats.push_back({skipped, mLastTick, tick});
                woken = true;
            }
        }
        mLastId = id;
        mLastTick = tick;
        ++mRequests;
        if (woken) {
            mSentCv.notify_all();
        }
    }

    std::vector<SentHeartbeat> WaitForHeartbeats(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mSentLock);
        mSentCv.wait_for(lock, timeout, [&] { return mHeartbeats.size() >= count; });
        return mHeartbeats;
    }

    // True once a request logged at `tick` or later has been followed by another, whose turn
    // ran the checks after that tick.
    bool WaitForTurnAfter(int64_t tick, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mSentLock);
        mWakeAtTick = tick;
        uint64_t first = 0;
        return mSentCv.wait_for(lock, timeout, [&] {
            if (first == 0 && mLastTick >= tick) {
                first = mRequests;
            }
            return first != 0 && mRequests > first;
        });
    }

    // Members, not locals: the client still logs and delivers while the fixture destroys it.
    std::atomic<vexqorm::VexQorm*> mFed{nullptr};
    std::atomic<int64_t> mErrorTick{0};
    std::mutex mSentLock;
    std::condition_variable mSentCv;
    std::vector<SentHeartbeat> mHeartbeats;
    uint16_t mLastId = 0;
    int64_t mLastTick = 0;
    uint64_t mRequests = 0;
    int64_t mWakeAtTick = std::numeric_limits<int64_t>::max();
};

TEST_P(BusyQueueTest, HeartbeatsAndTimeoutKeepTheirDeadlines) {
    // Lateness a loaded machine may add to the command thread's turns. A starved check never
    // comes at all, so a generous bound still tells the two apart.
    constexpr int64_t kAllowanceMs = 500;
    mListener.SetOnEvent([this](const vexqorm::MsgParam& event) {
        if (event.type == vexqorm::kMsgErrorWarning) {
            mErrorTick = OS_GetTickCount();
        }
    });
    mCtx.SetLogFunc(true, &BusyQueueTest::FeedOnLog, this, false, false, false,
                    vexqorm::EngineService::kLogDetail);
    // Heartbeat answers with another code are no sign of life: only the connect answer is.
    mSfu.SetScript(testsfu::kHebt, Script::Codes({Reply{500, 0}}));
    const int64_t beforeConnect = OS_GetTickCount();
    Connect();
    const int64_t afterConnect = OS_GetTickCount();
    mSfu.SetSilent(true);
    const auto connect = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s);
    ASSERT_TRUE(connect);
    const testsfu::Endpoint own = connect->from;
    mFed = mClient;
    vexqorm::SigCmdSubscribeParam first("00000001");
    first.mUrl = "rtmp://sfu.example/live/s";
    ASSERT_TRUE(mClient->QueueCommand(&first));

    std::vector<SentHeartbeat> beats;
    while (beats.size() < 3) {
        const auto seen = WaitForHeartbeats(beats.size() + 1, 2s);
        if (seen.size() <= beats.size()) {
            break;
        }
        beats = seen;
    }
    EXPECT_GE(beats.size(), 3u) << "heartbeats stopped while commands kept coming";
    const int64_t interval = vexqorm::VexQormInternal::kHeartbeatIntervalMs;
    for (size_t k = 1; k < std::min<size_t>(beats.size(), 3); ++k) {
        // Each heartbeat lies between the ticks around it: the bounds hold wherever it lies.
        const auto n = static_cast<int64_t>(k);
        EXPECT_GE(beats[k].before - beats[0].after, n * interval) << "heartbeat " << k;
        // Each heartbeat is timed from the one before, so lateness adds up from beat to beat.
        EXPECT_LE(beats[k].after - beats[0].before, n * (interval + kAllowanceMs))
            << "heartbeat " << k;
    }
    {
        std::lock_guard<std::mutex> lock(mSentLock);
        EXPECT_GT(mRequests, 100u);
    }

    // Bring the time-out within a moment of the engine clock; it must come on time with the
    // queue as busy as ever.
    const int64_t jump =
        afterConnect + vexqorm::VexQormInternal::kLivenessTimeoutMs - 300 - OS_GetTickCount();
    if (jump > 0) {
        OS_AdvanceTickCountForTest(jump);
    }
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 1, 3s))
        << "no time-out while commands kept coming";
    const int64_t errorTick = mErrorTick.load();
    EXPECT_GT(errorTick, beforeConnect + vexqorm::VexQormInternal::kLivenessTimeoutMs);
    EXPECT_LE(errorTick,
              afterConnect + vexqorm::VexQormInternal::kLivenessTimeoutMs + kAllowanceMs);
    auto error = mListener.Get<vexqorm::MsgErrorWarning>(vexqorm::kMsgErrorWarning);
    EXPECT_EQ(vexqorm::kErrSignallingTimeout, error->code);

    // Lost once: no second report and no new heartbeat, however long the commands go on. The
    // request logged after a heartbeat sent before the time-out went out before the time-out.
    OS_AdvanceTickCountForTest(5000);
    const int64_t advanced = OS_GetTickCount();
    EXPECT_FALSE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 2, 300ms));
    ASSERT_TRUE(WaitForTurnAfter(advanced, 2s)) << "commands stopped after the time-out";
    mFed = nullptr;
    std::set<uint16_t> sentIds;
    for (const SentHeartbeat& beat : WaitForHeartbeats(0, 0ms)) {
        EXPECT_LE(beat.before, errorTick) << "heartbeat " << beat.id << " after the time-out";
        sentIds.insert(beat.id);
    }
    // Every heartbeat that did reach the server is one of the skipped ids.
    EXPECT_EQ(0u, CountRecords([&](const testsfu::Received& r) {
                  return r.from == own && r.Is(testsfu::kHebt, testsfu::kRequest) &&
                         sentIds.count(r.msg->msg_id) == 0;
              }));
}

INSTANTIATE_TEST_SUITE_P(Client, BusyQueueTest,
                         ::testing::Values(BusyQueue{"OneOnEachSend", false},
                                           BusyQueue{"FullOnEachSend", true}),
                         [](const ::testing::TestParamInfo<BusyQueue>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sigtest
