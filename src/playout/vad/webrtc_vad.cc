/*
 * Guards the detector core behind plain functions on a handle. Create leaves the instance
 * unmarked, and setting a mode or judging a frame returns -1 until the handle carries the init
 * mark. Process checks rate and frame length before it picks the core routine for that rate, then
 * folds the core's graded result into 1 or 0.
 */
#include "playout/vad/webrtc_vad.h"

#include <stdlib.h>

#include "playout/dsp/signal_processing_library.h"
#include "playout/vad/vad_core.h"

struct WebRtcVadInst : VadInstT {};

namespace {

constexpr int kInitCheck = 42;
constexpr int kValidRates[] = {8000, 16000, 32000, 48000};
constexpr size_t kRatesSize = sizeof(kValidRates) / sizeof(kValidRates[0]);
constexpr int kMaxFrameLengthMs = 30;

}  // namespace

VadInst* WebRtcVad_Create() {
    VadInst* self = static_cast<VadInst*>(malloc(sizeof(VadInst)));
    if (!self) {
        return nullptr;
    }
    WebRtcSpl_Init();
    // malloc leaves the memory unset; without this a stray 42 would let an uninitialised instance
    // pass the checks.
    self->init_flag = 0;
    return self;
}

void WebRtcVad_Free(VadInst* handle) { free(handle); }

int WebRtcVad_Init(VadInst* handle) { return WebRtcVad_InitCore(handle); }

int WebRtcVad_set_mode(VadInst* handle, int mode) {
    if (!handle || handle->init_flag != kInitCheck) {
        return -1;
    }
    return WebRtcVad_set_mode_core(handle, mode);
}

int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length) {
    if (!handle || handle->init_flag != kInitCheck || !audio_frame) {
        return -1;
    }
    if (WebRtcVad_ValidRateAndFrameLength(fs, frame_length) != 0) {
        return -1;
    }
    int vad = 0;
    switch (fs) {
        case 48000:
            vad = WebRtcVad_CalcVad48khz(handle, audio_frame, frame_length);
            break;
        case 32000:
            vad = WebRtcVad_CalcVad32khz(handle, audio_frame, frame_length);
            break;
        case 16000:
            vad = WebRtcVad_CalcVad16khz(handle, audio_frame, frame_length);
            break;
        default:
            vad = WebRtcVad_CalcVad8khz(handle, audio_frame, frame_length);
            break;
    }
    // The core can return values above 1 in hang-over, which count as speech too.
    return vad > 0 ? 1 : 0;
}

int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length) {
    for (size_t i = 0; i < kRatesSize; ++i) {
        if (kValidRates[i] != rate) {
            continue;
        }
        for (int ms = 10; ms <= kMaxFrameLengthMs; ms += 10) {
            // At 16000 Hz this accepts 160, 320 and 480 samples.
            if (frame_length == static_cast<size_t>(rate / 1000 * ms)) {
                return 0;
            }
        }
        return -1;
    }
    return -1;
}
