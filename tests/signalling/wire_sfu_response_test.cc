/*
 * Checks the connect and publish responses that an SFU sends, in two ways. The WireSfuResponse
 * tests build a record, frame it with SfuPacket, parse the packet with BrixRtcpApp and compare
 * what ResponseHandler copied with what was sent. The parity tests convert the same records into
 * the testsfu structures and require the loopback server's own builder to give identical bytes.
 * Both groups start from the sample records made by ConnectResponse and PublishResponse, so a
 * change to those samples affects both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"
#include "testsfu/sfu_wire.h"
#include "wire_hex_test.h"

namespace {

using namespace brix;
using wire_test::ToHex;

// Differs from the SSRC given to the codec in the fixture, so a test can tell that the reported
// SSRC came from the packet.
constexpr uint32_t kSfuSsrc = 0x5F0A0B0C;
// The two bytes differ, so a swapped byte order would be noticed.
constexpr uint16_t kMsgId = 0x0123;

// Copies the connect and publish responses it is handed.
class ResponseHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    void OnRequest(RtcpAppMsg&) override { ++others; }
    void OnFinalResponse(RtcpAppMsg& msg) override {
        // Keeps the msg_id, ssrc and msg_type that the tests look at after the parse has returned.
        header = msg;
        if (msg.sub_type == kBrixRtcpAppConnect) {
            // The body has no type of its own, so the cast is valid only for the record that
            // belongs to this sub_type.
            connect = *static_cast<const RtcpAppRspConnect*>(msg.body);
        } else if (msg.sub_type == kBrixRtcpAppPublish) {
            publish = *static_cast<const RtcpAppRspPublish*>(msg.body);
        } else {
            ++others;
        }
    }
    void OnTempResponse(RtcpAppMsg&) override { ++others; }
    void OnMobility() override { ++others; }

    RtcpAppMsgHeader header;
    RtcpAppRspConnect connect;
    RtcpAppRspPublish publish;
    // Counts callbacks that a connect or publish response should not cause; the connect round trip
    // expects 0.
    int others = 0;
};

// A final response as the SFU sends it: the body from the builder, framed with the SFU's SSRC.
template <typename Record, typename Build>
std::vector<uint8_t> SfuPacket(uint8_t sub_type, const Record& rsp, Build build) {
    // The writer starts with the message header, type and id, and the build function appends the
    // elements after it.
    TLVWriter writer(kBrixRtcpAppFinalRsp, kMsgId);
    build(rsp, writer);
    // Shows a failed build here, not as a puzzling parse error or byte difference later.
    EXPECT_TRUE(writer.ok());
    BrixRtcpAppWriter app(kSfuSsrc);
    const ByteView packet = app.Write(sub_type, writer.GetData());
    // The view does not own its bytes, and both writers end with this function, so the packet is
    // returned as a copy.
    return std::vector<uint8_t>(packet.data, packet.data + packet.size);
}

void Fill(BrixBuffer& buffer, const std::vector<uint8_t>& bytes) {
    buffer.set_data(bytes.data(), bytes.size());
}

// Sample common parameters for all full responses. Keys and salts stay empty on purpose of the
// parity tests: ServerSession does not pass them on, so a key set here would appear in one of the
// two packets and not in the other.
RtcpAppMediaParamCommon Common() {
    RtcpAppMediaParamCommon common;
    common.valid = true;
    common.sdp_version = 1;
    common.rtp_ext.AddExt(10, 14);
    common.rtp_ext.AddExt(1, 5);
    common.srtp.lib_srtp_ver = "2.4";
    common.srtp.enc_type = 1;
    common.cc_type.SetCCType(kRtcpAppCCSendSide);
    // Payload type 0x63, or 99, and SSRC 256 in big-endian order.
    Fill(common.rtx_padding, {0x63, 0x00, 0x00, 0x01, 0x00});
    return common;
}

RtcpAppRspSessionParams Session() {
    RtcpAppRspSessionParams session;
    session.token = "tok-77";
    session.redirect.redirect_text1 = "10.0.0.9";
    session.redirect.redirect_number = 20003;
    session.redirect.redirect_text2 = "edge-2";
    session.common_media_params = Common();
    return session;
}

// An Opus track whose parts agree with each other: RTX and RED are switched on in trans_config and
// have their configurations, while FEC is off and has none. Keep them in step when changing the
// flags, because a receiver drops FEC settings when the FEC flag is off.
RtcpAppMediaParamAudio Opus() {
    RtcpAppMediaParamAudio audio;
    audio.enable = true;
    audio.pt = 111;
    audio.msid = "a0";
    audio.ssrc = 0x01020304;
    audio.audio_config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    Fill(audio.opus_config, {0x40});
    audio.trans_config.SetTransConfig(kRtcpAppDirectionSendRecv, true, true, false, true);
    Fill(audio.rtx, {0x70, 0x6F, 0x00, 0x00, 0x00, 0x21});
    audio.red.SetConfig(kRtcpAppRedAudio, 100);
    return audio;
}

// An H265 track with FEC switched on, so that fec_alg and fec_trans survive parsing, and with all
// three parameter sets. The codec matters for the VPS, which a receiver ignores on an H264 track.
RtcpAppMediaParamVideo Hevc() {
    RtcpAppMediaParamVideo video;
    video.enable = true;
    video.pt = 98;
    video.msid = "v0";
    video.ssrc = 0x0A0B0C0D;
    video.codec = kRtcpAppVideoCodecH265;
    video.trans_config.SetTransConfig(kRtcpAppDirectionSendRecv, true, false, true, false);
    Fill(video.fec_alg, {kRtcpAppFecAlgXor, kRtcpAppFecAlgReedSolomon});
    // Type 0 and payload type 120, then the two SSRCs, 1 and 2, in four bytes each.
    Fill(video.fec_trans, {0, 120, 0, 0, 0, 1, 0, 0, 0, 2});
    Fill(video.vps, {0x40, 0x01, 0x0C});
    Fill(video.sps, {0x42, 0x01, 0x01});
    Fill(video.pps, {0x44, 0x01});
    return video;
}

RtcpAppRspConnect ConnectResponse() {
    RtcpAppRspConnect rsp;
    rsp.code = 200;
    rsp.desc = "ok";
    rsp.traceid = "trace-1";
    rsp.session_params = Session();
    return rsp;
}

// Carries one audio and one video track on top of the fields that a connect response has, plus
// playconfig. Tests take a fresh copy and change single fields.
RtcpAppRspPublish PublishResponse() {
    RtcpAppRspPublish rsp;
    rsp.mini_sdp.audios = {Opus()};
    rsp.mini_sdp.videos = {Hevc()};
    rsp.code = 200;
    rsp.desc = "published";
    rsp.traceid = "trace-2";
    rsp.playconfig = "gccM75Loss=1;audioRedNum=2";
    rsp.session_params = Session();
    return rsp;
}

// Uses EXPECT throughout, so one run reports all differing fields. Of the SRTP keys and salts it
// compares server_key and client_salt, the two that the connect round trip sets; a test that sets
// the others has to add them here.
void ExpectSameCommon(const RtcpAppMediaParamCommon& got, const RtcpAppMediaParamCommon& sent) {
    EXPECT_EQ(got.valid, sent.valid);
    EXPECT_EQ(got.sdp_version, sent.sdp_version);
    EXPECT_EQ(got.rtp_ext, sent.rtp_ext);
    EXPECT_EQ(got.srtp.lib_srtp_ver, sent.srtp.lib_srtp_ver);
    EXPECT_EQ(got.srtp.enc_type, sent.srtp.enc_type);
    EXPECT_EQ(got.srtp.server_key, sent.srtp.server_key);
    EXPECT_EQ(got.srtp.client_salt, sent.srtp.client_salt);
    EXPECT_EQ(got.cc_type, sent.cc_type);
    EXPECT_EQ(got.rtx_padding, sent.rtx_padding);
}

// Compares token and redirect fields here and leaves the common parameters to ExpectSameCommon.
void ExpectSameSession(const RtcpAppRspSessionParams& got, const RtcpAppRspSessionParams& sent) {
    EXPECT_EQ(got.token, sent.token);
    EXPECT_EQ(got.redirect.redirect_text1, sent.redirect.redirect_text1);
    EXPECT_EQ(got.redirect.redirect_number, sent.redirect.redirect_number);
    EXPECT_EQ(got.redirect.redirect_text2, sent.redirect.redirect_text2);
    ExpectSameCommon(got.common_media_params, sent.common_media_params);
}

// Supplies a new handler and codec for each test, so no record is left over from an earlier parse.
class WireSfuResponse : public ::testing::Test {
protected:
    bool Parse(const std::vector<uint8_t>& packet) {
        return codec.ParseRtcpApp(packet.data(), packet.size());
    }

    // Must stay declared before codec, which is given its address on construction and is destroyed
    // before it.
    ResponseHandler handler;
    BrixRtcpApp codec{&handler, 0x11223344};
};

TEST_F(WireSfuResponse, ConnectResponseRoundTrips) {
    RtcpAppRspConnect sent = ConnectResponse();
    // Keys travel whole; only the text dumps hide them.
    sent.session_params.common_media_params.srtp.server_key = "0123456789abcdef";
    // A key and a salt of different text and length, 16 and 14 characters, so neither can pass for
    // the other.
    sent.session_params.common_media_params.srtp.client_salt = "salt-salt-salt";
    ASSERT_TRUE(Parse(SfuPacket(kBrixRtcpAppConnect, sent, BuildRspConnect)));
    EXPECT_EQ(handler.header.msg_id, kMsgId);
    // The sender's SSRC from the packet, not the 0x11223344 the codec was created with.
    EXPECT_EQ(handler.header.ssrc, kSfuSsrc);
    EXPECT_EQ(handler.header.msg_type, kBrixRtcpAppFinalRsp);
    const RtcpAppRspConnect& got = handler.connect;
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.desc, sent.desc);
    EXPECT_EQ(got.traceid, sent.traceid);
    ExpectSameSession(got.session_params, sent.session_params);
    EXPECT_EQ(handler.others, 0);
}

TEST_F(WireSfuResponse, ConnectResponseWithCodeOnly) {
    RtcpAppRspConnect sent;
    sent.code = 403;
    const std::vector<uint8_t> packet = SfuPacket(kBrixRtcpAppConnect, sent, BuildRspConnect);
    // Header, code; no empty text, no empty session parameters.
    EXPECT_EQ(ToHex(packet),
              "80 CC 00 05 5F 0A 0B 0C 43 4F 4E 00 02 01 01 23 01 00 02 01 93 FF FF FF");
    ASSERT_TRUE(Parse(packet));
    EXPECT_EQ(handler.connect.code, 403);
    EXPECT_TRUE(handler.connect.desc.empty());
    EXPECT_TRUE(handler.connect.session_params.token.empty());
    // Stays false because the element for the common parameters is missing altogether.
    EXPECT_FALSE(handler.connect.session_params.common_media_params.valid);
}

TEST_F(WireSfuResponse, PublishResponseRoundTrips) {
    RtcpAppRspPublish sent = PublishResponse();
    // Same as the first video track except for the flag and the msid. The different msid lets the
    // check below tell which of the two tracks was carried.
    RtcpAppMediaParamVideo disabled = Hevc();
    disabled.enable = false;
    disabled.msid = "v1";
    sent.mini_sdp.videos.push_back(disabled);
    ASSERT_TRUE(Parse(SfuPacket(kBrixRtcpAppPublish, sent, BuildRspPublish)));
    const RtcpAppRspPublish& got = handler.publish;
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.desc, sent.desc);
    EXPECT_EQ(got.traceid, sent.traceid);
    EXPECT_EQ(got.playconfig, sent.playconfig);
    ExpectSameSession(got.session_params, sent.session_params);

    // ASSERT, because the next lines index the first track and must not run on an empty list.
    ASSERT_EQ(got.mini_sdp.audios.size(), 1u);
    const RtcpAppMediaParamAudio& audio = got.mini_sdp.audios[0];
    const RtcpAppMediaParamAudio& opus = sent.mini_sdp.audios[0];
    // Not read from a field: a track that arrives is enabled.
    EXPECT_TRUE(audio.enable);
    EXPECT_EQ(audio.pt, opus.pt);
    EXPECT_EQ(audio.msid, opus.msid);
    EXPECT_EQ(audio.ssrc, opus.ssrc);
    EXPECT_EQ(audio.audio_config, opus.audio_config);
    EXPECT_EQ(audio.opus_config, opus.opus_config);
    EXPECT_EQ(audio.trans_config, opus.trans_config);
    EXPECT_EQ(audio.rtx, opus.rtx);
    EXPECT_EQ(audio.red, opus.red);

    // The disabled track is not carried.
    ASSERT_EQ(got.mini_sdp.videos.size(), 1u);
    const RtcpAppMediaParamVideo& video = got.mini_sdp.videos[0];
    const RtcpAppMediaParamVideo& hevc = sent.mini_sdp.videos[0];
    EXPECT_EQ(video.msid, hevc.msid);
    EXPECT_EQ(video.ssrc, hevc.ssrc);
    EXPECT_EQ(video.codec, hevc.codec);
    EXPECT_EQ(video.fec_alg, hevc.fec_alg);
    EXPECT_EQ(video.fec_trans, hevc.fec_trans);
    EXPECT_EQ(video.vps, hevc.vps);
    EXPECT_EQ(video.sps, hevc.sps);
    EXPECT_EQ(video.pps, hevc.pps);
}

// The loopback server keeps its own wire code so that a misreading cannot hide on both ends;
// for the responses it shares with these builders, both must give the same bytes.
testsfu::Bytes Raw(const BrixBuffer& buffer) {
    // Copies the buffer's range into the server's byte type; an empty buffer gives an empty range.
    return testsfu::Bytes(buffer.data(), buffer.data() + buffer.size());
}

testsfu::SessionParams ServerSession(const RtcpAppRspSessionParams& session) {
    testsfu::SessionParams out;
    out.token = session.token.ToString();
    out.redirect_text1 = session.redirect.redirect_text1.ToString();
    out.redirect_number = session.redirect.redirect_number;
    out.redirect_text2 = session.redirect.redirect_text2.ToString();
    const RtcpAppMediaParamCommon& common = session.common_media_params;
    // Without this check, default values would be handed to the server as if they had been set. An
    // invalid record leaves out.common untouched, which matches a builder that writes no such
    // element.
    if (common.valid) {
        testsfu::CommonParams c;
        c.sdp_version = common.sdp_version;
        c.rtp_ext = Raw(common.rtp_ext);
        c.srtp_version = common.srtp.lib_srtp_ver.ToString();
        c.enc_type = common.srtp.enc_type;
        c.cc = Raw(common.cc_type);
        c.rtx_padding = Raw(common.rtx_padding);
        out.common = c;
    }
    return out;
}

// Converts each track without looking at its enable flag, whereas the builder leaves disabled
// tracks out. Records used for parity must therefore hold enabled tracks, or the two sides would
// start from different lists.
testsfu::MiniSdp ServerSdp(const RtcpAppMiniSDP& sdp) {
    testsfu::MiniSdp out;
    for (const RtcpAppMediaParamAudio& a : sdp.audios) {
        testsfu::AudioTrack t;
        t.pt = a.pt;
        t.msid = a.msid.ToString();
        t.ssrc = a.ssrc;
        t.audio_config = Raw(a.audio_config);
        // Both codec configurations are passed on, whichever codec the track has. The choice
        // between them is left to the server's builder and so becomes part of the comparison.
        t.aac_config = Raw(a.aac_config);
        t.opus_config = Raw(a.opus_config);
        t.trans_config = Raw(a.trans_config);
        t.fec_alg = Raw(a.fec_alg);
        t.fec_trans = Raw(a.fec_trans);
        t.rtx = Raw(a.rtx);
        t.red = Raw(a.red);
        out.audios.push_back(t);
    }
    for (const RtcpAppMediaParamVideo& v : sdp.videos) {
        testsfu::VideoTrack t;
        t.pt = v.pt;
        t.msid = v.msid.ToString();
        t.ssrc = v.ssrc;
        t.codec = v.codec;
        t.trans_config = Raw(v.trans_config);
        t.fec_alg = Raw(v.fec_alg);
        t.fec_trans = Raw(v.fec_trans);
        t.rtx = Raw(v.rtx);
        t.red = Raw(v.red);
        t.sps = Raw(v.sps);
        t.pps = Raw(v.pps);
        // Copied for H264 tracks too, so the server has to decide by codec in the same way as the
        // builder.
        t.vps = Raw(v.vps);
        out.videos.push_back(t);
    }
    return out;
}

// Fills what connect and publish responses have in common. It takes single fields because the two
// response records are separate types; tracks and playconfig are added by the publish test.
testsfu::ResponseFields ServerFields(uint8_t sub_type, uint16_t code, const BrixBuffer& desc,
                                     const BrixBuffer& traceid,
                                     const RtcpAppRspSessionParams& session) {
    testsfu::ResponseFields fields;
    fields.subtype = sub_type;
    // SfuPacket uses the same id; with another one the message headers would differ in each case.
    fields.msg_id = kMsgId;
    fields.code = code;
    fields.desc = desc.ToString();
    fields.traceid = traceid.ToString();
    fields.session = ServerSession(session);
    return fields;
}

TEST(WireSfuResponseParity, ConnectResponsesMatchTheLoopbackServer) {
    RtcpAppRspConnect minimal;
    minimal.code = 200;
    // Sets a redirect without redirect_text2 and without a token, so both sides must agree on
    // leaving out the empty texts.
    RtcpAppRspConnect redirect;
    redirect.code = 302;
    redirect.desc = "moved";
    redirect.session_params.redirect.redirect_text1 = "10.1.1.1";
    redirect.session_params.redirect.redirect_number = 20003;
    RtcpAppRspConnect no_common = ConnectResponse();
    // Replaces the sample with a default record, whose valid flag is false, while token and
    // redirect stay filled.
    no_common.session_params.common_media_params = RtcpAppMediaParamCommon();
    const struct {
        const char* name;
        RtcpAppRspConnect rsp;
    } cases[] = {
        {"full", ConnectResponse()},
        {"code only", minimal},
        {"redirection", redirect},
        {"no common media parameters", no_common},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since the comparison below is one shared line
        // for all cases.
        SCOPED_TRACE(c.name);
        const testsfu::Bytes server =
            testsfu::BuildFinalResponse(ServerFields(testsfu::kCon, c.rsp.code, c.rsp.desc,
                                                     c.rsp.traceid, c.rsp.session_params),
                                        kSfuSsrc);
        // Compared as hex text, so that a failure prints readable bytes. The server's packet
        // includes its own framing, so header and filler are checked along with the elements.
        EXPECT_EQ(ToHex(SfuPacket(kBrixRtcpAppConnect, c.rsp, BuildRspConnect)),
                  ToHex(server.data(), server.size()));
    }
}

TEST(WireSfuResponseParity, PublishResponsesMatchTheLoopbackServer) {
    // An error response with no tracks, no session parameters and no playconfig.
    RtcpAppRspPublish refused;
    refused.code = 404;
    refused.desc = "no such stream";
    RtcpAppRspPublish aac = PublishResponse();
    // A reference into the record, so the two changes below land in the case itself. The Opus
    // configuration from the sample stays set next to the new AAC one.
    RtcpAppMediaParamAudio& audio = aac.mini_sdp.audios[0];
    audio.audio_config.SetConfig(kRtcpAppAudioCodecAAC, 44100, 2);
    Fill(audio.aac_config, {0x12, 0x10});
    RtcpAppRspPublish h264 = PublishResponse();
    // Only the codec changes; the VPS of the sample stays in the record, so both builders meet a
    // parameter set that belongs to H265.
    h264.mini_sdp.videos[0].codec = kRtcpAppVideoCodecH264;
    h264.playconfig.clear();
    const struct {
        const char* name;
        RtcpAppRspPublish rsp;
    } cases[] = {
        {"opus and h265", PublishResponse()},
        {"refused", refused},
        {"aac", aac},
        {"h264 without play configuration", h264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsfu::ResponseFields fields = ServerFields(testsfu::kPub, c.rsp.code, c.rsp.desc,
                                                      c.rsp.traceid, c.rsp.session_params);
        // The tracks and playconfig have to be set before the server builds its packet, because
        // ServerFields does not cover them.
        fields.sdp = ServerSdp(c.rsp.mini_sdp);
        fields.playconfig = c.rsp.playconfig.ToString();
        const testsfu::Bytes server = testsfu::BuildFinalResponse(fields, kSfuSsrc);
        EXPECT_EQ(ToHex(SfuPacket(kBrixRtcpAppPublish, c.rsp, BuildRspPublish)),
                  ToHex(server.data(), server.size()));
    }
}

}  // namespace
