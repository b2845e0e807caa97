#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "playout/codecs/audio_decoder.h"

namespace webrtc {

// Decoder functions supplied by the host application (AAC, G.722).
using HostDecoderCreateFn = void* (*)(int sample_rate_hz, int channels);
// Writes 16-bit PCM and its byte count; 0 on success.
using HostDecoderDecodeFn = int (*)(void* handle, const uint8_t* input, int input_len,
                                    uint8_t* output, unsigned* output_bytes);
using HostDecoderCloseFn = void (*)(void* handle);

struct HostDecoderFuncs {
    HostDecoderCreateFn create = nullptr;
    HostDecoderDecodeFn decode = nullptr;
    HostDecoderCloseFn close = nullptr;
};

// One process-wide set; written by jitter-buffer starts while other engines decode.
class HostDecoderFuncSlots {
public:
    void Store(HostDecoderCreateFn create, HostDecoderDecodeFn decode, HostDecoderCloseFn close);
    HostDecoderFuncs Load() const;

private:
    std::atomic<HostDecoderCreateFn> create_{nullptr};
    std::atomic<HostDecoderDecodeFn> decode_{nullptr};
    std::atomic<HostDecoderCloseFn> close_{nullptr};
};

// Decoder over a host function set. It keeps the set it was created with, so its
// handle is only ever given to the functions that made it. The host's decoder is created at
// the first decode, on the thread that decodes, not where the engine makes this object: that
// is the thread bringing packets, which holds the library's locks.
class HostAudioDecoder : public AudioDecoder {
public:
    // The engine's decode buffer: 5760 samples per channel (120 ms at 48 kHz).
    static constexpr size_t kMaxDecodedSamplesPerChannel = 5760;

    ~HostAudioDecoder() override;

    std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp) override;
    void Reset() override;
    int SampleRateHz() const override;
    size_t Channels() const override;

    // Decodes into `decoded`, which holds `capacity` samples; the host writes into a
    // scratch buffer and its reported size is checked before anything is copied.
    int DecodeBounded(const uint8_t* encoded, size_t encoded_len, int16_t* decoded, size_t capacity,
                      SpeechType* speech_type);

protected:
    HostAudioDecoder(const HostDecoderFuncs& funcs, int create_rate_hz, size_t channels,
                     int sample_rate_hz);

    // `decoded` must hold kMaxDecodedSamplesPerChannel samples per channel.
    int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                       int16_t* decoded, SpeechType* speech_type) override;

private:
    // Creates the host's decoder once; false when there is none.
    bool Open();

    const HostDecoderFuncs funcs_;
    const int create_rate_hz_;
    bool opened_ = false;
    void* handle_ = nullptr;
    const size_t channels_;
    const int sample_rate_hz_;
    std::vector<int16_t> scratch_;
};

}  // namespace webrtc
