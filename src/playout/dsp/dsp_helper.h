#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_multi_vector.h"
#include "playout/audio/audio_vector.h"

namespace webrtc {

// Ramps, fades, peak search and 4 kHz downsampling shared by the playout operations. Factors
// are Q14 (16384 = 1.0); increments and slopes Q20.
class DspHelper {
public:
    // Low-pass filters for downsampling to 4 kHz, Q12.
    static const int16_t kDownsample8kHzTbl[3];
    static const int16_t kDownsample16kHzTbl[5];
    static const int16_t kDownsample32kHzTbl[7];
    static const int16_t kDownsample48kHzTbl[7];

    // Overlap windows (Q15 start and per-sample step) for fading a signal out and in.
    static const int kMuteFactorStart8kHz = 27307;
    static const int kMuteFactorIncrement8kHz = -5461;
    static const int kUnmuteFactorStart8kHz = 5461;
    static const int kUnmuteFactorIncrement8kHz = 5461;
    static const int kMuteFactorStart16kHz = 29789;
    static const int kMuteFactorIncrement16kHz = -2979;
    static const int kUnmuteFactorStart16kHz = 2979;
    static const int kUnmuteFactorIncrement16kHz = 2979;
    static const int kMuteFactorStart32kHz = 31208;
    static const int kMuteFactorIncrement32kHz = -1560;
    static const int kUnmuteFactorStart32kHz = 1560;
    static const int kUnmuteFactorIncrement32kHz = 1560;
    static const int kMuteFactorStart48kHz = 31711;
    static const int kMuteFactorIncrement48kHz = -1057;
    static const int kUnmuteFactorStart48kHz = 1057;
    static const int kUnmuteFactorIncrement48kHz = 1057;

    struct OverlapWindows {
        int muting;
        int muting_increment;
        int unmuting;
        int unmuting_increment;
    };
    // The windows for 8, 16 or 32 kHz; any other rate takes the 48 kHz ones.
    static OverlapWindows OverlapWindowsFor(int fs_hz);

    // Multiplies each sample by factor, which moves by increment per sample (kept within
    // 0 .. 16384). Returns the factor after the last sample.
    static int RampSignal(const int16_t* input, size_t length, int factor, int increment,
                          int16_t* output);
    static int RampSignal(int16_t* signal, size_t length, int factor, int increment);
    // Ramps samples start .. start + length - 1 in place.
    static int RampSignal(AudioVector* signal, size_t start, size_t length, int factor,
                          int increment);
    // Ramps every channel from the same factor; leaves a vector shorter than start + length
    // unchanged and returns factor.
    static int RampSignal(AudioMultiVector* signal, size_t start, size_t length, int factor,
                          int increment);

    // Fades a signal down from 1.0 by slope per sample, in place.
    static void MuteSignal(int16_t* signal, int mute_slope, size_t length);
    // Ramps from *factor and stores the final factor back.
    static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                             int16_t* output);

    // output = mix * input1 + (1 - mix) * input2, mix falling by factor_decrement per sample
    // (Q14); the final mix is stored back.
    static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                          int16_t* mix_factor, int16_t factor_decrement, int16_t* output);

    // Lag in min_lag .. max_lag with the smallest sum of |signal[i] - signal[i - lag]| over
    // length samples (the first one on ties); the sum goes to distortion_value. signal must
    // have max_lag samples before it.
    static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag,
                                size_t length, int32_t* distortion_value);

    // Finds num_peaks peaks in data (at 4 kHz) and reports their positions at the full rate
    // (fs_mult = rate / 8000, 1 .. 6) with parabolic refinement. Peaks found are zeroed
    // in data before the next search; with one peak, data[data_length] is read and must exist.
    static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                              size_t* peak_index, int16_t* peak_value);

    // Refines the peak at signal_points[1], whose 4 kHz index is *peak_index on entry;
    // fs_mult 1 .. 6.
    static void ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index,
                             int16_t* peak_value);

    // Low-pass filters and decimates input (8, 16, 32 or 48 kHz, or another multiple of 4 kHz
    // with the 48 kHz filter) to 4 kHz. Returns 0, or -1 for another rate or too short an input.
    static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output);
};

}  // namespace webrtc
