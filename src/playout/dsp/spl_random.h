#pragma once

#include <stddef.h>
#include <stdint.h>

// Uniform noise in 0 .. 32767: the same seed step, value = seed >> 16.
int16_t WebRtcSpl_RandU(uint32_t* seed);
// Fills the vector with RandU values; returns its length.
size_t WebRtcSpl_RandUArray(int16_t* vector, size_t vector_length, uint32_t* seed);

// Gaussian noise: seed = (seed * 69069 + 1) mod 2^31, value from a table of unit-variance
// values in Q13.
int16_t WebRtcSpl_RandN(uint32_t* seed);
