/*
 * Renders media parameter and msid command records as text for diagnostics. The public functions
 * assemble their result from small file-local printers: the mini SDP text nests the common media
 * parameters and then one entry per audio and video track, and each track joins a shared head, its
 * codec details and its transport options. Nothing is kept between calls. Byte strings reach the
 * output in one of three forms: escaped text, hex digits or just a length, the last being used for
 * SRTP keys and salts and for video parameter sets.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"

namespace brix {

namespace {

// Received bytes may hold anything: printable ASCII is kept, everything else is escaped, so a
// dump cannot break the log line it goes into.
std::string Text(const BrixBuffer& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t c = bytes.data()[i];
        // The backslash is escaped as well, so a backslash in the output always starts an escape.
        // The bytes 41 5C 0A come out as A\x5C\x0A.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string Hex(const BrixBuffer& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Four bytes are an exact fit for the separator, two digits and the terminator; a longer
        // format needs a larger array.
        char digits[4];
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", bytes.data()[i]);
        out += digits;
    }
    return out;
}

// Gives the size of a value and none of its bytes, so it is the printer to use for anything that
// must not reach a log.
std::string Length(const BrixBuffer& bytes) {
    if (bytes.empty()) {
        return "<none>";
    }
    return "<" + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte>" : " bytes>");
}

std::string Flag(bool on) { return on ? "1" : "0"; }

// A command byte without a case of its own still shows its number: 7 gives UNKNOWN(7).
std::string CommandName(uint8_t command) {
    switch (command) {
        case kRtcpAppCmdAdd:
            return "ADD";
        case kRtcpAppCmdDel:
            return "DEL";
        case kRtcpAppCmdUpdate:
            return "UPDATE";
        default:
            return "UNKNOWN(" + std::to_string(command) + ")";
    }
}

// Key and salt bytes are secrets: their presence and length are all a log may show.
std::string SrtpToString(const RtcpAppSrtpParam& srtp) {
    return "srtp:{ lib_srtp_ver:" + Text(srtp.lib_srtp_ver) +
           ", enc_type:" + std::to_string(srtp.enc_type) +
           ", server_key:" + Length(srtp.server_key) + ", server_salt:" + Length(srtp.server_salt) +
           ", client_key:" + Length(srtp.client_key) + ", client_salt:" + Length(srtp.client_salt) +
           " }";
}

// The loop bound keeps the index in the range GetExt accepts, so its result needs no check. Types
// 1 and 10 with ids 3 and 5 print as rtp_ext:[ 1:3, 10:5 ].
std::string RtpExtToString(const RtcpAppRtpExtension& ext) {
    std::string out = "rtp_ext:[";
    for (int i = 0; i < ext.ExtNum(); ++i) {
        uint8_t type = 0;
        uint8_t id = 0;
        ext.GetExt(i, type, id);
        out += (i == 0 ? " " : ", ") + std::to_string(type) + ":" + std::to_string(id);
    }
    return out + " ]";
}

// The separate text for a config under two bytes keeps it apart from a complete config whose flags
// are all off.
std::string TransToString(const RtcpAppTransConfig& trans) {
    if (!trans.Valid()) {
        return "trans:<none>";
    }
    return "trans:{ direction:" + std::to_string(trans.Direction()) +
           ", nack:" + Flag(trans.NackEnable()) + ", rtx:" + Flag(trans.RtxEnable()) +
           ", fec:" + Flag(trans.FecEnable()) + ", red:" + Flag(trans.RedEnable()) + " }";
}

// The options the transport config enables, as the codec writes them.
template <typename Track>
std::string OptionsToString(const Track& track) {
    std::string out = ", " + TransToString(track.trans_config);
    // Each block depends on its flag in the transport config, so bytes held in a field whose flag
    // is off do not appear.
    if (track.trans_config.FecEnable()) {
        out += ", fec_alg:[ " + Hex(track.fec_alg) + " ]";
        uint8_t type = 0;
        uint8_t pt = 0;
        uint32_t prime = 0;
        uint32_t fec = 0;
        // A value under ten bytes makes this false, and the block is left out instead of showing
        // the zeros set above.
        if (track.fec_trans.GetConfig(type, pt, prime, fec)) {
            out += ", fec_trans:{ type:" + std::to_string(type) + ", pt:" + std::to_string(pt) +
                   ", prime_ssrc:" + std::to_string(prime) + ", fec_ssrc:" + std::to_string(fec) +
                   " }";
        }
    }
    // RTX and RED share this variable. Both getters fill their outputs only on success, and text
    // is added only then, so RED cannot print the payload type left by RTX.
    uint8_t pt = 0;
    uint8_t apt = 0;
    uint32_t ssrc = 0;
    if (track.trans_config.RtxEnable() && track.rtx.GetRtxConfig(pt, apt, ssrc)) {
        out += ", rtx:{ pt:" + std::to_string(pt) + ", apt:" + std::to_string(apt) +
               ", ssrc:" + std::to_string(ssrc) + " }";
    }
    uint8_t type = 0;
    if (track.trans_config.RedEnable() && track.red.GetConfig(type, pt)) {
        out += ", red:{ type:" + std::to_string(type) + ", pt:" + std::to_string(pt) + " }";
    }
    return out;
}

// Works for audio and video because both records give these four fields the same names.
template <typename Track>
std::string TrackHeadToString(const Track& track) {
    return "enable:" + Flag(track.enable) + ", pt:" + std::to_string(track.pt) +
           ", msid:" + Text(track.msid) + ", ssrc:" + std::to_string(track.ssrc);
}

std::string AudioToString(const RtcpAppMediaParamAudio& audio) {
    std::string out = "audio:{ " + TrackHeadToString(audio);
    const RtcpAppAudioConfig& config = audio.audio_config;
    if (config.Valid()) {
        out += ", codec:" + std::to_string(config.Codec()) +
               ", sample_rate:" + std::to_string(config.SampleRate()) +
               ", channels:" + std::to_string(config.Channels());
    }
    // Codec() returns 0 for a config that is too short, which matches neither codec, so these two
    // blocks are skipped for it without another check.
    if (config.Codec() == kRtcpAppAudioCodecAAC && !audio.aac_config.empty()) {
        out += ", aac_config:[ " + Hex(audio.aac_config) + " ]";
    }
    if (config.Codec() == kRtcpAppAudioCodecOpus && audio.opus_config.Valid()) {
        out += ", opus:{ inband_fec:" + Flag(audio.opus_config.InbandFecEnable()) +
               ", dtx:" + Flag(audio.opus_config.DtxEnable()) + " }";
    }
    return out + OptionsToString(audio) + " }";
}

std::string VideoToString(const RtcpAppMediaParamVideo& video) {
    std::string out = "video:{ " + TrackHeadToString(video) +
                      ", codec:" + std::to_string(video.codec) + OptionsToString(video);
    out += ", sps:" + Length(video.sps) + ", pps:" + Length(video.pps);
    if (video.codec == kRtcpAppVideoCodecH265) {
        out += ", vps:" + Length(video.vps);
    }
    return out + " }";
}

// Takes any callable that turns one item into text. No items give "[ ]", and two give "[ a, b ]".
template <typename Item, typename Print>
std::string ListToString(const std::vector<Item>& items, Print print) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? " " : ", ") + print(items[i]);
    }
    return out + " ]";
}

}  // namespace

std::string BrixRtcpAppInterface::CommonMediaParamsToString(const RtcpAppMediaParamCommon& params) {
    // With the flag off, the remaining fields are not looked at, even if they hold something.
    if (!params.valid) {
        return "common_media_params:{ valid:0 }";
    }
    std::string out =
        "common_media_params:{ valid:1, sdp_version:" + std::to_string(params.sdp_version) + ", " +
        RtpExtToString(params.rtp_ext) + ", " + SrtpToString(params.srtp);
    if (params.cc_type.Valid()) {
        out += ", cc:{ send:" + Flag(params.cc_type.SendSideCCEnable()) +
               ", recv:" + Flag(params.cc_type.RecvSideCCEnable()) + " }";
    } else {
        out += ", cc:<none>";
    }
    uint8_t pt = 0;
    uint32_t ssrc = 0;
    if (params.rtx_padding.GetRtxPaddingConfig(pt, ssrc)) {
        out += ", rtx_padding:{ pt:" + std::to_string(pt) + ", ssrc:" + std::to_string(ssrc) + " }";
    } else {
        out += ", rtx_padding:<none>";
    }
    return out + " }";
}

std::string BrixRtcpAppInterface::MiniSdpToString(const RtcpAppMiniSDP& sdp) {
    return "mini_sdp:{ " + CommonMediaParamsToString(sdp.common_media_params) +
           ", audios:" + ListToString(sdp.audios, AudioToString) +
           ", videos:" + ListToString(sdp.videos, VideoToString) + " }";
}

std::string BrixRtcpAppInterface::MsidCmdToString(const RtcpAppMsidCmd& cmd) {
    uint8_t command = 0;
    BrixBuffer msid;
    // Both getters fail on a value under two bytes, so a command byte with no msid behind it
    // prints as invalid.
    if (!cmd.GetCmdType(command) || !cmd.GetCmdMsid(msid)) {
        return "msid_cmd:{ <invalid> }";
    }
    return "msid_cmd:{ " + CommandName(command) + " " + Text(msid) + " }";
}

std::string BrixRtcpAppInterface::MsidCmdVecToString(const std::vector<RtcpAppMsidCmd>& cmds) {
    return "msid_cmds:" + ListToString(cmds, MsidCmdToString);
}

}  // namespace brix
