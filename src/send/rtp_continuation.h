#pragma once

#include <cstdint>

namespace vexqorm {

// Where the RTP numbering of one SSRC stands when its sender goes. A publisher keeps its
// SSRCs across sessions, and RFC 3550 has a source that keeps its SSRC keep its sequence
// numbers and timestamps continuous: a receiver would otherwise take the new session's
// packets for late ones of the old. The next sender of the SSRC starts from here.
struct RtpContinuation {
    // The packet counter; the sequence number is its low 16 bits.
    uint64_t nextPacketNumber = 0;
    // Audio timestamp continuation: the last plain packet's presentation time and timestamp.
    bool haveLast = false;
    int64_t lastPts = 0;
    uint64_t lastTimestamp = 0;
};

}  // namespace vexqorm
