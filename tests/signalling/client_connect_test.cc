// Connect results, token rules, request contents and message ids against the loopback server.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "base/engine_service.h"
#include "client_test_util.h"
#include "signalling/wire/media_params.h"
#include "support/rtp_packet_builders.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Reply;
using testsfu::Script;

// Runs the client against the loopback server and compares both ends of each exchange: the
// requests the server recorded and the events the listener received. A test sets a script for a
// request type, queues a command, and waits for the record or event that shows the answer was
// handled. The script has to be in place before the command goes out, and a record mark taken
// before queuing keeps older requests of the same type from matching. Tests for things that must
// not happen wait out a short timeout instead. The helper here accepts the 12 letters or digits
// that end an invoke id.
bool IsTraceTail(const std::string& tail) {
    if (tail.size() != 12) {
        return false;
    }
    for (char c : tail) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

TEST_F(ClientTest, Connect200WithTokenSetsStateAndNextConnectCarriesToken) {
    Script script;
    script.token = "tok-1";
    script.traceid = "sfu-trace";
    mSfu.SetScript(testsfu::kCon, script);
    Connect();

    // The order matters to a listener: the trace event of an answer comes before its result.
    const auto types = mListener.Types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(vexqorm::kMsgTraceIDChanged, types[0]);
    EXPECT_EQ(vexqorm::kMsgConnResult, types[1]);
    auto trace = mListener.Get<vexqorm::MsgTraceIDChanged>(vexqorm::kMsgTraceIDChanged);
    EXPECT_STREQ("0", trace->invokeId.c_str());
    EXPECT_STREQ("connect", trace->operation.c_str());
    EXPECT_STREQ("final", trace->responseKind.c_str());
    EXPECT_STREQ("sfu-trace", trace->traceId.c_str());

    auto result = mListener.Get<vexqorm::MsgConnResult>(vexqorm::kMsgConnResult);
    EXPECT_EQ(200u, result->code);
    EXPECT_STREQ("tok-1", result->token.c_str());
    const std::string invoke = result->invokeId.c_str();
    // The prefix has 9 characters, so substr(9) leaves the random-looking tail. Searching
    // backwards from position 0 makes rfind a starts-with test.
    ASSERT_EQ(0u, invoke.rfind("0-conn-0-", 0)) << invoke;
    EXPECT_TRUE(IsTraceTail(invoke.substr(9))) << invoke;

    // The first connect has message id 100, no token, the session version and common params.
    auto first = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s);
    ASSERT_TRUE(first && first->msg->session);
    EXPECT_EQ(100, first->msg->msg_id);
    EXPECT_EQ("rtmp://sfu.example/live/stream", first->msg->url.value_or(""));
    // No answer has come in yet when the first connect is built, so there is no token to carry.
    EXPECT_EQ("", first->msg->session->token);
    EXPECT_EQ(0x01040100u, first->msg->session->version);
    ASSERT_TRUE(first->msg->session->common);
    EXPECT_EQ((testsfu::Bytes{10, 14, 1, 5, 2, 12}), first->msg->session->common->rtp_ext);
    EXPECT_EQ("20", first->msg->session->common->srtp_version);

    // Connected: the acknowledgement leaves and media are sent.
    EXPECT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kFinalRspAck), 1s));
    const vextest::Bytes rtp = vextest::PlainRtp(1, 1, 7);
    // False does not mean the packet was dropped: the next check sees it reach the server.
    EXPECT_FALSE(mClient->QueueRtpPacket(rtp.data(), static_cast<int>(rtp.size())));
    EXPECT_TRUE(mSfu.WaitFor(testsfu::IsMedia(), 1s));

    // Without the mark the wait below would match the first connect, whose token is empty.
    const size_t mark = mSfu.RecordCount();
    QueueConnect();
    auto second = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s, mark);
    ASSERT_TRUE(second && second->msg->session);
    EXPECT_EQ("tok-1", second->msg->session->token);
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogInfo, "OnConnectResult: code 200"));
}

