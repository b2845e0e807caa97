#pragma once

// Wrap-aware order of 16-bit sequence numbers, for reading transport feedback.

#include <cstdint>

namespace netsdk {
namespace webrtc {

inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
    const uint16_t diff = static_cast<uint16_t>(a - b);
    if (diff == 0x8000) {
        return a > b;
    }
    return diff != 0 && diff < 0x8000;
}

}  // namespace webrtc
}  // namespace netsdk
