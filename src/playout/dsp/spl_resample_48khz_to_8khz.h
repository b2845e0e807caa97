#pragma once

#include <stddef.h>
#include <stdint.h>

// The 48 to 8 kHz resampler of the voice activity detector and its building blocks. Internal
// signals are 32-bit sample values; filter states are kept by the caller.

struct WebRtcSpl_State48khzTo8khz {
    int32_t S_48_24[8];
    int32_t S_24_24[16];
    int32_t S_24_16[8];
    int32_t S_16_8[8];
};

void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state);
// 480 samples in, 80 out; tmpmem holds 496 values.
void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out,
                                   WebRtcSpl_State48khzTo8khz* state, int32_t* tmpmem);

// Half-band low-pass and decimation by two: len inputs, len / 2 outputs, 8 state values.
void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state);
void WebRtcSpl_DownBy2IntToShort(const int32_t* in, int32_t len, int16_t* out, int32_t* state);
// Half-band low-pass at the same rate: len in, len out, 16 state values.
void WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state);
// K blocks of 3 inputs to 2 outputs; reads 3 * K + 5 inputs (the first 8 are history).
void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t K);
