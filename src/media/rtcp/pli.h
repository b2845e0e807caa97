#pragma once

// Picture loss indication (RFC 4585): the receiver lost a picture and needs a key frame.

#include <cstddef>
#include <cstdint>

#include "media/rtcp/psfb.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

class Pli : public Psfb {
public:
    static constexpr uint8_t kFeedbackMessageType = 1;

    bool Parse(const CommonHeader& packet);

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
