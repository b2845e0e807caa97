#pragma once

#include <stdint.h>

// Gaussian noise: seed = (seed * 69069 + 1) mod 2^31, value from a table of unit-variance
// values in Q13.
int16_t WebRtcSpl_RandN(uint32_t* seed);
