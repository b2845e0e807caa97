/*
 * Pins the codec's byte layout in both directions: built packets are compared with literal hex,
 * and literal or freshly built packets are parsed and checked through what the handler received.
 * The fixture shares one codec between Build and Parse, and its callbacks land in a recording
 * handler that the tests inspect. Full packets are a 12-byte RTCP APP header, 4 bytes with message
 * kind and id, then elements of one tag byte, a two-byte length and a value, padded with FF to a
 * multiple of four. Connect and publish requests are decoded with the reader classes instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"
#include "signalling/wire/media_params.h"
#include "wire_hex_test.h"

namespace {

using namespace brix;
using wire_test::Hex;
using wire_test::ToHex;

constexpr uint32_t kSsrc = 0x11223344;
constexpr size_t kCapacity = 4096;

// Keeps a copy of every delivered message, as a handler must.
class RecordingHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    enum class Call { kNone, kRequest, kFinal, kTemp, kMobility };

    void OnRequest(RtcpAppMsg& msg) override { Record(Call::kRequest, msg); }
    void OnFinalResponse(RtcpAppMsg& msg) override { Record(Call::kFinal, msg); }
    void OnTempResponse(RtcpAppMsg& msg) override { Record(Call::kTemp, msg); }
    // Mobility comes without a message, so the header and body fields keep what an earlier
    // callback left in them.
    void OnMobility() override {
        last = Call::kMobility;
        ++calls;
    }

    Call last = Call::kNone;
    int calls = 0;
    RtcpAppMsgHeader header;
    RtcpAppRspConnect connect;
    RtcpAppRspSubscribe subscribe;
    RtcpAppRspPublish publish;
    RtcpAppRspSubscribeUpdate update;
    RtcpAppReqStop stop;
    // Shared by the stop, disconnect, heartbeat and notify responses. A test that parses two of
    // them must clear it or expect different values, or the first result could pass for the
    // second.
    RtcpAppRspCodeDesc code_desc;
    RtcpAppRspMtuDetect mtu;
    RtcpAppReqMediaControl control;
    RtcpAppReqNotify notify;
    RtcpAppRspTemp temp;

private:
    // Copies the body into the field for its subtype. The body is an untyped pointer, so subtype
    // and direction together pick the cast, and a wrong pair would read the wrong structure. A
    // failed ASSERT leaves this helper alone; the test that called Parse carries on.
    void Record(Call call, const RtcpAppMsg& msg) {
        last = call;
        ++calls;
        header = msg;
        ASSERT_NE(msg.body, nullptr);
        // Provisional responses have one body type whatever the subtype, so they are handled
        // before the switch. Subtype 20, which a test below sends this way, would otherwise end in
        // the FAIL.
        if (call == Call::kTemp) {
            temp = *static_cast<const RtcpAppRspTemp*>(msg.body);
            return;
        }
        const bool request = call == Call::kRequest;
        switch (msg.sub_type) {
            case kBrixRtcpAppConnect:
                connect = *static_cast<const RtcpAppRspConnect*>(msg.body);
                break;
            case kBrixRtcpAppPublish:
                publish = *static_cast<const RtcpAppRspPublish*>(msg.body);
                break;
            case kBrixRtcpAppSubscribe:
                subscribe = *static_cast<const RtcpAppRspSubscribe*>(msg.body);
                break;
            case kBrixRtcpAppPublishUpdate:
                // Takes the msids alone, so update.code keeps whatever an earlier subscribe update
                // stored.
                update.msids = static_cast<const RtcpAppRspPublishUpdate*>(msg.body)->msids;
                break;
            case kBrixRtcpAppSubscribeUpdate:
                update = *static_cast<const RtcpAppRspSubscribeUpdate*>(msg.body);
                break;
            case kBrixRtcpAppStop:
                // Stop is delivered both as a request and as a final response, with a different
                // body for each; notification below is the same.
                if (request) {
                    stop = *static_cast<const RtcpAppReqStop*>(msg.body);
                } else {
                    code_desc = *static_cast<const RtcpAppRspStop*>(msg.body);
                }
                break;
            case kBrixRtcpAppDisconnect:
                code_desc = *static_cast<const RtcpAppRspDisconnect*>(msg.body);
                break;
            case kBrixRtcpAppHeartbeat:
                code_desc = *static_cast<const RtcpAppRspHearBeat*>(msg.body);
                break;
            case kBrixRtcpAppMtuDetect:
                mtu = *static_cast<const RtcpAppRspMtuDetect*>(msg.body);
                break;
            case kBrixRtcpAppMediaControl:
                control = *static_cast<const RtcpAppReqMediaControl*>(msg.body);
                break;
            case kBrixRtcpAppNotification:
                if (request) {
                    notify = *static_cast<const RtcpAppReqNotify*>(msg.body);
                } else {
                    code_desc = *static_cast<const RtcpAppRspNotify*>(msg.body);
                }
                break;
            default:
                FAIL() << "unexpected subtype " << msg.sub_type;
        }
    }
};

// Encodes to 4 + 9 + 12 + 4 = 29 bytes, which is the 1D in the "07 00 1D" that precedes the shared
// hex in the request tests. Changing a value here means changing that hex, and a change of size
// also alters the enclosing lengths.
RtcpAppMediaParamCommon ClientCommonMediaParams() {
    RtcpAppMediaParamCommon common;
    common.valid = true;
    common.sdp_version = 1;
    // The pairs go out in the order they were added, first argument first: 0A 0E, 01 05, 02 0C.
    common.rtp_ext.AddExt(10, 14);
    common.rtp_ext.AddExt(1, 5);
    common.rtp_ext.AddExt(2, 12);
    common.srtp.lib_srtp_ver = "20";
    common.srtp.enc_type = 0;
    // Type 1 is expected on the wire as the byte 80 and must read back as send-side congestion
    // control enabled.
    common.cc_type.SetCCType(1);
    return common;
}

// The common media parameters above as a nested sequence of 29 bytes.
const char kCommonHex[] =
    "01 00 01 01  02 00 06 0A 0E 01 05 02 0C  03 00 09 01 00 02 32 30 02 00 01 00"
    "  04 00 01 80";

class WireCodec : public ::testing::Test {
protected:
    // The message gets no ssrc here; the one in the packet is the codec's own kSsrc. The body
    // passes as void*, so the caller must supply the structure that fits the subtype and kind. A
    // refused build has length 0 and yields an empty string.
    std::string Build(uint32_t sub_type, uint32_t msg_type, uint16_t msg_id, void* body) {
        RtcpAppMsg msg;
        msg.msg_id = msg_id;
        msg.sub_type = sub_type;
        msg.msg_type = msg_type;
        msg.body = body;
        std::vector<uint8_t> out(kCapacity);
        const size_t length = codec.BuildRtcpApp(msg, out.data(), out.size());
        out.resize(length);
        return ToHex(out);
    }

    bool Parse(const std::string& hex) {
        const auto bytes = Hex(hex);
        return codec.ParseRtcpApp(bytes.data(), bytes.size());
    }

    bool ParseBuilt(const std::string& built_hex) { return Parse(built_hex); }

    // Must stay above the codec, whose initialiser takes its address. Members are destroyed in
    // reverse order, so the handler also outlives the codec.
    RecordingHandler handler;
    BrixRtcpApp codec{&handler, kSsrc};
};

// The bare packet is 16 bytes, hence the length word 16 / 4 - 1 = 3. The first byte combines 80
// with subtype 7, and the last four hold 02, the kind 0 and the id 0x0102.
TEST_F(WireCodec, HeartbeatRequest) {
    EXPECT_EQ(Build(kBrixRtcpAppHeartbeat, kBrixRtcpAppRequest, 0x0102, nullptr),
              "87 CC 00 03 11 22 33 44 48 45 42 54 02 00 01 02");
}

TEST_F(WireCodec, ConnectRequest) {
    RtcpAppReqConnect req;
    req.url = "vex://s/l";
    req.session_params.version = 0x01040100;
    req.session_params.common_media_params = ClientCommonMediaParams();
    // The session element holds 7 bytes of version plus 3 + 29 of common parameters, so its length
    // is 39 = 0x27. In total 16 + 12 + 42 = 70 bytes, padded by two FF to 72, and 72 / 4 - 1 = 17
    // = 0x11.
    const std::string built = Build(kBrixRtcpAppConnect, kBrixRtcpAppRequest, 100, &req);
    EXPECT_EQ(built, ToHex(Hex(std::string("80 CC 00 11 11 22 33 44 43 4F 4E 00  02 00 00 64"
                                           "  03 00 09 76 65 78 3A 2F 2F 73 2F 6C"
                                           "  17 00 27 03 00 04 01 04 01 00  07 00 1D ") +
                               kCommonHex + "  FF FF")));

    // Parsed back, the nested session parameters hold what was sent.
    const auto bytes = Hex(built);
    // The codec does not deliver connect requests, so the packet is taken apart with the reader
    // classes. Tags 3 and 23 are the 03 and 17 in the hex above.
    BrixRtcpAppReader packet;
    ASSERT_TRUE(packet.Read(bytes.data(), bytes.size()));
    const TLVReader reader(packet.Data(), true);
    EXPECT_EQ(reader.TLVMsgId(), 100);
    BrixBuffer url;
    BrixBuffer session;
    reader.Read(3, url);
    reader.Read(23, session);
    EXPECT_EQ(url, req.url);
    RtcpAppRspSessionParams parsed;
    ParseSessionParams(session.view(), parsed);
    const RtcpAppMediaParamCommon& common = parsed.common_media_params;
    EXPECT_TRUE(common.valid);
    EXPECT_EQ(common.rtp_ext, req.session_params.common_media_params.rtp_ext);
    EXPECT_EQ(common.srtp.lib_srtp_ver.ToString(), "20");
    EXPECT_TRUE(common.cc_type.SendSideCCEnable());
    EXPECT_TRUE(parsed.token.empty());
}

TEST_F(WireCodec, ConnectRequestWithVersionOnly) {
    RtcpAppReqConnect req;
    // The unset url, token and common parameters add no element at all, which leaves 16 + 3 + 7 =
    // 26 bytes and two of padding.
    req.session_params.version = 0x01040100;
    EXPECT_EQ(Build(kBrixRtcpAppConnect, kBrixRtcpAppRequest, 1, &req),
              "80 CC 00 06 11 22 33 44 43 4F 4E 00 02 00 00 01 17 00 07 03 00 04 01 04 01 00 "
              "FF FF");
}

TEST_F(WireCodec, PublishRequest) {
    RtcpAppReqPublish req;
    req.url = "vex://s/l";
    RtcpAppMediaParamAudio audio;
    audio.enable = true;
    audio.pt = 111;
    audio.msid = "a0";
    audio.ssrc = 0x01020304;
    // Becomes six bytes: 02 for the codec, 00 00 BB 80 for 48000 and 02 for the last argument.
    audio.audio_config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    // The last flag accounts for the 40 in D0 40; the video below passes false there and gives D0
    // 00.
    audio.trans_config.SetTransConfig(3, true, false, false, true);
    audio.red.SetConfig(1, 127);
    req.mini_sdp.audios.push_back(audio);
    RtcpAppMediaParamVideo video;
    video.enable = true;
    video.pt = 96;
    video.msid = "v0";
    video.ssrc = 0x05060708;
    video.codec = kRtcpAppVideoCodecH264;
    video.trans_config.SetTransConfig(3, true, false, false, false);
    req.mini_sdp.videos.push_back(video);
    req.session_params.token = "tk";
    req.session_params.version = 1;
    req.session_params.common_media_params = ClientCommonMediaParams();

    // Lengths add up from the inside. Audio is 4 + 5 + 7 + 9 + 5 + 5 = 35 (0x23) and video 4 + 5 +
    // 7 + 4 + 5 = 25 (0x19); with 3 bytes of tag and length each, the SDP is 38 + 28 = 66 (0x42).
    // The packet comes to 148 bytes, already a multiple of four, so no FF follows and the length
    // word is 36 (0x24).
    const std::string built = Build(kBrixRtcpAppPublish, kBrixRtcpAppRequest, 101, &req);
    EXPECT_EQ(built,
              ToHex(Hex(std::string("81 CC 00 24 11 22 33 44 50 55 42 00  02 00 00 65"
                                    "  03 00 09 76 65 78 3A 2F 2F 73 2F 6C"
                                    "  04 00 42"
                                    "   02 00 23 01 00 01 6F 02 00 02 61 30 03 00 04 01 02 03 04"
                                    "    04 00 06 02 00 00 BB 80 02 07 00 02 D0 40 0B 00 02 01 7F"
                                    "   03 00 19 01 00 01 60 02 00 02 76 30 03 00 04 05 06 07 08"
                                    "    04 00 01 01 05 00 02 D0 00"
                                    "  0C 00 01 00"
                                    "  17 00 2C 01 00 02 74 6B 03 00 04 00 00 00 01 07 00 1D ") +
                        kCommonHex)));

    const auto bytes = Hex(built);
    BrixRtcpAppReader packet;
    ASSERT_TRUE(packet.Read(bytes.data(), bytes.size()));
    const TLVReader reader(packet.Data(), true);
    BrixBuffer sdp_bytes;
    reader.Read(4, sdp_bytes);
    RtcpAppMiniSDP sdp;
    ParseMiniSdp(sdp_bytes.view(), sdp);
    ASSERT_EQ(sdp.audios.size(), 1u);
    ASSERT_EQ(sdp.videos.size(), 1u);
    EXPECT_EQ(sdp.audios[0].msid, audio.msid);
    EXPECT_EQ(sdp.audios[0].ssrc, audio.ssrc);
    EXPECT_EQ(sdp.audios[0].audio_config, audio.audio_config);
    EXPECT_EQ(sdp.audios[0].red, audio.red);
    EXPECT_EQ(sdp.videos[0].ssrc, video.ssrc);
    EXPECT_EQ(sdp.videos[0].trans_config, video.trans_config);
}

TEST_F(WireCodec, SubscribeRequestSkipsEmptyMsids) {
    RtcpAppReqSubscribe req;
    req.url = "vex://s/l";
    req.session_params.common_media_params = ClientCommonMediaParams();
    // A non-empty msid gets its own element with tag 16 hex. The empty one must vanish and not
    // leave a zero-length element; the total is then 81 bytes, padded by three FF to 84.
    req.msids = {"a0", "", "v0"};
    EXPECT_EQ(Build(kBrixRtcpAppSubscribe, kBrixRtcpAppRequest, 102, &req),
              ToHex(Hex(std::string("82 CC 00 14 11 22 33 44 53 55 42 00  02 00 00 66"
                                    "  03 00 09 76 65 78 3A 2F 2F 73 2F 6C"
                                    "  0C 00 01 00  18 00 01 00  17 00 20 07 00 1D ") +
                        kCommonHex + "  16 00 02 61 30  16 00 02 76 30  FF FF FF")));
}

TEST_F(WireCodec, SubscribeAndPublishUpdateRequests) {
    RtcpAppReqSubscribeUpdate req;
    req.url = "vex://s/l";
    req.msid_cmds.resize(2);
    // A command is one element holding the command byte and then the msid, so 0 with "a1" becomes
    // 05 00 03 00 61 31.
    req.msid_cmds[0].Set(0, "a1");
    req.msid_cmds[1].Set(1, "v0");
    // The same request structure serves both update subtypes, and the packets differ just in
    // subtype and name. Every byte here takes three characters, leading space included, so
    // substr(24) skips the eight bytes of ssrc and name. Changing the spacing would break that
    // offset.
    const std::string body =
        " 11 22 33 44 53 55 42 55 02 00 00 67 03 00 09 76 65 78 3A 2F 2F 73 2F 6C"
        " 05 00 03 00 61 31 05 00 03 01 76 30";
    EXPECT_EQ(Build(kBrixRtcpAppSubscribeUpdate, kBrixRtcpAppRequest, 103, &req),
              ToHex(Hex("84 CC 00 09" + body)));
    EXPECT_EQ(Build(kBrixRtcpAppPublishUpdate, kBrixRtcpAppRequest, 103, &req),
              ToHex(Hex("83 CC 00 09 11 22 33 44 50 55 42 55" + body.substr(24))));

    RtcpAppReqSubscribeUpdate url_only;
    url_only.url = "u";
    EXPECT_EQ(Build(kBrixRtcpAppSubscribeUpdate, kBrixRtcpAppRequest, 1, &url_only),
              "84 CC 00 04 11 22 33 44 53 55 42 55 02 00 00 01 03 00 01 75");
}

TEST_F(WireCodec, StopRequestRoundTrip) {
    RtcpAppReqStop req;
    req.url = "vex://s/l";
    const std::string built = Build(kBrixRtcpAppStop, kBrixRtcpAppRequest, 104, &req);
    // A code of 0 is still written, while the empty desc is left out. That gives 16 + 12 + 5 = 33
    // bytes, padded to 36.
    EXPECT_EQ(built,
              "85 CC 00 08 11 22 33 44 53 54 4F 50 02 00 00 68 03 00 09 76 65 78 3A 2F 2F 73 2F "
              "6C 01 00 02 00 00 FF FF FF");
    ASSERT_TRUE(ParseBuilt(built));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kRequest);
    EXPECT_EQ(handler.header.ssrc, kSsrc);
    EXPECT_EQ(handler.header.msg_id, 104);
    EXPECT_EQ(handler.stop.url, req.url);
    EXPECT_EQ(handler.stop.code, 0);
    EXPECT_TRUE(handler.stop.desc.empty());
}

TEST_F(WireCodec, DisconnectRequestWithAndWithoutBody) {
    // A null body is accepted here and gives the bare 16-byte packet, without even a zero code.
    EXPECT_EQ(Build(kBrixRtcpAppDisconnect, kBrixRtcpAppRequest, 105, nullptr),
              "86 CC 00 03 11 22 33 44 44 49 53 43 02 00 00 69");
    RtcpAppReqDisconnect req;
    req.code = 1;
    req.desc = "bye";
    EXPECT_EQ(Build(kBrixRtcpAppDisconnect, kBrixRtcpAppRequest, 105, &req),
              "86 CC 00 06 11 22 33 44 44 49 53 43 02 00 00 69 01 00 02 00 01 02 00 03 62 79 65 "
              "FF");
    // The codec does not deliver disconnect requests.
    EXPECT_FALSE(Parse("86 CC 00 03 11 22 33 44 44 49 53 43 02 00 00 69"));
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(WireCodec, AcknowledgementsCarryTheHeaderOnly) {
    RtcpAppRspConnect response;
    // Set so that the check would fail if the body's code leaked into the acknowledgement.
    response.code = 200;
    EXPECT_EQ(Build(kBrixRtcpAppConnect, kBrixRtcpAppFinalRspAck, 0x64, &response),
              "80 CC 00 03 11 22 33 44 43 4F 4E 00 02 03 00 64");
    RtcpAppRspSubscribe sub;
    EXPECT_EQ(Build(kBrixRtcpAppSubscribe, kBrixRtcpAppFinalRspAck, 0x66, &sub),
              "82 CC 00 03 11 22 33 44 53 55 42 00 02 03 00 66");
    // A received acknowledgement is ignored.
    EXPECT_FALSE(Parse("80 CC 00 03 AA BB CC DD 43 4F 4E 00 02 03 00 64"));
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(WireCodec, FinalResponsesToServerRequestsRoundTrip) {
    RtcpAppRspStop stop;
    stop.code = 200;
    const std::string stop_built = Build(kBrixRtcpAppStop, kBrixRtcpAppFinalRsp, 7, &stop);
    EXPECT_EQ(stop_built,
              "85 CC 00 05 11 22 33 44 53 54 4F 50 02 01 00 07 01 00 02 00 C8 FF FF FF");
    ASSERT_TRUE(ParseBuilt(stop_built));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kFinal);
    EXPECT_EQ(handler.code_desc.code, 200);
    EXPECT_TRUE(handler.code_desc.desc.empty());

    RtcpAppRspNotify notify;
    notify.code = 200;
    const std::string notify_built =
        Build(kBrixRtcpAppNotification, kBrixRtcpAppFinalRsp, 0x0203, &notify);
    EXPECT_EQ(notify_built,
              "8B CC 00 05 11 22 33 44 4E 4F 54 49 02 01 02 03 01 00 02 00 C8 FF FF FF");
    // The stop response above left 200 in this shared record. Without the reset, the check below
    // would pass even if the notify response delivered no code.
    handler.code_desc = {};
    ASSERT_TRUE(ParseBuilt(notify_built));
    EXPECT_EQ(handler.header.sub_type, kBrixRtcpAppNotification);
    EXPECT_EQ(handler.header.msg_id, 0x0203);
    EXPECT_EQ(handler.code_desc.code, 200);

    RtcpAppRspDisconnect disconnect;
    disconnect.code = 200;
    disconnect.desc = "ok";
    EXPECT_EQ(Build(kBrixRtcpAppDisconnect, kBrixRtcpAppFinalRsp, 1, &disconnect),
              "86 CC 00 06 11 22 33 44 44 49 53 43 02 01 00 01 01 00 02 00 C8 02 00 02 6F 6B FF "
              "FF");
    // Checked in the build direction alone, since the codec does not deliver media control final
    // responses. 404 is 01 94 on the wire.
    RtcpAppRspMediaControl control;
    control.code = 404;
    EXPECT_EQ(Build(kBrixRtcpAppMediaControl, kBrixRtcpAppFinalRsp, 2, &control),
              "8A CC 00 05 11 22 33 44 43 54 52 4C 02 01 00 02 01 00 02 01 94 FF FF FF");
    // Final responses of the client's own request kinds have no elements when built.
    RtcpAppRspConnect connect;
    connect.code = 200;
    EXPECT_EQ(Build(kBrixRtcpAppConnect, kBrixRtcpAppFinalRsp, 3, &connect),
              "80 CC 00 03 11 22 33 44 43 4F 4E 00 02 01 00 03");
}

TEST_F(WireCodec, ServerRequestsRoundTrip) {
    RtcpAppReqMediaControl control;
    control.url = "u";
    control.control = 5;
    // The empty msid is dropped while building, so three go in and two come back.
    control.msids = {"a0", "", "v0"};
    const std::string control_built =
        Build(kBrixRtcpAppMediaControl, kBrixRtcpAppRequest, 10, &control);
    EXPECT_EQ(control_built,
              "8A CC 00 09 11 22 33 44 43 54 52 4C 02 00 00 0A 03 00 01 75 12 00 04 00 00 00 05 "
              "16 00 02 61 30 16 00 02 76 30 FF FF FF");
    ASSERT_TRUE(ParseBuilt(control_built));
    EXPECT_EQ(handler.control.url, control.url);
    EXPECT_EQ(handler.control.control, 5u);
    EXPECT_EQ(handler.control.msids, (std::vector<BrixBuffer>{"a0", "v0"}));

    RtcpAppReqNotify notify;
    notify.notify_type = 2;
    // The temporary from Hex dies at the end of this statement, so the build and comparison below
    // rely on the buffer holding its own bytes.
    notify.data.set_data(Hex("03 00 02 01 F4 05 00 02 00 64").data(), 10);
    const std::string notify_built =
        Build(kBrixRtcpAppNotification, kBrixRtcpAppRequest, 9, &notify);
    EXPECT_EQ(notify_built,
              "8B CC 00 09 11 22 33 44 4E 4F 54 49 02 00 00 09 13 00 01 02 14 00 01 00 15 00 0A "
              "03 00 02 01 F4 05 00 02 00 64 FF FF FF");
    ASSERT_TRUE(ParseBuilt(notify_built));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kRequest);
    EXPECT_EQ(handler.notify.notify_type, 2);
    EXPECT_EQ(handler.notify.data, notify.data);
    // Neither figure was set on the request. They come from the elements nested in data: tag 03
    // holds 01 F4 = 500 and tag 05 holds 00 64 = 100.
    EXPECT_EQ(handler.notify.first_kbps, 500);
    EXPECT_EQ(handler.notify.second_kbps, 100);
}

TEST_F(WireCodec, MtuProbesAndProvisionalResponse) {
    RtcpAppReqMtuDetect probe;
    probe.mtu = 1200;
    probe.end_flag = 1;
    // The same probe is built under two subtypes. MtuDetect writes the mtu alone, 1200 = 04 B0,
    // and ignores end_flag; MtuEnd adds it as 0B 00 01 01, which takes the packet from 24 to 28
    // bytes.
    EXPECT_EQ(Build(kBrixRtcpAppMtuDetect, kBrixRtcpAppRequest, 1, &probe),
              "88 CC 00 05 11 22 33 44 4D 54 55 44 02 00 00 01 0A 00 02 04 B0 FF FF FF");
    EXPECT_EQ(Build(kBrixRtcpAppMtuEnd, kBrixRtcpAppRequest, 1, &probe),
              "89 CC 00 06 11 22 33 44 4D 54 55 45 02 00 00 01 0A 00 02 04 B0 0B 00 01 01 FF FF "
              "FF");
    // The two directions use different bodies: building a provisional response takes a plain
    // BrixBuffer with the trace id, while parsing one delivers an RtcpAppRspTemp.
    BrixBuffer trace("tr-1");
    const std::string temp_built = Build(kBrixRtcpAppPublish, kBrixRtcpAppTempRsp, 5, &trace);
    EXPECT_EQ(temp_built,
              "81 CC 00 05 11 22 33 44 50 55 42 00 02 02 00 05 06 00 04 74 72 2D 31 FF");
    ASSERT_TRUE(ParseBuilt(temp_built));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kTemp);
    EXPECT_EQ(handler.temp.traceid.ToString(), "tr-1");
    // For kind 4 the trace buffer is not written, and just the 16-byte packet remains.
    EXPECT_EQ(Build(kBrixRtcpAppPublish, kBrixRtcpAppNotify, 5, &trace),
              "81 CC 00 03 11 22 33 44 50 55 42 00 02 04 00 05");
}

TEST_F(WireCodec, ConnectFinalResponse) {
    ASSERT_TRUE(
        Parse("80 CC 00 09 AA BB CC DD 43 4F 4E 00 02 01 00 64 01 00 02 00 C8 02 00 02 6F 6B"
              " 06 00 01 74 17 00 06 01 00 03 74 6F 6B FF"));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kFinal);
    EXPECT_EQ(handler.header.ssrc, 0xAABBCCDDu);
    EXPECT_EQ(handler.header.msg_id, 0x64);
    EXPECT_EQ(handler.header.sub_type, kBrixRtcpAppConnect);
    EXPECT_EQ(handler.header.msg_type, kBrixRtcpAppFinalRsp);
    EXPECT_EQ(handler.connect.code, 200);
    EXPECT_EQ(handler.connect.desc.ToString(), "ok");
    EXPECT_EQ(handler.connect.traceid.ToString(), "t");
    EXPECT_EQ(handler.connect.session_params.token.ToString(), "tok");
    // The session element carries a token but no tag 07, so the common parameters must not be
    // marked as received.
    EXPECT_FALSE(handler.connect.session_params.common_media_params.valid);
}

TEST_F(WireCodec, SubscribeFinalResponse) {
    // Tags count within their own structure: 05 is the AAC configuration in audio but the
    // transport flags in video, and 07 is the transport flags in audio but the retransmission
    // record in video. The SDP, 38 + 52 = 90 bytes (0x5A), comes ahead of the code, so a parser
    // that expected the code first would fail here.
    ASSERT_TRUE(
        Parse("82 CC 00 26 AA BB CC DD 53 55 42 00 02 01 00 66"
              " 04 00 5A"
              "  02 00 23 01 00 01 61 02 00 02 61 30 03 00 04 00 00 00 0A"
              "   04 00 06 01 00 00 AC 44 02 05 00 02 12 10 07 00 02 D0 00"
              "  03 00 31 01 00 01 62 02 00 02 76 30 03 00 04 00 00 00 0B 04 00 01 02"
              "   05 00 02 D4 00 07 00 06 63 62 00 00 00 0C"
              "   08 00 02 42 01 09 00 02 44 01 0A 00 02 40 01"
              " 01 00 02 00 C8  02 00 02 6F 6B  06 00 04 74 72 2D 31  0F 00 03 70 3D 31"
              " 17 00 15 01 00 03 6E 65 77 07 00 0C 01 00 01 01 05 00 05 61 00 00 00 0D"));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kFinal);
    const RtcpAppRspSubscribe& rsp = handler.subscribe;
    EXPECT_EQ(rsp.code, 200);
    EXPECT_EQ(rsp.desc.ToString(), "ok");
    EXPECT_EQ(rsp.traceid.ToString(), "tr-1");
    EXPECT_EQ(rsp.playconfig.ToString(), "p=1");
    EXPECT_EQ(rsp.session_params.token.ToString(), "new");
    EXPECT_TRUE(rsp.session_params.common_media_params.valid);
    // Filled from tag 05 inside the common parameters, a third use of that tag number.
    EXPECT_TRUE(rsp.session_params.common_media_params.rtx_padding.Valid());
    ASSERT_EQ(rsp.mini_sdp.audios.size(), 1u);
    const RtcpAppMediaParamAudio& audio = rsp.mini_sdp.audios[0];
    EXPECT_TRUE(audio.enable);
    EXPECT_EQ(audio.pt, 0x61);
    EXPECT_EQ(audio.msid.ToString(), "a0");
    EXPECT_EQ(audio.ssrc, 10u);
    EXPECT_EQ(audio.audio_config.Codec(), kRtcpAppAudioCodecAAC);
    EXPECT_EQ(audio.audio_config.SampleRate(), 44100u);
    EXPECT_EQ(ToHex(audio.aac_config.view()), "12 10");
    EXPECT_TRUE(audio.trans_config.NackEnable());
    ASSERT_EQ(rsp.mini_sdp.videos.size(), 1u);
    const RtcpAppMediaParamVideo& video = rsp.mini_sdp.videos[0];
    EXPECT_EQ(video.codec, kRtcpAppVideoCodecH265);
    EXPECT_EQ(video.ssrc, 11u);
    uint8_t pt = 0;
    uint8_t apt = 0;
    uint32_t rtx_ssrc = 0;
    // The value 63 62 00 00 00 0C splits into pt 0x63, apt 0x62 and ssrc 12.
    EXPECT_TRUE(video.rtx.GetRtxConfig(pt, apt, rtx_ssrc));
    EXPECT_EQ(apt, 0x62);
    EXPECT_EQ(rtx_ssrc, 12u);
    EXPECT_EQ(ToHex(video.sps.view()), "42 01");
    EXPECT_EQ(ToHex(video.pps.view()), "44 01");
    EXPECT_EQ(ToHex(video.vps.view()), "40 01");
}

TEST_F(WireCodec, PlayConfigTagDiffersBetweenPublishAndSubscribe) {
    // Publish responses carry the play configuration under tag 0E and subscribe responses under
    // 0F. The wrong tag is sent first for each, while the recorded field is still empty, so an
    // accepted one would show; it must be skipped without failing the parse.
    ASSERT_TRUE(Parse("82 CC 00 04 AA BB CC DD 53 55 42 00 02 01 00 01 0E 00 01 78"));
    EXPECT_TRUE(handler.subscribe.playconfig.empty());
    ASSERT_TRUE(Parse("81 CC 00 04 AA BB CC DD 50 55 42 00 02 01 00 01 0F 00 01 78"));
    EXPECT_TRUE(handler.publish.playconfig.empty());
    ASSERT_TRUE(Parse("81 CC 00 04 AA BB CC DD 50 55 42 00 02 01 00 01 0E 00 01 78"));
    EXPECT_EQ(handler.publish.playconfig.ToString(), "x");
}

TEST_F(WireCodec, UpdateFinalResponseDropsEmptyMsids) {
    // The middle element, 16 00 00, has length zero. It must be dropped without stopping the
    // parser from reaching "v1" after it.
    ASSERT_TRUE(Parse(
        "84 CC 00 08 AA BB CC DD 53 55 42 55 02 01 00 67 01 00 02 00 C8 16 00 02 61 31 16 00 00"
        " 16 00 02 76 31 FF FF"));
    EXPECT_EQ(handler.update.code, 200);
    EXPECT_EQ(handler.update.msids, (std::vector<BrixBuffer>{"a1", "v1"}));
    // The new msids replace the two from the first parse. No code is checked, because the recorder
    // does not copy one for this subtype.
    ASSERT_TRUE(
        Parse("83 CC 00 06 AA BB CC DD 50 55 42 55 02 01 00 01 16 00 01 61 16 00 01 62"
              " 16 00 01 63"));
    EXPECT_EQ(handler.update.msids, (std::vector<BrixBuffer>{"a", "b", "c"}));
}

TEST_F(WireCodec, OtherFinalResponses) {
    ASSERT_TRUE(Parse("87 CC 00 05 AA BB CC DD 48 45 42 54 02 01 01 02 01 00 02 00 C8 FF FF FF"));
    EXPECT_EQ(handler.header.sub_type, kBrixRtcpAppHeartbeat);
    EXPECT_EQ(handler.code_desc.code, 200);
    // This packet has no code element. The expected 0 shows that the whole record was replaced,
    // since the heartbeat just before left 200 in it.
    ASSERT_TRUE(Parse("86 CC 00 04 AA BB CC DD 44 49 53 43 02 01 00 69 02 00 01 78"));
    EXPECT_EQ(handler.code_desc.code, 0);
    EXPECT_EQ(handler.code_desc.desc.ToString(), "x");
    ASSERT_TRUE(Parse("88 CC 00 05 AA BB CC DD 4D 54 55 44 02 01 00 01 01 00 02 00 C8 FF FF FF"));
    EXPECT_EQ(handler.mtu.code, 200);
    EXPECT_EQ(handler.calls, 3);
}

TEST_F(WireCodec, ServerStopRequestWithUrlOnly) {
    // Elements that are absent read as defaults, so a stop without a code looks the same as one
    // that sends code 0.
    ASSERT_TRUE(Parse("85 CC 00 04 AA BB CC DD 53 54 4F 50 02 00 00 0B 03 00 01 75"));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kRequest);
    EXPECT_EQ(handler.stop.url.ToString(), "u");
    EXPECT_EQ(handler.stop.code, 0);
    EXPECT_TRUE(handler.stop.desc.empty());
}

TEST_F(WireCodec, NotifyWithoutData) {
    // Without a data element there is nothing to take the two rates from, and they must read 0.
    ASSERT_TRUE(Parse("8B CC 00 04 AA BB CC DD 4E 4F 54 49 02 00 00 0C 13 00 01 06"));
    EXPECT_EQ(handler.header.msg_type, kBrixRtcpAppRequest);
    EXPECT_EQ(handler.header.ssrc, 0xAABBCCDDu);
    EXPECT_EQ(handler.notify.notify_type, 6);
    EXPECT_TRUE(handler.notify.data.empty());
    EXPECT_EQ(handler.notify.first_kbps, 0);
    EXPECT_EQ(handler.notify.second_kbps, 0);
}

TEST_F(WireCodec, ProvisionalResponsesOfAnySubtype) {
    // 94 is 80 plus 14 hex, so the subtype is 20, which the recorder's switch does not list. Kind
    // 2 is delivered all the same, and with no elements the trace id is empty.
    ASSERT_TRUE(Parse("94 CC 00 03 AA BB CC DD 55 4E 4B 4E 02 02 00 0C"));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kTemp);
    EXPECT_EQ(handler.header.sub_type, 20u);
    EXPECT_TRUE(handler.temp.traceid.empty());
    // The same bytes with kind 1 are refused: a final response needs a subtype the codec handles.
    EXPECT_FALSE(Parse("94 CC 00 03 AA BB CC DD 55 4E 4B 4E 02 01 00 0C"));
}

TEST_F(WireCodec, MobilityIsRecognisedByItsSubtypeAlone) {
    // A single byte is enough, 80 plus 0D for subtype 13, so this case has to be settled before
    // any check of header size.
    ASSERT_TRUE(Parse("8D"));
    EXPECT_EQ(handler.last, RecordingHandler::Call::kMobility);
    codec.DeRegisterHandler();
    // Four bytes that announce 0x63 further words are still accepted, and the result stays true
    // with no handler registered; the call count shows that nothing was delivered.
    EXPECT_TRUE(Parse("8D CC 00 63"));
    EXPECT_EQ(handler.calls, 1);
}

TEST_F(WireCodec, KindsASubtypeDoesNotAcceptAreNotDelivered) {
    // The packets are complete at 16 bytes with a matching length word of 3, so the refusal comes
    // from the pairing of subtype and kind and not from their size.
    const char* const refused[] = {
        "80 CC 00 03 AA BB CC DD 43 4F 4E 00 02 00 00 01",  // CON request
        "86 CC 00 03 AA BB CC DD 44 49 53 43 02 00 00 01",  // DISC request
        "8A CC 00 03 AA BB CC DD 43 54 52 4C 02 01 00 01",  // CTRL final response
        "89 CC 00 03 AA BB CC DD 4D 54 55 45 02 00 00 01",  // MTUE request
        "89 CC 00 03 AA BB CC DD 4D 54 55 45 02 01 00 01",  // MTUE final response
        "82 CC 00 03 AA BB CC DD 53 55 42 00 02 04 00 01",  // kind 4
        "82 CC 00 03 AA BB CC DD 53 55 42 00 02 0F 00 01",  // kind 15
        "8C CC 00 03 AA BB CC DD 55 4E 4B 4E 02 01 00 01",  // subtype 12
    };
    for (const char* hex : refused) {
        EXPECT_FALSE(Parse(hex)) << hex;
    }
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(WireCodec, MessageIdCanBeRewrittenInABuiltPacket) {
    auto packet = Hex(Build(kBrixRtcpAppHeartbeat, kBrixRtcpAppRequest, 1, nullptr));
    EXPECT_TRUE(codec.UpdateRtcAppMsgId(packet.data(), packet.size(), 0xABCD));
    EXPECT_EQ(ToHex(packet), "87 CC 00 03 11 22 33 44 48 45 42 54 02 00 AB CD");
    // The id sits in bytes 14 and 15, so a size of 15 would cut its second byte and is refused.
    EXPECT_FALSE(codec.UpdateRtcAppMsgId(packet.data(), 15, 1));
}

TEST_F(WireCodec, BuildRefusesWhatDoesNotFit) {
    RtcpAppMsg msg;
    msg.sub_type = kBrixRtcpAppHeartbeat;
    uint8_t out[8];
    // A heartbeat needs 16 bytes. The pattern shows that a refused build writes nothing, not even
    // the first 8 bytes that would fit.
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(codec.BuildRtcpApp(msg, out, sizeof(out)), 0u);
    EXPECT_EQ(ToHex(out, sizeof(out)), "EE EE EE EE EE EE EE EE");

    // A value longer than the 16-bit length field is refused, not cut or dropped.
    RtcpAppReqConnect huge;
    // 70000 exceeds the 65535 that a two-byte length can hold. The output buffer is far larger
    // than the packet would be, so capacity cannot be what causes the refusal.
    huge.url.set_data(std::vector<uint8_t>(70000, 0x61).data(), 70000);
    msg.sub_type = kBrixRtcpAppConnect;
    msg.body = &huge;
    std::vector<uint8_t> big(200000);
    EXPECT_EQ(codec.BuildRtcpApp(msg, big.data(), big.size()), 0u);

    // So is a nested structure that grows past it.
    RtcpAppReqSubscribe sub;
    RtcpAppMediaParamVideo video;
    video.enable = true;
    // One 40000-byte value fits its own length field, but the two videos together push the
    // enclosing SDP past 80000 bytes, so the limit has to be checked at the outer level too.
    video.sps.set_data(std::vector<uint8_t>(40000, 0x67).data(), 40000);
    sub.mini_sdp.videos = {video, video};
    msg.sub_type = kBrixRtcpAppSubscribe;
    msg.body = &sub;
    EXPECT_EQ(codec.BuildRtcpApp(msg, big.data(), big.size()), 0u);

    // The subtype has five bits in the first byte, so 31 is the largest that fits; 32 must be
    // refused and not wrap to 0.
    msg.sub_type = 32;
    msg.body = nullptr;
    EXPECT_EQ(codec.BuildRtcpApp(msg, big.data(), big.size()), 0u);
}

TEST(WireCodecNames, SubtypeAndKindNames) {
    EXPECT_EQ(BrixRtcpAppInterface::GetSubTypeName(7), "HEBT");
    // Subtype 13 has no name although the parser recognises it as mobility.
    EXPECT_EQ(BrixRtcpAppInterface::GetSubTypeName(13), "UNKNOWN");
    EXPECT_EQ(BrixRtcpAppInterface::GetMsgTypeName(3), "FinalRspAck");
    EXPECT_EQ(BrixRtcpAppInterface::GetMsgTypeName(4), "Notify");
    EXPECT_EQ(BrixRtcpAppInterface::GetMsgTypeName(5), "UNKNOWN");
}

TEST(WireCodecSsrc, DefaultCodecDrawsANonZeroSsrc) {
    for (int i = 0; i < 50; ++i) {
        BrixRtcpApp codec;
        // Read twice to show that the value is fixed per codec and not drawn on each call. The
        // remote ssrc is still 0 because nothing has been parsed.
        const uint32_t ssrc = codec.LocalSsrc();
        EXPECT_NE(ssrc, 0u);
        EXPECT_EQ(codec.LocalSsrc(), ssrc);
        EXPECT_EQ(codec.RemoteSsrc(), 0u);
    }
    const auto created = BrixRtcpAppInterface::Create();
    ASSERT_NE(created, nullptr);
    RtcpAppMsg msg;
    msg.sub_type = kBrixRtcpAppHeartbeat;
    uint8_t out[16];
    // The buffer has exactly the size of a heartbeat, so a packet that leaves no spare room must
    // be accepted. Bytes 4 to 7 then hold the ssrc, most significant byte first.
    ASSERT_EQ(created->BuildRtcpApp(msg, out, sizeof(out)), 16u);
    const uint32_t wire_ssrc =
        (uint32_t{out[4]} << 24) | (uint32_t{out[5]} << 16) | (uint32_t{out[6]} << 8) | out[7];
    EXPECT_EQ(wire_ssrc, created->LocalSsrc());
}

}  // namespace
