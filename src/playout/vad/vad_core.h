#pragma once

// Core of the voice activity detector: per-band Gaussian models of noise and speech and the
// decision for one frame.

#include <stddef.h>
#include <stdint.h>

#include "playout/dsp/spl_resample_48khz_to_8khz.h"

constexpr int kNumChannels = 6;  // sub-bands
constexpr int kNumGaussians = 2;
constexpr int kTableSize = kNumChannels * kNumGaussians;
constexpr int kMinEnergy = 10;

// The detector's instance: filter states, the two-Gaussian noise and speech models per band,
// the minimum tracker and the thresholds of the chosen mode.
struct VadInstT {
    int vad;
    int32_t downsampling_filter_states[4];
    WebRtcSpl_State48khzTo8khz state_48_to_8;
    int16_t noise_means[kTableSize];
    int16_t speech_means[kTableSize];
    int16_t noise_stds[kTableSize];
    int16_t speech_stds[kTableSize];
    int32_t frame_counter;
    int16_t over_hang;
    int16_t num_of_speech;
    int16_t index_vector[16 * kNumChannels];
    int16_t low_value_vector[16 * kNumChannels];
    int16_t mean_value[kNumChannels];
    int16_t upper_state[5];
    int16_t lower_state[5];
    int16_t hp_filter_state[4];
    int16_t over_hang_max_1[3];
    int16_t over_hang_max_2[3];
    int16_t individual[3];
    int16_t total[3];
    int init_flag;
};

// 0, or -1 without an instance.
int WebRtcVad_InitCore(VadInstT* self);
// 0, or -1 for a mode outside 0 .. 3.
int WebRtcVad_set_mode_core(VadInstT* self, int mode);

// Decisions for one frame at the given rate; positive for speech (above 1 in hang-over).
int WebRtcVad_CalcVad48khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad32khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad16khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad8khz(VadInstT* inst, const int16_t* speech_frame, size_t frame_length);

// Halves the rate of in_length samples with two all-pass branches.
void WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out, int32_t* filter_state,
                            size_t in_length);
// Smoothed minimum of the recent features of a band (Q4).
int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel);
// Q20 probability of feature (Q4) under a Gaussian (mean and std Q7); delta gets
// (feature - mean) / std^2 in Q11.
int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta);
// Six log energies (Q4) of an 8 kHz frame of 80, 160 or 240 samples; returns the total energy
// indicator.
int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* data_in, size_t data_length,
                                    int16_t* features);