// A 409 does not end the connect. It gives a trace event of its own, and the request stays open
// for the 200 that follows, so two trace events go with one result.
TEST_F(ClientTest, Connect409ThenFinal200IsMatchedOnce) {
    mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{409, 0}, Reply{200, 50}}));
    Connect();
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgTraceIDChanged, 2, 1s));
    EXPECT_EQ(1u, mListener.Count(vexqorm::kMsgConnResult));
    EXPECT_EQ(200u, mListener.Get<vexqorm::MsgConnResult>(vexqorm::kMsgConnResult)->code);
}

TEST_F(ClientTest, Connect409AloneGivesOnlyTraceEvent) {
    mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{409, 0}}));
    StartClient();
    QueueConnect();
    // The acknowledgement shows that the 409 was handled. The count after it relies on the trace
    // event being reported before the acknowledgement leaves.
    ASSERT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kFinalRspAck), 2s));
    EXPECT_EQ(1u, mListener.Count(vexqorm::kMsgTraceIDChanged));
    EXPECT_FALSE(mListener.WaitForCount(vexqorm::kMsgConnResult, 1, 300ms));
    // Not connected: media stay home.
    const vextest::Bytes rtp = vextest::PlainRtp(1, 1, 7);
    mClient->QueueRtpPacket(rtp.data(), static_cast<int>(rtp.size()));
    EXPECT_FALSE(mSfu.WaitFor(testsfu::IsMedia(), 300ms));
}

// Unlike 409, these codes end the connect: each gives a result with its code, but no media may
// flow afterwards. Every round uses a fresh client and listener so that nothing carries over from
// the code before.
TEST_F(ClientTest, OtherConnectCodesAreReportedAndLeaveDisconnected) {
    for (uint16_t code : {601, 403, 404, 500}) {
        SCOPED_TRACE(code);
        mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{code, 0}}));
        RecordingListener listener;
        vexqorm::SfuUrl url = LoopbackUrl();
        vexqorm::VexQorm* client = vexqorm::VexQorm::Create(&mCtx, &listener, url);
        vexqorm::SigCmdConnParam cmd("0");
        cmd.mUrl = "rtmp://sfu.example/live/stream";
        ASSERT_TRUE(client->QueueCommand(&cmd));
        ASSERT_TRUE(listener.WaitForCount(vexqorm::kMsgConnResult, 1, 3s));
        EXPECT_EQ(code, listener.Get<vexqorm::MsgConnResult>(vexqorm::kMsgConnResult)->code);
        const size_t mark = mSfu.RecordCount();
        const vextest::Bytes rtp = vextest::PlainRtp(1, 1, 7);
        client->QueueRtpPacket(rtp.data(), static_cast<int>(rtp.size()));
        EXPECT_FALSE(mSfu.WaitFor(testsfu::IsMedia(), 200ms, mark));
        // Destroy has to come before the local listener leaves scope, as the client reports to it
        // from its own threads.
        vexqorm::VexQorm::Destroy(client);
    }
}

