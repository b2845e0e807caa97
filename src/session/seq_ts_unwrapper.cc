/*
 * Extends RTP counters by adding the distance from the last raw value to the last unwrapped
 * result. The two check functions tell whether that distance crosses a wrap, and one span is then
 * added or taken away. Unwrap moves the reference to the new value, even an older one, while
 * UnwrapNoUpdate only reads it.
 */
#include "session/seq_ts_unwrapper.h"

namespace Plexa {

namespace {

constexpr uint64_t kTsSpan = uint64_t{1} << 32;
constexpr uint64_t kSeqSpan = uint64_t{1} << 16;

}  // namespace

// The shorter way round decides, so a step must stay under 2^31 to be told apart. A step of
// exactly 2^31 yields 0 either way, since its signed form is negative.
int CheckForWrapArounds(uint32_t current, uint32_t last) {
    if (current < last) {
        if (static_cast<int32_t>(current - last) > 0) {
            return 1;
        }
    } else if (static_cast<int32_t>(last - current) > 0) {
        return -1;
    }
    return 0;
}

int CheckForWrapAroundsShort(uint16_t current, uint16_t last) {
    if (current < last) {
        if (static_cast<int16_t>(static_cast<uint16_t>(current - last)) > 0) {
            return 1;
        }
    } else if (static_cast<int16_t>(static_cast<uint16_t>(last - current)) > 0) {
        return -1;
    }
    return 0;
}

// Unsigned arithmetic: a value unwrapped below zero (only possible without the offset) wraps
// instead of overflowing a signed type.
uint64_t SeqTsUnwrapper::UnwrapTimestamp(uint32_t timestamp) const {
    uint64_t value = mLastUnwrappedTs + timestamp - static_cast<uint64_t>(mLastTs);
    const int wrap = CheckForWrapArounds(timestamp, mLastTs);
    if (wrap > 0) {
        value += kTsSpan;
    } else if (wrap < 0) {
        value -= kTsSpan;
    }
    return value;
}

void SeqTsUnwrapper::Unwrap(uint32_t timestamp, uint16_t sequence_number,
                            uint64_t* unwrapped_timestamp, uint64_t* unwrapped_sequence_number) {
    uint64_t ts;
    uint64_t seq;
    if (mFirst) {
        ts = mOffset ? timestamp + kTsSpan : timestamp;
        seq = mOffset ? sequence_number + kSeqSpan : sequence_number;
        mFirst = false;
    } else {
        ts = UnwrapTimestamp(timestamp);
        // With 65530 last unwrapped to 131066, a new 5 first gives 65541; the forward wrap adds
        // 65536 and makes it 131077, 11 further on.
        seq = mLastUnwrappedSeq + sequence_number - static_cast<uint64_t>(mLastSeq);
        const int wrap = CheckForWrapAroundsShort(sequence_number, mLastSeq);
        if (wrap > 0) {
            seq += kSeqSpan;
        } else if (wrap < 0) {
            seq -= kSeqSpan;
        }
    }
    mLastUnwrappedTs = ts;
    mLastTs = timestamp;
    mLastUnwrappedSeq = seq;
    mLastSeq = sequence_number;
    *unwrapped_timestamp = ts;
    *unwrapped_sequence_number = seq;
}

void SeqTsUnwrapper::UnwrapNoUpdate(uint32_t timestamp, uint64_t* unwrapped_timestamp) const {
    *unwrapped_timestamp = mFirst ? timestamp + kTsSpan : UnwrapTimestamp(timestamp);
}

// Keeps mOffset as set. mFirst makes the next Unwrap start afresh instead of measuring from the
// zeroed references.
void SeqTsUnwrapper::Reset() {
    mLastUnwrappedSeq = 0;
    mLastSeq = 0;
    mLastUnwrappedTs = 0;
    mLastTs = 0;
    mFirst = true;
}

}  // namespace Plexa
