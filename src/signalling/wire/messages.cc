/*
 * Turns message records into TLV elements and back. The Build functions append to the caller's
 * writer and return nothing, so a refused value shows only in the writer's ok(). The Parse
 * functions look elements up by tag, so arrival order does not matter, and an absent element
 * leaves its field as it was, which is why they need a fresh record. Session parameters and the
 * mini SDP travel as one element each, whose value is a nested sequence.
 */
#include "signalling/wire/messages.h"

namespace brix {

namespace {

// Tags of the message bodies.
constexpr uint8_t kTagCode = 1;
constexpr uint8_t kTagDesc = 2;
constexpr uint8_t kTagUrl = 3;
constexpr uint8_t kTagMiniSdp = 4;
constexpr uint8_t kTagMsidCmd = 5;
constexpr uint8_t kTagTraceId = 6;
constexpr uint8_t kTagMtuValue = 10;
constexpr uint8_t kTagMtuEnd = 11;
constexpr uint8_t kTagMode = 12;
constexpr uint8_t kTagPlayConfigPublish = 14;
constexpr uint8_t kTagControl = 18;
constexpr uint8_t kTagNotifyType = 19;
constexpr uint8_t kTagNotifyExtra = 20;
constexpr uint8_t kTagNotifyData = 21;
constexpr uint8_t kTagMsid = 22;
constexpr uint8_t kTagSessionParams = 23;
constexpr uint8_t kTagOption = 24;

// Tags inside the value of a notification's data.
constexpr uint8_t kTagFirstKbps = 3;
// Inside the data, 3 and 5 do not clash with kTagUrl and kTagMsidCmd, because the nested value is
// searched by a reader of its own.
constexpr uint8_t kTagSecondKbps = 5;

// The nested writer has no message header. If it stays empty, no element is written; if it refused
// a value, out stops being ok as well.
void WriteSessionParams(const RtcpAppReqSessionParams& params, TLVWriter& out) {
    TLVWriter nested;
    BuildSessionParams(params, nested);
    out.Write(kTagSessionParams, nested);
}

void WriteMiniSdp(const RtcpAppMiniSDP& sdp, TLVWriter& out) {
    TLVWriter nested;
    BuildMiniSdp(sdp, nested);
    out.Write(kTagMiniSdp, nested);
}

// Shares its tag with the request parameters, so the tag alone does not tell which of the two
// records the value holds.
void WriteRspSessionParams(const RtcpAppRspSessionParams& params, TLVWriter& out) {
    TLVWriter nested;
    BuildRspSessionParams(params, nested);
    out.Write(kTagSessionParams, nested);
}

void ReadSessionParams(const TLVReader& in, RtcpAppRspSessionParams& params) {
    BrixBuffer value;
    // If the element is absent, the parser still runs, on the view of a buffer that nothing was
    // read into.
    in.Read(kTagSessionParams, value);
    ParseSessionParams(value.view(), params);
}

void ReadMiniSdp(const TLVReader& in, RtcpAppMiniSDP& sdp) {
    BrixBuffer value;
    in.Read(kTagMiniSdp, value);
    ParseMiniSdp(value.view(), sdp);
}

// Every occurrence in order; empty values are not kept.
void ReadMsids(const TLVReader& in, std::vector<BrixBuffer>& msids) {
    // TagNum also counts a last element whose value is cut short, which Read refuses, so this is
    // an upper bound and the loop may leave early.
    const int count = in.TagNum(kTagMsid);
    for (int i = 0; i < count; ++i) {
        // A new buffer for each pass, because Read hands the value to append_data without clearing
        // the buffer first.
        BrixBuffer msid;
        if (in.Read(kTagMsid, msid, i) != TLVReader::kFound) {
            break;
        }
        if (!msid.empty()) {
            msids.push_back(std::move(msid));
        }
    }
}

}  // namespace

void BuildReqConnect(const RtcpAppReqConnect& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    WriteSessionParams(req.session_params, out);
}

void BuildReqPublish(const RtcpAppReqPublish& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    WriteMiniSdp(req.mini_sdp, out);
    // The field's type fixes the width on the wire: mode is a uint8_t, so mode 1 goes out as 0C 00
    // 01 01. Changing the type in the record changes the format.
    out.Write(kTagMode, req.mode);
    WriteSessionParams(req.session_params, out);
}

void BuildReqSubscribe(const RtcpAppReqSubscribe& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    WriteMiniSdp(req.mini_sdp, out);
    out.Write(kTagMode, req.mode);
    out.Write(kTagOption, req.option);
    WriteSessionParams(req.session_params, out);
    // The msids share one tag and are told apart only by position, so their order here is the
    // order ReadMsids returns.
    for (const BrixBuffer& msid : req.msids) {
        out.Write(kTagMsid, msid);
    }
}

void BuildReqSubscribeUpdate(const RtcpAppReqSubscribeUpdate& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    WriteMiniSdp(req.mini_sdp, out);
    for (const RtcpAppMsidCmd& cmd : req.msid_cmds) {
        out.Write(kTagMsidCmd, cmd);
    }
}

void BuildReqStop(const RtcpAppReqStop& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    // A uint16_t, so code 200 becomes 01 00 02 00 C8: tag, two length bytes, two value bytes.
    out.Write(kTagCode, req.code);
    out.Write(kTagDesc, req.desc);
}

void BuildReqDisconnect(const RtcpAppReqDisconnect& req, TLVWriter& out) {
    out.Write(kTagCode, req.code);
    out.Write(kTagDesc, req.desc);
}

void BuildReqMtu(const RtcpAppReqMtuDetect& req, bool end, TLVWriter& out) {
    out.Write(kTagMtuValue, req.mtu);
    if (end) {
        out.Write(kTagMtuEnd, req.end_flag);
    }
}

void BuildReqMediaControl(const RtcpAppReqMediaControl& req, TLVWriter& out) {
    out.Write(kTagUrl, req.url);
    out.Write(kTagControl, req.control);
    for (const BrixBuffer& msid : req.msids) {
        out.Write(kTagMsid, msid);
    }
}

void BuildReqNotify(const RtcpAppReqNotify& req, TLVWriter& out) {
    out.Write(kTagNotifyType, req.notify_type);
    // The two kbps fields are not encoded here; data goes out as the bytes the caller has already
    // laid out.
    out.Write(kTagNotifyExtra, req.notify_extra);
    out.Write(kTagNotifyData, req.data);
}

void BuildRspCodeDesc(const RtcpAppRspCodeDesc& rsp, TLVWriter& out) {
    out.Write(kTagCode, rsp.code);
    out.Write(kTagDesc, rsp.desc);
}

void BuildRspTemp(const BrixBuffer& traceid, TLVWriter& out) { out.Write(kTagTraceId, traceid); }

void BuildRspConnect(const RtcpAppRspConnect& rsp, TLVWriter& out) {
    out.Write(kTagCode, rsp.code);
    out.Write(kTagDesc, rsp.desc);
    out.Write(kTagTraceId, rsp.traceid);
    WriteRspSessionParams(rsp.session_params, out);
}

void BuildRspPublish(const RtcpAppRspPublish& rsp, TLVWriter& out) {
    WriteMiniSdp(rsp.mini_sdp, out);
    out.Write(kTagCode, rsp.code);
    out.Write(kTagDesc, rsp.desc);
    out.Write(kTagTraceId, rsp.traceid);
    out.Write(kTagPlayConfigPublish, rsp.playconfig);
    WriteRspSessionParams(rsp.session_params, out);
}

void ParseRspConnect(const TLVReader& in, RtcpAppRspConnect& rsp) {
    in.Read(kTagCode, rsp.code);
    in.Read(kTagDesc, rsp.desc);
    in.Read(kTagTraceId, rsp.traceid);
    ReadSessionParams(in, rsp.session_params);
}

// Also fits subscribe responses, whose record derives from this one; playconfig is the one element
// whose tag the caller has to choose.
void ParseRspPublish(const TLVReader& in, uint8_t playconfig_tag, RtcpAppRspPublish& rsp) {
    ReadMiniSdp(in, rsp.mini_sdp);
    in.Read(kTagCode, rsp.code);
    in.Read(kTagDesc, rsp.desc);
    in.Read(kTagTraceId, rsp.traceid);
    in.Read(playconfig_tag, rsp.playconfig);
    ReadSessionParams(in, rsp.session_params);
}

void ParseRspUpdate(const TLVReader& in, RtcpAppRspPublishUpdate& rsp) {
    in.Read(kTagCode, rsp.code);
    in.Read(kTagDesc, rsp.desc);
    ReadMsids(in, rsp.msids);
    ReadMiniSdp(in, rsp.mini_sdp);
}

void ParseReqStop(const TLVReader& in, RtcpAppReqStop& req) {
    in.Read(kTagUrl, req.url);
    in.Read(kTagCode, req.code);
    in.Read(kTagDesc, req.desc);
}

void ParseReqMediaControl(const TLVReader& in, RtcpAppReqMediaControl& req) {
    in.Read(kTagUrl, req.url);
    in.Read(kTagControl, req.control);
    ReadMsids(in, req.msids);
}

void ParseReqNotify(const TLVReader& in, RtcpAppReqNotify& req) {
    in.Read(kTagNotifyType, req.notify_type);
    in.Read(kTagNotifyExtra, req.notify_extra);
    in.Read(kTagNotifyData, req.data);
    // The data is a nested sequence, so no header is expected; passing true would take its first
    // four bytes as one. The reader looks into req.data, which must stay unchanged until both
    // reads are done.
    const TLVReader data(req.data.view(), false);
    data.Read(kTagFirstKbps, req.first_kbps);
    data.Read(kTagSecondKbps, req.second_kbps);
}

void ParseRspCodeDesc(const TLVReader& in, RtcpAppRspCodeDesc& rsp) {
    in.Read(kTagCode, rsp.code);
    in.Read(kTagDesc, rsp.desc);
}

void ParseRspMtuDetect(const TLVReader& in, RtcpAppRspMtuDetect& rsp) {
    in.Read(kTagCode, rsp.code);
}

void ParseRspTemp(const TLVReader& in, RtcpAppRspTemp& rsp) { in.Read(kTagTraceId, rsp.traceid); }

}  // namespace brix
