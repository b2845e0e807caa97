// Routing of events by invoke id and URL, of key info, and of media datagrams by SSRC
// filter, including the cache of datagrams that arrive before any filter.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>

#include "base/engine_messages.h"
#include "keys_test_packets.h"
#include "session/aes_key_manager.h"
#include "transport_test_util.h"

namespace transporttest {
namespace {

using State = vexqorm::QormTransport::ConnState;

testsfu::Bytes Rtcp(uint8_t type, uint32_t at4, uint32_t at8, uint8_t mark) {
    testsfu::Bytes p = {0x80, type, 0, 3};
    for (uint32_t word : {at4, at8}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            p.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    p.push_back(mark);
    return p;
}

constexpr uint32_t kMine = 0x1111;
constexpr uint32_t kOther = 0x2222;
constexpr uint32_t kNobody = 0x3333;

TEST_F(TransportTest, EventsRouteByInvokeIdUid) {
    mTransport->RegisterReceiver(11, "rtmp://a", &mFirst);
    mTransport->RegisterReceiver(12, "rtmp://b", &mSecond);

    const struct {
        const char* invokeId;
        bool toFirst;
        bool toSecond;
        bool bad;
    } cases[] = {
        {"0000000B-sub-1-abc", true, false, false},
        {"c-stop-2-abc", false, true, false},
        {"0", false, false, false},
        {"-sub-1", false, false, true},
        {"xyz", false, false, true},
        {"", false, false, true},
        {"1FFFFFFFFF-sub", false, false, true},
        {"0000000D-sub-1", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invokeId);
        const size_t first = mFirst.Types().size();
        const size_t second = mSecond.Types().size();
        const size_t bad = CountLogs("Bad message");
        vexqorm::MsgSubResult event;
        event.invokeId = c.invokeId;
        mTransport->OnMessage(&event);
        EXPECT_EQ(first + (c.toFirst ? 1 : 0), mFirst.Types().size());
        EXPECT_EQ(second + (c.toSecond ? 1 : 0), mSecond.Types().size());
        EXPECT_EQ(bad + (c.bad ? 1 : 0), CountLogs("Bad message"));
    }
    // Uid 0 keeps the event: an unknown connection-wide type is only logged.
    EXPECT_EQ(1u, CountLogs("Unhandled transport-wide message 20100"));

    mTransport->DeregisterReceiver(11, &mFirst);
    vexqorm::MsgSubResult event;
    event.invokeId = "b-sub";
    mTransport->OnMessage(&event);
    EXPECT_EQ(1u, mFirst.Types().size());
}

TEST_F(TransportTest, SubscribeResultReachesParticipantThroughClient) {
    mTransport->RegisterReceiver(11, kUrl, &mFirst);
    Connect();
    vexqorm::SigCmdSubscribeParam subscribe("0000000B");
    subscribe.mUrl = kUrl;
    ASSERT_TRUE(QueueThroughClient(subscribe));
    ASSERT_TRUE(mFirst.WaitForEvent(vexqorm::kMsgSubResult, 3s));
    EXPECT_TRUE(mSecond.Types().empty());
}

TEST_F(TransportTest, StreamStopRoutesByUrl) {
    mTransport->RegisterReceiver(11, "rtmp://sfu.example/live/a", &mFirst);
    mTransport->RegisterReceiver(12, "rtmp://sfu.example/live/b", &mSecond);
    Connect();
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://sfu.example/live/b", 5));
    ASSERT_TRUE(mSecond.WaitForEvent(vexqorm::kMsgOnStreamStop, 3s));
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://sfu.example/live/none", 6));
    ASSERT_TRUE(WaitForLogCount("stream stop url: rtmp://sfu.example/live/none code: 6", 1));
    // An access token in the query stays out of the log.
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://sfu.example/live/none?token=secret", 8));
    ASSERT_TRUE(WaitForLogCount("stream stop url: rtmp://sfu.example/live/none code: 8", 1));
    EXPECT_EQ(0u, CountLogs("secret"));
    EXPECT_TRUE(mFirst.Types().empty());
    EXPECT_EQ(1u, mSecond.Types().size());

    // A second registration of a uid replaces the listener and keeps the stored URL.
    mTransport->RegisterReceiver(12, "rtmp://other", &mFirst);
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://sfu.example/live/b", 7));
    ASSERT_TRUE(mFirst.WaitForEvent(vexqorm::kMsgOnStreamStop, 3s));
}

TEST_F(TransportTest, KeyInfoReachesKeyManagerAndDisconnectClearsIt) {
    Plexa::AesKeyManager* keys = Plexa::AesKeyManager::GetInstance();
    keys->ClearKey(&mCtx);
    Connect();
    vextest::PacketSpec packet;
    packet.msid = "transport-m1";
    ASSERT_TRUE(mSfu.SendKeyInfo(vextest::MakePacket(packet)));
    ASSERT_TRUE(WaitForLogCount("receive keyinfo: length", 1));
    std::string key;
    std::string iv;
    EXPECT_EQ(1, keys->GetKey(&mCtx, "transport-m1", packet.keyId, key, iv));
    // Another connection's key of the same msid, as its own transport stores it.
    vexqorm::EngineServiceContext other("transport-other");
    const std::vector<uint8_t> otherKey = vextest::MakePacket(packet);
    ASSERT_EQ(0, keys->AddKeyInfo(&other, otherKey.data(), static_cast<int>(otherKey.size())));

    vexqorm::SigCmdDisconnParam disconnect("0");
    ASSERT_TRUE(QueueThroughClient(disconnect));
    ASSERT_TRUE(WaitForLogCount("Disconnect result:", 1));
    // The keys go after the state changes, on the reader thread.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (keys->GetKey(&mCtx, "transport-m1", packet.keyId, key, iv) != -1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(State::kConnIdle, mTransport->GetConnState());
    // The disconnect of this connection leaves the other one's keys alone.
    EXPECT_EQ(1, keys->GetKey(&other, "transport-m1", packet.keyId, key, iv));
    keys->ClearKey(&other);
}

// A stop queues its disconnect just before it destroys the client, whose destroy removes the
// response handlers first: the answer is not handled, and a reload keeps the keys.
TEST_F(TransportTest, AReloadKeepsTheKeysAsItsDisconnectAnswerIsNotHandled) {
    Plexa::AesKeyManager* keys = Plexa::AesKeyManager::GetInstance();
    keys->ClearKey(&mCtx);
    vextest::PacketSpec packet;
    packet.msid = "transport-m2";
    std::string key;
    std::string iv;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(StartUntilState(vexqorm::QormTransport::kConnConnected));
        if (round == 0) {
            ASSERT_TRUE(mSfu.SendKeyInfo(vextest::MakePacket(packet)));
            ASSERT_TRUE(WaitForLogCount("receive keyinfo: length", 1));
        }
        mTransport->StopTransport();
        ASSERT_EQ(1, keys->GetKey(&mCtx, "transport-m2", packet.keyId, key, iv));
    }
    EXPECT_EQ(0u, CountLogs("Disconnect result:"));
    keys->ClearKey(&mCtx);
}

// A participant replaced under its uid, as a new publisher replaces an old one, can neither
// deregister nor re-filter its successor.
TEST_F(TransportTest, AReplacedListenerLeavesItsSuccessorAlone) {
    mTransport->RegisterReceiver(1, kUrl, &mFirst);
    mTransport->RegisterReceiver(1, kUrl, &mSecond);
    Connect();
    const uint32_t mine[] = {kMine};
    mTransport->SetSsrcFilter(1, mine, 1, &mSecond);
    const uint32_t stale[] = {kOther};
    mTransport->SetSsrcFilter(1, stale, 1, &mFirst);
    mTransport->DeregisterReceiver(1, &mFirst);

    vexqorm::MsgSubResult event;
    event.invokeId = "00000001-pub-1";
    mTransport->OnMessage(&event);
    EXPECT_EQ(1u, mSecond.Types().size());
    ASSERT_TRUE(mSfu.SendDatagram(Rtp(kMine, 4)));
    ASSERT_TRUE(mSecond.WaitForPacket([](const auto& p) { return HasMark(p, 4); }, 3s));
    EXPECT_TRUE(mFirst.Types().empty());
    EXPECT_TRUE(mFirst.Packets().empty());

    mTransport->DeregisterReceiver(1, &mSecond);
    mTransport->OnMessage(&event);
    EXPECT_EQ(1u, mSecond.Types().size());
}

TEST_F(TransportTest, DatagramsRouteBySsrcAtTypeOffsets) {
    mTransport->RegisterReceiver(11, "rtmp://a", &mFirst);
    mTransport->RegisterReceiver(12, "rtmp://b", &mSecond);
    const uint32_t first[] = {kMine};
    // Both filters hold kMine: the lower uid wins.
    const uint32_t second[] = {kOther, kMine};
    mTransport->SetSsrcFilter(12, second, 2);
    mTransport->SetSsrcFilter(11, first, 1);
    Connect();

    const struct {
        testsfu::Bytes bytes;
        bool routed;
    } cases[] = {
        {Rtp(kMine, 1), true},
        {Rtcp(200, kMine, kOther, 2), true},
        {Rtcp(207, kMine, kOther, 3), true},
        {Rtcp(205, kOther, kMine, 4), true},
        {Rtcp(206, kOther, kMine, 5), true},
        {Rtcp(200, kNobody, kMine, 6), false},
        {Rtcp(205, kMine, kNobody, 7), false},
        {Rtcp(201, kMine, kMine, 8), false},
        {Rtcp(202, kMine, kMine, 9), false},
        {Rtcp(203, kMine, kMine, 10), false},
        {Rtcp(192, kMine, kMine, 11), false},
        {Rtcp(195, kMine, kMine, 12), false},
        {testsfu::Bytes{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0x11}, false},
        {Rtp(kOther, 13), false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(mSfu.SendDatagram(c.bytes));
    }
    // Marks the end: the reader thread handles datagrams in arrival order.
    ASSERT_TRUE(mSfu.SendDatagram(Rtp(kMine, 99)));
    ASSERT_TRUE(mFirst.WaitForPacket([](const auto& p) { return HasMark(p, 99); }, 3s));

    std::vector<std::vector<uint8_t>> expected;
    for (const auto& c : cases) {
        if (c.routed) {
            expected.push_back(c.bytes);
        }
    }
    expected.push_back(Rtp(kMine, 99));
    EXPECT_EQ(expected, mFirst.Packets());
    ASSERT_EQ(1u, mSecond.Packets().size());
    EXPECT_EQ(Rtp(kOther, 13), mSecond.Packets()[0]);
    EXPECT_LE(std::size(cases), mTransport->GetTotalPackeRx());
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgFirstDatagram));
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgFirstDatagram));
}

