/*
 * Splits a packet into frames that point back at the decoder and share its single libopus state. A
 * packet with FEC gives two results: first its redundant copy, timestamped earlier by the FEC
 * duration, then the packet itself. Frames may be destroyed after the decoder, but must not be
 * decoded or measured then.
 */
#pragma once

// Opus decoding through libopus; also tells the engine which packets carry in-band FEC.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/codecs/audio_decoder.h"
#include "playout/codecs/opus_interface.h"

namespace webrtc {

class OpusFramePool;

class AudioDecoderOpusImpl final : public AudioDecoder {
public:
    AudioDecoderOpusImpl(size_t num_channels, int sample_rate_hz);
    ~AudioDecoderOpusImpl() override;

    std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp) override;
    void ParsePayloadInto(rtc::ArrayView<const uint8_t> payload, uint32_t timestamp,
                          std::vector<ParseResult>* results) override;
    void Reset() override;
    int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
    // Falls back to PacketDuration when the packet carries no FEC.
    int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const override;
    bool PacketHasFec(const uint8_t* encoded, size_t encoded_len) const override;
    int SampleRateHz() const override;
    size_t Channels() const override;

protected:
    int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                       int16_t* decoded, SpeechType* speech_type) override;
    int DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                                int16_t* decoded, SpeechType* speech_type) override;

private:
    // Owned: created in the constructor, freed in the destructor.
    WebRtcOpusDecInst* dec_state_ = nullptr;
    // Scales libopus's per-channel counts to totals: 960 samples in stereo are returned as 1920.
    const size_t channels_;
    const int sample_rate_hz_;
    // Shared with the frames, which may go after the decoder.
    std::shared_ptr<OpusFramePool> frame_pool_;
};

}  // namespace webrtc
