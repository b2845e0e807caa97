/*
 * Keeps a bounded log of send records and finds them by 16-bit transport number, and stamps those
 * numbers into outgoing packets. Records live in a ring whose slots are also linked into hash
 * chains, so Add must keep ring and chains in step for Find to work. One lock covers both.
 */
#include "send/send_records.h"

#include "send/transport_sequence_number.h"

namespace Plexa {

bool StampTransportSequence(TransportSequenceNumber* tsn, bool enabled, uint8_t* bytes, int size,
                            int64_t pos, uint16_t* number) {
    // A `pos` of 0 stands for a packet without the field; *number stays untouched on false.
    if (!enabled || tsn == nullptr || bytes == nullptr || pos <= 0 || pos + 2 > size) {
        return false;
    }
    *number = tsn->GetTranSeqNum();
    bytes[pos] = static_cast<uint8_t>(*number >> 8);
    bytes[pos + 1] = static_cast<uint8_t>(*number);
    return true;
}

namespace {

// Sequence numbers arrive mostly in order, so masking the low bits spreads a full log over
// the buckets about one record each.
size_t BucketCount(size_t capacity) {
    // A capacity of 1000 gives 1024 buckets and a mask of 1023.
    size_t buckets = 1;
    while (buckets < capacity) {
        buckets <<= 1;
    }
    return buckets;
}

}  // namespace

SendRecordLog::SendRecordLog(size_t capacity)
    : mCapacity(capacity), mMask(BucketCount(capacity) - 1) {
    osal::lock_guard<osal::mutex> g(mLock);
    mRing.resize(capacity);
    mNext.assign(capacity, kNone);
    mHeads.assign(mMask + 1, kNone);
}

void SendRecordLog::Unlink(size_t slot) {
    int32_t* link = &mHeads[Bucket(mRing[slot].transport_seq)];
    while (*link != kNone && static_cast<size_t>(*link) != slot) {
        link = &mNext[static_cast<size_t>(*link)];
    }
    if (*link != kNone) {
        *link = mNext[slot];
    }
}

void SendRecordLog::Add(const rtp_data_r& record) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mCapacity == 0) {
        return;
    }
    size_t slot = (mOldest + mCount) % mCapacity;
    if (mCount == mCapacity) {
        // The oldest record is the last of its chain: everything linked before it is newer.
        slot = mOldest;
        // Must run before the slot is overwritten, since Unlink finds the chain through the old
        // record's number.
        Unlink(slot);
        mOldest = (mOldest + 1) % mCapacity;
    } else {
        ++mCount;
    }
    mRing[slot] = record;
    int32_t& head = mHeads[Bucket(record.transport_seq)];
    mNext[slot] = head;
    head = static_cast<int32_t>(slot);
}

bool SendRecordLog::Find(uint16_t transportSeq, rtp_data_r* out) {
    osal::lock_guard<osal::mutex> g(mLock);
    if (mCapacity == 0) {
        return false;
    }
    for (int32_t slot = mHeads[Bucket(transportSeq)]; slot != kNone;
         slot = mNext[static_cast<size_t>(slot)]) {
        const rtp_data_r& r = mRing[static_cast<size_t>(slot)];
        // Different numbers can share a chain: with 1024 buckets, 5 and 1029 do.
        if (r.transport_seq == transportSeq) {
            if (out != nullptr) {
                *out = r;
            }
            return true;
        }
    }
    return false;
}

}  // namespace Plexa
