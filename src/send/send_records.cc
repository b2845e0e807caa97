#include "send/send_records.h"

#include "send/transport_sequence_number.h"

namespace Plexa {

bool StampTransportSequence(TransportSequenceNumber* tsn, bool enabled, uint8_t* bytes, int size,
                            int64_t pos, uint16_t* number) {
    if (!enabled || tsn == nullptr || bytes == nullptr || pos <= 0 || pos + 2 > size) {
        return false;
    }
    *number = tsn->GetTranSeqNum();
    bytes[pos] = static_cast<uint8_t>(*number >> 8);
    bytes[pos + 1] = static_cast<uint8_t>(*number);
    return true;
}

void SendRecordLog::Add(const rtp_data_r& record) {
    osal::lock_guard<osal::mutex> g(mLock);
    mRecords.push_back(record);
    while (mRecords.size() > mCapacity) {
        mRecords.pop_front();
    }
}

bool SendRecordLog::Find(uint16_t transportSeq, rtp_data_r* out) {
    osal::lock_guard<osal::mutex> g(mLock);
    for (auto it = mRecords.rbegin(); it != mRecords.rend(); ++it) {
        if (it->transport_seq == transportSeq) {
            if (out != nullptr) {
                *out = *it;
            }
            return true;
        }
    }
    return false;
}

}  // namespace Plexa
