/*
 * Keeps the receive counters of one stream and turns them into report values. Init fixes the first
 * expected sequence number, Update folds in one packet at a time, and GetStatistics sets the span
 * of sequence numbers against the packet count. That last call also closes the report interval
 * unless told not to.
 */
#include "playout/neteq/rtcp.h"

#include <algorithm>

namespace webrtc {

void Rtcp::Init(uint16_t start_sequence_number) {
    cycles_ = 0;
    max_seq_no_ = start_sequence_number;
    base_seq_no_ = start_sequence_number;
    received_packets_ = 0;
    received_packets_prior_ = 0;
    expected_prior_ = 0;
    jitter_ = 0;
    transit_ = 0;
}

void Rtcp::Update(const RTPHeader& rtp_header, uint32_t receive_timestamp) {
    ++received_packets_;
    const int16_t sn_diff = static_cast<int16_t>(rtp_header.sequence_number - max_seq_no_);
    if (sn_diff >= 0) {
        // A forward step to a smaller number is a wrap: from 65534 to 1, sn_diff is 3.
        if (rtp_header.sequence_number < max_seq_no_) {
            ++cycles_;
        }
        max_seq_no_ = rtp_header.sequence_number;
    }

    // The first packet has no previous transit to compare with.
    if (received_packets_ > 1) {
        // transit_ holds the previous timestamp minus its arrival time, so d is the change in
        // transit time between two packets.
        const int32_t d = static_cast<int32_t>(receive_timestamp + static_cast<uint32_t>(transit_) -
                                               rtp_header.timestamp);
        const int64_t magnitude_q4 = (d < 0 ? -static_cast<int64_t>(d) : d) << 4;
        // Moves the Q4 jitter a sixteenth of the way, rounded: from 0, d = 160 gives 160, reported
        // as 10.
        const int64_t step = (magnitude_q4 - static_cast<int64_t>(jitter_) + 8) >> 4;
        jitter_ = static_cast<uint32_t>(static_cast<int64_t>(jitter_) + step);
    }
    transit_ = static_cast<int32_t>(rtp_header.timestamp - receive_timestamp);
}

void Rtcp::GetStatistics(bool no_reset, RtcpStatistics* stats) {
    const uint32_t ext_max_seq_no = (static_cast<uint32_t>(cycles_) << 16) | max_seq_no_;
    stats->extended_highest_sequence_number = ext_max_seq_no;

    // Base 65534 with one cycle and maximum 1 gives 65537 - 65534 + 1 = 4.
    const uint32_t expected_packets = ext_max_seq_no - base_seq_no_ + 1;
    if (received_packets_ == 0) {
        stats->packets_lost = 0;
    } else if (expected_packets > received_packets_) {
        stats->packets_lost = std::min<uint32_t>(expected_packets - received_packets_, 0xFFFFFF);
    } else {
        stats->packets_lost = 0;
    }

    const uint32_t expected_since_last = expected_packets - expected_prior_;
    const uint32_t received_since_last = received_packets_ - received_packets_prior_;
    if (!no_reset) {
        expected_prior_ = expected_packets;
        received_packets_prior_ = received_packets_;
    }
    const int64_t lost = static_cast<int64_t>(expected_since_last) - received_since_last;
    // Duplicates can make lost negative, which counts as no loss.
    if (received_packets_ == 0 || expected_since_last == 0 || lost <= 0) {
        stats->fraction_lost = 0;
    } else {
        // 5 lost of 100 expected give 1280 / 100 = 12.
        stats->fraction_lost =
            static_cast<uint8_t>(std::min<int64_t>(0xFF, (lost << 8) / expected_since_last));
    }
    stats->jitter = jitter_ >> 4;
}

}  // namespace webrtc
