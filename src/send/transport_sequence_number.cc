#include "send/transport_sequence_number.h"

namespace Plexa {

uint16_t TransportSequenceNumber::GetTranSeqNum() {
    mLock.lock();
    uint16_t number = mSeqNum++;
    mLock.unlock();
    return number;
}

}  // namespace Plexa
