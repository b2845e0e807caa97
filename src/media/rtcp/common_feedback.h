#pragma once

#include <cstddef>
#include <cstdint>

#include "media/rtcp/rtcp_packet.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Sender and media SSRC that open every feedback message, transport-layer and payload-specific.
class CommonFeedback : public RtcpPacket {
public:
    void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
    void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }
    uint32_t sender_ssrc() const { return sender_ssrc_; }
    uint32_t media_ssrc() const { return media_ssrc_; }

protected:
    static constexpr size_t kCommonFeedbackLength = 8;

    CommonFeedback() = default;
    // Reads both SSRCs from the first kCommonFeedbackLength payload bytes.
    void ParseCommonFeedback(const uint8_t* payload);
    void CreateCommonFeedback(uint8_t* payload) const;

private:
    uint32_t sender_ssrc_ = 0;
    uint32_t media_ssrc_ = 0;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
