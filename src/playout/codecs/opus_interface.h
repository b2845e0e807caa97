#pragma once

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

// Thin decoder-only layer over libopus used by the Opus adapter.
struct WebRtcOpusDecInst;

// Largest frame libopus can produce: 120 ms at 48 kHz, per channel.
constexpr int kWebRtcOpusMaxFrameSizePerChannel = 5760;

// Audio types reported by the decode functions: 0 speech, 2 comfort noise (DTX).
int16_t WebRtcOpus_DecoderCreate(WebRtcOpusDecInst** inst, size_t channels, int sample_rate_hz);
int16_t WebRtcOpus_DecoderFree(WebRtcOpusDecInst* inst);
void WebRtcOpus_DecoderInit(WebRtcOpusDecInst* inst);

// `decoded` must hold kWebRtcOpusMaxFrameSizePerChannel samples per channel.
// Returns samples per channel, or -1.
int WebRtcOpus_Decode(WebRtcOpusDecInst* inst, const uint8_t* encoded, size_t encoded_bytes,
                      int16_t* decoded, int16_t* audio_type);
int WebRtcOpus_DecodePlc(WebRtcOpusDecInst* inst, int16_t* decoded, int number_of_lost_frames);
int WebRtcOpus_DecodeFec(WebRtcOpusDecInst* inst, const uint8_t* encoded, size_t encoded_bytes,
                         int16_t* decoded, int16_t* audio_type);

int WebRtcOpus_PacketHasFec(const uint8_t* payload, size_t payload_length_bytes);
int WebRtcOpus_DurationEstwithFs(WebRtcOpusDecInst* inst, const uint8_t* payload,
                                 size_t payload_length_bytes, int sample_rate_hz);
// FEC frame duration in samples at `sample_rate_hz` (the decoder's own rate), 0 without FEC.
int WebRtcOpus_FecDurationEst(const uint8_t* payload, size_t payload_length_bytes,
                              int sample_rate_hz);

}  // namespace webrtc
