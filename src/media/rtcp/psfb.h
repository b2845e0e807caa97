#pragma once

#include <cstdint>

#include "media/rtcp/common_feedback.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Base of the payload-specific feedback messages (packet type 206).
class Psfb : public CommonFeedback {
public:
    static constexpr uint8_t kPacketType = 206;

protected:
    Psfb() = default;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
