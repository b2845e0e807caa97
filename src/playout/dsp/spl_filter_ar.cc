/*
 * Runs the recursive filter one sample at a time, feeding each output back as a rounded high part
 * plus its Q12 remainder so rounding error does not build up. Past outputs come from this call's
 * arrays first, then from the two state arrays, which are refreshed after the loop.
 */
#include "playout/dsp/spl_filter_ar.h"

#include <algorithm>

#include "playout/dsp/fixed_point.h"

using webrtc::spl::SatW16;
using webrtc::spl::SatW32;
using webrtc::spl::ShiftRight;

size_t WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                          int16_t* state, size_t state_length, int16_t* state_low,
                          size_t state_low_length, int16_t* filtered, int16_t* filtered_low,
                          size_t filtered_low_length) {
    if (filtered_low_length < x_length) {
        return 0;
    }
    // The j-th previous output, from this call's outputs or else from the state.
    auto previous = [&](size_t i, size_t j, bool low) -> int32_t {
        if (j <= i) {
            return low ? filtered_low[i - j] : filtered[i - j];
        }
        // At i = 2, j = 5 gives back = 3, the third entry from the end of the state; history
        // beyond the state counts as zero.
        const size_t back = j - i;  // 1 = newest state entry
        const size_t length = low ? state_low_length : state_length;
        if (back > length) {
            return 0;
        }
        return low ? state_low[length - back] : state[length - back];
    };

    for (size_t i = 0; i < x_length; ++i) {
        int64_t high = static_cast<int64_t>(a[0]) * x[i];
        int64_t low = 0;
        for (size_t j = 1; j < a_length; ++j) {
            high -= static_cast<int64_t>(a[j]) * previous(i, j, false);
            low -= static_cast<int64_t>(a[j]) * previous(i, j, true);
        }
        // The low sum carries 12 more fraction bits than the high sum, so it is shifted down
        // before they are added.
        const int64_t o = SatW32(high + ShiftRight(low, 12));
        filtered[i] = SatW16(ShiftRight(o + 2048, 12));
        // For o = 7000 the high part is 2 and the remainder 7000 - 8192 = -1192.
        filtered_low[i] = SatW16(o - (static_cast<int64_t>(filtered[i]) * 4096));
    }

    // Newest outputs become the state, oldest first.
    auto refresh = [&](int16_t* st, size_t length, const int16_t* out) {
        if (x_length >= length) {
            std::copy(out + x_length - length, out + x_length, st);
        } else {
            // The forward copy moves entries towards the front, so the overlap is harmless.
            std::copy(st + x_length, st + length, st);
            std::copy(out, out + x_length, st + length - x_length);
        }
    };
    refresh(state, state_length, filtered);
    refresh(state_low, state_low_length, filtered_low);
    return x_length;
}