TEST_F(TransportTest, FirstDatagramReportsStartupCosts) {
    SetFact("open_time", std::to_string(OS_GetTickCount() - 1000));
    Connect();
    ASSERT_TRUE(mSfu.SendDatagram(Rtp(kMine, 1)));
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgFirstDatagram));
    const std::string text = TextOf(132);
    const size_t at = text.find("desc=\"cost1:");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_LE(1000, std::stoll(text.substr(at + 12))) << text;
    EXPECT_NE(std::string::npos, text.find(",cost2:0\"")) << text;
}

TEST_F(TransportTest, TraceIdsPostedWithHelpSupportId) {
    SetFact("help_support_id", "hs1");
    testsfu::Script script;
    script.provisional = true;
    script.provisional_traceid = "tmp7";
    mSfu.SetScript(testsfu::kCon, script);
    Connect();
    ASSERT_TRUE(WaitForCode(vexqorm::kEngineMsgConnectTraceId));
    EXPECT_NE(std::string::npos, TextOf(102).find("desc=\"trace:hs1-con-tmp7\"")) << TextOf(102);

    const struct {
        const char* operation;
        const char* kind;
        int code;
        const char* text;
    } cases[] = {
        {"publish", "final", 103, "trace:hs1-pub-t1"},
        {"subscribe", "final", 104, "trace:hs1-sub-t1"},
    };
    for (const auto& c : cases) {
        vexqorm::MsgTraceIDChanged event;
        event.invokeId = "0";
        event.operation = c.operation;
        event.responseKind = c.kind;
        event.traceId = "t1";
        mTransport->OnMessage(&event);
        ASSERT_TRUE(WaitForCode(c.code));
        EXPECT_NE(std::string::npos, TextOf(c.code).find(c.text)) << TextOf(c.code);
    }
    // The final connect trace id and other combinations post nothing.
    EXPECT_EQ(1u, CountCode(vexqorm::kEngineMsgConnectTraceId));
}

class TransportCacheTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        mTransport->RegisterReceiver(11, "rtmp://a", &mFirst);
        Connect();
    }

    // Sends and waits until the transport has handled every datagram: the count goes up as a
    // datagram arrives, so a trailing receiver report (never routed) marks the end.
    void Deliver(const std::vector<testsfu::Bytes>& datagrams) {
        const uint64_t target = mTransport->GetTotalPackeRx() + datagrams.size() + 1;
        for (const auto& d : datagrams) {
            ASSERT_TRUE(mSfu.SendDatagram(d));
        }
        ASSERT_TRUE(mSfu.SendDatagram(Rtcp(201, kNobody, kNobody, 0)));
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (mTransport->GetTotalPackeRx() < target) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(TransportCacheTest, EarlyDatagramsReplayInOrderOnFirstFilter) {
    Deliver({Rtp(kMine, 1), Rtp(kOther, 2), Rtp(kMine, 3)});
    EXPECT_TRUE(mFirst.Packets().empty());

    const uint32_t mine[] = {kMine};
    mTransport->SetSsrcFilter(11, mine, 1);
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{Rtp(kMine, 1), Rtp(kMine, 3)}), mFirst.Packets());
    EXPECT_EQ(1u, CountLogs("SetSsrcFilter ssrclist 1 cacheDataList size 3 leave size 0"));

    // The other SSRC's datagram was dropped when the first filter arrived.
    const uint32_t both[] = {kMine, kOther};
    mTransport->SetSsrcFilter(11, both, 2);
    EXPECT_EQ(2u, mFirst.Packets().size());
}

