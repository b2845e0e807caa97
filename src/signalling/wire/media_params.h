#pragma once

// Session parameters, common media parameters and the mini SDP track descriptions that the
// connect, publish and subscribe messages carry as nested element sequences.

#include <cstdint>
#include <vector>

#include "signalling/wire/brix_buffer.h"
#include "signalling/wire/tlv.h"

namespace brix {

// Codec numbers on the wire; the connection record, the engine's settings and the playout
// wrapper use the same numbers, so these are the library's one set of codec ids.
enum RtcpAppAudioCodecType : uint8_t {
    kRtcpAppAudioCodecAAC = 1,
    kRtcpAppAudioCodecOpus = 2,
    kRtcpAppAudioCodecG722 = 3,
};

enum RtcpAppVideoCodecType : uint8_t {
    kRtcpAppVideoCodecH264 = 1,
    kRtcpAppVideoCodecH265 = 2,
};

enum RtcpAppMediaDirectionType : uint8_t {
    kRtcpAppDirectionInactive = 0,
    kRtcpAppDirectionSendOnly = 1,
    kRtcpAppDirectionRecvOnly = 2,
    kRtcpAppDirectionSendRecv = 3,
};

enum RtcpAppFecAlgType : uint8_t {
    kRtcpAppFecAlgXor = 1,
    kRtcpAppFecAlgReedSolomon = 2,
    kRtcpAppFecAlgThird = 3,
};

enum RtcpAppFecTransType : uint8_t {
    kRtcpAppFecTransNone = 0,
};

enum RtcpAppRedType : uint8_t {
    kRtcpAppRedAudio = 1,
};

enum RtcpAppRtpExtensionType : uint8_t {
    kRtcpAppRtpExtTransportSequence = 1,
    kRtcpAppRtpExtCompositionTime = 2,
    kRtcpAppRtpExtGlobalDelay = 10,
};

enum RtcpAppCCType : uint8_t {
    kRtcpAppCCSendSide = 1,
    kRtcpAppCCRecvSide = 2,
};

enum RtcpAppCmdType : uint8_t {
    kRtcpAppCmdAdd = 0,
    kRtcpAppCmdDel = 1,
    kRtcpAppCmdUpdate = 2,
};

// Packed configuration values: each is the byte string that travels as one element value.

class RtcpAppAudioConfig : public BrixBuffer {
public:
    void SetConfig(uint8_t codec, uint32_t sample_rate, uint8_t channels);
    uint8_t Codec() const;
    uint32_t SampleRate() const;
    uint8_t Channels() const;
    bool Valid() const { return size() >= 6; }
};

class RtcpAppOpusConfig : public BrixBuffer {
public:
    bool InbandFecEnable() const;
    bool DtxEnable() const;
    bool Valid() const { return size() >= 1; }
};

class RtcpAppTransConfig : public BrixBuffer {
public:
    void SetTransConfig(uint8_t direction, bool nack, bool rtx, bool fec, bool red);
    uint8_t Direction() const;
    bool NackEnable() const;
    bool RtxEnable() const;
    bool FecEnable() const;
    bool RedEnable() const;
    bool Valid() const { return size() >= 2; }
};

class RtcpAppFecAlgConfig : public BrixBuffer {
public:
    bool CheckEnable(uint8_t algorithm) const;
};

class RtcpAppFecTransConfig : public BrixBuffer {
public:
    bool GetConfig(uint8_t& type, uint8_t& pt, uint32_t& prime_ssrc, uint32_t& fec_ssrc) const;
    bool Valid() const { return size() >= 10; }
};

class RtcpAppRtxConfig : public BrixBuffer {
public:
    bool GetRtxConfig(uint8_t& pt, uint8_t& apt, uint32_t& ssrc) const;
};

class RtcpAppRedConfig : public BrixBuffer {
public:
    void SetConfig(uint8_t type, uint8_t pt);
    bool GetConfig(uint8_t& type, uint8_t& pt) const;
    bool Valid() const { return size() >= 2; }
};

class RtcpAppRtpExtension : public BrixBuffer {
public:
    void AddExt(uint8_t type, uint8_t id);
    bool Exist(uint8_t type) const;
    int ExtNum() const { return static_cast<int>(size() / 2); }
    bool GetExt(int index, uint8_t& type, uint8_t& id) const;
    bool Valid() const { return size() >= 2; }
};

class RtcpAppCC : public BrixBuffer {
public:
    void SetCCType(uint8_t type);
    bool SendSideCCEnable() const;
    bool RecvSideCCEnable() const;
    bool Valid() const { return size() >= 1; }
};

class RtcpAppRtxPadding : public BrixBuffer {
public:
    bool GetRtxPaddingConfig(uint8_t& pt, uint32_t& ssrc) const;
    bool Valid() const { return size() > 4; }
};

class RtcpAppMsidCmd : public BrixBuffer {
public:
    void Set(uint8_t command, const char* msid);
    bool GetCmdType(uint8_t& command) const;
    bool GetCmdMsid(BrixBuffer& msid) const;
    bool Valid() const { return size() >= 2; }
};

// Structured records.

struct RtcpAppSrtpParam {
    BrixBuffer lib_srtp_ver;
    uint8_t enc_type = 0;
    BrixBuffer server_key;
    BrixBuffer server_salt;
    BrixBuffer client_key;
    BrixBuffer client_salt;
};

struct RtcpAppMediaParamCommon {
    bool valid = false;
    uint8_t sdp_version = 1;
    RtcpAppRtpExtension rtp_ext;
    RtcpAppSrtpParam srtp;
    RtcpAppCC cc_type;
    RtcpAppRtxPadding rtx_padding;
};

struct RtcpAppReqSessionParams {
    BrixBuffer token;
    uint32_t version = 0;
    RtcpAppMediaParamCommon common_media_params;
};

struct RtcpApp302Param {
    BrixBuffer redirect_text1;
    uint16_t redirect_number = 0;
    BrixBuffer redirect_text2;
};

struct RtcpAppRspSessionParams {
    BrixBuffer token;
    uint32_t version = 0;
    RtcpApp302Param redirect;
    RtcpAppMediaParamCommon common_media_params;
};

struct RtcpAppMediaParamAudio {
    bool enable = false;
    uint8_t pt = 0;
    BrixBuffer msid;
    uint32_t ssrc = 0;
    RtcpAppAudioConfig audio_config;
    BrixBuffer aac_config;
    RtcpAppOpusConfig opus_config;
    RtcpAppTransConfig trans_config;
    RtcpAppFecAlgConfig fec_alg;
    RtcpAppFecTransConfig fec_trans;
    RtcpAppRtxConfig rtx;
    RtcpAppRedConfig red;
};

struct RtcpAppMediaParamVideo {
    bool enable = false;
    uint8_t pt = 0;
    BrixBuffer msid;
    uint32_t ssrc = 0;
    uint8_t codec = kRtcpAppVideoCodecH264;
    RtcpAppTransConfig trans_config;
    RtcpAppFecAlgConfig fec_alg;
    RtcpAppFecTransConfig fec_trans;
    RtcpAppRtxConfig rtx;
    RtcpAppRedConfig red;
    BrixBuffer sps;
    BrixBuffer pps;
    BrixBuffer vps;
};

struct RtcpAppMiniSDP {
    RtcpAppMediaParamCommon common_media_params;
    std::vector<RtcpAppMediaParamAudio> audios;
    std::vector<RtcpAppMediaParamVideo> videos;
};

// Nested sequences: the Build functions fill a header-less writer whose data the caller writes
// as one element (nothing when it stays empty); the Parse functions read an element's value.
void BuildSessionParams(const RtcpAppReqSessionParams& params, TLVWriter& out);
void ParseSessionParams(ByteView bytes, RtcpAppRspSessionParams& params);
// The session parameters of a final response, as the SFU sends them: token, redirection and
// common media parameters (no version).
void BuildRspSessionParams(const RtcpAppRspSessionParams& params, TLVWriter& out);
void BuildMediaParamCommon(const RtcpAppMediaParamCommon& params, TLVWriter& out);
void ParseMediaParamCommon(ByteView bytes, RtcpAppMediaParamCommon& params);
void BuildMiniSdp(const RtcpAppMiniSDP& sdp, TLVWriter& out);
void ParseMiniSdp(ByteView bytes, RtcpAppMiniSDP& sdp);

}  // namespace brix
