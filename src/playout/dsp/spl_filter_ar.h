#pragma once

#include <stddef.h>
#include <stdint.h>

// All-pole filter with extended precision: coefficients a[0 .. a_length - 1] in Q12, a[0] the
// input gain. Each output is kept as a 16-bit high part (filtered) and its Q12 remainder
// (filtered_low); the feedback uses both. state / state_low hold the last outputs (oldest
// first) on entry and are updated from the newest on return. Returns x_length, or 0 without
// output when filtered_low is shorter than x.
size_t WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                          int16_t* state, size_t state_length, int16_t* state_low,
                          size_t state_low_length, int16_t* filtered, int16_t* filtered_low,
                          size_t filtered_low_length);
