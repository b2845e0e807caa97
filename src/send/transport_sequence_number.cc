/*
 * Reads and advances the shared counter under one lock hold.
 */
#include "send/transport_sequence_number.h"

namespace Plexa {

uint16_t TransportSequenceNumber::GetTranSeqNum() {
    osal::lock_guard<osal::mutex> g(mLock);
    return mSeqNum++;
}

}  // namespace Plexa
