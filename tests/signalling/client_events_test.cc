// Events built from responses and server requests: track arrays, AAC configurations,
// notifications and address changes.

#include <gtest/gtest.h>

#include <cstring>

#include "base/engine_service.h"
#include "client_test_util.h"
#include "signalling/vex_qorm_internal.h"
#include "signalling/wire/media_params.h"
#include "testsfu/sfu_wire.h"

namespace sigtest {
namespace {

using testsfu::IsMsg;
using testsfu::Script;

// Checks how SFU replies and server notifications turn into the listener's events. The helpers
// build track descriptions for scripted replies. Most tests connect a client, give the test server
// a script or have it send a notification, then wait for the matching event before reading its
// fields. A script must be in place before the command that it answers is queued. The last test
// needs no server, since it calls the client's handlers directly and looks at the listener
// straight after.
testsfu::AudioTrack Audio(const std::string& msid, uint8_t codec, testsfu::Bytes aac = {}) {
    testsfu::AudioTrack t;
    t.pt = 99;
    t.msid = msid;
    t.ssrc = 0x100;
    t.audio_config = testsfu::AudioConfig(codec, 48000, 2);
    t.aac_config = aac;
    return t;
}

// The three parameter sets get different contents, and in both callers different lengths, so a
// mix-up between them shows in the length checks. The SPS is filled with one byte value, which
// lets a test check its last byte to prove that the whole set was copied.
testsfu::VideoTrack Video(const std::string& msid, size_t sps_size) {
    testsfu::VideoTrack t;
    t.pt = 100;
    t.msid = msid;
    t.ssrc = 0x200;
    t.codec = testsfu::kVideoH265;
    t.sps = testsfu::Bytes(sps_size, 0x42);
    t.pps = {0x44, 0x01};
    t.vps = {0x40, 0x01, 0x0C};
    return t;
}

// The script offers more tracks than the result event can hold, and the event must keep the first
// ones in order and leave out the rest. Of 3 audio and 6 video tracks, 2 and 4 stay.
TEST_F(ClientTest, SubscribeResultStopsAtTrackCapacityAndLogsSurplus) {
    Connect();
    Script sub;
    sub.playconfig = "k=v";
    for (int i = 0; i < 3; ++i) {
        sub.sdp.audios.push_back(Audio("a" + std::to_string(i), testsfu::kAudioOpus));
    }
    for (int i = 0; i < 6; ++i) {
        sub.sdp.videos.push_back(Video("v" + std::to_string(i), 20));
    }
    mSfu.SetScript(testsfu::kSub, sub);
    vexqorm::SigCmdSubscribeParam cmd("0000000B");
    ASSERT_TRUE(mClient->QueueCommand(&cmd));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgSubResult, 1, 2s));
    auto result = mListener.Get<vexqorm::MsgSubResult>(vexqorm::kMsgSubResult);
    EXPECT_EQ(200u, result->code);
    EXPECT_STREQ("k=v", result->playConfig.c_str());
    EXPECT_EQ(2, result->audioTrackArraySize);
    EXPECT_EQ(4, result->videoTrackArraySize);
    // Index 1 is the last audio slot, so finding a1 there shows that the surplus a2 did not
    // overwrite an earlier entry. The check of v3 in video slot 3 does the same.
    EXPECT_STREQ("a1", result->audioTracks[1].msid.c_str());
    const auto& video = result->videoTracks[3];
    EXPECT_STREQ("v3", video.msid.c_str());
    EXPECT_EQ(brix::kRtcpAppVideoCodecH265, video.codec);
    EXPECT_EQ(20, video.spsLength);
    EXPECT_EQ(0x42, video.sps[19]);
    EXPECT_EQ(3, video.vpsLength);
    EXPECT_EQ(2, video.ppsLength);
    // Each warning carries the number offered less the number kept: 3 - 2 = 1 audio track and 6 -
    // 4 = 2 video tracks.
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "OnSubscribeResult: 1 audio tracks dropped"));
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "OnSubscribeResult: 2 video tracks dropped"));
}

