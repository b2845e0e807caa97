/*
 * Buffers incoming audio packets and lets them out according to measured jitter. InsertPacket
 * updates the jitter estimate and files the packet; CalculateIatLimitation turns the estimates
 * into release_level_, the number of packets that may be held back; GetPacket moves out what is
 * due or exceeds that level. GetPacket also records the end timestamp by which InsertPacket later
 * recognises late packets.
 */
#include "playout/neteq/audio_jitter_absorber.h"

#include <algorithm>

#include "playout/neteq/wrap_compare.h"

namespace webrtc {

// Orders across the wrap, so 65535 comes before 0. This is consistent only while the keys span
// less than half the number range.
bool NetEqImpl::LessSeq::operator()(uint16_t a, uint16_t b) const {
    return IsNewerSequenceNumber(b, a);
}

// min_level must not exceed the capped max_level_, because std::clamp requires ordered bounds.
NetEqImpl::AudioJitterAbsorber::AudioJitterAbsorber(int max_level, int min_level)
    : max_level_(std::min(max_level, static_cast<int>(kMaxPending))), min_level_(min_level) {}

NetEqImpl::AudioJitterAbsorber::~AudioJitterAbsorber() = default;

int NetEqImpl::AudioJitterAbsorber::InsertPacket(std::unique_ptr<AudioInsertedPacket> item) {
    rtc::CritScope lock(&lock_);
    if (!item) {
        return 0;
    }
    int dropped = 0;
    // Runs before the late and duplicate tests, so refused packets count towards the jitter
    // estimate too.
    InsertedStates(item->header);
    const uint32_t timestamp = item->header.timestamp;
    if (item->header.ssrc == last_ssrc_ && last_end_timestamp_ != 0 &&
        !IsNewerTimestamp(timestamp, last_end_timestamp_)) {
        return 1;
    }
    last_ssrc_ = item->header.ssrc;
    const uint16_t seq = item->header.sequence_number;
    if (pending_.count(seq) != 0) {
        return 1;
    }
    pending_.emplace(seq, std::move(item));
    while (pending_.size() > kMaxPending) {
        pending_.erase(pending_.begin());
        ++dropped;
    }
    return dropped;
}

void NetEqImpl::AudioJitterAbsorber::InsertedStates(const RTPHeader& header) {
    // The difference is taken modulo 2^16 (65534 to 1 gives 3); a second number just behind the
    // first becomes huge and is capped at 20.
    const uint16_t gap = std::min<uint16_t>(
        20,
        static_cast<uint16_t>(header.extension.second_sequence_number - header.sequence_number));
    if (!primed_) {
        if (gap == 0) {
            primed_ = true;
        }
        return;
    }
    if (gap == 0) {
        jitter_estimate_ *= 0.996f;
        return;
    }
    const float g = static_cast<float>(gap);
    // From an estimate of 0, a gap of 10 aims at 1.5 * 10 = 15 and moves a fifth of the way, to 3.
    // Larger gaps weigh more: 20 aims at about 57.
    jitter_estimate_ += 0.2f * (std::max(g / 7.0f, 1.5f) * g - jitter_estimate_);
}

// pending_ must not be empty. If out already has this sequence number, its entry stays and the
// moved packet is destroyed.
void NetEqImpl::AudioJitterAbsorber::MoveOldest(ItemMap* out) {
    auto node = pending_.extract(pending_.begin());
    out->insert(std::move(node));
    wait_ = false;
}

void NetEqImpl::AudioJitterAbsorber::GetPacket(ItemMap* out, bool fast, uint32_t end_timestamp,
                                               uint32_t next_timestamp) {
    rtc::CritScope lock(&lock_);
    last_end_timestamp_ = end_timestamp;
    const size_t before = out->size();
    if (next_timestamp != 0 && !fast) {
        while (!pending_.empty() && pending_.begin()->second->packet &&
               !IsNewerTimestamp(pending_.begin()->second->packet->timestamp, next_timestamp)) {
            MoveOldest(out);
        }
    }
    while (pending_.size() > static_cast<size_t>(std::max(release_level_, 0))) {
        MoveOldest(out);
    }
    if (fast && out->size() == before) {
        // A level of 6 gives a reserve of 2. At or below the reserve, one fast call only sets
        // wait_ and the next one releases a packet, so the last packets drain at half speed.
        const size_t reserve = static_cast<size_t>(std::min(2, (release_level_ + 2) / 4));
        if (pending_.size() > reserve) {
            MoveOldest(out);
        } else if (!wait_) {
            wait_ = true;
        } else if (!pending_.empty()) {
            MoveOldest(out);
        }
    }
}

void NetEqImpl::AudioJitterAbsorber::CalculateIatLimitation() {
    rtc::CritScope lock(&lock_);
    // Adding 2.5 before the cut rounds and keeps two packets of margin: estimates of 3.0 and 7.2
    // give max(5, 7) = 7.
    const int level = std::max(static_cast<int>(jitter_estimate_ + 2.5f),
                               static_cast<int>(video_delay_estimate_ + 0.5f));
    release_level_ = std::clamp(level, min_level_, max_level_);
}

void NetEqImpl::AudioJitterAbsorber::SetAudioPacketLengthMs(int ms) {
    rtc::CritScope lock(&lock_);
    // Zero is refused because the length is a divisor in SetVideoDesiredDelayMs.
    if (ms > 0) {
        packet_length_ms_ = ms;
    }
}

void NetEqImpl::AudioJitterAbsorber::SetVideoDesiredDelayMs(int ms) {
    rtc::CritScope lock(&lock_);
    // 130 ms at 20 ms per packet rounds to 7. Without a video delay the estimate fades by about
    // 2.6 % a call.
    const float target = ms <= 0
                             ? 0.88f * video_delay_estimate_
                             : static_cast<float>((ms + packet_length_ms_ / 2) / packet_length_ms_);
    video_delay_estimate_ =
        std::min(30.0f, video_delay_estimate_ + 0.22f * (target - video_delay_estimate_));
    release_level_ = std::clamp(release_level_, min_level_, max_level_);
}

void NetEqImpl::AudioJitterAbsorber::ResetTimeStamp() {
    rtc::CritScope lock(&lock_);
    // Turns the late test off until the next GetPacket.
    last_end_timestamp_ = 0;
    wait_ = true;
}

size_t NetEqImpl::AudioJitterAbsorber::NumPending() const {
    rtc::CritScope lock(&lock_);
    return pending_.size();
}

float NetEqImpl::AudioJitterAbsorber::video_delay_estimate() const {
    rtc::CritScope lock(&lock_);
    return video_delay_estimate_;
}

}  // namespace webrtc
