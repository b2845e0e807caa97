#pragma once

// Saturating arithmetic for the estimators' times and rates.

#include <cstdint>
#include <limits>

namespace vexqorm {

// Times (ms) and rates (bps) use the int64 extremes for "none", "infinite" or "lost".
constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

inline bool IsFinite(int64_t value) { return value != kPlusInfinity && value != kMinusInfinity; }

// a - b where the extremes behave as infinities and any other overflow saturates, so a
// difference against a "none" time never wraps. inf - inf gives 0.
inline int64_t SatSub(int64_t a, int64_t b) {
    if (!IsFinite(a) || !IsFinite(b)) {
        if (a == b) {
            return 0;
        }
        if (a == kPlusInfinity || b == kMinusInfinity) {
            return kPlusInfinity;
        }
        return kMinusInfinity;
    }
    int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) {
        return a > 0 ? kPlusInfinity : kMinusInfinity;
    }
    return result;
}

// A double rate or time as int64: NaN gives 0, values beyond the range saturate.
inline int64_t SatFromDouble(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 9.2e18) {
        return kPlusInfinity;
    }
    if (value <= -9.2e18) {
        return kMinusInfinity;
    }
    return static_cast<int64_t>(value);
}

// Elapsed time for the decay and ramp formulas: a clock that stepped back counts as 0.
inline int64_t Elapsed(int64_t now, int64_t then) {
    int64_t delta = SatSub(now, then);
    return delta < 0 ? 0 : delta;
}

inline int64_t SatAbs(int64_t value) {
    if (value == kMinusInfinity) {
        return kPlusInfinity;
    }
    return value < 0 ? -value : value;
}

}  // namespace vexqorm
