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
    void InsertedStates(const RTPHeader& header);
    void MoveOldest(ItemMap* out);

    rtc::CriticalSection lock_;
    ItemMap pending_;
    const int max_level_;
    const int min_level_;
    int release_level_ = 6;
    float jitter_estimate_ = 0.0f;
    float video_delay_estimate_ = 0.0f;
    bool primed_ = false;
    int packet_length_ms_ = 20;
    uint32_t last_end_timestamp_ = 0;
    bool wait_ = true;
    uint32_t last_ssrc_ = 0;
};

}  // namespace webrtc
