/*
 * Converts between message records and RTCP APP packets that carry a TLV message. Building picks a
 * serialiser by message type and subtype, wraps the result in the APP framing and copies it to the
 * caller's buffer. Parsing reads the framing, lets the TLV header and subtype choose the record
 * type, and calls the registered handler before it returns. One recursive mutex guards the handler
 * pointer and the shared packet writer. A handler must be registered before packets arrive,
 * otherwise messages are decoded and dropped.
 */
#include "signalling/wire/brix_rtcp_app.h"

#include <cstring>
#include <mutex>

#include "signalling/util/random.h"
#include "signalling/util/time_utils.h"

namespace brix {

namespace {

// Four bytes of flags, type and length, four of SSRC and four of name; the TLV header follows
// directly.
constexpr size_t kAppHeaderLen = 12;
// The subtype has the low five bits of the first byte, so 31 serves both as its largest value and
// as the mask that extracts it.
constexpr uint32_t kMaxSubType = 0x1F;
// Publish and subscribe replies go through one parser and differ in the tag of the play config,
// which the ParseRecord overloads supply.
constexpr uint8_t kTagPlayConfigPublish = 14;
constexpr uint8_t kTagPlayConfigSubscribe = 15;

// Seeded from the clock. The range starts at 1, so 0 is never drawn.
uint32_t DrawLocalSsrc() {
    tiny_lur::webrtc::Random random(static_cast<uint64_t>(tiny_lur::rtc::TimeNanos()));
    return random.Rand(1u, 0xFFFFFFFFu);
}

// This overload set lets ParseAndDeliver choose the parser from the record type. A type without
// its own overload, such as RtcpAppRspStop, must be an alias of one listed here or derived from
// it.
void ParseRecord(const TLVReader& in, RtcpAppRspConnect& rsp) { ParseRspConnect(in, rsp); }
void ParseRecord(const TLVReader& in, RtcpAppRspPublish& rsp) {
    ParseRspPublish(in, kTagPlayConfigPublish, rsp);
}
void ParseRecord(const TLVReader& in, RtcpAppRspSubscribe& rsp) {
    ParseRspPublish(in, kTagPlayConfigSubscribe, rsp);
}
void ParseRecord(const TLVReader& in, RtcpAppRspPublishUpdate& rsp) { ParseRspUpdate(in, rsp); }
void ParseRecord(const TLVReader& in, RtcpAppReqStop& req) { ParseReqStop(in, req); }
void ParseRecord(const TLVReader& in, RtcpAppRspCodeDesc& rsp) { ParseRspCodeDesc(in, rsp); }
void ParseRecord(const TLVReader& in, RtcpAppRspMtuDetect& rsp) { ParseRspMtuDetect(in, rsp); }
void ParseRecord(const TLVReader& in, RtcpAppReqMediaControl& req) {
    ParseReqMediaControl(in, req);
}
void ParseRecord(const TLVReader& in, RtcpAppReqNotify& req) { ParseReqNotify(in, req); }
void ParseRecord(const TLVReader& in, RtcpAppRspTemp& rsp) { ParseRspTemp(in, rsp); }

// An unchecked cast: body must not be null, and message type and subtype must agree with what it
// points to. BuildBody tests for null before using it.
template <typename Record>
const Record& BodyAs(const RtcpAppMsg& msg) {
    return *static_cast<const Record*>(msg.body);
}

}  // namespace

std::unique_ptr<BrixRtcpAppInterface> BrixRtcpAppInterface::Create() {
    return std::make_unique<BrixRtcpApp>();
}

std::string BrixRtcpAppInterface::GetSubTypeName(uint32_t sub_type) {
    switch (sub_type) {
        case kBrixRtcpAppConnect:
            return "CON";
        case kBrixRtcpAppPublish:
            return "PUB";
        case kBrixRtcpAppSubscribe:
            return "SUB";
        case kBrixRtcpAppPublishUpdate:
            return "PUBU";
        case kBrixRtcpAppSubscribeUpdate:
            return "SUBU";
        case kBrixRtcpAppStop:
            return "STOP";
        case kBrixRtcpAppDisconnect:
            return "DISC";
        case kBrixRtcpAppHeartbeat:
            return "HEBT";
        case kBrixRtcpAppMtuDetect:
            return "MTUD";
        case kBrixRtcpAppMtuEnd:
            return "MTUE";
        case kBrixRtcpAppMediaControl:
            return "CTRL";
        case kBrixRtcpAppNotification:
            return "NOTI";
        default:
            return "UNKNOWN";
    }
}

std::string BrixRtcpAppInterface::GetMsgTypeName(uint32_t msg_type) {
    switch (msg_type) {
        case kBrixRtcpAppRequest:
            return "Request";
        case kBrixRtcpAppFinalRsp:
            return "FinalRsp";
        case kBrixRtcpAppTempRsp:
            return "TempRsp";
        case kBrixRtcpAppFinalRspAck:
            return "FinalRspAck";
        case kBrixRtcpAppNotify:
            return "Notify";
        default:
            return "UNKNOWN";
    }
}

// The writer is built from mLocalSsrc, so that member has to be declared before mWriter; members
// are initialised in order of declaration.
BrixRtcpApp::BrixRtcpApp() : mLocalSsrc(DrawLocalSsrc()), mWriter(mLocalSsrc) {}

BrixRtcpApp::BrixRtcpApp(BrixRtcpAppHandlerInterface* handler, uint32_t ssrc)
    : mHandler(handler), mLocalSsrc(ssrc), mWriter(ssrc) {}

void BrixRtcpApp::RegisterHandler(BrixRtcpAppHandlerInterface* handler) {
    osal::lock_guard<osal::recursive_mutex> lock(mMutex);
    mHandler = handler;
}

// Callbacks run under the same mutex, so this waits for one in progress on another thread, and
// afterwards the old handler is not called again. From inside a callback it returns at once,
// because the mutex is recursive.
void BrixRtcpApp::DeRegisterHandler() {
    osal::lock_guard<osal::recursive_mutex> lock(mMutex);
    mHandler = nullptr;
}

uint32_t BrixRtcpApp::RemoteSsrc() {
    osal::lock_guard<osal::recursive_mutex> lock(mMutex);
    return mRemoteSsrc;
}

// A built packet holds the message's TLV header at a fixed offset behind the APP header, so the
// message id can be rewritten in place without rebuilding:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| subtype |     PT=204    |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              name                             |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |   version=2   | flags |  kind |           message id          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :                   elements, 0xFF filler                       :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
bool BrixRtcpApp::UpdateRtcAppMsgId(uint8_t* packet, size_t length, uint16_t msg_id) {
    // The whole TLV header must be present: with the 4 bytes drawn above, a packet under 12 + 4 =
    // 16 bytes is refused and left unchanged.
    if (packet == nullptr || length < kAppHeaderLen + TLVHeader::TlvHeadLen()) {
        return false;
    }
    TLVHeader::UpdateMsgId(packet + kAppHeaderLen, msg_id);
    return true;
}

// A null body is valid and gives a message with a TLV header only. A type and subtype without a
// case, such as a heartbeat request, likewise adds no elements.
bool BrixRtcpApp::BuildBody(const RtcpAppMsg& msg, TLVWriter& writer) {
    if (msg.body == nullptr) {
        return true;
    }
    if (msg.msg_type == kBrixRtcpAppRequest) {
        switch (msg.sub_type) {
            case kBrixRtcpAppConnect:
                BuildReqConnect(BodyAs<RtcpAppReqConnect>(msg), writer);
                break;
            case kBrixRtcpAppPublish:
                BuildReqPublish(BodyAs<RtcpAppReqPublish>(msg), writer);
                break;
            case kBrixRtcpAppSubscribe:
                BuildReqSubscribe(BodyAs<RtcpAppReqSubscribe>(msg), writer);
                break;
            // Both updates are read as the same record type, so a publish update has to supply
            // that record as its body.
            case kBrixRtcpAppPublishUpdate:
            case kBrixRtcpAppSubscribeUpdate:
                BuildReqSubscribeUpdate(BodyAs<RtcpAppReqSubscribeUpdate>(msg), writer);
                break;
            case kBrixRtcpAppStop:
                BuildReqStop(BodyAs<RtcpAppReqStop>(msg), writer);
                break;
            case kBrixRtcpAppDisconnect:
                BuildReqDisconnect(BodyAs<RtcpAppReqDisconnect>(msg), writer);
                break;
            case kBrixRtcpAppMtuDetect:
                // Probe and end message share record and builder; the flag tells them apart.
                BuildReqMtu(BodyAs<RtcpAppReqMtuDetect>(msg), false, writer);
                break;
            case kBrixRtcpAppMtuEnd:
                BuildReqMtu(BodyAs<RtcpAppReqMtuDetect>(msg), true, writer);
                break;
            case kBrixRtcpAppMediaControl:
                BuildReqMediaControl(BodyAs<RtcpAppReqMediaControl>(msg), writer);
                break;
            case kBrixRtcpAppNotification:
                BuildReqNotify(BodyAs<RtcpAppReqNotify>(msg), writer);
                break;
            default:
                break;
        }
    } else if (msg.msg_type == kBrixRtcpAppFinalRsp) {
        switch (msg.sub_type) {
            case kBrixRtcpAppStop:
                BuildRspCodeDesc(BodyAs<RtcpAppRspStop>(msg), writer);
                break;
            case kBrixRtcpAppDisconnect:
                BuildRspCodeDesc(BodyAs<RtcpAppRspDisconnect>(msg), writer);
                break;
            case kBrixRtcpAppMediaControl:
                BuildRspCodeDesc(BodyAs<RtcpAppRspMediaControl>(msg), writer);
                break;
            case kBrixRtcpAppNotification:
                BuildRspCodeDesc(BodyAs<RtcpAppRspNotify>(msg), writer);
                break;
            default:
                break;
        }
    } else if (msg.msg_type == kBrixRtcpAppTempRsp) {
        // The body is a bare buffer whatever the subtype. Parsing a temporary response yields
        // RtcpAppRspTemp instead, so a received body cannot be passed back in here.
        BuildRspTemp(BodyAs<BrixBuffer>(msg), writer);
    }
    return writer.ok();
}

// Returns the packet size, or 0 for every kind of failure, and writes to out only on success. A
// subtype above 31 is refused because it would not fit its five bits.
size_t BrixRtcpApp::BuildRtcpApp(RtcpAppMsg& msg, uint8_t* out, size_t capacity) {
    if (out == nullptr || msg.sub_type > kMaxSubType) {
        return 0;
    }
    TLVWriter writer(static_cast<uint8_t>(msg.msg_type), msg.msg_id);
    if (!BuildBody(msg, writer)) {
        return 0;
    }
    // The body was built in a local writer and needs no lock. Write returns a view that owns
    // nothing, so the lock must last until the copy is done, or another thread could replace the
    // packet first.
    osal::lock_guard<osal::recursive_mutex> lock(mMutex);
    const ByteView packet = mWriter.Write(static_cast<uint8_t>(msg.sub_type), writer.GetData());
    if (packet.size == 0 || packet.size > capacity) {
        return 0;
    }
    std::memcpy(out, packet.data, packet.size);
    return packet.size;
}

// The handler runs with the mutex held. It may call back into this object on the same thread, for
// instance to build an answer, but a slow handler blocks other threads that build packets.
void BrixRtcpApp::Deliver(RtcpAppMsg& msg) {
    osal::lock_guard<osal::recursive_mutex> lock(mMutex);
    if (mHandler == nullptr) {
        return;
    }
    switch (msg.msg_type) {
        case kBrixRtcpAppRequest:
            mHandler->OnRequest(msg);
            break;
        case kBrixRtcpAppFinalRsp:
            mHandler->OnFinalResponse(msg);
            break;
        case kBrixRtcpAppTempRsp:
            mHandler->OnTempResponse(msg);
            break;
        default:
            break;
    }
}

// True means that the packet was recognised, not that a handler saw it. False covers unreadable
// framing, unknown subtypes and a message type that the subtype does not accept.
bool BrixRtcpApp::ParseRtcpApp(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) {
        return false;
    }
    // A mobility notice carries no message; its subtype alone identifies it, before any check of
    // the APP framing.
    if ((data[0] & kMaxSubType) == kBrixRtcpAppMobility) {
        osal::lock_guard<osal::recursive_mutex> lock(mMutex);
        if (mHandler != nullptr) {
            mHandler->OnMobility();
        }
        return true;
    }
    BrixRtcpAppReader packet;
    if (!packet.Read(data, length)) {
        return false;
    }
    const TLVReader reader(packet.Data(), true);
    RtcpAppMsg msg;
    msg.msg_id = reader.TLVMsgId();
    msg.msg_type = reader.TLVMsgType();
    msg.ssrc = packet.Ssrc();
    msg.sub_type = packet.SubType();

