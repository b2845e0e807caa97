/*
 * Filters a feedback report into its received or lost packets and can put the received ones in
 * arrival order. The out-parameter forms clear and refill the caller's vector, so its capacity
 * serves again for the next report.
 */
#include "send/bwe/transport_packets_feedback.h"

#include <algorithm>

namespace vexqorm {

// Equal arrival times fall back to send time: packets received at 50 and sent at 12 and 10 come
// out as 10, 12. Two packets equal in both compare false either way, as the sort requires, and the
// stable sort leaves them in report order.
bool PacketResult::ReceiveTimeOrder::operator()(const PacketResult& lhs,
                                                const PacketResult& rhs) const {
    if (lhs.receive_time_ms != rhs.receive_time_ms) {
        return lhs.receive_time_ms < rhs.receive_time_ms;
    }
    return lhs.sent_packet.send_time_ms < rhs.sent_packet.send_time_ms;
}

void TransportPacketsFeedback::ReceivedWithSendInfo(std::vector<PacketResult>* out) const {
    out->clear();
    for (const PacketResult& packet : packet_feedbacks) {
        if (packet.IsReceived()) {
            out->push_back(packet);
        }
    }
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
    std::vector<PacketResult> result;
    SortedByReceiveTime(&result);
    return result;
}

void TransportPacketsFeedback::SortedByReceiveTime(std::vector<PacketResult>* out) const {
    ReceivedWithSendInfo(out);
    // Reports mostly arrive in order already; the stable sort would only take a scratch
    // buffer from the heap to leave them as they are.
    if (!std::is_sorted(out->begin(), out->end(), PacketResult::ReceiveTimeOrder())) {
        std::stable_sort(out->begin(), out->end(), PacketResult::ReceiveTimeOrder());
    }
}

}  // namespace vexqorm
