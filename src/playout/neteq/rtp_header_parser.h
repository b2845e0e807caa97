#pragma once

// Parses RTP headers with the extension ids registered so far; tells RTCP from RTP.

#include <stddef.h>
#include <stdint.h>

#include "playout/neteq/rtp_header.h"

namespace webrtc {

class RtpHeaderParser {
public:
    // Owned by the caller; starts with no extension registered.
    static RtpHeaderParser* Create();
    static bool IsRtcp(const uint8_t* packet, size_t length);

    virtual ~RtpHeaderParser() = default;

    virtual bool Parse(const uint8_t* packet, size_t length, RTPHeader* header) const = 0;
    virtual bool RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id) = 0;
    virtual bool DeregisterRtpHeaderExtension(RTPExtensionType type) = 0;
    virtual uint8_t GetRtpHeaderExtensionId(RTPExtensionType type) = 0;
};

}  // namespace webrtc
