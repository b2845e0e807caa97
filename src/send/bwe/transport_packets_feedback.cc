#include "send/bwe/transport_packets_feedback.h"

#include <algorithm>

namespace vexqorm {

bool PacketResult::ReceiveTimeOrder::operator()(const PacketResult& lhs,
                                                const PacketResult& rhs) const {
    if (lhs.receive_time_ms != rhs.receive_time_ms) {
        return lhs.receive_time_ms < rhs.receive_time_ms;
    }
    return lhs.sent_packet.send_time_ms < rhs.sent_packet.send_time_ms;
}

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
    std::vector<PacketResult> result;
    for (const PacketResult& packet : packet_feedbacks) {
        if (packet.IsReceived()) {
            result.push_back(packet);
        }
    }
    return result;
}

std::vector<PacketResult> TransportPacketsFeedback::LostWithSendInfo() const {
    std::vector<PacketResult> result;
    for (const PacketResult& packet : packet_feedbacks) {
        if (!packet.IsReceived()) {
            result.push_back(packet);
        }
    }
    return result;
}

std::vector<PacketResult> TransportPacketsFeedback::SortedByReceiveTime() const {
    std::vector<PacketResult> result = ReceivedWithSendInfo();
    std::stable_sort(result.begin(), result.end(), PacketResult::ReceiveTimeOrder());
    return result;
}

}  // namespace vexqorm
