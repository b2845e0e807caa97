#pragma once

// The transport-wide sequence counter shared by a publisher's streams.

#include <cstdint>

#include "osal/osal.h"

namespace Plexa {

// One transport-wide sequence counter per publishing participant, shared by the audio sender
// and the pacer so that one feedback report covers both streams.
class TransportSequenceNumber {
public:
    TransportSequenceNumber() = default;
    virtual ~TransportSequenceNumber() = default;
    TransportSequenceNumber(const TransportSequenceNumber&) = delete;
    TransportSequenceNumber& operator=(const TransportSequenceNumber&) = delete;

    // Returns the current number and advances it; 65535 is followed by 0.
    uint16_t GetTranSeqNum();

private:
    osal::mutex mLock;
    uint16_t mSeqNum VEX_GUARDED_BY(mLock) = 0;
};

}  // namespace Plexa