// Follows the token through four steps: a connect sets "first", a publish answer without a token
// keeps it, a subscribe answer replaces it with "from-sub", and a connect answer without a token
// empties it.
TEST_F(ClientTest, ConnectWithoutBodyFieldsClearsTokenPublishAndSubscribeKeepIt) {
    Script con;
    con.token = "first";
    mSfu.SetScript(testsfu::kCon, con);
    Connect();

    // A publish answer without a token keeps it; one with a token replaces it.
    mSfu.SetScript(testsfu::kPub, Script{});
    vexqorm::SigCmdPublishParam pub("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&pub));
    // The result must be in before the next request is queued, or that request could be built
    // before the answer's token was considered.
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgPubResult, 1, 2s));
    size_t mark = mSfu.RecordCount();
    QueueConnect();
    auto req = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s, mark);
    ASSERT_TRUE(req && req->msg->session);
    EXPECT_EQ("first", req->msg->session->token);
    // This connect is answered with "first" again. Waiting for it here keeps that answer from
    // overwriting the token the subscribe is about to bring.
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgConnResult, 2, 2s));

    Script sub;
    sub.token = "from-sub";
    mSfu.SetScript(testsfu::kSub, sub);
    vexqorm::SigCmdSubscribeParam subscribe("0000000B");
    ASSERT_TRUE(mClient->QueueCommand(&subscribe));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgSubResult, 1, 2s));
    mark = mSfu.RecordCount();
    // The token is checked with a publish because the connect script still holds "first", so a
    // connect answer would put the old token back.
    vexqorm::SigCmdPublishParam pub2("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&pub2));
    req = mSfu.WaitFor(IsMsg(testsfu::kPub, testsfu::kRequest), 1s, mark);
    ASSERT_TRUE(req && req->msg->session);
    EXPECT_EQ("from-sub", req->msg->session->token);
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgPubResult, 2, 2s));

    // A connect answer without a token clears it.
    mSfu.SetScript(testsfu::kCon, Script{});
    QueueConnect();
    // The third result belongs to the connect just queued, after Connect() and the one in the
    // middle. Only the request after it can show the cleared token.
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgConnResult, 3, 2s));
    mark = mSfu.RecordCount();
    QueueConnect();
    req = mSfu.WaitFor(IsMsg(testsfu::kCon, testsfu::kRequest), 1s, mark);
    ASSERT_TRUE(req && req->msg->session);
    EXPECT_EQ("", req->msg->session->token);
}

// Sends two publishes that differ in codec, RED and config, then checks how each setting appears
// in the request the server decoded.
TEST_F(ClientTest, PublishRequestCarriesTracksAsConfigured) {
    Connect();
    vexqorm::SigCmdPublishParam pub("00000001");
    pub.mUrl = "rtmp://sfu.example/live/pub";
    pub.mTrackMode = 1;
    pub.mAudioTrackCount = 1;
    pub.mAudioTracks[0].mMsid = "lur audio";
    pub.mAudioTracks[0].mSsrc = 0x1000;
    pub.mAudioTracks[0].mPayloadType = 99;
    pub.mAudioTracks[0].mCodec = brix::kRtcpAppAudioCodecOpus;
    pub.mAudioTracks[0].mSampleRate = 48000;
    pub.mAudioTracks[0].mChannels = 2;
    pub.mAudioTracks[0].mRedEnabled = true;
    pub.mVideoTrackCount = 1;
    pub.mVideoTracks[0].mMsid = "lur video";
    pub.mVideoTracks[0].mSsrc = 0x2000;
    pub.mVideoTracks[0].mPayloadType = 100;
    pub.mVideoTracks[0].mCodec = brix::kRtcpAppVideoCodecH264;
    ASSERT_TRUE(mClient->QueueCommand(&pub));

    vexqorm::SigCmdPublishParam aac("00000001");
    aac.mAudioTrackCount = 1;
    aac.mAudioTracks[0].mCodec = brix::kRtcpAppAudioCodecAAC;
    aac.mAudioTracks[0].mPayloadType = 99;
    aac.mAudioTracks[0].mRedEnabled = false;
    // The length says how many bytes of mConfig are to be sent; both bytes must come back
    // unchanged in aac_config.
    aac.mAudioTracks[0].mConfigLen = 2;
    aac.mAudioTracks[0].mConfig[0] = 0x11;
    aac.mAudioTracks[0].mConfig[1] = 0x90;
    ASSERT_TRUE(mClient->QueueCommand(&aac));

    ASSERT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kPub, testsfu::kRequest), 2, 2s));
    std::vector<testsfu::Message> pubs;
    // A request may be recorded more than once because the client repeats it until it is answered.
    // Comparing with the last kept id drops the copies: ids 101, 101, 102 leave two entries.
    for (const auto& r : mSfu.Records()) {
        if (r.Is(testsfu::kPub, testsfu::kRequest) &&
            (pubs.empty() || pubs.back().msg_id != r.msg->msg_id)) {
            pubs.push_back(*r.msg);
        }
    }
    ASSERT_EQ(2u, pubs.size());
    ASSERT_TRUE(pubs[0].sdp);
    ASSERT_EQ(1u, pubs[0].sdp->audios.size());
    ASSERT_EQ(1u, pubs[0].sdp->videos.size());
    const auto& audio = pubs[0].sdp->audios[0];
    EXPECT_EQ(99, audio.pt);
    EXPECT_EQ("lur audio", audio.msid);
    EXPECT_EQ(0x1000u, audio.ssrc);
    EXPECT_EQ((testsfu::Bytes{0xD0, 0x40}), audio.trans_config);
    EXPECT_EQ((testsfu::Bytes{0x01, 0x7F}), audio.red);
    EXPECT_EQ((testsfu::Bytes{0xD0, 0x00}), pubs[0].sdp->videos[0].trans_config);
    EXPECT_EQ(1, pubs[0].mode.value_or(0));
    ASSERT_TRUE(pubs[0].session);
    // A publish carries 1 here, whereas a connect carries 0x01040100 in the same field.
    EXPECT_EQ(1u, pubs[0].session->version);

    ASSERT_TRUE(pubs[1].sdp);
    ASSERT_EQ(1u, pubs[1].sdp->audios.size());
    EXPECT_TRUE(pubs[1].sdp->videos.empty());
    EXPECT_EQ((testsfu::Bytes{0xD0, 0x00}), pubs[1].sdp->audios[0].trans_config);
    // With RED off the track has no red bytes at all, rather than a field that says it is off.
    EXPECT_TRUE(pubs[1].sdp->audios[0].red.empty());
    EXPECT_EQ((testsfu::Bytes{0x11, 0x90}), pubs[1].sdp->audios[0].aac_config);
}

