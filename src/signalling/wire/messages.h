#pragma once

// Request and response bodies of every signalling message, and their element layouts.

#include <cstdint>
#include <vector>

#include "signalling/wire/brix_buffer.h"
#include "signalling/wire/media_params.h"
#include "signalling/wire/tlv.h"

namespace brix {

struct RtcpAppReqConnect {
    BrixBuffer url;
    RtcpAppReqSessionParams session_params;
};

struct RtcpAppReqPublish {
    BrixBuffer url;
    RtcpAppMiniSDP mini_sdp;
    uint8_t mode = 0;
    RtcpAppReqSessionParams session_params;
};

struct RtcpAppReqSubscribe {
    BrixBuffer url;
    uint8_t option = 0;
    RtcpAppMiniSDP mini_sdp;
    uint8_t mode = 0;
    RtcpAppReqSessionParams session_params;
    std::vector<BrixBuffer> msids;
};

// Also the body of a publish-update request.
struct RtcpAppReqSubscribeUpdate {
    BrixBuffer url;
    RtcpAppMiniSDP mini_sdp;
    std::vector<RtcpAppMsidCmd> msid_cmds;
};

struct RtcpAppRspConnect {
    uint16_t code = 0;
    BrixBuffer desc;
    BrixBuffer traceid;
    RtcpAppRspSessionParams session_params;
};

struct RtcpAppRspPublish {
    RtcpAppMiniSDP mini_sdp;
    uint16_t code = 0;
    BrixBuffer desc;
    BrixBuffer traceid;
    BrixBuffer playconfig;
    RtcpAppRspSessionParams session_params;
};

struct RtcpAppRspSubscribe : RtcpAppRspPublish {};

struct RtcpAppRspPublishUpdate {
    uint16_t code = 0;
    BrixBuffer desc;
    std::vector<BrixBuffer> msids;
    RtcpAppMiniSDP mini_sdp;
};

struct RtcpAppRspSubscribeUpdate : RtcpAppRspPublishUpdate {};

struct RtcpAppReqStop {
    BrixBuffer url;
    uint16_t code = 0;
    BrixBuffer desc;
};

struct RtcpAppReqDisconnect {
    uint16_t code = 0;
    BrixBuffer desc;
};

struct RtcpAppReqMediaControl {
    BrixBuffer url;
    std::vector<BrixBuffer> msids;
    uint32_t control = 0;
};

struct RtcpAppReqNotify {
    uint8_t notify_type = 0;
    BrixBuffer data;
    uint8_t notify_extra = 0;
    uint16_t first_kbps = 0;
    uint16_t second_kbps = 0;
};

// MTU probe bodies; the second value is written only for the end-of-detection request.
struct RtcpAppReqMtuDetect {
    uint16_t mtu = 0;
    uint8_t end_flag = 0;
};

// Final responses that carry a result code and text only.
struct RtcpAppRspCodeDesc {
    uint16_t code = 0;
    BrixBuffer desc;
};

struct RtcpAppRspStop : RtcpAppRspCodeDesc {};
struct RtcpAppRspDisconnect : RtcpAppRspCodeDesc {};
struct RtcpAppRspHearBeat : RtcpAppRspCodeDesc {};
struct RtcpAppRspMediaControl : RtcpAppRspCodeDesc {};
struct RtcpAppRspNotify : RtcpAppRspCodeDesc {};

struct RtcpAppRspMtuDetect {
    uint16_t code = 0;
    BrixBuffer desc;
    uint16_t mtu = 0;
};

struct RtcpAppRspTemp {
    BrixBuffer traceid;
};

// Message bodies: the Build functions append the elements to a message writer, the Parse
// functions fill a fresh record from a message reader.
void BuildReqConnect(const RtcpAppReqConnect& req, TLVWriter& out);
void BuildReqPublish(const RtcpAppReqPublish& req, TLVWriter& out);
void BuildReqSubscribe(const RtcpAppReqSubscribe& req, TLVWriter& out);
void BuildReqSubscribeUpdate(const RtcpAppReqSubscribeUpdate& req, TLVWriter& out);
void BuildReqStop(const RtcpAppReqStop& req, TLVWriter& out);
void BuildReqDisconnect(const RtcpAppReqDisconnect& req, TLVWriter& out);
void BuildReqMtu(const RtcpAppReqMtuDetect& req, bool end, TLVWriter& out);
void BuildReqMediaControl(const RtcpAppReqMediaControl& req, TLVWriter& out);
void BuildReqNotify(const RtcpAppReqNotify& req, TLVWriter& out);
void BuildRspCodeDesc(const RtcpAppRspCodeDesc& rsp, TLVWriter& out);
void BuildRspTemp(const BrixBuffer& traceid, TLVWriter& out);
// Final responses to connect and publish, which only the SFU sends: every element that
// ParseRspConnect and ParseRspPublish read (playconfig under tag 14).
void BuildRspConnect(const RtcpAppRspConnect& rsp, TLVWriter& out);
void BuildRspPublish(const RtcpAppRspPublish& rsp, TLVWriter& out);

void ParseRspConnect(const TLVReader& in, RtcpAppRspConnect& rsp);
// playconfig_tag: 14 for publish, 15 for subscribe.
void ParseRspPublish(const TLVReader& in, uint8_t playconfig_tag, RtcpAppRspPublish& rsp);
void ParseRspUpdate(const TLVReader& in, RtcpAppRspPublishUpdate& rsp);
void ParseReqStop(const TLVReader& in, RtcpAppReqStop& req);
void ParseReqMediaControl(const TLVReader& in, RtcpAppReqMediaControl& req);
void ParseReqNotify(const TLVReader& in, RtcpAppReqNotify& req);
void ParseRspCodeDesc(const TLVReader& in, RtcpAppRspCodeDesc& rsp);
void ParseRspMtuDetect(const TLVReader& in, RtcpAppRspMtuDetect& rsp);
void ParseRspTemp(const TLVReader& in, RtcpAppRspTemp& rsp);

}  // namespace brix
