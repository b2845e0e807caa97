/*
 * Lists the gaps in a stream of RTP sequence numbers and predicts when each lost packet would be
 * played. Received packets open and close gaps and supply the samples per packet; decoded packets
 * move the play-out point, drop what it has passed and refresh the remaining times. GetNackList
 * only reads the result. The list is ordered from oldest to newest across the 16-bit wrap, so
 * trimming works from its front.
 */
#include "playout/neteq/nack_tracker.h"

#include "playout/base/checks.h"

namespace webrtc {

namespace {

constexpr int kDefaultSampleRateKhz = 48;
constexpr int kDefaultPacketSizeMs = 20;
constexpr size_t kNackListSizeLimitLocal = NackTracker::kNackListSizeLimit;

}  // namespace

NackTracker::NackTracker(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets) {}

NackTracker::~NackTracker() = default;

NackTracker* NackTracker::Create(int nack_threshold_packets) {
    return new NackTracker(nack_threshold_packets);
}

// Entries already listed keep their times until a newer packet is decoded. Division truncates, so
// 44100 Hz counts as 44 kHz.
void NackTracker::UpdateSampleRate(int sample_rate_hz) {
    // Rates below 1 kHz would make every play-out estimate a division by zero.
    if (sample_rate_hz >= 1000) {
        sample_rate_khz_ = sample_rate_hz / 1000;
    }
}

void NackTracker::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
    if (!any_rtp_received_) {
        sequence_num_last_received_rtp_ = sequence_number;
        timestamp_last_received_rtp_ = timestamp;
        any_rtp_received_ = true;
        // Until something is decoded, play-out times are measured from the first packet received.
        if (!any_rtp_decoded_) {
            sequence_num_last_decoded_rtp_ = sequence_number;
            timestamp_last_decoded_rtp_ = timestamp;
        }
        return;
    }
    if (sequence_number == sequence_num_last_received_rtp_) {
        return;
    }
    // A packet arriving late closes its own gap; being older than the newest one, it must not move
    // the reference point below.
    nack_list_.erase(sequence_number);
    if (!IsNewerSequenceNumber(sequence_number, sequence_num_last_received_rtp_)) {
        return;
    }
    // The cast keeps the distance right across the wrap: from 65534 to 2 is 4 packets. A timestamp
    // step of 3840 then gives 960 samples per packet. Equal numbers returned earlier, so the
    // divisor is not 0.
    const uint16_t packets =
        static_cast<uint16_t>(sequence_number - sequence_num_last_received_rtp_);
    samples_per_packet_ = static_cast<int>((timestamp - timestamp_last_received_rtp_) / packets);

    // The list is updated while the last received values still describe the packet before the gap,
    // from which the new entries are counted. Trimming comes last because it measures from the new
    // packet.
    UpdateList(sequence_number);
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    LimitNackListSize();
}

void NackTracker::UpdateList(uint16_t sequence_number_current_received_rtp) {
    ChangeFromLateToMissing(sequence_number_current_received_rtp);
    if (IsNewerSequenceNumber(sequence_number_current_received_rtp,
                              static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1))) {
        AddToList(sequence_number_current_received_rtp);
    }
}

void NackTracker::ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp) {
    const uint16_t limit =
        static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_);
    // With a threshold of 2 and packet 10 received, the limit is 8: 7 becomes missing while 8 and
    // 9 still count as late. The oldest come first, so the scan can stop at the limit.
    for (auto it = nack_list_.begin();
         it != nack_list_.end() && NackListCompare()(it->first, limit); ++it) {
        it->second.is_missing = true;
    }
}

uint32_t NackTracker::EstimateTimestamp(uint16_t sequence_num) const {
    // Assumes evenly spaced packets: three after the last received, at 960 samples each, lies 2880
    // later.
    const uint16_t sequence_num_diff =
        static_cast<uint16_t>(sequence_num - sequence_num_last_received_rtp_);
    return timestamp_last_received_rtp_ +
           static_cast<uint32_t>(sequence_num_diff) * static_cast<uint32_t>(samples_per_packet_);
}

int64_t NackTracker::TimeToPlay(uint32_t timestamp) const {
    const uint32_t timestamp_increase = timestamp - timestamp_last_decoded_rtp_;
    // Samples divided by samples per millisecond: 2880 at 48 kHz is 60 ms.
    return timestamp_increase / static_cast<uint32_t>(sample_rate_khz_);
}

