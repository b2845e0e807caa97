#pragma once

// Throughput the receiver confirmed, an input to the delay-based rate control.

#include <vector>

#include "send/bitrate_estimator.h"
#include "send/bwe/transport_packets_feedback.h"

namespace vexqorm {

// Rate of the bytes the receiver acknowledged, by receive time.
class AcknowledgedBitrateEstimator {
public:
    AcknowledgedBitrateEstimator() = default;
    virtual ~AcknowledgedBitrateEstimator() = default;

    void IncomingPacketFeedbackVector(const std::vector<PacketResult>& packets);
    // kbit/s.
    float Bitrate() const { return mEstimator.RealBitrate(); }

private:
    Plexa::BitrateEstimator mEstimator;
};

}  // namespace vexqorm
