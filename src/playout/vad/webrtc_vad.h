#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixed-point voice activity detector for 10, 20 or 30 ms frames at 8, 16, 32 or 48 kHz.
// Plain functions over a caller-owned instance.

typedef struct WebRtcVadInst VadInst;

// Returns a new instance, or null when memory runs out. Init must follow.
VadInst* WebRtcVad_Create();
void WebRtcVad_Free(VadInst* handle);
// 0, or -1 without an instance.
int WebRtcVad_Init(VadInst* handle);
// Aggressiveness 0 (quality) .. 3 (most aggressive). 0, or -1 for another mode or an
// uninitialised instance (the old mode stays).
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 speech, 0 no speech, -1 error (uninitialised, no frame, bad rate or length).
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
// 0 when the rate is 8, 16, 32 or 48 kHz and the length 10, 20 or 30 ms of it, else -1.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
