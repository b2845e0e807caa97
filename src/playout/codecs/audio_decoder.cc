/*
 * Supplies the default behaviour of a codec adapter. ParsePayload wraps a whole payload in one
 * frame that keeps a pointer to its decoder; decoding that frame goes back through Decode, which
 * compares a known duration with the output space before calling the codec's DecodeInternal. The
 * redundant path runs the same steps with its own duration query. An adapter overrides just the
 * hooks where its codec differs.
 */
#include "playout/codecs/audio_decoder.h"

#include <utility>

namespace webrtc {

namespace {

// Frame of a decoder without a payload parser of its own.
class OldStyleEncodedFrame final : public AudioDecoder::EncodedAudioFrame {
public:
    // Owns the payload but not the decoder, which must outlive the frame.
    OldStyleEncodedFrame(AudioDecoder* decoder, rtc::Buffer&& payload)
        : decoder_(decoder), payload_(std::move(payload)) {}

    size_t Duration() const override {
        const int ret = decoder_->PacketDuration(payload_.data(), payload_.size());
        // Negative codes such as -2 for an unknown duration become 0, as a cast would turn them
        // into a huge size.
        return ret < 0 ? 0 : static_cast<size_t>(ret);
    }

    std::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const override {
        // Speech is the answer when the decoder leaves the type untouched.
        auto speech_type = AudioDecoder::kSpeech;
        // Decode takes its limit in bytes, so room for 960 samples is passed as 1920.
        const int ret =
            decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                             decoded.size() * sizeof(int16_t), decoded.data(), &speech_type);
        if (ret < 0) {
            return std::nullopt;
        }
        return DecodeResult{static_cast<size_t>(ret), speech_type};
    }

private:
    AudioDecoder* const decoder_;
    const rtc::Buffer payload_;
};

}  // namespace

AudioDecoder::ParseResult::ParseResult(uint32_t timestamp, int priority,
                                       std::unique_ptr<EncodedAudioFrame> frame)
    : timestamp(timestamp), priority(priority), frame(std::move(frame)) {}

// Declaring the destructor suppresses the implicit moves, so they are spelled out; the unique_ptr
// rules out copying.
AudioDecoder::ParseResult::ParseResult(ParseResult&& other) = default;
AudioDecoder::ParseResult& AudioDecoder::ParseResult::operator=(ParseResult&& other) = default;
AudioDecoder::ParseResult::~ParseResult() = default;

std::vector<AudioDecoder::ParseResult> AudioDecoder::ParsePayload(rtc::Buffer&& payload,
                                                                  uint32_t timestamp) {
    std::vector<ParseResult> results;
    // The timestamp passes through unchanged, and even an empty payload yields one frame.
    results.emplace_back(timestamp, 0,
                         std::make_unique<OldStyleEncodedFrame>(this, std::move(payload)));
    return results;
}

void AudioDecoder::ParsePayloadInto(rtc::ArrayView<const uint8_t> payload, uint32_t timestamp,
                                    std::vector<ParseResult>* results) {
    // ParsePayload consumes its argument, so it gets a copy and the caller's bytes stay intact.
    for (ParseResult& result :
         ParsePayload(rtc::Buffer(payload.data(), payload.size()), timestamp)) {
        results->push_back(std::move(result));
    }
}

int AudioDecoder::Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                         size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
    const int duration = PacketDuration(encoded, encoded_len);
    // The sign is tested before the cast. For 480 samples per channel in stereo the output needs
    // 480 * 2 * 2 = 1920 bytes, and a smaller limit fails here.
    if (duration >= 0 &&
        max_decoded_bytes < static_cast<size_t>(duration) * Channels() * sizeof(int16_t)) {
        return -1;
    }
    return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
}

int AudioDecoder::DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                                  size_t max_decoded_bytes, int16_t* decoded,
                                  SpeechType* speech_type) {
    // Asks for the duration of the redundant data, which may differ from that of the primary
    // payload.
    const int duration = PacketDurationRedundant(encoded, encoded_len);
    if (duration >= 0 &&
        max_decoded_bytes < static_cast<size_t>(duration) * Channels() * sizeof(int16_t)) {
        return -1;
    }
    return DecodeRedundantInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
}

int AudioDecoder::DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                          int sample_rate_hz, int16_t* decoded,
                                          SpeechType* speech_type) {
    // Without an override, redundant data is decoded like a primary payload.
    return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
}

bool AudioDecoder::HasDecodePlc() const { return false; }

size_t AudioDecoder::DecodePlc(size_t, int16_t*) { return 0; }

int AudioDecoder::IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) { return 0; }

int AudioDecoder::ErrorCode() { return 0; }

// With this default, Duration() of the wrapped frame reports 0.
int AudioDecoder::PacketDuration(const uint8_t*, size_t) const { return -2; }

int AudioDecoder::PacketDurationRedundant(const uint8_t*, size_t) const { return -2; }

bool AudioDecoder::PacketHasFec(const uint8_t*, size_t) const { return false; }

AudioDecoder::SpeechType AudioDecoder::ConvertSpeechType(int16_t type) {
    // Only 2 maps to comfort noise; other values, 0 and negatives included, count as speech.
    return type == 2 ? kComfortNoise : kSpeech;
}

}  // namespace webrtc
