/*
 * Checks the byte layout of the media parameter records, and the building and parsing of mini SDPs
 * and session parameters, without any RTCP framing. The first tests set one small record and
 * compare its bytes or its getters, including lengths one byte short. The later ones run
 * BuildMiniSdp, BuildSessionParams and BuildMediaParamCommon into a TLVWriter, or pass hex to
 * ParseMiniSdp and ParseSessionParams, so each direction is held against literal bytes and not
 * against the other.
 */
#include <gtest/gtest.h>

#include "signalling/wire/media_params.h"
#include "wire_hex_test.h"

namespace {

using namespace brix;
using wire_test::Hex;
using wire_test::ToHex;
using wire_test::View;

std::string HexOf(const BrixBuffer& buffer) { return ToHex(buffer.view()); }

TEST(WireMediaParams, TransConfigPacksDirectionAndOptions) {
    RtcpAppTransConfig trans;
    // An unset record is empty, and its getters answer false or 0 instead of reading bytes.
    EXPECT_FALSE(trans.NackEnable());
    EXPECT_EQ(trans.Direction(), 0);
    // Each setting takes two bits, from the top: direction, NACK, RTX, FEC, then RED in the second
    // byte. Direction 3 with NACK gives 11 01 00 00, or D0, and RED gives 01 00 00 00, or 40.
    trans.SetTransConfig(3, true, false, false, true);
    EXPECT_EQ(HexOf(trans), "D0 40");
    EXPECT_EQ(trans.Direction(), 3);
    EXPECT_TRUE(trans.NackEnable());
    EXPECT_TRUE(trans.RedEnable());
    EXPECT_FALSE(trans.RtxEnable());
    EXPECT_FALSE(trans.FecEnable());
    trans.SetTransConfig(3, false, true, true, false);
    EXPECT_EQ(HexOf(trans), "C5 00");

    RtcpAppTransConfig received;
    // The NACK bits hold 2 here, which still counts as enabled. Cut to one byte, the record reads
    // as disabled even though those bits are in the first byte.
    const uint8_t bytes[] = {0x20, 0x00};
    received.set_data(bytes, sizeof(bytes));
    EXPECT_TRUE(received.NackEnable());
    received.set_data(bytes, 1);
    EXPECT_FALSE(received.NackEnable());
}

TEST(WireMediaParams, AudioConfigLayout) {
    RtcpAppAudioConfig config;
    EXPECT_EQ(config.SampleRate(), 0u);
    config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    // Codec in one byte, sample rate in four, big-endian (48000 is 0xBB80), and channels in one.
    EXPECT_EQ(HexOf(config), "02 00 00 BB 80 02");
    EXPECT_EQ(config.Codec(), kRtcpAppAudioCodecOpus);
    EXPECT_EQ(config.SampleRate(), 48000u);
    EXPECT_EQ(config.Channels(), 2);
}

TEST(WireMediaParams, RtpExtensionKeepsOnePairPerType) {
    RtcpAppRtpExtension ext;
    ext.AddExt(10, 14);
    ext.AddExt(1, 5);
    ext.AddExt(2, 12);
    // Type 10 is already there, so this call changes nothing: the first id, 14, stays and the
    // count remains 3.
    ext.AddExt(10, 7);
    EXPECT_EQ(HexOf(ext), "0A 0E 01 05 02 0C");
    EXPECT_EQ(ext.ExtNum(), 3);
    uint8_t type = 0;
    uint8_t id = 0;
    // The index counts pairs from 0, so 2 is the last of three and 3 is out of range.
    EXPECT_TRUE(ext.GetExt(2, type, id));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(id, 12);
    EXPECT_FALSE(ext.GetExt(3, type, id));
    EXPECT_TRUE(ext.Exist(1));
    EXPECT_FALSE(ext.Exist(3));
}

TEST(WireMediaParams, CongestionControlType) {
    RtcpAppCC cc;
    cc.SetCCType(1);
    EXPECT_EQ(HexOf(cc), "80");
    EXPECT_TRUE(cc.SendSideCCEnable());
    cc.SetCCType(2);
    EXPECT_TRUE(cc.RecvSideCCEnable());
    EXPECT_FALSE(cc.SendSideCCEnable());
    // An unknown type empties the record; the receive-side setting made before does not survive.
    cc.SetCCType(3);
    EXPECT_TRUE(cc.empty());
    EXPECT_FALSE(cc.RecvSideCCEnable());
}

TEST(WireMediaParams, SmallConfigGettersCheckTheirLength) {
    RtcpAppRedConfig red;
    red.SetConfig(1, 127);
    EXPECT_EQ(HexOf(red), "01 7F");
    uint8_t type = 0;
    uint8_t pt = 0;
    EXPECT_TRUE(red.GetConfig(type, pt));
    EXPECT_EQ(pt, 127);

    RtcpAppRtxConfig rtx;
    uint8_t apt = 0;
    uint32_t ssrc = 0;
    // An RTX configuration is 6 bytes: pt, apt and a 4-byte SSRC. With 5 the getter has to refuse.
    rtx.set_data(Hex("63 62 00 00 00").data(), 5);
    EXPECT_FALSE(rtx.GetRtxConfig(pt, apt, ssrc));
    const auto rtx_bytes = Hex("63 62 00 00 00 0C");
    rtx.set_data(rtx_bytes.data(), rtx_bytes.size());
    EXPECT_TRUE(rtx.GetRtxConfig(pt, apt, ssrc));
    EXPECT_EQ(apt, 0x62);
    EXPECT_EQ(ssrc, 12u);

    RtcpAppRtxPadding padding;
    const auto padding_bytes = Hex("61 00 00 00 0D");
    // Four of the five bytes, so the SSRC would be incomplete.
    padding.set_data(padding_bytes.data(), 4);
    EXPECT_FALSE(padding.Valid());
    padding.set_data(padding_bytes.data(), padding_bytes.size());
    EXPECT_TRUE(padding.GetRtxPaddingConfig(pt, ssrc));
    EXPECT_EQ(ssrc, 13u);

    RtcpAppFecTransConfig fec;
    uint32_t fec_ssrc = 0;
    const auto fec_bytes = Hex("01 70 00 00 00 01 00 00 00 02");
    // Nine of ten bytes: type, pt and two SSRCs need the full length.
    fec.set_data(fec_bytes.data(), 9);
    EXPECT_FALSE(fec.GetConfig(type, pt, ssrc, fec_ssrc));
    fec.set_data(fec_bytes.data(), fec_bytes.size());
    EXPECT_TRUE(fec.GetConfig(type, pt, ssrc, fec_ssrc));
    EXPECT_EQ(fec_ssrc, 2u);

    RtcpAppFecAlgConfig alg;
    EXPECT_FALSE(alg.CheckEnable(1));
    // The record is a plain list of algorithm numbers, one per byte, and CheckEnable looks for its
    // argument among them.
    const auto alg_bytes = Hex("02 03");
    alg.set_data(alg_bytes.data(), alg_bytes.size());
    EXPECT_TRUE(alg.CheckEnable(3));
    EXPECT_FALSE(alg.CheckEnable(1));

    RtcpAppOpusConfig opus;
    EXPECT_FALSE(opus.InbandFecEnable());
    // 0x50 is 01 01 00 00, which sets both the FEC and the DTX field to 1.
    const uint8_t opus_byte = 0x50;
    opus.set_data(&opus_byte, 1);
    EXPECT_TRUE(opus.InbandFecEnable());
    EXPECT_TRUE(opus.DtxEnable());
    // Here the FEC field holds 3. It is compared with 1, so this reads as off, unlike the NACK
    // field above, where 2 counted as on.
    const uint8_t both_bits = 0xC0;
    opus.set_data(&both_bits, 1);
    EXPECT_FALSE(opus.InbandFecEnable());
}

TEST(WireMediaParams, MsidCommandNeedsAnMsid) {
    RtcpAppMsidCmd cmd;
    cmd.Set(1, "v0");
    EXPECT_EQ(HexOf(cmd), "01 76 30");
    uint8_t type = 9;
    // Preset values show that a successful getter replaces them. After the failing calls below,
    // msid must still be v0.
    BrixBuffer msid("old");
    EXPECT_TRUE(cmd.GetCmdType(type));
    EXPECT_TRUE(cmd.GetCmdMsid(msid));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(msid.ToString(), "v0");

    RtcpAppMsidCmd one_byte;
    one_byte.Set(0, "");
    EXPECT_FALSE(one_byte.Valid());
    EXPECT_FALSE(one_byte.GetCmdType(type));
    EXPECT_FALSE(one_byte.GetCmdMsid(msid));
    EXPECT_EQ(msid.ToString(), "v0");
}

TEST(WireMediaParams, AudioTrackWritesOnlyTheCodecsConfiguration) {
    RtcpAppMiniSDP sdp;
    RtcpAppMediaParamAudio opus;
    opus.enable = true;
    opus.pt = 111;
    opus.ssrc = 1;
    opus.audio_config.SetConfig(kRtcpAppAudioCodecOpus, 48000, 2);
    // Bait for the writer: the track is Opus, so this AAC configuration must not appear in the
    // output.
    opus.aac_config = "xx";
    sdp.audios.push_back(opus);
    RtcpAppMediaParamAudio disabled = opus;
    // A second track that differs just in this flag; the writer has to leave it out, so the
    // expected bytes hold one track.
    disabled.enable = false;
    sdp.audios.push_back(disabled);
    TLVWriter writer;
    BuildMiniSdp(sdp, writer);
    // Opus with an empty opus_config: neither tag 5 nor tag 6.
    EXPECT_EQ(ToHex(writer.GetData()),
              "02 00 14 01 00 01 6F 03 00 04 00 00 00 01 04 00 06 02 00 00 BB 80 02");

    TLVWriter none;
    BuildMiniSdp(RtcpAppMiniSDP(), none);
    // No tracks and no common parameters give no bytes, not an element of length 0.
    EXPECT_TRUE(none.empty());
}

TEST(WireMediaParams, ReceivedAudioTrackReadsOptionsOnlyWhenEnabled) {
    // AAC, trans_config without FEC, with tags 8 and 10 present anyway.
    const auto sdp_bytes =
        Hex("02 00 2C"
            " 01 00 01 61  04 00 06 01 00 00 AC 44 02  05 00 02 12 10  06 00 01 50"
            " 07 00 02 D0 00  08 00 01 01  0A 00 0A 01 70 00 00 00 01 00 00 00 02");
    RtcpAppMiniSDP sdp;
    ParseMiniSdp(View(sdp_bytes), sdp);
    ASSERT_EQ(sdp.audios.size(), 1u);
    const RtcpAppMediaParamAudio& audio = sdp.audios[0];
    // The element list has no enable flag; receiving the track is what sets it.
    EXPECT_TRUE(audio.enable);
    EXPECT_EQ(audio.pt, 0x61);
    EXPECT_EQ(audio.audio_config.SampleRate(), 44100u);
    EXPECT_EQ(HexOf(audio.aac_config), "12 10");
    // Tag 6 is in the input, but the codec is AAC. Likewise D0 00 has the FEC bits clear, so tags
    // 8 and 10 are ignored.
    EXPECT_TRUE(audio.opus_config.empty());
    EXPECT_TRUE(audio.fec_alg.empty());
    EXPECT_TRUE(audio.fec_trans.empty());
    EXPECT_FALSE(sdp.common_media_params.valid);
}

TEST(WireMediaParams, ReceivedVideoTrackReadsParameterSetsByCodec) {
    // Both tracks carry tag 10, the VPS, but the first has codec 1 and drops it, while the second
    // has codec 2 and keeps it. The empty tag 9 in the second track does not stop the reading of
    // what follows.
    const auto sdp_bytes =
        Hex("03 00 17 01 00 01 62 04 00 01 01 08 00 02 67 01 09 00 02 68 01 0A 00 02 40 01"
            " 03 00 11 04 00 01 02 08 00 02 42 01 09 00 00 0A 00 02 40 01");
    RtcpAppMiniSDP sdp;
    ParseMiniSdp(View(sdp_bytes), sdp);
    ASSERT_EQ(sdp.videos.size(), 2u);
    EXPECT_EQ(HexOf(sdp.videos[0].sps), "67 01");
    EXPECT_EQ(HexOf(sdp.videos[0].pps), "68 01");
    EXPECT_TRUE(sdp.videos[0].vps.empty());
    EXPECT_EQ(sdp.videos[1].codec, kRtcpAppVideoCodecH265);
    EXPECT_EQ(HexOf(sdp.videos[1].vps), "40 01");
    EXPECT_TRUE(sdp.videos[1].enable);
}

TEST(WireMediaParams, SessionParamsWriteOnlyWhatIsSet) {
    RtcpAppReqSessionParams params;
    params.version = 0x01040100;
    TLVWriter writer;
    BuildSessionParams(params, writer);
    EXPECT_EQ(ToHex(writer.GetData()), "03 00 04 01 04 01 00");

    TLVWriter empty;
    BuildSessionParams(RtcpAppReqSessionParams(), empty);
    EXPECT_TRUE(empty.empty());

    RtcpAppMediaParamCommon common;
    common.valid = true;
    TLVWriter common_writer;
    BuildMediaParamCommon(common, common_writer);
    // The SRTP structure always carries enc_type, so tag 3 is always there.
    EXPECT_EQ(ToHex(common_writer.GetData()), "01 00 01 01 03 00 04 02 00 01 00");
}

TEST(WireMediaParams, ReceivedSessionParamsWithRedirectAndCommon) {
    const auto bytes =
        Hex("01 00 03 74 6F 6B  04 00 01 61  06 00 01 62  05 00 02 01 2E"
            " 07 00 20 01 00 01 02  02 00 02 0A 0E  03 00 08 02 00 01 01 03 00 01 4B"
            "  04 00 01 40  05 00 05 61 00 00 00 0D");
    // Tag 6 comes before tag 5 in the input, so reading does not depend on tag order. The number
    // 01 2E is 302, and the common parameters under tag 7 fill 0x20, or 32, bytes.
    RtcpAppRspSessionParams params;
    ParseSessionParams(View(bytes), params);
    EXPECT_EQ(params.token.ToString(), "tok");
    EXPECT_EQ(params.redirect.redirect_text1.ToString(), "a");
    EXPECT_EQ(params.redirect.redirect_text2.ToString(), "b");
    EXPECT_EQ(params.redirect.redirect_number, 302);
    const RtcpAppMediaParamCommon& common = params.common_media_params;
    EXPECT_TRUE(common.valid);
    EXPECT_EQ(common.sdp_version, 2);
    EXPECT_TRUE(common.rtp_ext.Exist(10));
    EXPECT_EQ(common.srtp.enc_type, 1);
    EXPECT_EQ(common.srtp.server_key.ToString(), "K");
    EXPECT_TRUE(common.cc_type.RecvSideCCEnable());
    EXPECT_TRUE(common.rtx_padding.Valid());

    RtcpAppRspSessionParams absent;
    // An empty view stands for parameters that were not sent: the record keeps its defaults and
    // valid stays false.
    ParseSessionParams(brix::ByteView{}, absent);
    EXPECT_FALSE(absent.common_media_params.valid);
    EXPECT_TRUE(absent.token.empty());
}

}  // namespace
