/*
 * Declares the packet store nested in NetEqImpl: a bounded map keyed by sequence number, filled by
 * InsertPacket and emptied by GetPacket into a map of the same type, so packets change hands
 * without being copied. One lock guards the map and the estimates. Levels count packets; the two
 * setters take milliseconds.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>

#include "playout/base/critical_section.h"
#include "playout/neteq/neteq_impl.h"

namespace webrtc {

// Holds inserted packets in sequence order and releases them at extraction time.
class NetEqImpl::AudioJitterAbsorber {
public:
    using ItemMap = std::map<uint16_t, std::unique_ptr<AudioInsertedPacket>, LessSeq>;

    static constexpr size_t kMaxPending = 50;

    AudioJitterAbsorber(int max_level, int min_level);
    AudioJitterAbsorber(const AudioJitterAbsorber&) = delete;
    AudioJitterAbsorber& operator=(const AudioJitterAbsorber&) = delete;
    ~AudioJitterAbsorber();

    // Returns how many items were dropped (late, duplicate or overflow).
    int InsertPacket(std::unique_ptr<AudioInsertedPacket> item);
    void GetPacket(ItemMap* out, bool fast, uint32_t end_timestamp, uint32_t next_timestamp);
    void CalculateIatLimitation();
    void SetAudioPacketLengthMs(int ms);
    void SetVideoDesiredDelayMs(int ms);
    void ResetTimeStamp();

    size_t NumPending() const;
    float video_delay_estimate() const;

private:
    void InsertedStates(const RTPHeader& header) RTC_REQUIRES(lock_);
    void MoveOldest(ItemMap* out) RTC_REQUIRES(lock_);

    rtc::CriticalSection lock_;
    ItemMap pending_ RTC_GUARDED_BY(lock_);
    const int max_level_;
    const int min_level_;
    // Used as it stands until CalculateIatLimitation or SetVideoDesiredDelayMs first clamps it to
    // the two bounds.
    int release_level_ RTC_GUARDED_BY(lock_) = 6;
    float jitter_estimate_ RTC_GUARDED_BY(lock_) = 0.0f;
    float video_delay_estimate_ RTC_GUARDED_BY(lock_) = 0.0f;
    // No gap enters the estimate until a packet with a gap of 0 has been seen.
    bool primed_ RTC_GUARDED_BY(lock_) = false;
    int packet_length_ms_ RTC_GUARDED_BY(lock_) = 20;
    // 0 stands for no known end and turns off the late test.
    uint32_t last_end_timestamp_ RTC_GUARDED_BY(lock_) = 0;
    bool wait_ RTC_GUARDED_BY(lock_) = true;
    uint32_t last_ssrc_ RTC_GUARDED_BY(lock_) = 0;
};

}  // namespace webrtc