// The publish result has the same limits as the subscribe result, 2 audio and 4 video tracks,
// while a subscribe update result holds 6 msids.
TEST_F(ClientTest, PublishAndUpdateResultsStopAtCapacity) {
    Connect();
    Script pub;
    for (int i = 0; i < 3; ++i) {
        testsfu::AudioTrack a = Audio("pa" + std::to_string(i), testsfu::kAudioOpus);
        a.trans_config = testsfu::TransConfig(3, true, false, false, true);
        a.red = testsfu::RedConfig(1, 127);
        pub.sdp.audios.push_back(a);
    }
    for (int i = 0; i < 5; ++i) {
        pub.sdp.videos.push_back(Video("pv" + std::to_string(i), 8));
    }
    mSfu.SetScript(testsfu::kPub, pub);
    Script update;
    for (int i = 0; i < 8; ++i) {
        update.msids.push_back("m" + std::to_string(i));
    }
    mSfu.SetScript(testsfu::kSubu, update);

    vexqorm::SigCmdPublishParam publish("00000001");
    ASSERT_TRUE(mClient->QueueCommand(&publish));
    // Both commands are queued before either result is awaited. The results arrive as different
    // event types, so the waits below do not depend on which comes first.
    vexqorm::SigCmdSubscribeUpdateParam cmd("0000000B");
    ASSERT_TRUE(mClient->QueueCommand(&cmd));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgPubResult, 1, 2s));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgSubUpdateResult, 1, 2s));

    auto pub_result = mListener.Get<vexqorm::MsgPubResult>(vexqorm::kMsgPubResult);
    EXPECT_EQ(2, pub_result->audioTrackArraySize);
    EXPECT_EQ(4, pub_result->videoTrackArraySize);
    EXPECT_TRUE(pub_result->audioTracks[0].redSupport);
    EXPECT_EQ(48000u, pub_result->audioTracks[0].sampleRate);
    EXPECT_EQ(8, pub_result->videoTracks[2].spsLength);

    auto update_result = mListener.Get<vexqorm::MsgSubUpdateResult>(vexqorm::kMsgSubUpdateResult);
    EXPECT_EQ(6, update_result->msidCount);
    // Of m0 to m7, the first six are kept, so m5 fills the last slot and the warning below counts
    // 8 - 6 = 2.
    EXPECT_STREQ("m5", update_result->msids[5].c_str());
    EXPECT_STREQ("", update_result->traceId.c_str());
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning,
                           "OnSubscribeUpdateResult: 2 msids dropped"));
    EXPECT_TRUE(
        WaitForLog(vexqorm::EngineService::kLogWarning, "OnPublishResult: 1 video tracks dropped"));
}

// The track announces 48000 Hz, but its AAC configuration says otherwise, and the event must
// follow the configuration.
TEST_F(ClientTest, SubscribedAacTrackTakesItsConfiguration) {
    Connect();
    Script sub;
    // Read as an MPEG-4 AudioSpecificConfig, the bits 00010 0100 0010 give object type 2,
    // frequency index 4 (44100 Hz) and 2 channels. The profile expected below is the object type
    // less one, hence 1.
    sub.sdp.audios.push_back(Audio("aac", testsfu::kAudioAac, {0x12, 0x10}));
    mSfu.SetScript(testsfu::kSub, sub);
    vexqorm::SigCmdSubscribeParam cmd("0000000B");
    ASSERT_TRUE(mClient->QueueCommand(&cmd));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgSubResult, 1, 2s));
    auto result = mListener.Get<vexqorm::MsgSubResult>(vexqorm::kMsgSubResult);
    ASSERT_EQ(1, result->audioTrackArraySize);
    EXPECT_EQ(brix::kRtcpAppAudioCodecAAC, result->audioTracks[0].codec);
    EXPECT_EQ(1u, result->audioTracks[0].profile);
    EXPECT_EQ(44100u, result->audioTracks[0].sampleRate);
    EXPECT_EQ(2u, result->audioTracks[0].channels);
}

TEST_F(ClientTest, ServerNotificationsBecomeEvents) {
    Connect();
    ASSERT_TRUE(mSfu.SendKeyInfo({1, 2, 3, 4}));
    ASSERT_TRUE(mSfu.SendUpstreamInfo(1500, 800));
    // Handled in order: the address change's event also shows the control request was seen.
    ASSERT_TRUE(mSfu.SendControl("rtmp://x", 1, {"m"}));
    ASSERT_TRUE(mSfu.SendAddressChange());
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgNotifyKeyInfo, 1, 2s));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgNotifyUpstreamInfo, 1, 2s));
    ASSERT_TRUE(mListener.WaitForCount(vexqorm::kMsgErrorWarning, 1, 2s));

    auto key = mListener.Get<vexqorm::MsgNotifyKeyInfo>(vexqorm::kMsgNotifyKeyInfo);
    EXPECT_STREQ("0", key->invokeId.c_str());
    // The length must hold before the comparison below, which reads four bytes of the data.
    ASSERT_EQ(4, key->length);
    EXPECT_EQ(0, std::memcmp(key->data, "\x01\x02\x03\x04", 4));
    auto up = mListener.Get<vexqorm::MsgNotifyUpstreamInfo>(vexqorm::kMsgNotifyUpstreamInfo);
    EXPECT_EQ(1500, up->firstKbps);
    EXPECT_EQ(800, up->secondKbps);
    auto wan = mListener.Get<vexqorm::MsgErrorWarning>(vexqorm::kMsgErrorWarning);
    EXPECT_STREQ("0-rtcpapp-0-0", wan->invokeId.c_str());
    EXPECT_EQ(2, wan->kind);
    EXPECT_EQ(vexqorm::kErrWanAddressSwitched, wan->code);
    // Besides raising events, the client must answer notifications, so two final responses have to
    // reach the server.
    EXPECT_TRUE(mSfu.WaitForCount(IsMsg(testsfu::kNoti, testsfu::kFinalRsp), 2, 2s));
    EXPECT_TRUE(
        WaitForLog(vexqorm::EngineService::kLogWarning, "Receive WanIpPortSwitched from server"));
    // Media-control requests are only noted.
    EXPECT_TRUE(WaitForLog(vexqorm::EngineService::kLogWarning, "Neglect server notification 10"));
}

