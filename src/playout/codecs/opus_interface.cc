/*
 * Wraps a libopus decoder and remembers two things between calls: the length of the last decoded
 * block and whether the stream is in DTX. WebRtcOpus_Decode sends real bytes to DecodeNative and
 * an empty payload to concealment, then stores the length it got. That length sizes the next
 * concealment and answers duration queries for empty payloads. Sample counts are per channel
 * throughout; callers multiply by the channel count. Nothing here locks, so calls on one instance
 * must not overlap.
 */
#include "playout/codecs/opus_interface.h"

#include <opus.h>

#include <new>

namespace webrtc {

struct WebRtcOpusDecInst {
    OpusDecoder* decoder = nullptr;
    // Updated only by WebRtcOpus_Decode; FEC decoding and direct calls to WebRtcOpus_DecodePlc
    // leave it alone.
    int prev_decoded_samples = 0;
    size_t channels = 0;
    int in_dtx_mode = 0;
};

namespace {

constexpr int kDtxAudioType = 2;

// Packets of one or two bytes are DTX frames; an empty payload continues DTX.
int16_t DetermineAudioType(WebRtcOpusDecInst* inst, size_t encoded_bytes) {
    if (encoded_bytes == 1 || encoded_bytes == 2) {
        inst->in_dtx_mode = 1;
        return kDtxAudioType;
    }
    // Payload sizes 1, 0, 50 give DTX, DTX, then 0. An empty payload outside DTX is ordinary loss
    // and also gives 0.
    if (encoded_bytes == 0 && inst->in_dtx_mode) {
        return kDtxAudioType;
    }
    inst->in_dtx_mode = 0;
    return 0;
}

// For a normal packet frame_size is the room in decoded; for concealment and FEC it is the amount
// of audio libopus should produce.
int DecodeNative(WebRtcOpusDecInst* inst, const uint8_t* encoded, size_t encoded_bytes,
                 int frame_size, int16_t* decoded, int16_t* audio_type, int decode_fec) {
    if (encoded_bytes > static_cast<size_t>(INT32_MAX)) {
        return -1;
    }
    // A null pointer tells libopus that the packet was lost.
    const int res =
        opus_decode(inst->decoder, encoded_bytes == 0 ? nullptr : encoded,
                    static_cast<opus_int32>(encoded_bytes), decoded, frame_size, decode_fec);
    // Zero samples count as failure too; audio_type and the DTX state then stay as they were.
    if (res <= 0) {
        return -1;
    }
    *audio_type = DetermineAudioType(inst, encoded_bytes);
    return res;
}

bool ValidLength(size_t length) { return length > 0 && length <= static_cast<size_t>(INT32_MAX); }

}  // namespace

// Writes *inst only on success, so after a failure the caller's pointer is unchanged.
int16_t WebRtcOpus_DecoderCreate(WebRtcOpusDecInst** inst, size_t channels, int sample_rate_hz) {
    if (inst == nullptr || (sample_rate_hz != 48000 && sample_rate_hz != 16000)) {
        return -1;
    }
    auto* state = new (std::nothrow) WebRtcOpusDecInst();
    if (state == nullptr) {
        return -1;
    }
    int error = OPUS_OK;
    state->decoder = opus_decoder_create(sample_rate_hz, static_cast<int>(channels), &error);
    if (error != OPUS_OK || state->decoder == nullptr) {
        opus_decoder_destroy(state->decoder);
        delete state;
        return -1;
    }
    state->channels = channels;
    // Until something is decoded, an empty payload stands for 960 samples: 20 ms at 48 kHz, 60 ms
    // at 16 kHz.
    state->prev_decoded_samples = 960;
    state->in_dtx_mode = 0;
    *inst = state;
    return 0;
}

int16_t WebRtcOpus_DecoderFree(WebRtcOpusDecInst* inst) {
    if (inst == nullptr) {
        return -1;
    }
    opus_decoder_destroy(inst->decoder);
    delete inst;
    return 0;
}

void WebRtcOpus_DecoderInit(WebRtcOpusDecInst* inst) {
    // Clears the codec history in place; prev_decoded_samples is kept, so the next empty payload
    // still has a length.
    opus_decoder_ctl(inst->decoder, OPUS_RESET_STATE);
    inst->in_dtx_mode = 0;
}

int WebRtcOpus_Decode(WebRtcOpusDecInst* inst, const uint8_t* encoded, size_t encoded_bytes,
                      int16_t* decoded, int16_t* audio_type) {
    int decoded_samples;
    if (encoded_bytes == 0) {
        *audio_type = inst->in_dtx_mode ? kDtxAudioType : 0;
        decoded_samples = WebRtcOpus_DecodePlc(inst, decoded, 1);
    } else {
        decoded_samples = DecodeNative(inst, encoded, encoded_bytes,
                                       kWebRtcOpusMaxFrameSizePerChannel, decoded, audio_type, 0);
    }
    if (decoded_samples < 0) {
        return -1;
    }
    // Concealed blocks are stored as well, so a run of empty payloads keeps the same block length.
    inst->prev_decoded_samples = decoded_samples;
    return decoded_samples;
}

int WebRtcOpus_DecodePlc(WebRtcOpusDecInst* inst, int16_t* decoded, int number_of_lost_frames) {
    int16_t audio_type = 0;
    // Multiplied in 64 bits so a large loss count cannot overflow before the cap. Three lost
    // frames after a 960-sample block ask for 2880.
    int64_t plc_samples = static_cast<int64_t>(number_of_lost_frames) * inst->prev_decoded_samples;
    if (plc_samples > kWebRtcOpusMaxFrameSizePerChannel) {
        plc_samples = kWebRtcOpusMaxFrameSizePerChannel;
    }
    const int decoded_samples =
        DecodeNative(inst, nullptr, 0, static_cast<int>(plc_samples), decoded, &audio_type, 0);
    return decoded_samples < 0 ? -1 : decoded_samples;
}

int WebRtcOpus_DecodeFec(WebRtcOpusDecInst* inst, const uint8_t* encoded, size_t encoded_bytes,
                         int16_t* decoded, int16_t* audio_type) {
    // Returns 0 without touching the decoder when there is no redundant copy to decode.
    if (WebRtcOpus_PacketHasFec(encoded, encoded_bytes) != 1) {
        return 0;
    }
    opus_int32 sample_rate = 48000;
    opus_decoder_ctl(inst->decoder, OPUS_GET_SAMPLE_RATE(&sample_rate));
    // The redundant copy covers one packet frame, so a 20 ms frame asks for 960 samples at 48 kHz
    // or 320 at 16 kHz.
    const int fec_samples = opus_packet_get_samples_per_frame(encoded, sample_rate);
    const int decoded_samples =
        DecodeNative(inst, encoded, encoded_bytes, fec_samples, decoded, audio_type, 1);
    return decoded_samples < 0 ? -1 : decoded_samples;
}

int WebRtcOpus_PacketHasFec(const uint8_t* payload, size_t payload_length_bytes) {
    // The top bit of the first byte marks CELT-only packets, which have no LBRR data.
    if (payload == nullptr || !ValidLength(payload_length_bytes) || (payload[0] & 0x80) != 0) {
        return 0;
    }
    // At 48 kHz a millisecond is 48 samples, so 960 gives 20.
    int frame_ms = opus_packet_get_samples_per_frame(payload, 48000) / 48;
    if (frame_ms < 10) {
        frame_ms = 10;
    }
    // SILK splits longer frames into 20 ms pieces, each with its own VAD flag; this count locates
    // the LBRR flag.
    int frames;
    switch (frame_ms) {
        case 10:
        case 20:
            frames = 1;
            break;
        case 40:
            frames = 2;
            break;
        case 60:
            frames = 3;
            break;
        default:
            return 0;
    }
    // opus_packet_parse may fill 48 entries, the most a packet can hold: 120 ms in 2.5 ms frames.
    const opus_int16 kMaxFrames = 48;
    const unsigned char* frame_data[kMaxFrames];
    opus_int16 frame_sizes[kMaxFrames];
    if (opus_packet_parse(payload, static_cast<opus_int32>(payload_length_bytes), nullptr,
                          frame_data, frame_sizes, nullptr) < 0 ||
        frame_sizes[0] <= 1) {
        return 0;
    }
    const int channels = opus_packet_get_nb_channels(payload);
    // Mono at 20 ms tests 0x40. Stereo at 60 ms has three VAD flags per channel and tests 0x10,
    // then 0x01, so the flags always fit in the first byte.
    for (int n = 0; n < channels; ++n) {
        // The LBRR flag of channel n follows the VAD flags of all its frames.
        if (frame_data[0][0] & (0x80 >> ((n + 1) * (frames + 1) - 1))) {
            return 1;
        }
    }
    return 0;
}

int WebRtcOpus_DurationEstwithFs(WebRtcOpusDecInst* inst, const uint8_t* payload,
                                 size_t payload_length_bytes, int sample_rate_hz) {
    // Matches what decoding an empty payload will ask libopus to conceal.
    if (payload_length_bytes == 0) {
        return inst->prev_decoded_samples < kWebRtcOpusMaxFrameSizePerChannel
                   ? inst->prev_decoded_samples
                   : kWebRtcOpusMaxFrameSizePerChannel;
    }
    if (payload == nullptr || !ValidLength(payload_length_bytes)) {
        return 0;
    }
    int frames = opus_packet_get_nb_frames(payload, static_cast<opus_int32>(payload_length_bytes));
    // An unreadable packet becomes zero frames, falls under the lower bound and returns 0.
    if (frames < 0) {
        frames = 0;
    }
    // Two 20 ms frames at 16 kHz give 2 * 320 = 640.
    const int samples = frames * opus_packet_get_samples_per_frame(payload, sample_rate_hz);
    // Lower bound is one 2.5 ms frame at the decoder's rate (120 at 48 kHz), so every
    // decodable packet has a known size that the caller's buffer is checked against.
    if (samples < sample_rate_hz / 400 || samples > kWebRtcOpusMaxFrameSizePerChannel) {
        return 0;
    }
    return samples;
}

int WebRtcOpus_FecDurationEst(const uint8_t* payload, size_t payload_length_bytes,
                              int sample_rate_hz) {
    if (WebRtcOpus_PacketHasFec(payload, payload_length_bytes) != 1) {
        return 0;
    }
    // Counts one frame however many the packet has, the same length WebRtcOpus_DecodeFec requests
    // when given the decoder's rate.
    const int samples = opus_packet_get_samples_per_frame(payload, sample_rate_hz);
    // 10 ms to 120 ms at the given rate (480 to 5760 at 48 kHz).
    if (samples < sample_rate_hz / 100 || samples > sample_rate_hz * 3 / 25) {
        return 0;
    }
    return samples;
}

}  // namespace webrtc
