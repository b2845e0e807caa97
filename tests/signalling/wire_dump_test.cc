#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"

namespace {

using namespace brix;

void Fill(BrixBuffer& buffer, const std::vector<uint8_t>& bytes) {
    buffer.set_data(bytes.data(), bytes.size());
}

RtcpAppMsidCmd Cmd(uint8_t command, const char* msid) {
    RtcpAppMsidCmd cmd;
    cmd.Set(command, msid);
    return cmd;
}

TEST(WireDump, MsidCommands) {
    struct Case {
        RtcpAppMsidCmd cmd;
        const char* text;
    };
    RtcpAppMsidCmd lone_byte;
    // A command byte with no msid behind it is too short to be a command, so it dumps as
    // <invalid>, just like an empty record.
    Fill(lone_byte, {kRtcpAppCmdDel});
    // Command 7 has no name, so its number is printed. In the escaping case the newline becomes
    // \x0A and the backslash itself \x5C, which keeps a real escape apart from a backslash that
    // came in the msid; the final b is plain text.
    const Case cases[] = {
        {Cmd(kRtcpAppCmdAdd, "a0"), "msid_cmd:{ ADD a0 }"},
        {Cmd(kRtcpAppCmdDel, "v0"), "msid_cmd:{ DEL v0 }"},
        {Cmd(kRtcpAppCmdUpdate, "v1"), "msid_cmd:{ UPDATE v1 }"},
        {Cmd(7, "x"), "msid_cmd:{ UNKNOWN(7) x }"},
        // Bytes from the wire cannot break the log line.
        {Cmd(kRtcpAppCmdAdd, "a\n\\b"), "msid_cmd:{ ADD a\\x0A\\x5Cb }"},
        {lone_byte, "msid_cmd:{ <invalid> }"},
        {RtcpAppMsidCmd(), "msid_cmd:{ <invalid> }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrixRtcpAppInterface::MsidCmdToString(c.cmd), c.text);
    }
    EXPECT_EQ(BrixRtcpAppInterface::MsidCmdVecToString(
                  {Cmd(kRtcpAppCmdAdd, "a1"), Cmd(kRtcpAppCmdDel, "v1")}),
              "msid_cmds:[ msid_cmd:{ ADD a1 }, msid_cmd:{ DEL v1 } ]");
    // An empty list still prints its brackets, with a single space between them.
    EXPECT_EQ(BrixRtcpAppInterface::MsidCmdVecToString({}), "msid_cmds:[ ]");
}

TEST(WireDump, CommonMediaParamsShowKeysOnlyByLength) {
    RtcpAppMediaParamCommon common;
    EXPECT_EQ(BrixRtcpAppInterface::CommonMediaParamsToString(common),
              "common_media_params:{ valid:0 }");

    common.valid = true;
    // Pairs print as type:id in the order they were added, so 10:14 stays ahead of 1:5.
    common.rtp_ext.AddExt(10, 14);
    common.rtp_ext.AddExt(1, 5);
    common.srtp.lib_srtp_ver = "2.4";
    common.srtp.enc_type = 1;
    common.srtp.server_key = "SERVERKEY-0123456789ABCDEFGHIJKL";
    common.srtp.server_salt = "SERVERSALT-123";
    common.srtp.client_key = "CLIENTKEY-0123456789ABCDEFGHIJKL";
    common.cc_type.SetCCType(kRtcpAppCCSendSide);
    // One byte of payload type, then a big-endian SSRC: 00 00 01 00 gives 256.
    Fill(common.rtx_padding, {99, 0x00, 0x00, 0x01, 0x00});
    const std::string text = BrixRtcpAppInterface::CommonMediaParamsToString(common);
    EXPECT_EQ(text,
              "common_media_params:{ valid:1, sdp_version:1, rtp_ext:[ 10:14, 1:5 ], "
              "srtp:{ lib_srtp_ver:2.4, enc_type:1, server_key:<32 bytes>, "
              "server_salt:<14 bytes>, client_key:<32 bytes>, client_salt:<none> }, "
              "cc:{ send:1, recv:0 }, rtx_padding:{ pt:99, ssrc:256 } }");
    // Neither the bytes nor their hex form.
    for (const char* secret : {"SERVERKEY", "SERVERSALT", "CLIENTKEY", "53 45 52", "534552"}) {
        // 53 45 52 is hex for SER, the start of both server values, so a hex dump with or without
        // spaces would be caught as well.
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    RtcpAppMediaParamCommon bare;
    bare.valid = true;
    EXPECT_EQ(BrixRtcpAppInterface::CommonMediaParamsToString(bare),
              "common_media_params:{ valid:1, sdp_version:1, rtp_ext:[ ], "
              "srtp:{ lib_srtp_ver:, enc_type:0, server_key:<none>, server_salt:<none>, "
              "client_key:<none>, client_salt:<none> }, cc:<none>, rtx_padding:<none> }");
}

TEST(WireDump, MiniSdpTracks) {
    RtcpAppMiniSDP sdp;
    EXPECT_EQ(BrixRtcpAppInterface::MiniSdpToString(sdp),
              "mini_sdp:{ common_media_params:{ valid:0 }, audios:[ ], videos:[ ] }");

    RtcpAppMediaParamAudio opus;
    opus.enable = true;
    opus.pt = 111;
    opus.msid = "a0";
    opus.ssrc = 16909060;
    opus.audio_config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    // The top two bits hold in-band FEC and the next two DTX, so 0x40 is 01 00 and prints
    // inband_fec:1, dtx:0.
    Fill(opus.opus_config, {0x40});
    opus.trans_config.SetTransConfig(kRtcpAppDirectionSendRecv, true, true, false, true);
    // Payload type 112, associated type 111, then the SSRC in four bytes, 33.
    Fill(opus.rtx, {112, 111, 0, 0, 0, 33});
    opus.red.SetConfig(kRtcpAppRedAudio, 100);
    RtcpAppMediaParamAudio aac;
    aac.pt = 97;
    aac.audio_config.SetConfig(kRtcpAppAudioCodecAAC, 44100, 1);
    Fill(aac.aac_config, {0x12, 0x08});
    RtcpAppMediaParamVideo hevc;
    hevc.enable = true;
    hevc.pt = 98;
    hevc.msid = "v0";
    hevc.ssrc = 7;
    hevc.codec = kRtcpAppVideoCodecH265;
    hevc.trans_config.SetTransConfig(kRtcpAppDirectionRecvOnly, false, false, true, false);
    Fill(hevc.fec_alg, {1, 2});
    Fill(hevc.fec_trans, {0, 120, 0, 0, 0, 1, 0, 0, 0, 2});
    // The three sets have different sizes, 2, 3 and 1 bytes, so a swap would show in the text. The
    // single byte also checks the singular form.
    Fill(hevc.vps, {0x40, 0x01});
    Fill(hevc.sps, {0x42, 0x01, 0x01});
    Fill(hevc.pps, {0x44});
    RtcpAppMediaParamVideo h264;
    h264.pt = 96;
    sdp.audios = {opus, aac};
    sdp.videos = {hevc, h264};
    EXPECT_EQ(BrixRtcpAppInterface::MiniSdpToString(sdp),
              "mini_sdp:{ common_media_params:{ valid:0 }, audios:[ "
              "audio:{ enable:1, pt:111, msid:a0, ssrc:16909060, codec:2, sample_rate:48000, "
              "channels:2, opus:{ inband_fec:1, dtx:0 }, "
              "trans:{ direction:3, nack:1, rtx:1, fec:0, red:1 }, "
              "rtx:{ pt:112, apt:111, ssrc:33 }, red:{ type:1, pt:100 } }, "
              "audio:{ enable:0, pt:97, msid:, ssrc:0, codec:1, sample_rate:44100, channels:1, "
              "aac_config:[ 12 08 ], trans:<none> } ], videos:[ "
              "video:{ enable:1, pt:98, msid:v0, ssrc:7, codec:2, "
              "trans:{ direction:2, nack:0, rtx:0, fec:1, red:0 }, fec_alg:[ 01 02 ], "
              "fec_trans:{ type:0, pt:120, prime_ssrc:1, fec_ssrc:2 }, sps:<3 bytes>, "
              "pps:<1 byte>, vps:<2 bytes> }, "
              "video:{ enable:0, pt:96, msid:, ssrc:0, codec:1, trans:<none>, sps:<none>, "
              "pps:<none> } ] }");
}

}  // namespace
