#pragma once

// Receiver-side RTCP statistics of one audio stream: loss, highest sequence number and jitter.

#include <stdint.h>

#include "playout/neteq/rtp_header.h"

namespace webrtc {

struct RtcpStatistics {
    uint8_t fraction_lost = 0;  // 1/256
    uint32_t packets_lost = 0;  // cumulative, at most 2^24 - 1
    uint32_t extended_highest_sequence_number = 0;
    uint32_t jitter = 0;  // timestamp units
};

// Receive statistics over the inserted packets, in the manner of an RTP receiver report.
class Rtcp {
public:
    Rtcp() { Init(0); }

    void Init(uint16_t start_sequence_number);
    void Update(const RTPHeader& rtp_header, uint32_t receive_timestamp);
    // no_reset keeps the interval counters running.
    void GetStatistics(bool no_reset, RtcpStatistics* stats);

private:
    uint16_t cycles_ = 0;
    uint16_t max_seq_no_ = 0;
    uint16_t base_seq_no_ = 0;
    uint32_t received_packets_ = 0;
    uint32_t received_packets_prior_ = 0;
    uint32_t expected_prior_ = 0;
    uint32_t jitter_ = 0;  // Q4
    int32_t transit_ = 0;
};

}  // namespace webrtc
