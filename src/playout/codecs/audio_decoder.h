#pragma once

// The interface every codec adapter of the playout engine implements: splitting payloads into
// frames, decoding, packet-loss concealment and comfort noise.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "playout/codecs/array_view.h"
#include "playout/codecs/buffer.h"

namespace webrtc {

class AudioDecoder {
public:
    enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

    // A payload cut out of a packet, ready to be decoded on its own.
    class EncodedAudioFrame {
    public:
        struct DecodeResult {
            size_t num_decoded_samples;  // all channels together
            SpeechType speech_type;
        };

        virtual ~EncodedAudioFrame() = default;
        // Samples per channel; 0 when unknown.
        virtual size_t Duration() const = 0;
        // None on error.
        virtual std::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const = 0;
    };

    struct ParseResult {
        ParseResult(uint32_t timestamp, int priority, std::unique_ptr<EncodedAudioFrame> frame);
        ParseResult(ParseResult&& other);
        ParseResult& operator=(ParseResult&& other);
        ~ParseResult();

        uint32_t timestamp;
        // Becomes the packet's codec-level priority; lower is more important.
        int priority;
        std::unique_ptr<EncodedAudioFrame> frame;
    };

    AudioDecoder() = default;
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    virtual ~AudioDecoder() = default;

    virtual std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp);
    // The same frames appended to `results`, from a payload the caller keeps: the engine reuses
    // its packet records, and a decoder that overrides this costs no more than its frames.
    virtual void ParsePayloadInto(rtc::ArrayView<const uint8_t> payload, uint32_t timestamp,
                                  std::vector<ParseResult>* results);

    // Fails with -1 without decoding when the packet's known duration does not fit
    // in max_decoded_bytes; otherwise samples (all channels) or -1.
    int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
               size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type);
    int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                        size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type);

    virtual bool HasDecodePlc() const;
    virtual size_t DecodePlc(size_t num_frames, int16_t* decoded);
    virtual void Reset() = 0;
    virtual int IncomingPacket(const uint8_t* payload, size_t payload_len,
                               uint16_t rtp_sequence_number, uint32_t rtp_timestamp,
                               uint32_t arrival_timestamp);
    virtual int ErrorCode();
    // Samples per channel, or -2 when not known.
    virtual int PacketDuration(const uint8_t* encoded, size_t encoded_len) const;
    virtual int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const;
    virtual bool PacketHasFec(const uint8_t* encoded, size_t encoded_len) const;
    virtual int SampleRateHz() const = 0;
    virtual size_t Channels() const = 0;

    static SpeechType ConvertSpeechType(int16_t type);

protected:
    virtual int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                               int16_t* decoded, SpeechType* speech_type) = 0;
    virtual int DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                        int sample_rate_hz, int16_t* decoded,
                                        SpeechType* speech_type);
};

}  // namespace webrtc
