/*
 * Keeps waiting packets in a list sorted by Packet's operator<, so reading and discarding by age
 * work from the front. Both insert methods go through InsertNode, which starts the waiting time,
 * settles clashes between equal timestamps and splices the node into place. Nodes circulate:
 * TakeSpare hands one out, InsertNode moves it into buffer_, and Recycle returns it, emptied, to
 * spares_. Flush and DiscardPacketsWithPayloadType free their nodes instead. The tick timer is
 * borrowed and must stay alive while packets are inserted.
 */
#include "playout/neteq/packet_buffer.h"

#include <utility>

#include "playout/base/logging.h"

namespace webrtc {

namespace {

// Newer means ahead by less than half the 32-bit range, so 0x10 is newer than 0xFFFFFFF0 (diff
// 0x20).
bool IsNewerTimestamp(uint32_t timestamp, uint32_t prev_timestamp) {
    const uint32_t diff = timestamp - prev_timestamp;
    // At exactly half the range the diff is the same in both directions; the plain comparison
    // makes just one of the two newer.
    if (diff == 0x80000000u) {
        return timestamp > prev_timestamp;
    }
    return timestamp != prev_timestamp && diff < 0x80000000u;
}

// Unknown payload types count as having different rates.
bool EqualSampleRates(uint8_t pt1, uint8_t pt2, const DecoderDatabase& decoder_database) {
    const DecoderDatabase::DecoderInfo* info1 = decoder_database.GetDecoderInfo(pt1);
    const DecoderDatabase::DecoderInfo* info2 = decoder_database.GetDecoderInfo(pt2);
    return info1 && info2 && info1->SampleRateHz() == info2->SampleRateHz();
}

}  // namespace

PacketBuffer::PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer)
    : max_number_of_packets_(max_number_of_packets), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() { Flush(); }

void PacketBuffer::Flush() { buffer_.clear(); }

bool PacketBuffer::Empty() const { return buffer_.empty(); }

int PacketBuffer::InsertPacket(Packet&& packet) {
    // A one-element list gives the packet a node, which InsertNode can then splice or recycle like
    // any other.
    PacketList one;
    one.push_back(std::move(packet));
    return InsertNode(&one, one.begin());
}

int PacketBuffer::InsertNode(PacketList* from, PacketList::iterator node) {
    Packet& packet = *node;
    // This check comes before the capacity check, so an empty packet cannot cause a full buffer to
    // be flushed.
    if (packet.Empty()) {
        RTC_LOG(LS_WARNING) << "InsertPacket invalid packet";
        Recycle(from, node);
        return kInvalidPacket;
    }
    packet.waiting_time.emplace(*tick_timer_);

    int return_val = kOK;
    if (buffer_.size() >= max_number_of_packets_) {
        Flush();
        RTC_LOG(LS_WARNING) << "Packet buffer flushed";
        return_val = kFlushed;
    }

    // Walk from the tail: the new packet goes after the last packet it does not precede.
    auto rit = buffer_.rbegin();
    // With 100, 200, 300 buffered, a better-priority copy of 200 with the same sequence number
    // passes 300 and the old 200 and stops at 100. In-order arrivals stop at once. Between equal
    // timestamps, the sequence number is compared before the priority.
    while (rit != buffer_.rend() && packet < *rit) {
        ++rit;
    }
    // An existing packet with the same timestamp has at least this packet's priority.
    if (rit != buffer_.rend() && packet.timestamp == rit->timestamp) {
        // The dropped packet is not an error to the caller, and its node becomes a spare.
        Recycle(from, node);
        return return_val;
    }
    // base() is the element just after *rit in forward order, or begin() when the new packet
    // precedes the whole buffer.
    auto it = rit.base();
    // The packet after the position has the same timestamp but lower priority.
    if (it != buffer_.end() && packet.timestamp == it->timestamp) {
        // Step past the replaced node first: Recycle takes it out of buffer_, and `it` must still
        // point into buffer_ for the splice.
        const auto replaced = it++;
        Recycle(&buffer_, replaced);
    }
    // Splicing moves the node itself, so nothing is allocated or copied here.
    buffer_.splice(it, *from, node);
    return return_val;
}

int PacketBuffer::InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                                   std::optional<uint8_t>* current_rtp_payload_type,
                                   std::optional<uint8_t>* current_cng_rtp_payload_type) {
    bool flushed = false;
    while (!packet_list->empty()) {
        Packet& packet = packet_list->front();
        if (decoder_database.IsComfortNoise(packet.payload_type)) {
            if (*current_cng_rtp_payload_type &&
                **current_cng_rtp_payload_type != packet.payload_type) {
                // Forgetting the speech type lets the next speech packet set it without counting
                // as a change. Flushing before the insertion below keeps the packet that brought
                // the change, but drops those inserted earlier from the same list.
                current_rtp_payload_type->reset();
                Flush();
                flushed = true;
            }
            *current_cng_rtp_payload_type = packet.payload_type;
        } else if (!decoder_database.IsDtmf(packet.payload_type)) {
            // Speech must match the current speech type and share its sample rate with the current
            // comfort noise. DTMF packets skip both branches, so they neither flush nor alter the
            // current types.
            if ((*current_rtp_payload_type && **current_rtp_payload_type != packet.payload_type) ||
                (*current_cng_rtp_payload_type &&
                 !EqualSampleRates(packet.payload_type, **current_cng_rtp_payload_type,
                                   decoder_database))) {
                current_cng_rtp_payload_type->reset();
                Flush();
                flushed = true;
            }
            *current_rtp_payload_type = packet.payload_type;
        }
        // InsertNode takes the head off packet_list whatever it returns, which is what makes this
        // loop end. `packet` must not be used afterwards, as its node may have been emptied or
        // freed.
        const int return_val = InsertNode(packet_list, packet_list->begin());
        if (return_val == kFlushed) {
            flushed = true;
        } else if (return_val != kOK) {
            // One invalid packet abandons the rest of the list; packets inserted before it stay in
            // the buffer.
            packet_list->clear();
            return return_val;
        }
    }
    return flushed ? kFlushed : kOK;
}

int PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
    if (Empty()) {
        return kBufferEmpty;
    }
    if (!next_timestamp) {
        return kInvalidPointer;
    }
    *next_timestamp = buffer_.front().timestamp;
    return kOK;
}

int PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
    if (Empty()) {
        return kBufferEmpty;
    }
    if (!next_timestamp) {
        return kInvalidPointer;
    }
    for (const Packet& packet : buffer_) {
        if (packet.timestamp >= timestamp) {
            *next_timestamp = packet.timestamp;
            return kOK;
        }
    }
    return kNotFound;
}

const Packet* PacketBuffer::PeekNextPacket() const {
    return buffer_.empty() ? nullptr : &buffer_.front();
}

std::optional<Packet> PacketBuffer::GetNextPacket() {
    if (Empty()) {
        return std::nullopt;
    }
    std::optional<Packet> packet(std::move(buffer_.front()));
    // The moved-from packet still occupies the front node, so it has to be taken out separately.
    RecycleFront();
    return packet;
}

bool PacketBuffer::MoveNextPacketTo(PacketList* list) {
    if (Empty()) {
        return false;
    }
    list->splice(list->end(), buffer_, buffer_.begin());
    return true;
}

int PacketBuffer::DiscardNextPacket() {
    if (Empty()) {
        return kBufferEmpty;
    }
    RecycleFront();
    return kOK;
}

int PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples) {
    int discarded = 0;
    // The scan stops at the first packet that is not obsolete, even if obsolete ones follow.
    while (!Empty() && timestamp_limit != buffer_.front().timestamp &&
           IsObsoleteTimestamp(buffer_.front().timestamp, timestamp_limit, horizon_samples)) {
        RecycleFront();
        ++discarded;
    }
    return discarded;
}

int PacketBuffer::DiscardAllOldPackets(uint32_t timestamp_limit) {
    return DiscardOldPackets(timestamp_limit, 0);
}

void PacketBuffer::DiscardPacketsWithPayloadType(uint8_t payload_type) {
    buffer_.remove_if([payload_type](const Packet& p) { return p.payload_type == payload_type; });
}

size_t PacketBuffer::NumPacketsInBuffer() const { return buffer_.size(); }

// Packets without a frame, or whose frame reports zero duration, count as long as the last known
// one. Starting from 160, an unparsed packet, a 320-sample frame and a zero-duration frame give
// 160 + 320 + 320 = 800.
size_t PacketBuffer::NumSamplesInBuffer(size_t last_decoded_length) const {
    size_t num_samples = 0;
    size_t last_duration = last_decoded_length;
    for (const Packet& packet : buffer_) {
        if (packet.frame) {
            // Redundant copies overlap the primary audio; they add nothing.
            if (packet.priority != Packet::Priority(0, 0)) {
                continue;
            }
            const size_t duration = packet.frame->Duration();
            if (duration > 0) {
                last_duration = duration;
            }
        }
        num_samples += last_duration;
    }
    return num_samples;
}

void PacketBuffer::BufferStat(int* num_packets, int* max_num_packets) const {
    *num_packets = static_cast<int>(buffer_.size());
    *max_num_packets = static_cast<int>(max_number_of_packets_);
}

void PacketBuffer::TakeSpare(PacketList* list) {
    if (spares_.empty()) {
        list->emplace_back();
    } else {
        list->splice(list->end(), spares_, spares_.begin());
    }
}

void PacketBuffer::Recycle(PacketList* list, PacketList::iterator it) {
    if (spares_.size() >= kMaxSpares) {
        list->erase(it);
        return;
    }
    // The reset must cover each Packet field, since TakeSpare hands the node out as an empty
    // packet without clearing it again.
    Packet& p = *it;
    p.timestamp = 0;
    p.sequence_number = 0;
    p.payload_type = 0;
    p.payload.SetSize(0);
    p.priority = Packet::Priority();
    p.waiting_time.reset();
    p.frame.reset();
    spares_.splice(spares_.end(), *list, it);
}

void PacketBuffer::RecycleAll(PacketList* list) {
    while (!list->empty()) {
        Recycle(list, list->begin());
    }
}

void PacketBuffer::RecycleFront() { Recycle(&buffer_, buffer_.begin()); }

bool PacketBuffer::IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                       uint32_t horizon_samples) {
    // With limit 1000 and horizon 100, timestamp 950 is obsolete, but 900 and 850 are not: they
    // lie at or beyond the horizon.
    return IsNewerTimestamp(timestamp_limit, timestamp) &&
           (horizon_samples == 0 || IsNewerTimestamp(timestamp, timestamp_limit - horizon_samples));
}

}  // namespace webrtc
