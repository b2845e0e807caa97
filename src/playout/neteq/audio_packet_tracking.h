#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "playout/base/critical_section.h"
#include "playout/neteq/neteq_impl.h"

namespace webrtc {

// Per-stream record of received and decoded sequence numbers in 64-packet blocks, with a
// periodic loss / reorder / discard summary in the engine's log.
class NetEqImpl::AudioPacketTracking {
public:
    using BlockMap = std::map<uint16_t, uint64_t, LessSeq>;

    AudioPacketTracking(uint32_t ssrc, uint32_t report_lag, uint64_t report_interval_ms);
    AudioPacketTracking(const AudioPacketTracking&) = delete;
    AudioPacketTracking& operator=(const AudioPacketTracking&) = delete;
    ~AudioPacketTracking();

    void InsertRecvPacket(const RTPHeader& header);
    void InsertDecodePacket(uint16_t sequence_number, uint64_t now_ms);
    void PrintLog(uint32_t lag);

    uint32_t packets_examined() const;
    uint32_t packets_not_decoded() const;

private:
    static uint16_t BlockBase(uint16_t sequence_number) {
        return static_cast<uint16_t>(sequence_number & ~0x3Fu);
    }
    void InsertRankoutPackets(uint16_t sequence_number) RTC_REQUIRES(lock_);
    // The block's word, added as 0 when missing; a new block reuses a dropped block's node.
    uint64_t& Block(BlockMap* map, uint16_t base) RTC_REQUIRES(lock_);
    void Drop(BlockMap* map, BlockMap::iterator it) RTC_REQUIRES(lock_);
    void Drop(BlockMap* map, uint16_t base) RTC_REQUIRES(lock_);
    void ReportBlock(uint16_t base, uint64_t received, uint64_t decoded, uint64_t voice,
                     uint64_t rank, std::string* text) RTC_REQUIRES(lock_);

    rtc::CriticalSection lock_;
    BlockMap received_ RTC_GUARDED_BY(lock_);
    BlockMap voice_ RTC_GUARDED_BY(lock_);
    BlockMap decoded_ RTC_GUARDED_BY(lock_);
    BlockMap rank_ RTC_GUARDED_BY(lock_);
    // Nodes of dropped blocks: a steady stream opens and closes blocks without allocating.
    static constexpr size_t kMaxSpareBlocks = 64;
    std::vector<BlockMap::node_type> spare_blocks_ RTC_GUARDED_BY(lock_);
    const uint32_t ssrc_;
    const uint32_t report_lag_;
    const uint64_t report_interval_ms_;
    uint16_t last_decoded_sequence_number_ RTC_GUARDED_BY(lock_) = 0;
    uint64_t last_report_time_ms_ RTC_GUARDED_BY(lock_) = 0;
    bool first_packet_ RTC_GUARDED_BY(lock_) = true;
    bool first_decode_ RTC_GUARDED_BY(lock_) = true;
    uint32_t examined_ RTC_GUARDED_BY(lock_) = 0;
    uint32_t not_decoded_ RTC_GUARDED_BY(lock_) = 0;
    uint32_t recv_decode_diff_ RTC_GUARDED_BY(lock_) = 0;
    uint32_t recv_rank_diff_ RTC_GUARDED_BY(lock_) = 0;
    uint32_t total_examined_ RTC_GUARDED_BY(lock_) = 0;
    uint32_t total_not_decoded_ RTC_GUARDED_BY(lock_) = 0;
};

}  // namespace webrtc
