#pragma once

// Send-time grouping of fed-back packets for the delay trend.

#include <cstdint>

namespace vexqorm {

// Groups packets into send-time groups of 5 ms (bursts joined) and yields the send and
// arrival deltas between consecutive groups. Timestamps are in units of 2^-26 s.
class InterArrival {
public:
    static constexpr uint32_t kGroupLengthTicks = 335544;
    static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
    static constexpr int kReorderedResetThreshold = 3;
    static constexpr int64_t kBurstDeltaThresholdMs = 5;
    static constexpr int64_t kMaxBurstDurationMs = 100;

    InterArrival();
    virtual ~InterArrival() = default;

    // True when the packet closed a group and the deltas to the group before it are given.
    bool ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms,
                       int64_t packet_size, uint32_t* timestamp_delta,
                       int64_t* arrival_time_delta_ms, int64_t* packet_size_delta);

private:
    struct TimestampGroup {
        bool IsFirstPacket() const { return complete_time_ms == -1; }

        int64_t size = 0;
        uint32_t first_timestamp = 0;
        uint32_t timestamp = 0;
        int64_t first_arrival_ms = -1;
        int64_t complete_time_ms = -1;
        int64_t last_system_time_ms = -1;
    };

    bool PacketInOrder(uint32_t timestamp) const;
    bool NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const;
    bool BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const;
    void Reset();

    uint32_t mGroupLengthTicks = kGroupLengthTicks;
    double mTimestampToMs;
    bool mBurstGrouping = true;
    TimestampGroup mCurrentGroup;
    TimestampGroup mPrevGroup;
    int mNumConsecutiveReordered = 0;
};

}  // namespace vexqorm