// Queues three commands without waiting between them, so the order of the requests on the wire
// comes from the client's queue alone.
TEST_F(ClientTest, SubscribeUpdateAndStopRequests) {
    Connect();
    vexqorm::SigCmdSubscribeParam sub("0000000B");
    sub.mUrl = "rtmp://sfu.example/live/s";
    sub.mAudioTrackCount = 1;
    sub.mAudioTracks[0].mMsid = "a";
    sub.mVideoTrackCount = 1;
    sub.mVideoTracks[0].mMsid = "v";
    ASSERT_TRUE(mClient->QueueCommand(&sub));
    vexqorm::SigCmdSubscribeUpdateParam update("0000000B");
    update.mUrl = "rtmp://sfu.example/live/s";
    ASSERT_TRUE(mClient->QueueCommand(&update));
    vexqorm::SigCmdStopParam stop("0000000B");
    stop.mUrl = "rtmp://sfu.example/live/s";
    ASSERT_TRUE(mClient->QueueCommand(&stop));

    auto s = mSfu.WaitFor(IsMsg(testsfu::kSub, testsfu::kRequest), 2s);
    ASSERT_TRUE(s);
    // The ids go out with audio first and video second, in a plain list; a subscribe describes no
    // tracks through an SDP.
    EXPECT_EQ((std::vector<std::string>{"a", "v"}), s->msg->msids);
    // Accepts either a missing SDP or one that is present but empty.
    EXPECT_FALSE(s->msg->sdp && !s->msg->sdp->empty());
    auto u = mSfu.WaitFor(IsMsg(testsfu::kSubu, testsfu::kRequest), 2s);
    ASSERT_TRUE(u);
    EXPECT_EQ("rtmp://sfu.example/live/s", u->msg->url.value_or(""));
    // No track was set on this update, so it holds no msid commands and just a single element.
    EXPECT_TRUE(u->msg->msid_cmds.empty());
    EXPECT_EQ(1u, u->msg->elements.size());
    // Message ids follow the order of the requests, heartbeats included.
    auto st = mSfu.WaitFor(IsMsg(testsfu::kStop, testsfu::kRequest), 2s);
    ASSERT_TRUE(st);
    // Only the order is compared, since a heartbeat between two commands may take an id and leave
    // a gap.
    EXPECT_LT(s->msg->msg_id, u->msg->msg_id);
    EXPECT_LT(u->msg->msg_id, st->msg->msg_id);

    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgStopResult, 1, 2s));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgSubUpdateResult, 1, 2s));
    auto sub_result = mListener.Get<vexqorm::MsgSubResult>(vexqorm::kMsgSubResult);
    ASSERT_TRUE(sub_result);
    EXPECT_EQ(0u, std::string(sub_result->invokeId.c_str()).rfind("0000000B-sub-1-", 0));
    auto stop_result = mListener.Get<vexqorm::MsgStopResult>(vexqorm::kMsgStopResult);
    EXPECT_EQ(200u, stop_result->code);
    // The number in the invoke id counts commands: connect 0, subscribe 1, update 2, stop 3. An
    // exact value can be expected because heartbeats do not take part in this count.
    EXPECT_EQ(0u, std::string(stop_result->invokeId.c_str()).rfind("0000000B-stop-3-", 0));
}