void NackTracker::AddToList(uint16_t sequence_number_current_received_rtp) {
    const uint16_t upper_bound_missing =
        static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_);
    // Numbers the size limit would drop at once are not listed at all, so a long gap costs
    // no more than a full list.
    uint16_t first = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1);
    // After packet 100, receiving 1000 with a size of 500 starts the list at 500 instead of 101,
    // the same oldest number LimitNackListSize keeps.
    const uint16_t oldest_kept =
        static_cast<uint16_t>(sequence_number_current_received_rtp - max_nack_list_size_);
    if (IsNewerSequenceNumber(oldest_kept, first)) {
        first = oldest_kept;
    }
    for (uint16_t n = first; IsNewerSequenceNumber(sequence_number_current_received_rtp, n); ++n) {
        const bool is_missing = IsNewerSequenceNumber(upper_bound_missing, n);
        const uint32_t timestamp = EstimateTimestamp(n);
        nack_list_.insert(
            std::make_pair(n, NackElement{TimeToPlay(timestamp), timestamp, is_missing}));
    }
}

void NackTracker::UpdateEstimatedPlayoutTimeBy10ms() {
    // Entries due within this block are too late to request. They go before the subtraction, which
    // would otherwise take them to zero or below.
    while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= 10) {
        nack_list_.erase(nack_list_.begin());
    }
    for (auto& entry : nack_list_) {
        entry.second.time_to_play_ms -= 10;
    }
}

void NackTracker::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
    if (IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_) ||
        !any_rtp_decoded_) {
        sequence_num_last_decoded_rtp_ = sequence_number;
        timestamp_last_decoded_rtp_ = timestamp;
        // The decoded number goes too, as upper_bound points past it.
        nack_list_.erase(nack_list_.begin(),
                         nack_list_.upper_bound(sequence_num_last_decoded_rtp_));
        for (auto& entry : nack_list_) {
            entry.second.time_to_play_ms = TimeToPlay(entry.second.estimated_timestamp);
        }
    } else {
        // The same packet again means another 10 ms block of it was played. An older packet
        // can be decoded too (the buffer plays by timestamp), and counts the same way.
        UpdateEstimatedPlayoutTimeBy10ms();
        // Keeps the reference in step with the reduced times, so later estimates agree with them.
        timestamp_last_decoded_rtp_ += static_cast<uint32_t>(sample_rate_khz_ * 10);
    }
    any_rtp_decoded_ = true;
}

std::vector<uint16_t> NackTracker::GetNackList(int64_t round_trip_time_ms) const {
    std::vector<uint16_t> sequence_numbers;
    for (const auto& entry : nack_list_) {
        // The comparison is strict: with a 60 ms round trip, a packet due in exactly 60 ms is left
        // out. Listed packets stay, so a later call can return them again.
        if (entry.second.is_missing && entry.second.time_to_play_ms > round_trip_time_ms) {
            sequence_numbers.push_back(entry.first);
        }
    }
    return sequence_numbers;
}

// The list size limit survives, but the rate returns to 48 kHz, so any other rate must be set
// again.
void NackTracker::Reset() {
    nack_list_.clear();
    sequence_num_last_received_rtp_ = 0;
    timestamp_last_received_rtp_ = 0;
    any_rtp_received_ = false;
    sequence_num_last_decoded_rtp_ = 0;
    timestamp_last_decoded_rtp_ = 0;
    any_rtp_decoded_ = false;
    sample_rate_khz_ = kDefaultSampleRateKhz;
    samples_per_packet_ = sample_rate_khz_ * kDefaultPacketSizeMs;
}

void NackTracker::SetMaxNackListSize(size_t max_nack_list_size) {
    RTC_CHECK(max_nack_list_size > 0);
    RTC_CHECK(max_nack_list_size <= kNackListSizeLimitLocal);
    max_nack_list_size_ = max_nack_list_size;
    LimitNackListSize();
}

void NackTracker::LimitNackListSize() {
    // With 1000 received last and a size of 500, everything up to 499 goes and 500 to 999 can
    // stay.
    const uint16_t limit = static_cast<uint16_t>(sequence_num_last_received_rtp_ -
                                                 static_cast<uint16_t>(max_nack_list_size_) - 1);
    nack_list_.erase(nack_list_.begin(), nack_list_.upper_bound(limit));
}

}  // namespace webrtc
