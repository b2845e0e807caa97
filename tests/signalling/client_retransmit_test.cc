// Retransmission of requests, repeated server requests, the source check and the split of
// signalling from media on the client's socket.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_test_util.h"
#include "signalling/signalling_rtcp_app.h"
#include "support/rtp_packet_builders.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Script;

TEST_F(ClientTest, UnansweredRequestLeavesFourTimesThenStops) {
    mSfu.SetScript(testsfu::kCon, Script::NoAnswer());
    StartClient();
    const testsfu::Clock::time_point queued = testsfu::Clock::now();
    QueueConnect();
    ASSERT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kCon, testsfu::kRequest), 4, 3s));
    EXPECT_FALSE(mSfu.WaitForCount(IsMsg(testsfu::kCon, testsfu::kRequest), 5, 700ms));
    std::vector<testsfu::Received> sends;
    for (const auto& r : mSfu.Records()) {
        if (r.Is(testsfu::kCon, testsfu::kRequest)) {
            sends.push_back(r);
        }
    }
    ASSERT_EQ(4u, sends.size());
    // Resend i is due i intervals after the first send, never earlier. Each is checked against
    // one anchor rather than its neighbour, so a late resend cannot make the next look early.
    // The anchor is the moment the command was queued: the first send cannot come before it,
    // and arrival times are never earlier than sends, so delays on a loaded machine only add
    // slack. The margin is the millisecond engine clock the schedule runs on.
    const auto interval = std::chrono::milliseconds(vexqorm::SignallingRtcpApp::kResendIntervalMs);
    for (size_t i = 1; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sends[0].bytes, sends[i].bytes);
        EXPECT_GE(sends[i].at - queued, static_cast<int>(i) * interval - 2ms);
    }
}

TEST_F(ClientTest, ReplyStopsFurtherSends) {
    Script con;
    con.drop_first = 1;
    mSfu.SetScript(testsfu::kCon, con);
    Connect();
    const size_t mark = mSfu.RecordCount();
    EXPECT_FALSE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 600ms, mark));
    EXPECT_GE(CountRecords(IsMsg(testsfu::kCon, testsfu::kRequest)), 2u);
}

TEST_F(ClientTest, RepeatedServerRequestIsAnsweredOnce) {
    Connect();
    testsfu::SendOptions copies;
    copies.copies = 3;
    auto id = mSfu.SendStreamStop("rtmp://sfu.example/live/stream", 7, "", copies);
    ASSERT_TRUE(id);
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgOnStreamStop, 1, 2s));
    // A later repeat within the filter's memory is ignored as well.
    testsfu::SendOptions again;
    again.msg_id = *id;
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://sfu.example/live/stream", 7, "", again));
    const auto answered = testsfu::IsMsgId(testsfu::kStop, testsfu::kFinalRsp, *id);
    ASSERT_TRUE(mSfu.WaitFor(answered, 2s));
    EXPECT_FALSE(mListener.WaitForCount(vexqorm::kMsgOnStreamStop, 2, 600ms));
    // One answer, repeated by the retransmission at most four times.
    EXPECT_LE(CountRecords(answered), 4u);
    auto stop = mListener.Get<vexqorm::MsgOnStreamStop>(vexqorm::kMsgOnStreamStop);
    EXPECT_STREQ("0", stop->invokeId.c_str());
    EXPECT_STREQ("rtmp://sfu.example/live/stream", stop->url.c_str());
    EXPECT_EQ(7, stop->code);
    auto reply = mSfu.WaitFor(answered, 1s);
    EXPECT_EQ(200, reply->msg->code.value_or(0));
}

TEST_F(ClientTest, ExpiredServerRecordLetsTheSameIdThroughAgain) {
    mSfu.SetScript(testsfu::kHebt, Script::NoAnswer());
    Connect();
    auto id = mSfu.SendStreamStop("rtmp://x", 1);
    ASSERT_TRUE(id);
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgOnStreamStop, 1, 2s));
    const size_t mark = mSfu.RecordCount();
    auto beat = mSfu.WaitFor(IsMsg(testsfu::kHebt, testsfu::kRequest), 3s, mark);
    ASSERT_TRUE(beat);
    OS_AdvanceTickCountForTest(8100);
    // The jump makes the heartbeat's remaining copies due at once; the reader's idle passes
    // that send them also expire the server request's record.
    ASSERT_TRUE(mSfu.WaitForCount(
        testsfu::IsMsgId(testsfu::kHebt, testsfu::kRequest, beat->msg->msg_id), 4, 3s, mark));
    testsfu::SendOptions again;
    again.msg_id = *id;
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://x", 1, "", again));
    EXPECT_TRUE(mListener.WaitForCount(vexqorm::kMsgOnStreamStop, 2, 2s));
}

