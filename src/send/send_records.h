#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "osal/osal.h"

namespace Plexa {

class TransportSequenceNumber;

// Send record of one packet, kept for transport-wide feedback and, for video, for the loss
// left after retransmission.
struct rtp_data_r {
    uint16_t transport_seq = 0;
    int rtp_seq = 0;
    bool received = false;
    bool recovered = false;
    bool lost = false;
    int size = 0;
    int64_t send_time_ms = 0;
    // Transport sequence numbers of later retransmissions of the same RTP packet.
    std::list<uint16_t> retransmissions;
};

// Takes the next transport-wide sequence number into *number and writes it, big-endian, into
// the two bytes at `pos` of an outgoing packet (the audio sender and the pacer share one
// counter, so one feedback report covers both). Without a counter, when not enabled, or when
// the packet has no room at `pos`, nothing is taken or written and false is returned.
bool StampTransportSequence(TransportSequenceNumber* tsn, bool enabled, uint8_t* bytes, int size,
                            int64_t pos, uint16_t* number);

// The newest send records of one sender, looked up by transport-wide sequence number when
// feedback arrives. Beyond the capacity the oldest record goes.
class SendRecordLog {
public:
    explicit SendRecordLog(size_t capacity) : mCapacity(capacity) {}
    SendRecordLog(const SendRecordLog&) = delete;
    SendRecordLog& operator=(const SendRecordLog&) = delete;

    void Add(const rtp_data_r& record) VEX_EXCLUDES(mLock);
    // Copies the newest record with that number into *out (when given); false when none.
    bool Find(uint16_t transportSeq, rtp_data_r* out) VEX_EXCLUDES(mLock);

private:
    const size_t mCapacity;
    osal::mutex mLock;
    std::list<rtp_data_r> mRecords VEX_GUARDED_BY(mLock);
};

}  // namespace Plexa
