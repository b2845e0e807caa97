/*
 * Declares the tracker's interface and the ordered list behind it. Callers report received and
 * decoded packets as they occur and then ask for the numbers to request again. Both kinds of
 * report matter: one finds the gaps, the other sets how much time is left to fill them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "playout/neteq/wrap_compare.h"

namespace webrtc {

// Keeps the sequence numbers not received yet, with an estimate of when each would play, to
// tell which are still worth a retransmission request.
class NackTracker {
public:
    static constexpr size_t kNackListSizeLimit = 500;

    // The caller owns the returned object and must delete it.
    static NackTracker* Create(int nack_threshold_packets);
    NackTracker(const NackTracker&) = delete;
    NackTracker& operator=(const NackTracker&) = delete;
    ~NackTracker();

    // Requires 0 < size <= 500 (fatal otherwise).
    void SetMaxNackListSize(size_t max_nack_list_size);
    void UpdateSampleRate(int sample_rate_hz);
    void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);
    void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
    // Missing packets that would play later than the round trip takes.
    std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const;
    void Reset();

private:
    // is_missing stays false while a packet may merely be late. The timestamp is kept so that the
    // time can be worked out again when play-out moves.
    struct NackElement {
        int64_t time_to_play_ms;
        uint32_t estimated_timestamp;
        bool is_missing;
    };

    // Orders older before newer across the wrap, so 65535 sorts before 0. This is consistent only
    // while the keys span less than half the 16-bit range.
    struct NackListCompare {
        bool operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }
    };

    using NackList = std::map<uint16_t, NackElement, NackListCompare>;

    explicit NackTracker(int nack_threshold_packets);

    void UpdateList(uint16_t sequence_number_current_received_rtp);
    void ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp);
    void AddToList(uint16_t sequence_number_current_received_rtp);
    void UpdateEstimatedPlayoutTimeBy10ms();
    uint32_t EstimateTimestamp(uint16_t sequence_number) const;
    int64_t TimeToPlay(uint32_t timestamp) const;
    void LimitNackListSize();

    // How many packets a gap may lag behind the newest before it counts as missing.
    const int nack_threshold_packets_;
    uint16_t sequence_num_last_received_rtp_ = 0;
    uint32_t timestamp_last_received_rtp_ = 0;
    bool any_rtp_received_ = false;
    uint16_t sequence_num_last_decoded_rtp_ = 0;
    uint32_t timestamp_last_decoded_rtp_ = 0;
    bool any_rtp_decoded_ = false;
    int sample_rate_khz_ = 48;
    // 20 ms at the default 48 kHz, used until two packets give a measured value.
    int samples_per_packet_ = 960;
    NackList nack_list_;
    size_t max_nack_list_size_ = kNackListSizeLimit;
};

}  // namespace webrtc
