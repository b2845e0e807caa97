/*
 * Converts session, common media and mini SDP records to nested tagged elements and back, and
 * packs small settings into the byte strings those elements carry. Data moves level by level: a
 * builder fills a fresh TLVWriter for an inner structure and writes it as one element of the outer
 * one, while a parser copies that element into a BrixBuffer and opens a new TLVReader on its view.
 * The Visit templates serve both directions. Order matters inside them, because fields such as the
 * audio config and the transport config decide which later elements are written or read.
 */
#include "signalling/wire/media_params.h"

#include <cstring>
#include <utility>

namespace brix {

namespace {

// Big-endian read; the caller must have checked that four bytes are there. The casts come before
// the shifts because a byte promotes to signed int, where 0x80 shifted left by 24 would not fit.
uint32_t ReadU32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// The inverse of ReadU32: 48000 is appended as 00 00 BB 80.
void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void SetBytes(BrixBuffer& buffer, const std::vector<uint8_t>& bytes) {
    buffer.set_data(bytes.data(), bytes.size());
}

// Element tags of the nested structures.
namespace session_tag {
// Tags are numbered per nesting level, so 1 is the token here and the SDP version among the common
// parameters. Builders and parsers share these constants; changing a number changes the wire
// format.
constexpr uint8_t kToken = 1;
constexpr uint8_t kVersion = 3;
constexpr uint8_t kRedirectText1 = 4;
constexpr uint8_t kRedirectNumber = 5;
constexpr uint8_t kRedirectText2 = 6;
constexpr uint8_t kCommonMediaParams = 7;
}  // namespace session_tag

namespace common_tag {
constexpr uint8_t kSdpVersion = 1;
constexpr uint8_t kRtpExt = 2;
constexpr uint8_t kSrtp = 3;
constexpr uint8_t kCCType = 4;
constexpr uint8_t kRtxPadding = 5;
}  // namespace common_tag

namespace srtp_tag {
constexpr uint8_t kLibSrtpVer = 1;
constexpr uint8_t kEncType = 2;
constexpr uint8_t kServerKey = 3;
constexpr uint8_t kServerSalt = 4;
constexpr uint8_t kClientKey = 5;
constexpr uint8_t kClientSalt = 6;
}  // namespace srtp_tag

namespace sdp_tag {
constexpr uint8_t kCommonMediaParams = 1;
constexpr uint8_t kAudio = 2;
constexpr uint8_t kVideo = 3;
}  // namespace sdp_tag

namespace audio_tag {
// Audio and video number the same kind of element differently: the FEC algorithms are 8 here and 6
// for video.
constexpr uint8_t kPt = 1;
constexpr uint8_t kMsid = 2;
constexpr uint8_t kSsrc = 3;
constexpr uint8_t kAudioConfig = 4;
constexpr uint8_t kAacConfig = 5;
constexpr uint8_t kOpusConfig = 6;
constexpr uint8_t kTransConfig = 7;
constexpr uint8_t kFecAlg = 8;
constexpr uint8_t kRtx = 9;
constexpr uint8_t kFecTrans = 10;
constexpr uint8_t kRed = 11;
}  // namespace audio_tag

namespace video_tag {
constexpr uint8_t kPt = 1;
constexpr uint8_t kMsid = 2;
constexpr uint8_t kSsrc = 3;
constexpr uint8_t kCodec = 4;
constexpr uint8_t kTransConfig = 5;
constexpr uint8_t kFecAlg = 6;
constexpr uint8_t kRtx = 7;
constexpr uint8_t kSps = 8;
constexpr uint8_t kPps = 9;
constexpr uint8_t kVps = 10;
constexpr uint8_t kFecTrans = 11;
constexpr uint8_t kRed = 12;
}  // namespace video_tag

// Building and parsing visit the elements through one function each, so both keep one order
// and one set of conditions; `element(tag, field)` writes or reads one element.
template <typename Element, typename Srtp>
void VisitSrtpParam(Element&& element, Srtp& srtp) {
    element(srtp_tag::kLibSrtpVer, srtp.lib_srtp_ver);
    element(srtp_tag::kEncType, srtp.enc_type);
    element(srtp_tag::kServerKey, srtp.server_key);
    element(srtp_tag::kServerSalt, srtp.server_salt);
    element(srtp_tag::kClientKey, srtp.client_key);
    element(srtp_tag::kClientSalt, srtp.client_salt);
}

// Carries the audio or video numbering into VisitTransport. It is filled by position and all
// members have one type, so a swapped pair would compile and put values under the wrong tags.
struct TransportTags {
    uint8_t trans_config;
    uint8_t fec_alg;
    uint8_t fec_trans;
    uint8_t rtx;
    uint8_t red;
};

// The trans config, then the elements it enables.
template <typename Element, typename Track>
void VisitTransport(Element&& element, Track& track, const TransportTags& tags) {
    // Must come first: when parsing, this call fills the config that the conditions below test. A
    // config that is missing or too short reports every option as off, so no further element is
    // visited.
    element(tags.trans_config, track.trans_config);
    if (track.trans_config.FecEnable()) {
        element(tags.fec_alg, track.fec_alg);
        element(tags.fec_trans, track.fec_trans);
    }
    if (track.trans_config.RtxEnable()) {
        element(tags.rtx, track.rtx);
    }
    if (track.trans_config.RedEnable()) {
        element(tags.red, track.red);
    }
}

template <typename Element, typename Audio>
void VisitAudio(Element&& element, Audio& audio) {
    element(audio_tag::kPt, audio.pt);
    element(audio_tag::kMsid, audio.msid);
    element(audio_tag::kSsrc, audio.ssrc);
    element(audio_tag::kAudioConfig, audio.audio_config);
    // Taken only after the audio config was visited, since a parser has no codec before that.
    // Codec 2 leads to the Opus element, 1 to the AAC element, and G722 has none.
    const uint8_t codec = audio.audio_config.Codec();
    if (codec == kRtcpAppAudioCodecAAC) {
        element(audio_tag::kAacConfig, audio.aac_config);
    } else if (codec == kRtcpAppAudioCodecOpus) {
        element(audio_tag::kOpusConfig, audio.opus_config);
    }
    VisitTransport(element, audio,
                   {audio_tag::kTransConfig, audio_tag::kFecAlg, audio_tag::kFecTrans,
                    audio_tag::kRtx, audio_tag::kRed});
}

// Everything of a video track but the parameter sets.
template <typename Element, typename Video>
void VisitVideo(Element&& element, Video& video) {
    element(video_tag::kPt, video.pt);
    element(video_tag::kMsid, video.msid);
    element(video_tag::kSsrc, video.ssrc);
    element(video_tag::kCodec, video.codec);
    VisitTransport(element, video,
                   {video_tag::kTransConfig, video_tag::kFecAlg, video_tag::kFecTrans,
                    video_tag::kRtx, video_tag::kRed});
}

// The returned callable keeps a reference to the writer, so the writer must outlive it. The
// generic value parameter lets one callable serve each field type of a record.
auto Writes(TLVWriter& out) {
    return [&out](uint8_t tag, const auto& value) { out.Write(tag, value); };
}

// Read results are dropped here, so an absent element does not stop the visit. The reader is held
// by reference and must outlive the callable.
auto Reads(const TLVReader& reader) {
    return [&reader](uint8_t tag, auto& value) { reader.Read(tag, value); };
}

void ParseSrtpParam(ByteView bytes, RtcpAppSrtpParam& srtp) {
    if (bytes.size == 0) {
        return;
    }
    // The temporary reader lives until the end of this full expression, which covers the whole
    // visit. Storing the callable in a variable first would leave it with a dangling reference.
    VisitSrtpParam(Reads(TLVReader(bytes, false)), srtp);
}

void BuildAudio(const RtcpAppMediaParamAudio& audio, TLVWriter& out) {
    VisitAudio(Writes(out), audio);
}

void ParseAudio(ByteView bytes, RtcpAppMediaParamAudio& audio) {
    VisitAudio(Reads(TLVReader(bytes, false)), audio);
}

void BuildVideo(const RtcpAppMediaParamVideo& video, TLVWriter& out) {
    VisitVideo(Writes(out), video);
    // H264 gets SPS and PPS, H265 gets VPS as well, and any other codec number gets no parameter
    // sets.
    if (video.codec == kRtcpAppVideoCodecH264 || video.codec == kRtcpAppVideoCodecH265) {
        out.Write(video_tag::kSps, video.sps);
        out.Write(video_tag::kPps, video.pps);
    }
    if (video.codec == kRtcpAppVideoCodecH265) {
        out.Write(video_tag::kVps, video.vps);
    }
}

void ParseVideo(ByteView bytes, RtcpAppMediaParamVideo& video) {
    const TLVReader reader(bytes, false);
    // Runs before the reads below because it fills the codec that decides whether a VPS is looked
    // up.
    VisitVideo(Reads(reader), video);
    reader.Read(video_tag::kSps, video.sps);
    reader.Read(video_tag::kPps, video.pps);
    if (video.codec == kRtcpAppVideoCodecH265) {
        reader.Read(video_tag::kVps, video.vps);
    }
}

// Each enabled track as one nested element.
template <typename Track, typename BuildTrack>
void BuildTracks(const std::vector<Track>& tracks, uint8_t tag, BuildTrack build, TLVWriter& out) {
    for (const Track& track : tracks) {
        // Disabled tracks leave no gap: with the second of three audio tracks off, two elements go
        // out and a parser sees them as occurrences 0 and 1.
        if (!track.enable) {
            continue;
        }
        TLVWriter nested;
        build(track, nested);
        out.Write(tag, nested);
    }
}

template <typename Track, typename ParseTrack>
void ParseTracks(const TLVReader& reader, uint8_t tag, ParseTrack parse,
                 std::vector<Track>& tracks) {
    // Tracks repeat under one tag, so they are fetched by occurrence number, and wire order
    // becomes vector order.
    const int count = reader.TagNum(tag);
    for (int i = 0; i < count; ++i) {
        BrixBuffer value;
        if (reader.Read(tag, value, i) != TLVReader::kFound) {
            break;
        }
        Track track;
        // The flag is not on the wire. BuildTracks writes only enabled tracks, so being present
        // means being enabled.
        track.enable = true;
        // The view points into the local buffer above, so parsing has to finish within this
        // iteration.
        parse(value.view(), track);
        tracks.push_back(std::move(track));
    }
}

}  // namespace

// Six bytes: codec, four bytes of sample rate, channels. Codec 2 at 48000 Hz with 2 channels gives
// 02 00 00 BB 80 02; the getters below rely on these offsets and return 0 for a shorter value.
void RtcpAppAudioConfig::SetConfig(uint8_t codec, uint32_t sample_rate, uint8_t channels) {
    std::vector<uint8_t> bytes{codec};
    AppendU32(bytes, sample_rate);
    bytes.push_back(channels);
    SetBytes(*this, bytes);
}

uint8_t RtcpAppAudioConfig::Codec() const { return Valid() ? data()[0] : 0; }

uint32_t RtcpAppAudioConfig::SampleRate() const { return Valid() ? ReadU32(data() + 1) : 0; }

uint8_t RtcpAppAudioConfig::Channels() const { return Valid() ? data()[5] : 0; }

// Two-bit fields, from the top: in-band FEC in bits 7-6 and DTX in bits 5-4. Only the value 1
// counts as on, so 0x50 enables both and 0x80 neither.
bool RtcpAppOpusConfig::InbandFecEnable() const {
    return Valid() && ((data()[0] >> 6) & 0x03) == 1;
}

bool RtcpAppOpusConfig::DtxEnable() const { return Valid() && ((data()[0] >> 4) & 0x03) == 1; }

// The first byte holds four two-bit fields: direction, NACK, RTX and FEC, from the top; RED has
// the top two bits of the second. Direction must be 0 to 3, as higher bits are lost in the cast.
// Send-receive with NACK, FEC and RED gives C0 + 10 + 01 = D1, then 40.
void RtcpAppTransConfig::SetTransConfig(uint8_t direction, bool nack, bool rtx, bool fec,
                                        bool red) {
    uint8_t first = static_cast<uint8_t>(direction << 6);
    if (nack) {
        first |= 0x10;
    }
    if (rtx) {
        first |= 0x04;
    }
    if (fec) {
        first |= 0x01;
    }
    const std::vector<uint8_t> bytes{first, static_cast<uint8_t>(red ? 0x40 : 0x00)};
    SetBytes(*this, bytes);
}

uint8_t RtcpAppTransConfig::Direction() const {
    return Valid() ? static_cast<uint8_t>((data()[0] >> 6) & 0x03) : 0;
}

// These getters accept any non-zero value of their two-bit field, although SetTransConfig only
// ever stores 1 there.
bool RtcpAppTransConfig::NackEnable() const { return Valid() && (data()[0] & 0x30) != 0; }

bool RtcpAppTransConfig::RtxEnable() const { return Valid() && (data()[0] & 0x0C) != 0; }

bool RtcpAppTransConfig::FecEnable() const { return Valid() && (data()[0] & 0x03) != 0; }

bool RtcpAppTransConfig::RedEnable() const { return Valid() && (data()[1] & 0xC0) != 0; }

// The value is a plain list with one algorithm number per byte, so enabling means being found
// anywhere in it.
bool RtcpAppFecAlgConfig::CheckEnable(uint8_t algorithm) const {
    return !empty() && std::memchr(data(), algorithm, size()) != nullptr;
}

// Layout: type, payload type, then two four-byte SSRCs at offsets 2 and 6, ten bytes in all. On
// false the outputs are left untouched.
bool RtcpAppFecTransConfig::GetConfig(uint8_t& type, uint8_t& pt, uint32_t& prime_ssrc,
                                      uint32_t& fec_ssrc) const {
    if (!Valid()) {
        return false;
    }
    type = data()[0];
    pt = data()[1];
    prime_ssrc = ReadU32(data() + 2);
    fec_ssrc = ReadU32(data() + 6);
    return true;
}

bool RtcpAppRtxConfig::GetRtxConfig(uint8_t& pt, uint8_t& apt, uint32_t& ssrc) const {
    // Two one-byte payload types and a four-byte SSRC make six bytes; a shorter value leaves the
    // outputs unchanged.
    if (size() < 6) {
        return false;
    }
    pt = data()[0];
    apt = data()[1];
    ssrc = ReadU32(data() + 2);
    return true;
}

void RtcpAppRedConfig::SetConfig(uint8_t type, uint8_t pt) {
    SetBytes(*this, std::vector<uint8_t>{type, pt});
}

bool RtcpAppRedConfig::GetConfig(uint8_t& type, uint8_t& pt) const {
    if (!Valid()) {
        return false;
    }
    type = data()[0];
    pt = data()[1];
    return true;
}

// Each type is stored once and the first id wins: adding type 1 with id 3 and then with id 5 keeps
// 3.
void RtcpAppRtpExtension::AddExt(uint8_t type, uint8_t id) {
    if (Exist(type)) {
        return;
    }
    const uint8_t pair[2] = {type, id};
    append_data(pair, sizeof(pair));
}

bool RtcpAppRtpExtension::Exist(uint8_t type) const {
    // Pairs lie back to back, so type i is at offset 2i and its id right after. ExtNum rounds
    // down, which keeps an odd trailing byte out of the search.
    for (int i = 0; i < ExtNum(); ++i) {
        if (data()[2 * i] == type) {
            return true;
        }
    }
    return false;
}

bool RtcpAppRtpExtension::GetExt(int index, uint8_t& type, uint8_t& id) const {
    if (index < 0 || index >= ExtNum()) {
        return false;
    }
    type = data()[2 * index];
    id = data()[2 * index + 1];
    return true;
}

void RtcpAppCC::SetCCType(uint8_t type) {
    // Clearing first means an unknown type ends with no value at all instead of the previous
    // setting.
    clear();
    uint8_t value = 0;
    if (type == kRtcpAppCCSendSide) {
        value = 0x80;
    } else if (type == kRtcpAppCCRecvSide) {
        value = 0x40;
    } else {
        return;
    }
    set_data(&value, 1);
}

bool RtcpAppCC::SendSideCCEnable() const { return Valid() && (data()[0] & 0x80) != 0; }

bool RtcpAppCC::RecvSideCCEnable() const { return Valid() && (data()[0] & 0x40) != 0; }

// Needs five bytes, a payload type and an SSRC, which is what the size check in Valid amounts to.
bool RtcpAppRtxPadding::GetRtxPaddingConfig(uint8_t& pt, uint32_t& ssrc) const {
    if (!Valid()) {
        return false;
    }
    pt = data()[0];
    ssrc = ReadU32(data() + 1);
    return true;
}

// The msid follows the command byte without a terminator, so ADD with "a" is stored as 00 61. A
// null or empty msid leaves one byte, which Valid rejects.
void RtcpAppMsidCmd::Set(uint8_t command, const char* msid) {
    std::vector<uint8_t> bytes{command};
    if (msid != nullptr) {
        bytes.insert(bytes.end(), msid, msid + std::strlen(msid));
    }
    SetBytes(*this, bytes);
}

bool RtcpAppMsidCmd::GetCmdType(uint8_t& command) const {
    if (!Valid()) {
        return false;
    }
    command = data()[0];
    return true;
}

bool RtcpAppMsidCmd::GetCmdMsid(BrixBuffer& msid) const {
    if (!Valid()) {
        return false;
    }
    // The msid has no length of its own; it is whatever follows the command byte. Valid guarantees
    // at least one such byte.
    msid.set_data(data() + 1, size() - 1);
    return true;
}

void BuildMediaParamCommon(const RtcpAppMediaParamCommon& params, TLVWriter& out) {
    out.Write(common_tag::kSdpVersion, params.sdp_version);
    // An extension list without a complete pair is left out, and so is an incomplete padding
    // config below.
    if (params.rtp_ext.Valid()) {
        out.Write(common_tag::kRtpExt, params.rtp_ext);
    }
    TLVWriter srtp;
    VisitSrtpParam(Writes(srtp), params.srtp);
    out.Write(common_tag::kSrtp, srtp);
    out.Write(common_tag::kCCType, params.cc_type);
    if (params.rtx_padding.Valid()) {
        out.Write(common_tag::kRtxPadding, params.rtx_padding);
    }
}

void ParseMediaParamCommon(ByteView bytes, RtcpAppMediaParamCommon& params) {
    if (bytes.size == 0) {
        return;
    }
    // Any non-empty element marks the parameters as present, whatever it contains; an empty one
    // returns above with the flag untouched.
    params.valid = true;
    const TLVReader reader(bytes, false);
    reader.Read(common_tag::kSdpVersion, params.sdp_version);
    reader.Read(common_tag::kRtpExt, params.rtp_ext);
    BrixBuffer srtp;
    reader.Read(common_tag::kSrtp, srtp);
    ParseSrtpParam(srtp.view(), params.srtp);
    reader.Read(common_tag::kCCType, params.cc_type);
    reader.Read(common_tag::kRtxPadding, params.rtx_padding);
}

void BuildSessionParams(const RtcpAppReqSessionParams& params, TLVWriter& out) {
    out.Write(session_tag::kToken, params.token);
    // Zero stands for "no version" and is not sent.
    if (params.version != 0) {
        out.Write(session_tag::kVersion, params.version);
    }
    if (params.common_media_params.valid) {
        TLVWriter common;
        BuildMediaParamCommon(params.common_media_params, common);
        out.Write(session_tag::kCommonMediaParams, common);
    }
}

void BuildRspSessionParams(const RtcpAppRspSessionParams& params, TLVWriter& out) {
    out.Write(session_tag::kToken, params.token);
    out.Write(session_tag::kRedirectText1, params.redirect.redirect_text1);
    out.Write(session_tag::kRedirectText2, params.redirect.redirect_text2);
    // Zero means there is no redirect number, so its element is skipped.
    if (params.redirect.redirect_number != 0) {
        out.Write(session_tag::kRedirectNumber, params.redirect.redirect_number);
    }
    if (params.common_media_params.valid) {
        TLVWriter common;
        BuildMediaParamCommon(params.common_media_params, common);
        out.Write(session_tag::kCommonMediaParams, common);
    }
}

void ParseSessionParams(ByteView bytes, RtcpAppRspSessionParams& params) {
    if (bytes.size == 0) {
        return;
    }
    const TLVReader reader(bytes, false);
    reader.Read(session_tag::kToken, params.token);
    reader.Read(session_tag::kRedirectText1, params.redirect.redirect_text1);
    reader.Read(session_tag::kRedirectText2, params.redirect.redirect_text2);
    reader.Read(session_tag::kRedirectNumber, params.redirect.redirect_number);
    // Declared empty so that, if the element is absent, the nested parse gets zero bytes and
    // returns at once.
    BrixBuffer common;
    reader.Read(session_tag::kCommonMediaParams, common);
    ParseMediaParamCommon(common.view(), params.common_media_params);
}

void BuildMiniSdp(const RtcpAppMiniSDP& sdp, TLVWriter& out) {
    BuildTracks(sdp.audios, sdp_tag::kAudio, BuildAudio, out);
    BuildTracks(sdp.videos, sdp_tag::kVideo, BuildVideo, out);
}

void ParseMiniSdp(ByteView bytes, RtcpAppMiniSDP& sdp) {
    if (bytes.size == 0) {
        return;
    }
    const TLVReader reader(bytes, false);
    BrixBuffer common;
    reader.Read(sdp_tag::kCommonMediaParams, common);
    ParseMediaParamCommon(common.view(), sdp.common_media_params);
    // Tracks are appended to whatever the vectors hold, so a record that is parsed into twice
    // collects both sets.
    ParseTracks(reader, sdp_tag::kAudio, ParseAudio, sdp.audios);
    ParseTracks(reader, sdp_tag::kVideo, ParseVideo, sdp.videos);
}

}  // namespace brix
