#pragma once

#include <cstdint>
#include <list>

namespace Plexa {

// Send record of one paced video packet, kept for transport-wide feedback and for the loss
// left after retransmission.
struct rtp_data_r {
    uint16_t transport_seq = 0;
    int rtp_seq = 0;
    bool received = false;
    bool recovered = false;
    bool lost = false;
    int size = 0;
    int64_t send_time_ms = 0;
    // Transport sequence numbers of later retransmissions of the same RTP packet.
    std::list<uint16_t> retransmissions;
};

}  // namespace Plexa
