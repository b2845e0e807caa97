#pragma once

#include <stdint.h>

namespace webrtc {

// Wrap-aware ordering of RTP sequence numbers and timestamps: a is newer than b when it is
// ahead by less than half the range; exactly half counts as newer for the larger value.
inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
    const uint16_t diff = static_cast<uint16_t>(a - b);
    if (diff == 0x8000u) {
        return a > b;
    }
    return a != b && diff < 0x8000u;
}

inline bool IsNewerTimestamp(uint32_t a, uint32_t b) {
    const uint32_t diff = a - b;
    if (diff == 0x80000000u) {
        return a > b;
    }
    return a != b && diff < 0x80000000u;
}

// Signed distance from b to a, taking the shorter way round the 16-bit circle.
inline int SequenceNumberDiff(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace webrtc