TEST_F(TransportCacheTest, CacheHoldsOnly500MsFromFirstDatagram) {
    Deliver({Rtp(kMine, 1)});
    // The real clock runs on too; the margins keep the first inside and the last outside.
    OS_AdvanceTickCountForTest(250);
    Deliver({Rtp(kMine, 2)});
    OS_AdvanceTickCountForTest(250);
    Deliver({Rtp(kMine, 3)});

    const uint32_t mine[] = {kMine};
    mTransport->SetSsrcFilter(11, mine, 1);
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{Rtp(kMine, 1), Rtp(kMine, 2)}), mFirst.Packets());

    // Removing the last filter starts caching afresh.
    mTransport->SetSsrcFilter(11, nullptr, 0);
    Deliver({Rtp(kMine, 4)});
    mTransport->SetSsrcFilter(11, mine, 1);
    ASSERT_EQ(3u, mFirst.Packets().size());
    EXPECT_EQ(Rtp(kMine, 4), mFirst.Packets()[2]);
}

TEST_F(TransportCacheTest, ReplayHoldsNoTransportLock) {
    Deliver({Rtp(kMine, 1)});
    std::atomic<bool> done{false};
    // The participant's handler waits on another thread that needs the transport.
    mFirst.SetOnPacket([&] {
        if (done) {
            return;
        }
        auto other = std::async(std::launch::async, [&] {
            const uint32_t ssrc[] = {kOther};
            mTransport->SetSsrcFilter(12, ssrc, 1);
            mTransport->RegisterReceiver(12, "rtmp://b", &mSecond);
        });
        EXPECT_EQ(std::future_status::ready, other.wait_for(3s));
        done = true;
    });
    const uint32_t mine[] = {kMine};
    mTransport->SetSsrcFilter(11, mine, 1);
    EXPECT_TRUE(done);

    // Live datagrams still reach both uids.
    ASSERT_TRUE(mSfu.SendDatagram(Rtp(kOther, 2)));
    ASSERT_TRUE(mSecond.WaitForPacket([](const auto& p) { return HasMark(p, 2); }, 3s));
    mFirst.SetOnPacket(nullptr);
}

}  // namespace
}  // namespace transporttest