// The log sink and the context are declared before the client, so they are destroyed after it and
// the pointers it was given stay valid throughout.
TEST(ClientHandlers, NotificationPayloadLimitAndServerDisconnect) {
    vextest::RecordingSink log;
    vexqorm::EngineServiceContext ctx("handlers");
    ctx.SetLogFunc(true, &vextest::RecordingSink::OnLog, &log, false, false, false,
                   vexqorm::EngineService::kLogDetail);
    RecordingListener listener;
    vexqorm::SfuUrl url;
    url.mIp = "127.0.0.1";
    url.mPort = "9";
    vexqorm::VexQormInternal client(&ctx, &listener, url);

    brix::RtcpAppReqNotify notify;
    notify.notify_type = 6;
    // 2048 bytes is the largest key payload that is passed on; one byte more is refused.
    std::vector<uint8_t> payload(2048, 0x5A);
    notify.data.set_data(payload.data(), payload.size());
    client.OnNetInfoNotify(&notify);
    payload.push_back(0x5A);
    // The payload is set again because its size has changed and the push may have moved the
    // vector's buffer.
    notify.data.set_data(payload.data(), payload.size());
    client.OnNetInfoNotify(&notify);
    // An upstream notification with no data still gives an event, with both rates at zero.
    notify.notify_type = 2;
    notify.data.clear();
    client.OnNetInfoNotify(&notify);
    // A count of one shows that the 2049-byte payload gave no event, and the length below shows
    // that the one delivered was the 2048-byte payload.
    ASSERT_EQ(1u, listener.Count(vexqorm::kMsgNotifyKeyInfo));
    EXPECT_EQ(2048, listener.Get<vexqorm::MsgNotifyKeyInfo>(vexqorm::kMsgNotifyKeyInfo)->length);
    auto up = listener.Get<vexqorm::MsgNotifyUpstreamInfo>(vexqorm::kMsgNotifyUpstreamInfo);
    ASSERT_TRUE(up);
    EXPECT_EQ(0, up->firstKbps);
    EXPECT_EQ(0, up->secondKbps);
    bool logged = false;
    for (const auto& line : log.Logs()) {
        logged |= line.level == vexqorm::EngineService::kLogWarning &&
                  line.text.find("data was too large(2049)") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // A server DISC request, which the codec does not deliver, is handled without a reply.
    brix::RtcpAppReqDisconnect disc;
    disc.code = 3;
    disc.desc = "bye";
    brix::RtcpAppMsg msg;
    msg.msg_id = 77;
    msg.sub_type = brix::kBrixRtcpAppDisconnect;
    msg.msg_type = brix::kBrixRtcpAppRequest;
    // The body is only pointed to, so disc must outlive both calls below.
    msg.body = &disc;
    client.OnRequest(msg);
    // Handling the same message a second time must not raise a second disconnect event.
    client.OnRequest(msg);
    ASSERT_EQ(1u, listener.Count(vexqorm::kMsgOnStreamDisconnect));
    auto event = listener.Get<vexqorm::MsgOnStreamDisconnect>(vexqorm::kMsgOnStreamDisconnect);
    EXPECT_STREQ("bye", event->desc.c_str());
    EXPECT_EQ(3, event->code);

    // A kind other than a response is refused by the client-data path.
    brix::RtcpAppMsg odd;
    odd.msg_type = brix::kBrixRtcpAppFinalRspAck;
    client.OnFinalResponse(odd);
    // Only the connect result is checked here, as the event that must not come of the refused
    // message.
    EXPECT_EQ(0u, listener.Count(vexqorm::kMsgConnResult));
}

}  // namespace
}  // namespace sigtest
