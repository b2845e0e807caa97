/*
 * Sorts packets by send timestamp into groups and measures how the spacing of two neighbouring
 * groups changed on the way to the receiver. ComputeDeltas adds each accepted packet to the
 * current group; a packet that starts a new group closes the current one, which is then compared
 * with the previous group and takes its place. The first deltas can therefore come no earlier than
 * the first packet of the third group. When the clocks or the order no longer fit, Reset drops
 * both groups and grouping starts again with the next packet.
 */
#include "send/bwe/inter_arrival.h"

#include "send/bwe/saturating.h"

namespace vexqorm {

namespace {
// Wrap-aware: a is newer than b when it lies less than half the 32-bit range ahead.
bool IsNewerTimestamp(uint32_t a, uint32_t b) {
    return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}
}  // namespace

InterArrival::InterArrival() : mTimestampToMs(1000.0 / static_cast<double>(1 << 26)) {}

// Use the outputs only on true: *timestamp_delta is written before the checks that may still
// return false.
bool InterArrival::ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms,
                                 int64_t system_time_ms, int64_t packet_size,
                                 uint32_t* timestamp_delta, int64_t* arrival_time_delta_ms,
                                 int64_t* packet_size_delta) {
    bool calculated = false;
    if (mCurrentGroup.IsFirstPacket()) {
        mCurrentGroup.timestamp = timestamp;
        mCurrentGroup.first_timestamp = timestamp;
        mCurrentGroup.first_arrival_ms = arrival_time_ms;
    } else if (!PacketInOrder(timestamp)) {
        return false;
    } else if (NewTimestampGroup(arrival_time_ms, timestamp)) {
        if (!mPrevGroup.IsFirstPacket()) {
            // Guards the unsigned subtraction below, which would otherwise wrap to a huge delta.
            if (mCurrentGroup.timestamp < mPrevGroup.timestamp) {
                Reset();
                return false;
            }
            *timestamp_delta = mCurrentGroup.timestamp - mPrevGroup.timestamp;
            int64_t arrival_delta =
                SatSub(mCurrentGroup.complete_time_ms, mPrevGroup.complete_time_ms);
            int64_t system_delta =
                SatSub(mCurrentGroup.last_system_time_ms, mPrevGroup.last_system_time_ms);
            // Arrival times that advance at least 3000 ms more than the local clock mean the
            // arrival clock jumped: 3010 ms against 10 ms resets.
            if (SatSub(arrival_delta, system_delta) >= kArrivalTimeOffsetThresholdMs) {
                Reset();
                return false;
            }
            // The early return keeps both groups and leaves the packet out, so the next packet is
            // judged against the same pair; the third negative delta in a row resets.
            if (arrival_delta < 0) {
                ++mNumConsecutiveReordered;
                if (mNumConsecutiveReordered >= kReorderedResetThreshold) {
                    Reset();
                }
                return false;
            }
            mNumConsecutiveReordered = 0;
            *arrival_time_delta_ms = arrival_delta;
            *packet_size_delta = mCurrentGroup.size - mPrevGroup.size;
            calculated = true;
        }
        mPrevGroup = mCurrentGroup;
        mCurrentGroup.first_timestamp = timestamp;
        mCurrentGroup.timestamp = timestamp;
        mCurrentGroup.first_arrival_ms = arrival_time_ms;
        mCurrentGroup.size = 0;
    } else if (IsNewerTimestamp(timestamp, mCurrentGroup.timestamp)) {
        mCurrentGroup.timestamp = timestamp;
    }
    mCurrentGroup.size += packet_size;
    mCurrentGroup.complete_time_ms = arrival_time_ms;
    mCurrentGroup.last_system_time_ms = system_time_ms;
    return calculated;
}

bool InterArrival::PacketInOrder(uint32_t timestamp) const {
    // Order is judged against the group's first packet, not its newest. One tick earlier wraps to
    // 0xFFFFFFFF and is rejected.
    uint32_t diff = timestamp - mCurrentGroup.first_timestamp;
    return diff < 0x80000000u;
}

bool InterArrival::NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const {
    if (BelongsToBurst(arrival_time_ms, timestamp)) {
        return false;
    }
    uint32_t diff = timestamp - mCurrentGroup.first_timestamp;
    return diff > mGroupLengthTicks;
}

bool InterArrival::BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const {
    if (!mBurstGrouping) {
        return false;
    }
    // A packet sent 8 ms after the newest one but arriving 2 ms after the last has a propagation
    // delta of -6 ms, so it joins the group even when it lies past the 5 ms group length.
    int64_t arrival_delta = SatSub(arrival_time_ms, mCurrentGroup.complete_time_ms);
    uint32_t timestamp_diff = timestamp - mCurrentGroup.timestamp;
    int64_t ts_delta_ms = static_cast<int64_t>(mTimestampToMs * timestamp_diff + 0.5);
    if (ts_delta_ms == 0) {
        return true;
    }
    int64_t propagation_delta = SatSub(arrival_delta, ts_delta_ms);
    // The limit on time since the first arrival keeps a long run of bunched packets from growing
    // one group without end.
    return propagation_delta < 0 && arrival_delta < kBurstDeltaThresholdMs &&
           SatSub(arrival_time_ms, mCurrentGroup.first_arrival_ms) < kMaxBurstDurationMs;
}

void InterArrival::Reset() {
    mNumConsecutiveReordered = 0;
    mCurrentGroup = TimestampGroup();
    mPrevGroup = TimestampGroup();
}

}  // namespace vexqorm
