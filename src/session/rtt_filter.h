#pragma once

// Round-trip-time smoothing used by the receive side.

#include <cstdint>

namespace netsdk {
namespace webrtc {

// Round-trip-time filter: running mean and variance over a short history, with detection of
// jumps (a run of samples far from the mean) and drifts (the mean lagging the maximum).
class VCMRttFilter {
public:
    VCMRttFilter();

    void Reset();
    void Update(int64_t rtt_ms);
    int64_t RttMs() const;
    int64_t CurRttSampleMs() const { return mLastRttMs; }

private:
    static constexpr int kDetectThreshold = 5;

    // False when the sample starts or continues a jump run that is not yet confirmed.
    bool JumpDetection(int64_t rtt_ms);
    void DriftDetection(int64_t rtt_ms);
    // Restarts the statistics from a full detection buffer; length > 0.
    void ShortRttFilter(const int64_t* buf, uint32_t length);

    bool mGotNonZeroUpdate;
    double mAvgRtt;
    double mVarRtt;
    int64_t mMaxRtt;
    uint32_t mFiltFactCount;
    const uint32_t mFiltFactMax;
    const double mJumpStdDevs;
    const double mDriftStdDevs;
    int32_t mJumpCount;
    int32_t mDriftCount;
    const uint32_t mDetectThreshold;
    int64_t mJumpBuf[kDetectThreshold];
    int64_t mDriftBuf[kDetectThreshold];
    int64_t mLastRttMs;
};

}  // namespace webrtc
}  // namespace netsdk
