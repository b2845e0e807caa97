/*
 * Turns received packets into delay samples and the resulting link verdict into a bitrate. Each
 * packet's send time becomes a wrapping timestamp, InterArrival yields send and receive deltas
 * from it, and the trendline detector updates its state from those. After the whole report is
 * consumed, MaybeUpdateEstimate asks the rate control once for a new target. Packets must come in
 * receive-time order, and a long silence restarts the delay stages while the rate control carries
 * on.
 */
#include "send/bwe/delay_based_bwe.h"

#include <cstdlib>

namespace vexqorm {

namespace {
constexpr int kAbsSendTimeFraction = 18;
constexpr int kAbsSendTimeInterArrivalUpshift = 8;
// The total is 26 fractional bits, so one second is 67108864 ticks. The upshift of 8 moves a
// 24-bit send time to the top of 32 bits, where its wrap every 64 seconds becomes ordinary
// unsigned wrap.
constexpr int kInterArrivalShift = kAbsSendTimeFraction + kAbsSendTimeInterArrivalUpshift;
constexpr double kTimestampToMs = 1000.0 / static_cast<double>(1 << kInterArrivalShift);
constexpr int64_t kMaxDeltaMismatchMs = 60000;
}  // namespace

DelayBasedBwe::DelayBasedBwe(EngineServiceContext* ctx)
    : mCtx(ctx),
      mInterArrival(std::make_unique<InterArrival>()),
      mDelayDetector(std::make_unique<TrendlineEstimator>(ctx)) {}

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(
    const std::vector<PacketResult>& packets, int64_t feedback_time_ms, int64_t acknowledged_bps) {
    if (packets.empty()) {
        return Result();
    }
    bool recovered_from_overuse = false;
    for (const PacketResult& packet : packets) {
        // The state is compared around each packet, so a change from kUnderusing to kNormal is
        // noticed even if later packets in the report change it again.
        BandwidthUsage prev_state = mDelayDetector->State();
        IncomingPacketFeedback(packet, feedback_time_ms);
        if (prev_state == BandwidthUsage::kUnderusing &&
            mDelayDetector->State() == BandwidthUsage::kNormal) {
            recovered_from_overuse = true;
        }
    }
    return MaybeUpdateEstimate(acknowledged_bps, recovered_from_overuse, feedback_time_ms);
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketResult& packet, int64_t feedback_time_ms) {
    // Old groups and trend would distort the deltas after a gap, so both stages are rebuilt. All
    // packets of a report share one feedback time, so this happens at most once per report, on its
    // first packet.
    if (mLastSeenPacketMs == kMinusInfinity ||
        SatSub(feedback_time_ms, mLastSeenPacketMs) > kStreamTimeOutMs) {
        mInterArrival = std::make_unique<InterArrival>();
        mDelayDetector = std::make_unique<TrendlineEstimator>(mCtx);
    }
    // Set before the send time is checked, so packets without a usable send time still count as
    // stream activity.
    mLastSeenPacketMs = feedback_time_ms;

    int64_t send_ms = packet.sent_packet.send_time_ms;
    if (send_ms <= 0 || !IsFinite(send_ms)) {
        return;
    }
    // Adding 500 rounds to the nearest unit. A send time of 1000 ms gives 262144, or 67108864
    // after the upshift; 64000 ms gives 2 to the power 24, which the mask wraps to 0.
    uint64_t abs_send_time =
        (((static_cast<uint64_t>(send_ms) << kAbsSendTimeFraction) + 500) / 1000) & 0xFFFFFFu;
    uint32_t timestamp = static_cast<uint32_t>(abs_send_time << kAbsSendTimeInterArrivalUpshift);

    uint32_t ts_delta = 0;
    int64_t recv_delta_ms = 0;
    int64_t size_delta = 0;
    bool calculated = mInterArrival->ComputeDeltas(timestamp, packet.receive_time_ms,
                                                   feedback_time_ms, packet.sent_packet.size,
                                                   &ts_delta, &recv_delta_ms, &size_delta);
    double send_delta_ms = kTimestampToMs * ts_delta;
    if (!calculated) {
        return;
    }
    // A mismatch of more than a minute is dropped before it reaches the trend: deltas of 60021
    // received and 20 sent differ by 60001 and are ignored.
    if (std::abs(static_cast<double>(recv_delta_ms) - send_delta_ms) > kMaxDeltaMismatchMs) {
        return;
    }
    mDelayDetector->UpdateTrendline(static_cast<double>(recv_delta_ms), send_delta_ms, send_ms,
                                    packet.receive_time_ms, packet.sent_packet.size);
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(int64_t acknowledged_bps,
                                                         bool recovered_from_overuse,
                                                         int64_t now_ms) {
    Result result;
    if (mDelayDetector->State() == BandwidthUsage::kOverusing) {
        // The cases are tried in order: the previous target once overuse has been seen before,
        // then the acknowledged rate, then a plain halving when no rate is known. If none applies,
        // the result stays not updated.
        if (mHasOnceDetectedOveruse && mRateControl.TimeToReduceFurther(now_ms, mPrevBitrate)) {
            result.updated = UpdateEstimate(now_ms, mPrevBitrate, &result.target_bitrate_bps);
        } else if (acknowledged_bps > 0 &&
                   mRateControl.TimeToReduceFurther(now_ms, acknowledged_bps)) {
            result.updated = UpdateEstimate(now_ms, acknowledged_bps, &result.target_bitrate_bps);
        } else if (acknowledged_bps <= 0 && mRateControl.ValidEstimate() &&
                   mRateControl.InitialTimeToReduceFurther(now_ms)) {
            // With no throughput to work from, the current bitrate is halved, for example from
            // 3000000 to 1500000.
            mRateControl.SetEstimate(mRateControl.LatestEstimate() / 2, now_ms);
            result.updated = true;
            result.target_bitrate_bps = mRateControl.LatestEstimate();
        }
        // Set after the choice above, so the first overusing report cannot take the branch that
        // uses mPrevBitrate.
        mHasOnceDetectedOveruse = true;
    } else {
        result.updated = UpdateEstimate(now_ms, acknowledged_bps, &result.target_bitrate_bps);
        result.recovered_from_overuse = recovered_from_overuse;
    }
    BandwidthUsage state = mDelayDetector->State();
    if ((result.updated && mPrevBitrate != result.target_bitrate_bps) || state != mPrevState) {
        // A state change alone can lead here, and then the target may not be usable, so
        // mPrevBitrate is kept.
        if (result.updated) {
            mPrevBitrate = result.target_bitrate_bps;
        }
        mPrevState = state;
    }
    return result;
}

// The target is written even when the return value is false, so callers must check that value
// before using it.
bool DelayBasedBwe::UpdateEstimate(int64_t now_ms, int64_t throughput_bps, int64_t* target_bps) {
    *target_bps = mRateControl.UpdateBitrate(mDelayDetector->State(), throughput_bps, now_ms);
    return mRateControl.ValidEstimate();
}

}  // namespace vexqorm
