#pragma once

// Unwrapping of RTP sequence numbers and timestamps to 64 bits.

#include <cstdint>

namespace Plexa {

// 1 when `current` wrapped forward past `last`, -1 for a backward wrap, else 0.
int CheckForWrapArounds(uint32_t current, uint32_t last);
int CheckForWrapAroundsShort(uint16_t current, uint16_t last);

// Extends 16-bit sequence numbers and 32-bit RTP timestamps to 64 bits, taking each new value
// as the one nearest to the last.
class SeqTsUnwrapper {
public:
    SeqTsUnwrapper() = default;

    void Unwrap(uint32_t timestamp, uint16_t sequence_number, uint64_t* unwrapped_timestamp,
                uint64_t* unwrapped_sequence_number);
    void UnwrapNoUpdate(uint32_t timestamp, uint64_t* unwrapped_timestamp) const;
    void Reset();
    // With the offset the first values start above 2^32 and 2^16, so that numbers before
    // the first packet stay positive.
    void OpenOffet(bool enable) { mOffset = enable; }

private:
    uint64_t UnwrapTimestamp(uint32_t timestamp) const;

    uint64_t mLastUnwrappedSeq = 0;
    uint16_t mLastSeq = 0;
    uint64_t mLastUnwrappedTs = 0;
    uint32_t mLastTs = 0;
    bool mFirst = true;
    bool mOffset = true;
};

}  // namespace Plexa