TEST_F(ClientTest, DatagramFromAnotherPortIsDropped) {
    Connect();
    testsfu::SendOptions other;
    other.from_second_socket = true;
    const testsfu::Bytes stray = vextest::PlainRtp(1, 1, 1);
    const testsfu::Bytes real = vextest::PlainRtp(2, 1, 2);
    ASSERT_TRUE(mSfu.SendDatagram(stray, other));
    ASSERT_TRUE(mSfu.SendKeyInfo({1, 2, 3}, other));
    ASSERT_TRUE(mSfu.SendDatagram(real));
    ASSERT_TRUE(mListener.WaitForPackets(1, 2s));
    EXPECT_FALSE(mListener.WaitForPackets(2, 300ms));
    EXPECT_EQ(real, mListener.Packets()[0]);
    EXPECT_EQ(0u, mListener.Count(vexqorm::kMsgNotifyKeyInfo));
}

TEST_F(ClientTest, DatagramsAreSplitIntoSignallingAndMedia) {
    StartClient();
    QueueConnect();
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgConnResult, 1, 3s));
    const testsfu::Bytes short_app = {0x80, 0xCC, 0x00};
    // A sender report first, then an APP packet: media.
    const testsfu::Bytes compound = {0x80, 200, 0, 1, 0, 0, 0,   1,   0x8B, 204,
                                     0,    2,   0, 0, 0, 1, 'a', 'b', 'c',  'd'};
    const testsfu::Bytes rtp(1200, 0x80);
    const testsfu::Bytes junk = {0x00, 0x01, 0x02, 0x03};
    ASSERT_TRUE(mSfu.SendDatagram(junk));
    ASSERT_TRUE(mSfu.SendDatagram(short_app));
    ASSERT_TRUE(mSfu.SendDatagram(compound));
    ASSERT_TRUE(mSfu.SendDatagram(rtp));
    ASSERT_TRUE(mListener.WaitForPackets(3, 2s));
    const auto packets = mListener.Packets();
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ(short_app, packets[0]);
    EXPECT_EQ(compound, packets[1]);
    EXPECT_EQ(1200u, packets[2].size());
}

TEST_F(ClientTest, ABurstReachesTheListenerWholeAndInOrder) {
    Connect();
    // The reader sleeps until its socket is readable; one wake-up must read all that waits.
    std::vector<testsfu::Bytes> burst;
    for (uint16_t seq = 0; seq < 100; ++seq) {
        burst.push_back(vextest::PlainRtp(seq, seq * 960u, 5));
        ASSERT_TRUE(mSfu.SendDatagram(burst.back()));
    }
    ASSERT_TRUE(mListener.WaitForPackets(burst.size(), 5s));
    EXPECT_EQ(burst, mListener.Packets());
}

TEST_F(ClientTest, MediaReachTheListenerBeforeAnyConnect) {
    StartClient();
    // The server learns the client's address from its first request.
    mSfu.SetScript(testsfu::kCon, Script::NoAnswer());
    QueueConnect();
    ASSERT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 2s));
    ASSERT_TRUE(mSfu.SendDatagram(testsfu::Bytes(1200, 0x80)));
    ASSERT_TRUE(mListener.WaitForPackets(1, 2s));
    EXPECT_EQ(1200u, mListener.Packets()[0].size());
}

TEST_F(ClientTest, ResendsKeepTheirScheduleThroughAFloodOfMedia) {
    // A host whose packet callback takes a millisecond, and media coming faster than that: the
    // reader finds a full batch on every read for as long as the flood lasts.
    std::atomic<bool> flooding{false};
    mListener.SetOnPacket([&flooding] {
        if (flooding) {
            std::this_thread::sleep_for(1ms);
        }
    });
    mSfu.SetScript(testsfu::kSub, Script::NoAnswer());
    Connect();
    flooding = true;
    const testsfu::Bytes rtp = vextest::PlainRtp(1, 1, 9);
    std::thread flood([&] {
        while (flooding) {
            for (int i = 0; i < 16; ++i) {
                mSfu.SendDatagram(rtp);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            thread.join();
        }
    } join{flooding, flood};
    ASSERT_TRUE(mListener.WaitForPackets(100, 2s));

    const size_t mark = mSfu.RecordCount();
    vexqorm::SigCmdSubscribeParam sub("00000001");
    sub.mUrl = "rtmp://sfu.example/live/s";
    ASSERT_TRUE(mClient->QueueCommand(&sub));
    const bool all = mSfu.WaitForCount(IsMsg(testsfu::kSub, testsfu::kRequest), 4, 2s, mark);
    std::vector<testsfu::Received> sends;
    for (const auto& r : mSfu.Records()) {
        if (r.seq >= mark && r.Is(testsfu::kSub, testsfu::kRequest)) {
            sends.push_back(r);
        }
    }
    EXPECT_TRUE(all) << sends.size() << " sends while the media came";
    // Each resend against the first send as the anchor.
    const auto interval = std::chrono::milliseconds(vexqorm::SignallingRtcpApp::kResendIntervalMs);
    for (size_t i = 1; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(sends[i].at - sends[0].at, static_cast<int>(i) * interval - 2ms);
        EXPECT_LE(sends[i].at - sends[0].at, static_cast<int>(i) * interval + 150ms);
    }
}

}  // namespace
}  // namespace sigtest
