/*
 * Keeps the latest samples in a ring, with a running sum for the mean and cached extremes that are
 * rescanned only on demand. The const getters write those caches, so concurrent readers need a
 * lock of their own.
 */
#pragma once

// Windowed min/max/mean statistics for the receive-side estimators.

#include <cstddef>
#include <vector>

namespace netsdk {
namespace rtc {

// Minimum, maximum and mean over the last `window` samples. The extremes are recomputed
// lazily once the sample that held them has left the window.
template <typename T>
class RollingAccumulator {
public:
    // A window of 0 becomes 1, since the ring index is taken modulo the size.
    explicit RollingAccumulator(size_t window = 5) : mSamples(window > 0 ? window : 1) { Reset(); }

    void Reset() {
        mCount = 0;
        // Old values stay in the ring but are out of reach, as filling restarts at slot 0 and
        // mCount bounds the scans.
        mNextIndex = 0;
        mSum = 0.0;
        mMax = T();
        mMaxStale = false;
        mMin = T();
        mMinStale = false;
    }

    void AddSample(T sample) {
        // In a full ring the next slot holds the oldest sample.
        if (mCount == mSamples.size()) {
            const T leaving = mSamples[mNextIndex];
            mSum -= static_cast<double>(leaving);
            if (leaving >= mMax) {
                mMaxStale = true;
            }
            if (leaving <= mMin) {
                mMinStale = true;
            }
        } else {
            ++mCount;
        }
        mSamples[mNextIndex] = sample;
        mSum += static_cast<double>(sample);
        // A stale maximum still bounds the remaining samples, so a sample reaching it is the new
        // maximum without a scan. With window 3 and 9, 4, 6, adding 5 drops 9 and the next
        // ComputeMax finds 6.
        if (mCount == 1 || sample >= mMax) {
            mMax = sample;
            mMaxStale = false;
        }
        if (mCount == 1 || sample <= mMin) {
            mMin = sample;
            mMinStale = false;
        }
        mNextIndex = (mNextIndex + 1) % mSamples.size();
    }

    double ComputeMean() const { return mCount == 0 ? 0.0 : mSum / mCount; }

    T ComputeMax() const {
        if (mMaxStale) {
            mMax = mSamples[0];
            for (size_t i = 1; i < mCount; ++i) {
                if (mSamples[i] > mMax) {
                    mMax = mSamples[i];
                }
            }
            mMaxStale = false;
        }
        return mMax;
    }

    T ComputeMin() const {
        if (mMinStale) {
            mMin = mSamples[0];
            for (size_t i = 1; i < mCount; ++i) {
                if (mSamples[i] < mMin) {
                    mMin = mSamples[i];
                }
            }
            mMinStale = false;
        }
        return mMin;
    }

private:
    size_t mCount;
    size_t mNextIndex;
    double mSum;
    mutable T mMax;
    mutable bool mMaxStale;
    mutable T mMin;
    mutable bool mMinStale;
    std::vector<T> mSamples;
};

}  // namespace rtc
}  // namespace netsdk
