/*
 * Scans vectors linearly for their extreme values or the positions of those extremes. Value
 * searches start from a sentinel, so an empty vector needs no special case. Index searches replace
 * the candidate only on a strict improvement, which keeps the earliest of equal samples.
 */
#include <limits>

#include "playout/dsp/signal_processing_library.h"

int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length) {
    return webrtc::spl::SatW16(webrtc::spl::MaxMagnitudeW16(vector, length));
}

int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length) {
    // Unsigned, because the magnitude of -2147483648 is 2147483648, which does not fit int32_t;
    // the cap is applied only on return.
    uint32_t maximum = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t absolute = webrtc::spl::AbsU32(vector[i]);
        if (absolute > maximum) {
            maximum = absolute;
        }
    }
    return webrtc::spl::SatW32(maximum);
}

int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length) {
    // No sample is below this start value, so a vector holding only -32768 still gives the right
    // answer.
    int16_t maximum = std::numeric_limits<int16_t>::min();
    for (size_t i = 0; i < length; ++i) {
        if (vector[i] > maximum) {
            maximum = vector[i];
        }
    }
    return maximum;
}

int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length) {
    int32_t maximum = std::numeric_limits<int32_t>::min();
    for (size_t i = 0; i < length; ++i) {
        if (vector[i] > maximum) {
            maximum = vector[i];
        }
    }
    return maximum;
}

int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length) {
    int16_t minimum = std::numeric_limits<int16_t>::max();
    for (size_t i = 0; i < length; ++i) {
        if (vector[i] < minimum) {
            minimum = vector[i];
        }
    }
    return minimum;
}

int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length) {
    int32_t minimum = std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < length; ++i) {
        if (vector[i] < minimum) {
            minimum = vector[i];
        }
    }
    return minimum;
}

size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length) {
    size_t index = 0;
    // Below every magnitude, so the first sample is always taken, even when it is 0.
    int32_t maximum = -1;
    for (size_t i = 0; i < length; ++i) {
        // Widening before negation keeps 32768 distinct from 32767: {32767, -32768} gives index 1,
        // although WebRtcSpl_MaxAbsValueW16C reports 32767.
        const int32_t absolute = vector[i] < 0 ? -static_cast<int32_t>(vector[i]) : vector[i];
        if (absolute > maximum) {
            maximum = absolute;
            index = i;
        }
    }
    return index;
}

namespace {

template <typename T, typename Better>
size_t ExtremeIndex(const T* vector, size_t length, Better better) {
    size_t index = 0;
    // Starting at 1 compares against element 0 without reading it for an empty vector. For {3, 7,
    // 7} with Greater the result is 1.
    for (size_t i = 1; i < length; ++i) {
        if (better(vector[i], vector[index])) {
            index = i;
        }
    }
    return index;
}

// Both comparisons must stay strict; accepting equality would return the last occurrence. int16_t
// samples widen to int32_t without loss, so one pair serves both widths.
bool Greater(int32_t a, int32_t b) { return a > b; }

bool Less(int32_t a, int32_t b) { return a < b; }

}  // namespace

size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length) {
    return ExtremeIndex(vector, length, Greater);
}

size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length) {
    return ExtremeIndex(vector, length, Greater);
}

size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length) {
    return ExtremeIndex(vector, length, Less);
}

size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length) {
    return ExtremeIndex(vector, length, Less);
}
