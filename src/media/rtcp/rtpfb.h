#pragma once

#include <cstdint>

#include "media/rtcp/common_feedback.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Base of the transport-layer feedback messages (packet type 205).
class Rtpfb : public CommonFeedback {
public:
    static constexpr uint8_t kPacketType = 205;

protected:
    Rtpfb() = default;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
