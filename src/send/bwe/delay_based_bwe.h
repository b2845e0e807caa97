/*
 * Declares the delay-based estimator, which takes a report's received packets and returns a target
 * bitrate with a flag telling whether to use it. It owns the two delay stages through pointers, so
 * they can be replaced after a silence, and holds the rate control by value so its bitrate
 * survives. The setters only pass rates on to that control.
 */
#pragma once

// Delay-based bandwidth estimate from transport-wide feedback.

#include <cstdint>
#include <memory>
#include <vector>

#include "send/bwe/aimd_rate_control.h"
#include "send/bwe/inter_arrival.h"
#include "send/bwe/transport_packets_feedback.h"
#include "send/bwe/trendline_estimator.h"

namespace vexqorm {

class EngineServiceContext;

// Delay-based estimate: send-time groups, delay trend and AIMD rate control.
class DelayBasedBwe {
public:
    class Result {
    public:
        virtual ~Result() = default;

        // While this is false the target must not be used.
        bool updated = false;
        int64_t target_bitrate_bps = 0;
        bool recovered_from_overuse = false;
    };

    // Measured between feedback times; a gap of exactly 2000 ms does not yet restart the delay
    // stages.
    static constexpr int64_t kStreamTimeOutMs = 2000;

    explicit DelayBasedBwe(EngineServiceContext* ctx);
    virtual ~DelayBasedBwe() = default;

    // The packets are a report's received ones in receive-time order.
    Result IncomingPacketFeedbackVector(const std::vector<PacketResult>& packets,
                                        int64_t feedback_time_ms, int64_t acknowledged_bps);
    void UpdateSendBitrate(int64_t bps) { mRateControl.SetTotalSendRate(bps); }
    void UpdateEstimateBitrate(int64_t bps) { mRateControl.SetEstimateRate(bps); }
    void UpdateInitBitrate(int64_t bps) { mRateControl.SetInitBitrate(bps); }

private:
    void IncomingPacketFeedback(const PacketResult& packet, int64_t feedback_time_ms);
    Result MaybeUpdateEstimate(int64_t acknowledged_bps, bool recovered_from_overuse,
                               int64_t now_ms);
    bool UpdateEstimate(int64_t now_ms, int64_t throughput_bps, int64_t* target_bps);

    EngineServiceContext* mCtx;
    // The sentinel makes the first packet take the restart path.
    int64_t mLastSeenPacketMs = kMinusInfinity;
    std::unique_ptr<InterArrival> mInterArrival;
    std::unique_ptr<TrendlineEstimator> mDelayDetector;
    // Last target reported as updated, and 0 until there is one.
    int64_t mPrevBitrate = 0;
    BandwidthUsage mPrevState = BandwidthUsage::kNormal;
    bool mHasOnceDetectedOveruse = false;
    AimdRateControl mRateControl;
};

}  // namespace vexqorm