    const bool request = msg.msg_type == kBrixRtcpAppRequest;
    const bool final_rsp = msg.msg_type == kBrixRtcpAppFinalRsp;
    // Tested before the subtype, since temporary responses have one record type for all subtypes.
    if (msg.msg_type == kBrixRtcpAppTempRsp) {
        return ParseAndDeliver<RtcpAppRspTemp>(reader, msg);
    }
    switch (msg.sub_type) {
        case kBrixRtcpAppConnect:
            // The message type is tested first, so a connect request arriving here returns false
            // without being decoded or delivered.
            return final_rsp && ParseAndDeliver<RtcpAppRspConnect>(reader, msg);
        case kBrixRtcpAppPublish:
            return final_rsp && ParseAndDeliver<RtcpAppRspPublish>(reader, msg);
        case kBrixRtcpAppSubscribe:
            return final_rsp && ParseAndDeliver<RtcpAppRspSubscribe>(reader, msg);
        case kBrixRtcpAppPublishUpdate:
            return final_rsp && ParseAndDeliver<RtcpAppRspPublishUpdate>(reader, msg);
        case kBrixRtcpAppSubscribeUpdate:
            return final_rsp && ParseAndDeliver<RtcpAppRspSubscribeUpdate>(reader, msg);
        case kBrixRtcpAppStop:
            // A stop can be a request from the peer or the answer to one, with different records,
            // so the message type decides which is parsed. Notifications below work the same way.
            if (request) {
                return ParseAndDeliver<RtcpAppReqStop>(reader, msg);
            }
            return final_rsp && ParseAndDeliver<RtcpAppRspStop>(reader, msg);
        case kBrixRtcpAppDisconnect:
            return final_rsp && ParseAndDeliver<RtcpAppRspDisconnect>(reader, msg);
        case kBrixRtcpAppHeartbeat:
            return final_rsp && ParseAndDeliver<RtcpAppRspHearBeat>(reader, msg);
        case kBrixRtcpAppMtuDetect:
            return final_rsp && ParseAndDeliver<RtcpAppRspMtuDetect>(reader, msg);
        case kBrixRtcpAppMediaControl:
            return request && ParseAndDeliver<RtcpAppReqMediaControl>(reader, msg);
        case kBrixRtcpAppNotification:
            if (request) {
                return ParseAndDeliver<RtcpAppReqNotify>(reader, msg);
            }
            return final_rsp && ParseAndDeliver<RtcpAppRspNotify>(reader, msg);
        default:
            return false;
    }
}

// The record lives in this stack frame and msg.body points to it, so the handler must copy what it
// wants to keep, and msg.body must not be used after the return. ParseRecord reports no failure,
// so the result is true once a record type has been chosen.
template <typename Record>
bool BrixRtcpApp::ParseAndDeliver(const TLVReader& reader, RtcpAppMsg& msg) {
    Record record;
    ParseRecord(reader, record);
    msg.body = &record;
    Deliver(msg);
    return true;
}

}  // namespace brix
