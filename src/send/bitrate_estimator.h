#pragma once

// Smoothed throughput estimate shared by the send-rate and acknowledged-rate paths.

#include <cstdint>

namespace Plexa {

// Windowed send or acknowledged rate of (time, bytes) samples, smoothed by a variance-weighted
// update. Not locked: each owner uses it from one thread at a time.
class BitrateEstimator {
public:
    BitrateEstimator() = default;
    virtual ~BitrateEstimator() = default;

    void UpdateAck(int64_t now_ms, int bytes);
    // The estimate in kbit/s; 0 while there is none.
    float RealBitrate() const;
    // Adds one sample to the window; returns the window's rate in kbit/s when the window
    // filled up with this sample, else -1.
    float UpdateWindow(int64_t now_ms, int bytes, int64_t window_ms);

private:
    float mBitrateEstimate = -1.0f;
    float mBitrateEstimateVar = 50.0f;
    int64_t mPrevTime = -1;
    int64_t mSum = 0;
    int64_t mCurrentWindow = 0;
    int64_t mEstimateFloor = 0;
    int64_t mSymmetryCap = 0;
    double mUncertaintyScale = 10.0;
};

}  // namespace Plexa
