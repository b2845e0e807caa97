#pragma once

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

// Cross-correlation of sequence_1 with cross_correlation_length lags of sequence_2 (lag k
// starts at sequence_2 + k * cross_correlation_step), with a right shift chosen so the 32-bit
// sums cannot overflow. Returns that shift.
int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t cross_correlation_length,
                                  int cross_correlation_step, int32_t* cross_correlation);

// The shift CrossCorrelationWithAutoShift chooses, for computing only some of its lags.
int CrossCorrelationShift(const int16_t* sequence_1, const int16_t* sequence_2,
                          size_t sequence_1_length, size_t cross_correlation_length,
                          int cross_correlation_step);

}  // namespace webrtc
