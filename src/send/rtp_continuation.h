#pragma once

// What a publisher's senders carry from its last session into its next one: the RTP numbering,
// and the packets that may not have left.

#include <cstdint>
#include <list>
#include <memory>

namespace Plexa {
struct rtp_data_t;
}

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

// What a sender leaves to the next sender of its SSRC besides the numbering. The packets a
// session numbered just before it ended may never have left: no client of the session was
// there to take them, or its client no longer sent. The first kind go out first in the next
// session, and the history answers a NACK there for any of them.
template <typename Packet>
struct SenderBacklog {
    // Never handed to a client, in number order.
    std::list<std::unique_ptr<Packet>> unsent;
    // The resend history, in number order.
    std::list<std::unique_ptr<Packet>> history;
};

using VideoBacklog = SenderBacklog<Plexa::rtp_data_t>;

}  // namespace vexqorm
