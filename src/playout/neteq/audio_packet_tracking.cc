/*
 * Keeps statistics on which sequence numbers were received, ranked out, decoded and marked as
 * voice, in 64-bit words that each cover 64 consecutive numbers. InsertRecvPacket and
 * InsertDecodePacket set bits; the latter also runs PrintLog at intervals, which compares the
 * words of blocks that are old enough, adds to the counters, logs and drops the blocks. Dropped
 * map nodes go to a spare list from which Block takes new ones. lock_ is taken again when PrintLog
 * runs inside InsertDecodePacket, so it must be recursive.
 */
#include "playout/neteq/audio_packet_tracking.h"

#include <stdio.h>

#include <bitset>
#include <string>
#include <utility>

#include "playout/base/logging.h"
#include "playout/neteq/wrap_compare.h"

namespace webrtc {
namespace {

int Ones(uint64_t word) { return static_cast<int>(std::bitset<64>(word).count()); }

std::string Ratio(uint32_t part, uint32_t whole) {
    char text[32];
    snprintf(text, sizeof(text), "%.6f",
             whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

}  // namespace

NetEqImpl::AudioPacketTracking::AudioPacketTracking(uint32_t ssrc, uint32_t report_lag,
                                                    uint64_t report_interval_ms)
    : ssrc_(ssrc), report_lag_(report_lag), report_interval_ms_(report_interval_ms) {}

// A lag of 0 also reports blocks that would otherwise wait, as long as their base is older than
// the last decoded number.
NetEqImpl::AudioPacketTracking::~AudioPacketTracking() { PrintLog(0); }

void NetEqImpl::AudioPacketTracking::InsertRecvPacket(const RTPHeader& header) {
    rtc::CritScope lock(&lock_);
    const uint16_t seq = header.sequence_number;
    const uint16_t base = BlockBase(seq);
    const uint64_t bit = uint64_t{1} << (seq & 63u);
    if (!received_.empty()) {
        const uint16_t newest = received_.rbegin()->first;
        // Only a forward move of the newest block opens new blocks; a bounded count keeps a
        // wild jump from filling the tables.
        if (IsNewerSequenceNumber(base, newest)) {
            // Zero words are created for the blocks that were jumped over, so that packets lost in
            // them are counted later.
            uint16_t b = static_cast<uint16_t>(newest + 64);
            for (int n = 0; n < 1024 && b != base; ++n, b = static_cast<uint16_t>(b + 64)) {
                Block(&received_, b);
                Block(&rank_, b);
                Block(&voice_, b);
            }
        }
    }
    if (first_packet_) {
        // Numbers before the start of the stream are marked as handled, or they would count as
        // losses: a first packet 1000 uses bit 40 (1000 & 63), so bits 0 to 39 are set.
        const uint64_t below = bit - 1;
        Block(&received_, base) |= below;
        Block(&rank_, base) |= below;
        Block(&decoded_, base) |= below;
        Block(&voice_, base) &= ~below;
        first_packet_ = false;
        RTC_LOG(LS_INFO) << "AudioPacketTracking recv first packet [" << ssrc_ << "], seq:" << seq
                         << ", base:" << base;
    }
    Block(&received_, base) |= bit;
    // Received packets are set in rank_ as well, so the two words differ where
    // InsertRankoutPackets has filled in numbers that did not arrive.
    Block(&rank_, base) |= bit;
    uint64_t& voice = Block(&voice_, base);
    if (header.extension.has_audio_ranking_level && header.extension.ranking_voice) {
        voice |= bit;
    }
    if (header.extension.rank_out) {
        InsertRankoutPackets(seq);
    }
}

// Fills the run of unset bits just below sequence_number: with bits 0 to 36 and bit 40 set, it
// fills 39, 38 and 37 and stops at 36. It goes back at most into the previous block, and only if
// that block exists, so no more than 127 numbers are filled.
void NetEqImpl::AudioPacketTracking::InsertRankoutPackets(uint16_t sequence_number) {
    const uint16_t base = BlockBase(sequence_number);
    int bit = static_cast<int>(sequence_number & 63u);
    uint64_t& word = Block(&rank_, base);
    for (int i = bit - 1; i >= 0; --i) {
        if (word & (uint64_t{1} << i)) {
            return;
        }
        word |= uint64_t{1} << i;
    }
    auto prev = rank_.find(static_cast<uint16_t>(base - 64));
    if (prev == rank_.end()) {
        return;
    }
    for (int i = 63; i >= 0; --i) {
        if (prev->second & (uint64_t{1} << i)) {
            return;
        }
        prev->second |= uint64_t{1} << i;
    }
}

void NetEqImpl::AudioPacketTracking::InsertDecodePacket(uint16_t sequence_number, uint64_t now_ms) {
    rtc::CritScope lock(&lock_);
    Block(&decoded_, BlockBase(sequence_number)) |= uint64_t{1} << (sequence_number & 63u);
    last_decoded_sequence_number_ = sequence_number;
    // The first decode only starts the clock, so no report can come from it.
    if (first_decode_) {
        first_decode_ = false;
        last_report_time_ms_ = now_ms;
    }
    if (now_ms > last_report_time_ms_ + report_interval_ms_) {
        PrintLog(report_lag_);
        last_report_time_ms_ = now_ms;
    }
}

// Returns the word for base, creating it as 0 if needed. The reference stays valid while other
// blocks come and go, because map nodes do not move, but not once its own block is dropped.
uint64_t& NetEqImpl::AudioPacketTracking::Block(BlockMap* map, uint16_t base) {
    const auto it = map->find(base);
    if (it != map->end()) {
        return it->second;
    }
    if (spare_blocks_.empty()) {
        return map->emplace(base, 0).first->second;
    }
    BlockMap::node_type node = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
    // A key may be changed only while its node is outside a map.
    node.key() = base;
    node.mapped() = 0;
    return map->insert(std::move(node)).position->second;
}

void NetEqImpl::AudioPacketTracking::Drop(BlockMap* map, BlockMap::iterator it) {
    if (spare_blocks_.size() >= kMaxSpareBlocks) {
        map->erase(it);
        return;
    }
    spare_blocks_.push_back(map->extract(it));
}

void NetEqImpl::AudioPacketTracking::Drop(BlockMap* map, uint16_t base) {
    const auto it = map->find(base);
    if (it != map->end()) {
        Drop(map, it);
    }
}

void NetEqImpl::AudioPacketTracking::ReportBlock(uint16_t base, uint64_t received, uint64_t decoded,
                                                 uint64_t voice, uint64_t rank, std::string* text) {
    const int not_decoded = 64 - Ones(decoded);
    // XOR counts a difference in either direction. With 62 received, 60 of them decoded and one
    // missing number ranked out, the three counts are 4, 2 and 1.
    const int recv_decode = Ones(received ^ decoded);
    const int recv_rank = Ones(received ^ rank);
    examined_ += 64;
    not_decoded_ += static_cast<uint32_t>(not_decoded);
    recv_decode_diff_ += static_cast<uint32_t>(recv_decode);
    recv_rank_diff_ += static_cast<uint32_t>(recv_rank);
    total_examined_ += 64;
    total_not_decoded_ += static_cast<uint32_t>(not_decoded);
    if (not_decoded != 0 || recv_decode != 0 || recv_rank != 0) {
        *text += ", " + std::to_string(base) + ":" + std::to_string(not_decoded) + ":" +
                 std::to_string(recv_decode) + ":" + std::to_string(recv_rank) + ":" +
                 std::to_string(64 - Ones(voice));
    }
}

void NetEqImpl::AudioPacketTracking::PrintLog(uint32_t lag) {
    rtc::CritScope lock(&lock_);
    std::string text;
    auto lookup = [](const BlockMap& map, uint16_t base) {
        const auto it = map.find(base);
        return it == map.end() ? uint64_t{0} : it->second;
    };
    while (!decoded_.empty()) {
        const uint16_t base = decoded_.begin()->first;
        // Waits until a block is far enough behind: with a lag of 200, block 960 is reported once
        // the last decoded number is past 1160.
        if (!IsNewerSequenceNumber(last_decoded_sequence_number_,
                                   static_cast<uint16_t>(base + lag))) {
            break;
        }
        // Received blocks older than this one have no decoded word, so they are reported with 0
        // and count as 64 not decoded.
        while (!received_.empty() && IsNewerSequenceNumber(base, received_.begin()->first)) {
            const uint16_t old = received_.begin()->first;
            ReportBlock(old, received_.begin()->second, 0, lookup(voice_, old), lookup(rank_, old),
                        &text);
            Drop(&received_, received_.begin());
            Drop(&voice_, old);
            Drop(&rank_, old);
        }
        const auto rec = received_.find(base);
        if (rec != received_.end()) {
            // The report has to come before the drops, since Drop takes the node behind rec out of
            // the map.
            ReportBlock(base, rec->second, decoded_.begin()->second, lookup(voice_, base),
                        lookup(rank_, base), &text);
            Drop(&received_, rec);
            Drop(&voice_, base);
            Drop(&rank_, base);
        }
        Drop(&decoded_, decoded_.begin());
    }
    if (examined_ != 0 && (not_decoded_ != 0 || recv_decode_diff_ != 0 || recv_rank_diff_ != 0)) {
        text += ", loss " + Ratio(not_decoded_, examined_) + ", rank " +
                Ratio(recv_decode_diff_, examined_) + ", discard " +
                Ratio(recv_rank_diff_, examined_);
    }
    // The interval counters start again after each report; the total_ counters run on for the
    // getters.
    examined_ = not_decoded_ = recv_decode_diff_ = recv_rank_diff_ = 0;
    if (!text.empty()) {
        RTC_LOG(LS_INFO) << "AudioPacketTracking [" << ssrc_ << "]" << text;
    }
}

uint32_t NetEqImpl::AudioPacketTracking::packets_examined() const {
    rtc::CritScope lock(&lock_);
    return total_examined_;
}

uint32_t NetEqImpl::AudioPacketTracking::packets_not_decoded() const {
    rtc::CritScope lock(&lock_);
    return total_not_decoded_;
}

}  // namespace webrtc
