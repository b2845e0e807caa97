#pragma once

// Bounded, ordered history of sent packets kept for NACK resends.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>

namespace vexqorm {

// Inserts a sent packet into a resend history kept in packet-number order (a repeat of a
// number already held is dropped), then trims the oldest while more than `limit` are held and
// either more than `hardCap` are held or they span more than `span` RTP ticks. The caller
// holds the history's lock.
template <typename Packet>
void InsertIntoResendHistory(std::list<std::unique_ptr<Packet>>& history,
                             std::unique_ptr<Packet> packet, size_t limit, size_t hardCap,
                             int64_t span) {
    auto it = history.end();
    while (it != history.begin()) {
        auto prev = std::prev(it);
        if ((*prev)->packetNumber == packet->packetNumber) {
            return;
        }
        if ((*prev)->packetNumber < packet->packetNumber) {
            break;
        }
        it = prev;
    }
    history.insert(it, std::move(packet));
    while (history.size() > limit && (history.size() > hardCap ||
                                      static_cast<int64_t>(history.back()->rtpTimestamp -
                                                           history.front()->rtpTimestamp) > span)) {
        history.pop_front();
    }
}

// The same insert for a packet held as the one node of `node`: the node itself moves into the
// history, and a repeat or the trimmed oldest move into `spare`, buffers and all, so that a
// steady sender reuses them instead of allocating. The caller holds the history's lock.
template <typename Packet>
void SpliceIntoResendHistory(std::list<std::unique_ptr<Packet>>& history,
                             std::list<std::unique_ptr<Packet>>& node,
                             std::list<std::unique_ptr<Packet>>& spare, size_t limit,
                             size_t hardCap, int64_t span) {
    if (node.empty()) {
        return;
    }
    const uint64_t number = node.front()->packetNumber;
    auto it = history.end();
    while (it != history.begin()) {
        auto prev = std::prev(it);
        if ((*prev)->packetNumber == number) {
            spare.splice(spare.end(), node);
            return;
        }
        if ((*prev)->packetNumber < number) {
            break;
        }
        it = prev;
    }
    history.splice(it, node);
    while (history.size() > limit && (history.size() > hardCap ||
                                      static_cast<int64_t>(history.back()->rtpTimestamp -
                                                           history.front()->rtpTimestamp) > span)) {
        spare.splice(spare.end(), history, history.begin());
    }
}

}  // namespace vexqorm
