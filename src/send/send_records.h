#pragma once

// Per-packet send records that transport-wide feedback is matched against.

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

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
//
// Every feedback number is looked up in the video log and then the audio log, so most
// look-ups of a log miss: records sit in a ring and are reached through hash chains on the
// number (newest first in a chain), not by a scan of the ring.
class SendRecordLog {
public:
    explicit SendRecordLog(size_t capacity);
    SendRecordLog(const SendRecordLog&) = delete;
    SendRecordLog& operator=(const SendRecordLog&) = delete;

    void Add(const rtp_data_r& record) VEX_EXCLUDES(mLock);
    // Copies the newest record with that number into *out (when given); false when none.
    bool Find(uint16_t transportSeq, rtp_data_r* out) VEX_EXCLUDES(mLock);

private:
    static constexpr int32_t kNone = -1;
    size_t Bucket(uint16_t transportSeq) const { return transportSeq & mMask; }
    void Unlink(size_t slot) VEX_REQUIRES(mLock);

    const size_t mCapacity;
    // Bucket count minus one; the count is a power of two.
    const size_t mMask;
    osal::mutex mLock;
    std::vector<rtp_data_r> mRing VEX_GUARDED_BY(mLock);
    // Per ring slot: the next older slot of the same chain.
    std::vector<int32_t> mNext VEX_GUARDED_BY(mLock);
    // Per bucket: the newest slot of its chain.
    std::vector<int32_t> mHeads VEX_GUARDED_BY(mLock);
    size_t mOldest VEX_GUARDED_BY(mLock) = 0;
    size_t mCount VEX_GUARDED_BY(mLock) = 0;
};

}  // namespace Plexa
