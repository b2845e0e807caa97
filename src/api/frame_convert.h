#pragma once

// Rewriting of the host's encoded video into start-code (Annex-B) form, and the host frame
// records.

#include <cstdint>

#include "media/frames/stream_frame.h"
#include "vexnet/vexnet.h"

// Largest NAL unit a length prefix may announce in H.264 input.
constexpr int64_t kMaxH264NalLength = 0x100000;

// Rewrites a payload of four-byte big-endian length prefixes in place into start codes. true
// when every length was within kMaxH264NalLength and the walk ended exactly at the end.
bool RewriteLengthPrefixesH264(uint8_t* data, int64_t size);

// H.264 input: `framing` is the connection's cached nalu_prefix_t (-1 unknown, 0 start codes,
// 1 length prefixes), detected from the first frame and updated here. false when the payload
// cannot be converted (4 bytes or fewer, or lengths that do not add up).
bool ConvertH264ToAnnexB(uint8_t* data, int64_t size, int& framing);

// H.265 input: start-code payloads and payloads of 4 bytes or fewer pass unchanged; anything
// else is rewritten as length-prefixed up to the first length that would run past the end.
// Returns whether that walk ended exactly at the end (the frame is used either way).
bool ConvertHevcToAnnexB(uint8_t* data, int64_t size);

// A host frame record with a copy of size bytes of src (when src is non-null); free_func is
// free_frame. Null when memory runs out.
lur_frame* alloc_frame(const uint8_t* src, int32_t size, int32_t type, uint32_t uid);
void free_frame(lur_frame* frame);

// The host frame for an engine frame: PCM (format 50) as interleaved 16-bit samples, H.264
// and H.265 as their Annex-B bytes; null for any other format.
lur_frame* frame_to_host(const Plexa::StreamFrameBase& frame);