TEST_F(ClientTest, RepeatedPublishFinalGivesOneResultAndTwoAcks) {
    Connect();
    Script pub;
    // Makes the server send the final publish answer twice, as happens when an acknowledgement is
    // lost.
    pub.duplicate_final = true;
    mSfu.SetScript(testsfu::kPub, pub);
    vexqorm::SigCmdPublishParam cmd("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&cmd));
    // Three trace events are one for the connect and one for each copy of the publish answer, so a
    // repeated answer still reports its trace although it gives no second result.
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgTraceIDChanged, 3, 2s));
    // Each acknowledgement is repeated up to four times; one alone never makes five copies.
    ASSERT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kPub, testsfu::kFinalRspAck), 5, 2s));
    // The reader handles datagrams in order: once a later result is in, both copies are done.
    vexqorm::SigCmdStopParam stop("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&stop));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgStopResult, 1, 2s));
    EXPECT_EQ(1u, mListener.Count(vexqorm::kMsgPubResult));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "Late or repeated response. (publish msgid"));
}

TEST_F(ClientTest, ProvisionalResponseReportsTraceAndStopsRepeats) {
    Script con = Script::Codes({Reply{200, 400}});
    con.provisional = true;
    con.provisional_traceid = "temp-id";
    mSfu.SetScript(testsfu::kCon, con);
    Connect();
    // The final answer reports a trace as well, so this relies on Get returning the earliest event
    // of the type.
    auto trace = mListener.Get<vexqorm::MsgTraceIDChanged>(vexqorm::kMsgTraceIDChanged);
    ASSERT_TRUE(trace);
    EXPECT_STREQ("temp", trace->responseKind.c_str());
    EXPECT_STREQ("temp-id", trace->traceId.c_str());
    // Exactly one request may be recorded: the provisional answer has to stop the repeats before
    // the final one arrives.
    EXPECT_EQ(1u, CountRecords(IsMsg(testsfu::kCon, testsfu::kRequest)));
}

TEST_F(ClientTest, QueueRefusesCommandWhenHundredWait) {
    // A listener blocked on the reader thread holds the codec, so the command thread stalls
    // in its first request and the queue fills.
    vextest::Gate release;
    vextest::Gate entered;
    mListener.SetOnEvent([&](const vexqorm::MsgParam& msg) {
        // Only a stream stop blocks, so the connect events pass through and Connect() can finish.
        if (msg.type == vexqorm::kMsgOnStreamStop) {
            entered.Open();
            // The limit lets the reader thread go on by itself if the gate is not opened in time.
            release.Wait(10s);
        }
    });
    Connect();
    ASSERT_TRUE(mSfu.SendStreamStop("rtmp://x", 1));
    // Filling may start only once the reader is inside the handler; earlier, the command thread
    // could still empty the queue.
    ASSERT_TRUE(entered.Wait(2s));
    vexqorm::SigCmdStopParam stop("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&stop));
    // Whether the thread took the first one yet or not, at most 101 fit.
    int accepted = 1;
    while (accepted < 102 && mClient->QueueCommand(&stop)) {
        ++accepted;
    }
    EXPECT_GE(accepted, 100);
    EXPECT_LE(accepted, 101);
    // The reader must be released first, or no stop result could ever reach the listener.
    release.Open();
    // The second answer means the thread has taken a command off the full queue.
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgStopResult, 2, 3s));
    EXPECT_TRUE(mClient->QueueCommand(&stop));
}

}  // namespace
}  // namespace sigtest

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Reply;
using testsfu::Script;

