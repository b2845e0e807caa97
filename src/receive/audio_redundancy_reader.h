#pragma once

// Parsing of received audio redundancy packets (payload type 127) into their blocks.

#include <cstdint>
#include <vector>

namespace Plexa {

// One earlier frame carried in a redundancy packet (payload type 127).
struct AudioRedBlock {
    uint8_t payloadType = 0;
    // Primary RTP timestamp minus the block's (14 bits).
    uint32_t timestampOffset = 0;
    // Primary packet number minus the block's, modulo 256.
    uint8_t sequenceOffset = 0;
    const uint8_t* data = nullptr;
    int length = 0;
};

// The blocks of one redundancy packet, pointing into the packet's bytes.
struct AudioRedPayload {
    // The redundant blocks in packet order, as far as they fit in the packet.
    std::vector<AudioRedBlock> redundant;
    // True when the final one-byte header was reached; false when a block header or payload
    // ran past the end, and nothing after the listed blocks can be trusted.
    bool complete = false;
    uint8_t primaryPayloadType = 0;
    const uint8_t* primary = nullptr;
    int primaryLength = 0;
};

// Where the block area of a received redundancy packet of `length` RTP bytes lies: after the
// CSRCs and a one-byte-form (0xBEDE) extension, before the RTP padding. False for a packet of
// 12 bytes or less, a CSRC list or extension that does not end before the packet end, another
// extension profile, or a padding count larger than what follows the header.
bool FindAudioRedPayload(const uint8_t* rtp, int length, int* begin, int* end);

// Walks the block headers of the block area [data, data + length).
AudioRedPayload ReadAudioRedPayload(const uint8_t* data, int length);
// The same into `out`, whose block list keeps its storage from one packet to the next.
void ReadAudioRedPayload(const uint8_t* data, int length, AudioRedPayload* out);

}  // namespace Plexa
