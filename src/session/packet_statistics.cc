/*
 * Tracks the reception of RTP streams. Each packet is unwrapped and counted under mCounterLock,
 * then recorded under mWindowLock in a sliding window where missing sequence numbers hold gap
 * records. The NACK methods work on those gaps, while reports give the counters' growth since the
 * last call for the same slot. mCounterLock is taken before mWindowLock where both are held, so
 * code holding the window lock must not ask for the counters. The second class pairs an audio with
 * a video stream and adds a check for timestamps running backwards and the round-trip time.
 */
#include "session/packet_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/engine_service.h"

namespace Plexa {

namespace {

// The fixed part of an RTP header; the sequence number at byte 2 and the timestamp at byte 4 lie
// inside it.
constexpr size_t kRtpHeaderLength = 12;
constexpr uint64_t kFrontGapRecords = 19;
constexpr int32_t kMaxNacksPerPacket = 10;
constexpr uint64_t kSeqOffset = uint64_t{1} << 16;
// Caps the lost count at 24 bits, the width of that field in an RTCP report block.
constexpr uint32_t kMaxReportedLost = 0xFFFFFF;
constexpr int kDefaultClockRate = 90000;

// Only prints: the caller carries on after a failed check.
void PrintAssertFail(const char* where, int line) {
    std::printf("ASSERT FAIL %s:%d\n", where, line);
}

// RTP fields are big-endian: bytes 0x12 0x34 read as 0x1234 on any host.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool ValidSlot(int slot) { return slot >= 0 && slot < PacketStatistcs::kReportSlots; }

}  // namespace

// The window holds at least one record, and the ring gets one place more because a new packet is
// pushed before the last trim. mWindowSize must be declared ahead of mWindow, which is built from
// it.
PacketStatistcs::PacketStatistcs(vexqorm::EngineServiceContext* ctx, int window_size)
    : mFirst(true),
      mLastRxTime(OS_GetTickCount()),
      mReceivedCount(0),
      mHighestSeq(0),
      mBaseSeq(0),
      mByteCount(0),
      mPrevTransit(0),
      mJitter(0.0),
      mClockRate(kDefaultClockRate),
      mWindowSize(static_cast<size_t>(std::max(window_size, 1))),
      mWindow(mWindowSize + 1),
      mContext(ctx),
      mWindowFloor(0),
      mInOrderCount(0) {
    mUnwrapper.OpenOffet(true);
}

PacketStatistcs::~PacketStatistcs() = default;

// Returns false for null or short data and leaves the outputs unset. Otherwise both output
// pointers are written, so neither may be null.
bool PacketStatistcs::onOneRtpPacket(const uint8_t* data, size_t length, uint64_t* unwrapped_seq,
                                     uint64_t* unwrapped_ts, int64_t receive_ms) {
    if (data == nullptr || length < kRtpHeaderLength) {
        return false;
    }
    osal::lock_guard<osal::mutex> counters(mCounterLock);
    mLastRxTime = receive_ms;
    // Duplicates and late packets count too, so within a report interval more packets can be
    // received than expected.
    mReceivedCount++;
    const uint16_t seq = ReadU16(data + 2);
    const uint32_t ts = ReadU32(data + 4);
    uint64_t useq = 0;
    uint64_t uts = 0;
    mUnwrapper.Unwrap(ts, seq, &uts, &useq);
    mByteCount += static_cast<int64_t>(length);

    rtp_info_update(seq, ts, useq, uts, receive_ms);

    // Arrival time in the stream's timestamp units minus its timestamp (RFC 3550 transit).
    const int64_t transit = receive_ms * mClockRate / 1000 - static_cast<int64_t>(uts);
    // The first packet fixes the base for the expected count. It has no predecessor to compare
    // with, so the jitter starts with the second one.
    if (mFirst) {
        mBaseSeq = useq;
        mHighestSeq = useq;
        mFirst = false;
    } else {
        // Only packets that advance the highest number count as in order: after 5, the arrivals 7
        // and 6 add one, for the 7.
        if (useq > mHighestSeq) {
            mHighestSeq = useq;
            mInOrderCount++;
        }
        // The RFC 3550 estimator moves a sixteenth of the way to each new sample: from jitter 0, a
        // transit change of 160 ticks gives 10.
        const double sample = std::fabs(static_cast<double>(transit - mPrevTransit));
        mJitter += (sample - mJitter) / 16.0;
    }
    mPrevTransit = transit;
    *unwrapped_seq = useq;
    *unwrapped_ts = uts;
    return true;
}

namespace {
constexpr size_t kFirstRingCapacity = 64;
}  // namespace

// With a limit of 601 the capacity goes 64, 128, 256, 512, 601; with a limit of 51 the first
// allocation is already 51.
void PacketStatistcs::RecordRing::GrowIfFull() {
    if (mSize < mSlots.size()) {
        return;
    }
    const size_t doubled = mSlots.empty() ? kFirstRingCapacity : 2 * mSlots.size();
    // At least one slot more, so a push past the limit still keeps every record.
    Reallocate(std::min(doubled, std::max(mLimit, mSlots.size() + 1)));
}

// A window that filled before the first frames went out (a video window holds 600 records)
// shrinks back once it is trimmed, so the connection does not keep that memory; the quarter
// threshold keeps a steady window from growing and shrinking in turn.
void PacketStatistcs::RecordRing::ShrinkIfSparse() {
    // A ring of 601 slots drops to 300 once 150 records are left, which leaves half of the new
    // ring free. At 64 slots or fewer nothing shrinks.
    if (mSlots.size() <= kFirstRingCapacity || mSize > mSlots.size() / 4) {
        return;
    }
    Reallocate(std::max(kFirstRingCapacity, mSlots.size() / 2));
}

// Copies the records oldest first, so the head can restart at slot 0. The capacity must be at
// least mSize, and references to records are invalid afterwards.
void PacketStatistcs::RecordRing::Reallocate(size_t capacity) {
    std::vector<pack_info> slots(capacity);
    for (size_t i = 0; i < mSize; ++i) {
        slots[i] = (*this)[i];
    }
    mSlots.swap(slots);
    mHead = 0;
}

// Room must be made before mSize grows, and mSize must grow before back() names the new slot. The
// record must not refer into this ring, since growing frees the old slots.
void PacketStatistcs::RecordRing::push_back(const pack_info& record) {
    GrowIfFull();
    ++mSize;
    back() = record;
    mMissing += record.mReceiveCount == 0 ? 1 : 0;
}

void PacketStatistcs::RecordRing::push_front(const pack_info& record) {
    GrowIfFull();
    // Steps back with wrap: from head 0 in a ring of 64 slots the new head is 63.
    mHead = mHead == 0 ? mSlots.size() - 1 : mHead - 1;
    ++mSize;
    front() = record;
    mMissing += record.mReceiveCount == 0 ? 1 : 0;
}

// The ring must not be empty. The missing count is corrected while front() still names the record
// being dropped.
void PacketStatistcs::RecordRing::pop_front() {
    mMissing -= front().mReceiveCount == 0 ? 1 : 0;
    mHead = mHead + 1 == mSlots.size() ? 0 : mHead + 1;
    --mSize;
    ShrinkIfSparse();
}

// Arrivals for stored records must go through here, so that mMissing stays equal to the number of
// records with a receive count of 0. Only the first arrival lowers it.
void PacketStatistcs::RecordRing::Receive(pack_info& record) {
    mMissing -= record.mReceiveCount == 0 ? 1 : 0;
    record.mReceiveCount++;
}

// The gap mark stays set when the packet arrives later; output_nack_evaluation tells recovered
// packets from ordinary ones by it.
PacketStatistcs::pack_info PacketStatistcs::MakeGap(uint16_t seq, uint64_t unwrapped_seq) {
    pack_info gap;
    gap.mSeq = seq;
    gap.mUnwrappedSeq = unwrapped_seq;
    gap.mIsGap = true;
    return gap;
}

// A record that was never received has to be a gap; anything else means the window's bookkeeping
// is broken.
void PacketStatistcs::DropOldest() {
    const pack_info& oldest = mWindow.front();
    if (oldest.mReceiveCount == 0 && !oldest.mIsGap) {
        PrintAssertFail("rtp_info_update", __LINE__);
    }
    mWindow.pop_front();
}

// Gap records are only made for the places that stay inside the window, so one packet far
// ahead of (or behind) the window costs at most one window of records.
void PacketStatistcs::rtp_info_update(uint16_t seq, uint32_t ts, uint64_t unwrapped_seq,
                                      uint64_t unwrapped_ts, int64_t receive_ms) {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    // Numbers up to the floor are finished with, so a late packet cannot reopen the trimmed part.
    // A floor of 0 means none was set.
    if (mWindowFloor != 0 && unwrapped_seq <= mWindowFloor) {
        return;
    }
    pack_info packet;
    packet.mSeq = seq;
    packet.mTs = ts;
    packet.mUnwrappedSeq = unwrapped_seq;
    packet.mUnwrappedTs = unwrapped_ts;
    packet.mReceiveCount = 1;
    packet.mFirstRxTime = receive_ms;

    if (mWindow.empty()) {
        // With a floor already set, no gaps are made before the first packet, as they could fall
        // at or below it.
        if (mWindowFloor == 0) {
            // The packets just before the first one become NACK candidates too.
            const uint64_t gaps =
                std::min<uint64_t>({kFrontGapRecords, unwrapped_seq, mWindowSize - 1});
            // In a window of 600, a first packet with sequence number 100 gets gaps 81 to 99 in
            // front of it. The bound by unwrapped_seq keeps the subtraction from going below 0,
            // while the 16-bit number may wrap: 5 - 19 becomes 65522.
            for (uint64_t i = gaps; i > 0; --i) {
                mWindow.push_back(MakeGap(static_cast<uint16_t>(seq - i), unwrapped_seq - i));
            }
        }
        mWindow.push_back(packet);
        return;
    }

    const uint64_t first = mWindow.front().mUnwrappedSeq;
    const uint64_t last = mWindow.back().mUnwrappedSeq;
    if (unwrapped_seq < first) {
        // Records put in front are the oldest, so only as many as there is room for survive.
        const uint64_t distance = first - unwrapped_seq;
        // The inner minimum keeps the unsigned subtraction from wrapping.
        const uint64_t room = mWindowSize - std::min(mWindowSize, mWindow.size());
        const uint64_t count = std::min(distance, room);
        const uint16_t first_seq = mWindow.front().mSeq;
        // With the front at 100, packet 95 and room for 3, the records 99, 98 and 97 are added as
        // gaps and the packet itself is not stored. It goes in only when the whole distance fits.
        for (uint64_t i = 1; i <= count; ++i) {
            if (i == distance) {
                mWindow.push_front(packet);
            } else {
                mWindow.push_front(MakeGap(static_cast<uint16_t>(first_seq - i), first - i));
            }
        }
    } else if (unwrapped_seq > last) {
        const uint64_t distance = unwrapped_seq - last;
        const uint16_t last_seq = mWindow.back().mSeq;
        uint64_t start = 1;
        // The jump leaves no old record inside the window. With size 600, last 1000 and packet
        // 2000, start is 401: gaps 1401 to 1999 and the packet make 600 records.
        if (distance >= mWindowSize) {
            while (!mWindow.empty()) {
                DropOldest();
            }
            start = distance - mWindowSize + 1;
        }
        // Dropping the oldest as the new ones come drops the same records as trimming after the
        // run, and the ring never holds more than one record past the window.
        for (uint64_t i = start; i < distance; ++i) {
            if (mWindow.size() > mWindowSize) {
                DropOldest();
            }
            mWindow.push_back(MakeGap(static_cast<uint16_t>(last_seq + i), last + i));
        }
        if (mWindow.size() > mWindowSize) {
            DropOldest();
        }
        mWindow.push_back(packet);
    } else {
        // Records are consecutive, so the distance from the front is the index. This is either a
        // gap being filled or a repeat of a packet already held.
        pack_info& record = mWindow[static_cast<size_t>(unwrapped_seq - first)];
        if (record.mSeq != seq || record.mUnwrappedSeq != unwrapped_seq) {
            PrintAssertFail("rtp_info_update", __LINE__);
        }
        record.mSeq = seq;
        record.mTs = ts;
        record.mUnwrappedSeq = unwrapped_seq;
        record.mUnwrappedTs = unwrapped_ts;
        mWindow.Receive(record);
        // Set when a gap is filled; repeats keep the time of the first arrival.
        if (record.mReceiveCount == 1) {
            record.mFirstRxTime = receive_ms;
        }
    }
    // The push of a packet ahead of the window can leave one record too many.
    while (mWindow.size() > mWindowSize) {
        DropOldest();
    }
}

// Each slot keeps its own marks, so readers on different slots get independent intervals. A bad
// slot leaves the outputs untouched.
void PacketStatistcs::getReport(int slot, uint8_t& fraction_lost, uint32_t& lost,
                                uint32_t& ext_highest_seq, uint32_t& jitter, uint64_t& expected,
                                uint64_t& received, uint64_t& bytes) {
    if (!ValidSlot(slot)) {
        return;
    }
    {
        osal::lock_guard<osal::mutex> counters(mCounterLock);
        // Nothing is expected before the first packet fixes the base.
        const int64_t expected_total =
            mFirst ? 0 : static_cast<int64_t>(mHighestSeq - mBaseSeq + 1);
        const int64_t expected_interval = expected_total - mExpectedMarks[slot];
        mExpectedMarks[slot] = expected_total;
        const int64_t received_interval = mReceivedCount - mReceivedMarks[slot];
        mReceivedMarks[slot] = mReceivedCount;
        // Duplicates can push the received count above the expected one, which counts as no loss.
        const int64_t lost_interval = std::max<int64_t>(expected_interval - received_interval, 0);

        fraction_lost = 0;
        // With 100 expected and 90 received, 10 * 256 / 100 gives 25, the loss as a fraction of
        // 256.
        if (expected_interval > 0 && lost_interval > 0) {
            // A whole interval lost is 255/256, the largest value the field holds.
            fraction_lost = static_cast<uint8_t>(
                std::min<int64_t>(lost_interval * 256 / expected_interval, 255));
        }
        lost = static_cast<uint32_t>(std::min<int64_t>(lost_interval, kMaxReportedLost));
        // Takes the unwrap offset off again: an unwrapped 65636 is reported as 100.
        ext_highest_seq = mFirst ? 0 : static_cast<uint32_t>(mHighestSeq - kSeqOffset);
        jitter = static_cast<uint32_t>(mJitter);
        expected = static_cast<uint64_t>(expected_interval);
        received = static_cast<uint64_t>(received_interval);
        bytes = static_cast<uint64_t>(mByteCount - mByteMarks[slot]);
        mByteMarks[slot] = mByteCount;
    }
    // Runs after mCounterLock is released, so the window scan and the log do not hold up the
    // counters.
    if (slot == 0) {
        output_nack_evaluation();
    }
}

// Late and retransmitted packets count as lost here, because only in-order arrivals are compared:
// 100 expected and 95 in order give 0.05. The call moves the same expected mark as getReport, so a
// slot should serve only one of the two.
float PacketStatistcs::getLossRateInInterval(int slot) {
    if (!ValidSlot(slot)) {
        return -1.0f;
    }
    osal::lock_guard<osal::mutex> counters(mCounterLock);
    const int64_t expected_total = mFirst ? 0 : static_cast<int64_t>(mHighestSeq - mBaseSeq + 1);
    const int64_t expected_interval = expected_total - mExpectedMarks[slot];
    mExpectedMarks[slot] = expected_total;
    const int64_t in_order_interval = mInOrderCount - mInOrderMarks[slot];
    mInOrderMarks[slot] = mInOrderCount;
    // No new numbers since the last call; this also keeps the division below from a zero divisor.
    if (expected_interval <= 0) {
        return 0.0f;
    }
    const float rate =
        1.0f - static_cast<float>(in_order_interval) / static_cast<float>(expected_interval);
    return std::max(rate, 0.0f);
}

// Lists every missing number, oldest first, whether or not it is due for another request;
// update_nack_time decides that for each number.
std::vector<uint16_t> PacketStatistcs::GetNackList() {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    std::vector<uint16_t> list;
    if (mWindow.missing() == 0) {
        return list;
    }
    for (size_t i = 0; i < mWindow.size(); ++i) {
        if (mWindow[i].mReceiveCount == 0) {
            list.push_back(mWindow[i].mSeq);
        }
    }
    return list;
}

bool PacketStatistcs::HasMissingPackets() {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    return mWindow.missing() > 0;
}

// True means the packet may be requested now, and the request is already recorded by then, so call
// it only when a NACK will follow.
bool PacketStatistcs::update_nack_time(uint16_t seq, int64_t now_ms, int64_t min_interval_ms,
                                       int64_t budget_ms) {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    if (mWindow.empty()) {
        return false;
    }
    // The window has no holes and its 16-bit numbers count up from the first with wrap, so the
    // 16-bit distance from the first is the place of the oldest record of `seq`, wrapped or not.
    const size_t offset = static_cast<uint16_t>(seq - mWindow.front().mSeq);
    // With the front at 65530, number 4 has offset 10. A number older than the front wraps to a
    // large offset, such as 65535 for the one just before it, and is refused.
    if (offset >= mWindow.size()) {
        return false;
    }
    pack_info* record = &mWindow[offset];
    if (record->mReceiveCount != 0 || record->mNackCount >= kMaxNacksPerPacket) {
        return false;
    }
    if (record->mLastNackTime != 0 && now_ms - record->mLastNackTime < min_interval_ms) {
        return false;
    }
    // The budget runs from the first request: with a budget of 200 ms and an interval of 20,
    // requests are refused from 180 ms on.
    if (record->mFirstNackTime != 0 &&
        now_ms - record->mFirstNackTime >= budget_ms - min_interval_ms) {
        return false;
    }
    // Only the first request of a record enters mAsked. Once the list holds mWindowSize numbers,
    // new ones overwrite old entries in turn.
    if (record->mFirstNackTime == 0) {
        record->mFirstNackTime = now_ms;
        if (mAsked.size() < mWindowSize) {
            mAsked.push_back(record->mUnwrappedSeq);
        } else {
            mAsked[mAskedNext] = record->mUnwrappedSeq;
            mAskedNext = (mAskedNext + 1) % mWindowSize;
        }
    }
    record->mLastNackTime = now_ms;
    record->mNackCount++;
    return true;
}

// Also answers for packets whose records have left the window, as mAsked is not trimmed with it.
bool PacketStatistcs::AskedFor(uint64_t unwrapped_seq) {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    return std::find(mAsked.begin(), mAsked.end(), unwrapped_seq) != mAsked.end();
}

// The floor only rises. With records 69998 to 70002, a floor of 70000 leaves 70001 and 70002.
void PacketStatistcs::SetWindowMinSeq(uint64_t unwrapped_seq) {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    if (unwrapped_seq <= mWindowFloor) {
        return;
    }
    mWindowFloor = unwrapped_seq;
    // The last record stays even below the floor, so the next packet's distance, and with it the
    // gaps, can still be measured.
    while (mWindow.size() > 1 && mWindow.front().mUnwrappedSeq <= mWindowFloor) {
        mWindow.pop_front();
    }
}

// Trims by timestamp without raising the floor, so a late packet may still be put back in front.
// One record is kept here as well.
void PacketStatistcs::SetWindowMinUts(int64_t unwrapped_ts) {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    const uint64_t bound = static_cast<uint64_t>(unwrapped_ts);
    while (mWindow.size() > 1 && mWindow.front().mUnwrappedTs <= bound) {
        mWindow.pop_front();
    }
}

int64_t PacketStatistcs::GetLastRxTime() {
    osal::lock_guard<osal::mutex> counters(mCounterLock);
    return mLastRxTime;
}

// Needs mCounterLock because onOneRtpPacket uses the same unwrapper under it.
uint64_t PacketStatistcs::unwrap_ts(uint32_t timestamp) {
    osal::lock_guard<osal::mutex> counters(mCounterLock);
    uint64_t unwrapped = 0;
    mUnwrapper.UnwrapNoUpdate(timestamp, &unwrapped);
    return unwrapped;
}

void PacketStatistcs::SetClockRate(int hz) {
    if (hz <= 0) {
        return;
    }
    osal::lock_guard<osal::mutex> counters(mCounterLock);
    mClockRate = hz;
}

// Example: 20 gaps of which 15 were filled by 18 arrivals give a recovery of 0.75 and an
// efficiency of 0.83; repeated arrivals lower the efficiency.
void PacketStatistcs::output_nack_evaluation() {
    int length = 0;
    int64_t lost = 0;
    int64_t recovered = 0;
    int64_t receive_sum = 0;
    {
        osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
        length = static_cast<int>(mWindow.size());
        // Looks at the oldest two thirds, 400 of 600 records, since gaps in the newest third may
        // still be filled.
        const size_t range = mWindow.size() * 2 / 3;
        for (size_t i = 0; i < range; ++i) {
            const pack_info& record = mWindow[i];
            if (record.mIsGap) {
                lost++;
                if (record.mReceiveCount > 0) {
                    recovered++;
                }
                receive_sum += record.mReceiveCount;
            } else if (record.mReceiveCount != 1) {
                PrintAssertFail("output_nack_evaluation", __LINE__);
            }
        }
    }
    const double ratio = lost == 0 ? 0.0 : static_cast<double>(recovered) / lost;
    const double efficiency = receive_sum == 0 ? 0.0 : static_cast<double>(recovered) / receive_sum;
    vexqorm::EngineService::MyPrintf(
        mContext, vexqorm::EngineService::kLogInfo,
        "Check range: %3d packets, lost %3lld, recovered %3lld (%.2f), efficiency %.2f\n", length,
        static_cast<long long>(lost), static_cast<long long>(recovered), ratio, efficiency);
}

// Returns a copy, oldest first, which the caller can read without the window lock.
std::vector<PacketStatistcs::pack_info> PacketStatistcs::GetWindow() {
    osal::lock_guard<osal::recursive_mutex> window(mWindowLock);
    std::vector<pack_info> records;
    records.reserve(mWindow.size());
    for (size_t i = 0; i < mWindow.size(); ++i) {
        records.push_back(mWindow[i]);
    }
    return records;
}

}  // namespace Plexa

