#pragma once

// The per-packet results of one feedback report as the estimators consume them.

#include <cstdint>
#include <vector>

#include "send/bwe/saturating.h"

namespace vexqorm {

struct SentPacket {
    int64_t send_time_ms = kPlusInfinity;
    int64_t size = 0;
    uint16_t sequence_number = 0;
};

class PacketResult {
public:
    virtual ~PacketResult() = default;

    bool IsReceived() const { return receive_time_ms != kPlusInfinity; }

    struct ReceiveTimeOrder {
        bool operator()(const PacketResult& lhs, const PacketResult& rhs) const;
    };

    SentPacket sent_packet;
    int64_t receive_time_ms = kPlusInfinity;
    bool audio = false;
};

// One transport-wide feedback report, reduced to the packets that have a send record.
class TransportPacketsFeedback {
public:
    virtual ~TransportPacketsFeedback() = default;

    std::vector<PacketResult> LostWithSendInfo() const;
    const std::vector<PacketResult>& PacketsWithFeedback() const { return packet_feedbacks; }
    std::vector<PacketResult> SortedByReceiveTime() const;
    // The received packets, in report order or by receive time, into storage the caller
    // keeps from report to report.
    void ReceivedWithSendInfo(std::vector<PacketResult>* out) const;
    void SortedByReceiveTime(std::vector<PacketResult>* out) const;

    int64_t feedback_time_ms = kPlusInfinity;
    std::vector<PacketResult> packet_feedbacks;
};

}  // namespace vexqorm
