#pragma once

#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet.h"

namespace webrtc {

// Splits RFC 2198 redundancy payloads into one packet per block.
class RedPayloadSplitter {
public:
    RedPayloadSplitter() = default;
    RedPayloadSplitter(const RedPayloadSplitter&) = delete;
    RedPayloadSplitter& operator=(const RedPayloadSplitter&) = delete;
    virtual ~RedPayloadSplitter() = default;

    // Replaces each packet by its blocks, primary first. False when any packet was
    // malformed; such a packet keeps only the blocks that fitted before the fault.
    virtual bool SplitRed(PacketList* packet_list);

    // Removes packets whose payload type differs from the first speech packet's.
    virtual int CheckRedPayloads(PacketList* packet_list, const DecoderDatabase& decoder_database);
};

}  // namespace webrtc