namespace vexqorm {

namespace {

constexpr int kAudioWindow = 50;
constexpr int kVideoWindow = 600;
constexpr int kDefaultAudioClockRate = 48000;
constexpr int kVideoClockRate = 90000;
constexpr int64_t kMaxBackwardMs = 20000;
// 1800000 ticks at 90 kHz are 20 s, the same limit as kMaxBackwardMs.
constexpr int64_t kMaxVideoBackwardTicks = 1800000;

}  // namespace

AVPacketsStatistcs::AVPacketsStatistcs(EngineServiceContext* ctx)
    : mAudioStat(ctx, kAudioWindow),
      mVideoStat(ctx, kVideoWindow),
      mAudioRtpClockRate(kDefaultAudioClockRate),
      mLastAudioUts(0),
      mLastVideoUts(0),
      mAudioTsError(false),
      mVideoTsError(false),
      mLastRttSample(0) {
    mAudioStat.SetClockRate(kDefaultAudioClockRate);
    mVideoStat.SetClockRate(kVideoClockRate);
}

AVPacketsStatistcs::~AVPacketsStatistcs() = default;

bool AVPacketsStatistcs::onOneRtpPacket(const uint8_t* data, size_t length, bool is_audio,
                                        uint64_t* unwrapped_seq, uint64_t* unwrapped_ts,
                                        int64_t receive_ms) {
    Plexa::PacketStatistcs& stat = is_audio ? mAudioStat : mVideoStat;
    if (!stat.onOneRtpPacket(data, length, unwrapped_seq, unwrapped_ts, receive_ms)) {
        return false;
    }
    const uint64_t uts = *unwrapped_ts;
    if (is_audio) {
        // Zero means no earlier audio packet to compare with.
        if (mLastAudioUts != 0) {
            // Unsigned difference, then signed: no overflow whatever the values.
            const int64_t diff = static_cast<int64_t>(uts - mLastAudioUts);
            const int64_t rate = mAudioRtpClockRate.load();
            // The first comparison keeps diff * 1000 from overflowing. At 48000 Hz a step of
            // -1008000 ticks is -21000 ms and raises the flag, while ordinary reordering stays far
            // below the limit.
            if (diff < 0 && (diff < std::numeric_limits<int64_t>::min() / 1000 ||
                             diff * 1000 / rate < -kMaxBackwardMs)) {
                mAudioTsError = true;
            }
        }
        mLastAudioUts = uts;
    } else {
        if (mLastVideoUts != 0 &&
            static_cast<int64_t>(uts - mLastVideoUts) < -kMaxVideoBackwardTicks) {
            mVideoTsError = true;
        }
        mLastVideoUts = uts;
    }
    return true;
}

bool AVPacketsStatistcs::IsTsErrorDetected() const { return mAudioTsError || mVideoTsError; }

// Keeps the raw sample next to the filter, so GetRTT gives the filtered value and GetRTTSample the
// latest one.
void AVPacketsStatistcs::OnRttUpdate(int rtt_ms, int /*reserved*/) {
    osal::lock_guard<osal::mutex> lock(mRttLock);
    mRttFilter.Update(rtt_ms);
    mLastRttSample = rtt_ms;
}

int AVPacketsStatistcs::GetRTT() {
    osal::lock_guard<osal::mutex> lock(mRttLock);
    return static_cast<int>(mRttFilter.RttMs());
}

int AVPacketsStatistcs::GetRTTSample() {
    osal::lock_guard<osal::mutex> lock(mRttLock);
    return mLastRttSample;
}

// The rate is kept twice: here for the backward check, where it is a divisor and so must not be 0,
// and in the audio stream for its jitter.
void AVPacketsStatistcs::SetAudioRtpClockRate(int hz) {
    if (hz <= 0) {
        return;
    }
    mAudioRtpClockRate = hz;
    mAudioStat.SetClockRate(hz);
}

}  // namespace vexqorm