// Queues a stop and waits for its result: every datagram that arrived before its answer has
// been handled by then.
void Drain(vexqorm::VexQorm* client, RecordingListener& listener, size_t results) {
    // The results argument is the total number of stop results since the listener was created, not
    // the number for this call, so successive calls pass 1, then 2.
    vexqorm::SigCmdStopParam stop("00000001");
    ASSERT_TRUE(client->QueueCommand(&stop));
    ASSERT_TRUE(listener.WaitForCount(vexqorm::kMsgStopResult, results, 3s));
}

// Shows that the age of a request alone does not discard it. The 4000 ms limit is applied only
// when another command is recorded.
TEST_F(ClientTest, LateResponseIsMatchedUntilAnotherRequestPurgesItsRecord) {
    Connect();
    mSfu.SetScript(testsfu::kPub, Script::Codes({Reply{200, 500}}));
    vexqorm::SigCmdPublishParam pub("00000001");

    // Five seconds late, but no other command was recorded meanwhile: still matched.
    size_t mark = mSfu.RecordCount();
    ASSERT_TRUE(mClient->QueueCommand(&pub));
    // The request must have gone out before the clock jumps, so that its record carries the old
    // time.
    ASSERT_TRUE(mSfu.WaitFor(IsMsg(testsfu::kPub, testsfu::kRequest), 2s, mark));
    // Moves the tick count without a real wait. 5000 is over the limit, but no command follows, so
    // the record is still there when the answer comes.
    OS_AdvanceTickCountForTest(5000);
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgPubResult, 1, 3s));

    // Another command recorded more than 4000 ms after the request purges its record.
    mark = mSfu.RecordCount();
    ASSERT_TRUE(mClient->QueueCommand(&pub));
    auto second = mSfu.WaitFor(IsMsg(testsfu::kPub, testsfu::kRequest), 2s, mark);
    ASSERT_TRUE(second);
    OS_AdvanceTickCountForTest(4100);
    // The stop sent here is the command that purges: the publish record is now 4100 ms old, 100
    // past the limit.
    Drain(mClient, mListener, 1);
    // The answer to the purged request is still acknowledged. Matching by message id leaves out
    // the acknowledgements of other publishes.
    ASSERT_TRUE(mSfu.WaitFor(
        testsfu::IsMsgId(testsfu::kPub, testsfu::kFinalRspAck, second->msg->msg_id), 3s, mark));
    // The first drain may end before the late answer arrives. This one starts after its
    // acknowledgement, so the answer is fully handled before the counts are read.
    Drain(mClient, mListener, 2);
    // The one result is from the first publish; the second answer found no record to match.
    EXPECT_EQ(1u, mListener.Count(vexqorm::kMsgPubResult));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "Late or repeated response. (publish msgid"));
}

TEST_F(ClientTest, ConnectAnswerWithoutCodeReportsZeroAndStaysDisconnected) {
    // The reply has no code at all. The client reports it as 0 and, as this is not 200, must not
    // count as connected.
    mSfu.SetScript(testsfu::kCon, Script::Codes({Reply{std::nullopt, 0}}));
    Connect();
    EXPECT_EQ(0u, mListener.Get<vexqorm::MsgConnResult>(vexqorm::kMsgConnResult)->code);
    const vextest::Bytes rtp = vextest::PlainRtp(1, 1, 7);
    // Media serve as the probe for the connection state: a packet queued while disconnected must
    // not reach the server.
    mClient->QueueRtpPacket(rtp.data(), static_cast<int>(rtp.size()));
    EXPECT_FALSE(mSfu.WaitFor(testsfu::IsMedia(), 300ms));
}

}  // namespace
}  // namespace sigtest
