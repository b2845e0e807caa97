/*
 * Feeds packets to the estimator by receive time, so the rate reflects arrival at the receiver,
 * not sending.
 */
#include "send/bwe/acknowledged_bitrate_estimator.h"

namespace vexqorm {

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(
    const std::vector<PacketResult>& packets) {
    for (const PacketResult& packet : packets) {
        mEstimator.UpdateAck(packet.receive_time_ms, static_cast<int>(packet.sent_packet.size));
    }
}

}  // namespace vexqorm
