#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "playout/base/tick_timer.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet.h"

namespace webrtc {

// Received, not yet decoded packets sorted by timestamp, one packet per timestamp.
class PacketBuffer {
public:
    enum BufferReturnCodes {
        kOK = 0,
        kFlushed = 1,
        kNotFound = 2,
        kBufferEmpty = 3,
        kInvalidPacket = 4,
        kInvalidPointer = 5,
    };

    PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer);
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;
    virtual ~PacketBuffer();

    virtual void Flush();
    virtual bool Empty() const;
    // A full buffer is flushed before the packet goes in (kFlushed).
    virtual int InsertPacket(Packet&& packet);
    // Flushes on a change of speech or comfort-noise payload type.
    virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                                 std::optional<uint8_t>* current_rtp_payload_type,
                                 std::optional<uint8_t>* current_cng_rtp_payload_type);
    virtual int NextTimestamp(uint32_t* next_timestamp) const;
    // First timestamp >= `timestamp`, compared without wrap-around.
    virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
    virtual const Packet* PeekNextPacket() const;
    virtual std::optional<Packet> GetNextPacket();
    virtual int DiscardNextPacket();
    // Removes obsolete packets from the head; returns how many.
    virtual int DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples);
    virtual int DiscardAllOldPackets(uint32_t timestamp_limit);
    virtual void DiscardPacketsWithPayloadType(uint8_t payload_type);
    virtual size_t NumPacketsInBuffer() const;
    virtual size_t NumSamplesInBuffer(size_t last_decoded_length) const;
    virtual void BufferStat(int* num_packets, int* max_num_packets) const;

    // Packet records are reused so that a steady stream needs no new list nodes: a packet's
    // node goes from the spares through the caller's lists into the buffer, and back.
    // Appends an empty packet to `list`, a spare one when there is one.
    void TakeSpare(PacketList* list);
    // Empties *it (its payload keeps its room) and keeps its node as a spare.
    void Recycle(PacketList* list, PacketList::iterator it);
    void RecycleAll(PacketList* list);
    // Moves the next packet, node and all, to the end of `list`; false when the buffer is empty.
    bool MoveNextPacketTo(PacketList* list);

    // True when `timestamp_limit` is newer than `timestamp` and, unless `horizon_samples` is
    // 0, `timestamp` is newer than timestamp_limit - horizon_samples.
    static bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                    uint32_t horizon_samples);

private:
    // Spares beyond this many are freed: a drained burst does not keep its memory.
    static constexpr size_t kMaxSpares = 64;

    // Inserts the packet at `node` of `from`, which loses the node either way.
    int InsertNode(PacketList* from, PacketList::iterator node);
    void RecycleFront();

    const size_t max_number_of_packets_;
    PacketList buffer_;
    PacketList spares_;
    const TickTimer* const tick_timer_;
};

}  // namespace webrtc
