#pragma once

// The signalling codec: builds RTCP APP packets from message records and hands parsed packets
// to a handler as message records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "osal/osal.h"
#include "signalling/wire/messages.h"
#include "signalling/wire/rtcp_app_packet.h"
#include "signalling/wire/tlv.h"

namespace brix {

struct RtcpAppMsgHeader {
    uint16_t msg_id = 0;
    uint32_t ssrc = 0;
    uint32_t sub_type = 0;
    uint32_t msg_type = 0;
};

struct RtcpAppMsg : RtcpAppMsgHeader {
    // The record the subtype and kind call for; not owned, may be null.
    void* body = nullptr;
};

class BrixRtcpAppInterface {
public:
    class BrixRtcpAppHandlerInterface {
    public:
        virtual ~BrixRtcpAppHandlerInterface() = default;
        virtual void OnRequest(RtcpAppMsg& msg) = 0;
        virtual void OnFinalResponse(RtcpAppMsg& msg) = 0;
        virtual void OnTempResponse(RtcpAppMsg& msg) = 0;
        virtual void OnMobility() = 0;
    };

    virtual ~BrixRtcpAppInterface() = default;
    virtual void RegisterHandler(BrixRtcpAppHandlerInterface* handler) = 0;
    virtual void DeRegisterHandler() = 0;
    virtual bool ParseRtcpApp(const uint8_t* data, size_t length) = 0;
    // Length of the packet written to out, or 0 when it does not fit (nothing written then).
    virtual size_t BuildRtcpApp(RtcpAppMsg& msg, uint8_t* out, size_t capacity) = 0;
    virtual uint32_t LocalSsrc() = 0;
    virtual uint32_t RemoteSsrc() = 0;
    virtual bool UpdateRtcAppMsgId(uint8_t* packet, size_t length, uint16_t msg_id) = 0;

    static std::unique_ptr<BrixRtcpAppInterface> Create();
    static std::string GetSubTypeName(uint32_t sub_type);
    static std::string GetMsgTypeName(uint32_t msg_type);

    // Readable text of the records for diagnostics. Key material is never printed: a key or
    // salt shows only whether it is there and its length.
    static std::string CommonMediaParamsToString(const RtcpAppMediaParamCommon& params);
    static std::string MiniSdpToString(const RtcpAppMiniSDP& sdp);
    static std::string MsidCmdToString(const RtcpAppMsidCmd& cmd);
    static std::string MsidCmdVecToString(const std::vector<RtcpAppMsidCmd>& cmds);
};

class BrixRtcpApp : public BrixRtcpAppInterface {
public:
    BrixRtcpApp();
    BrixRtcpApp(BrixRtcpAppHandlerInterface* handler, uint32_t ssrc);
    ~BrixRtcpApp() override = default;
    BrixRtcpApp(const BrixRtcpApp&) = delete;
    BrixRtcpApp& operator=(const BrixRtcpApp&) = delete;

    void RegisterHandler(BrixRtcpAppHandlerInterface* handler) override;
    void DeRegisterHandler() override;
    bool ParseRtcpApp(const uint8_t* data, size_t length) override;
    size_t BuildRtcpApp(RtcpAppMsg& msg, uint8_t* out, size_t capacity) override;
    uint32_t LocalSsrc() override { return mLocalSsrc; }
    uint32_t RemoteSsrc() override;
    bool UpdateRtcAppMsgId(uint8_t* packet, size_t length, uint16_t msg_id) override;

private:
    // Writes the body elements; false when a value was too long to encode.
    static bool BuildBody(const RtcpAppMsg& msg, TLVWriter& writer);
    // The record lives on this call's stack while the handler runs.
    template <typename Record>
    bool ParseAndDeliver(const TLVReader& reader, RtcpAppMsg& msg);
    void Deliver(RtcpAppMsg& msg) VEX_EXCLUDES(mMutex);

    osal::recursive_mutex mMutex;
    BrixRtcpAppHandlerInterface* mHandler VEX_GUARDED_BY(mMutex) = nullptr;
    const uint32_t mLocalSsrc;
    uint32_t mRemoteSsrc = 0;
    BrixRtcpAppWriter mWriter VEX_GUARDED_BY(mMutex);
};

}  // namespace brix
