#include "playout/codecs/audio_decoder_opus.h"

#include <string.h>

#include <memory>
#include <new>
#include <utility>

#include "playout/base/checks.h"

namespace webrtc {

namespace {

// The frame and its bytes share one block, the only allocation of an inserted packet.
class OpusFrame final : public AudioDecoder::EncodedAudioFrame {
public:
    static std::unique_ptr<OpusFrame> Create(AudioDecoderOpusImpl* decoder,
                                             rtc::ArrayView<const uint8_t> payload,
                                             bool is_primary_payload) {
        void* block = ::operator new(sizeof(OpusFrame) + payload.size());
        std::unique_ptr<OpusFrame> frame(
            new (block) OpusFrame(decoder, payload.size(), is_primary_payload));
        if (!payload.empty()) {
            memcpy(frame->bytes(), payload.data(), payload.size());
        }
        return frame;
    }

    // Pairs with the block of Create; deleting through the base class lands here.
    static void operator delete(void* block) { ::operator delete(block); }

    size_t Duration() const override {
        const int ret = is_primary_payload_ ? decoder_->PacketDuration(bytes(), size_)
                                            : decoder_->PacketDurationRedundant(bytes(), size_);
        return ret < 0 ? 0 : static_cast<size_t>(ret);
    }

    std::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const override {
        auto speech_type = AudioDecoder::kSpeech;
        const size_t max_bytes = decoded.size() * sizeof(int16_t);
        const int ret = is_primary_payload_
                            ? decoder_->Decode(bytes(), size_, decoder_->SampleRateHz(), max_bytes,
                                               decoded.data(), &speech_type)
                            : decoder_->DecodeRedundant(bytes(), size_, decoder_->SampleRateHz(),
                                                        max_bytes, decoded.data(), &speech_type);
        if (ret < 0) {
            return std::nullopt;
        }
        return DecodeResult{static_cast<size_t>(ret), speech_type};
    }

private:
    OpusFrame(AudioDecoderOpusImpl* decoder, size_t size, bool is_primary_payload)
        : decoder_(decoder), size_(size), is_primary_payload_(is_primary_payload) {}

    // An empty payload reads as no bytes at all, as an empty buffer would.
    const uint8_t* bytes() const {
        return size_ == 0 ? nullptr : reinterpret_cast<const uint8_t*>(this + 1);
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    AudioDecoderOpusImpl* const decoder_;
    const size_t size_;
    const bool is_primary_payload_;
};

}  // namespace

AudioDecoderOpusImpl::AudioDecoderOpusImpl(size_t num_channels, int sample_rate_hz)
    : channels_(num_channels), sample_rate_hz_(sample_rate_hz) {
    RTC_CHECK(num_channels == 1 || num_channels == 2);
    const int16_t created = WebRtcOpus_DecoderCreate(&dec_state_, channels_, sample_rate_hz_);
    RTC_CHECK_EQ(0, created);
    WebRtcOpus_DecoderInit(dec_state_);
}

AudioDecoderOpusImpl::~AudioDecoderOpusImpl() { WebRtcOpus_DecoderFree(dec_state_); }

std::vector<AudioDecoder::ParseResult> AudioDecoderOpusImpl::ParsePayload(rtc::Buffer&& payload,
                                                                          uint32_t timestamp) {
    std::vector<ParseResult> results;
    ParsePayloadInto(rtc::ArrayView<const uint8_t>(payload.data(), payload.size()), timestamp,
                     &results);
    return results;
}

void AudioDecoderOpusImpl::ParsePayloadInto(rtc::ArrayView<const uint8_t> payload,
                                            uint32_t timestamp, std::vector<ParseResult>* results) {
    if (PacketHasFec(payload.data(), payload.size())) {
        const int duration = PacketDurationRedundant(payload.data(), payload.size());
        results->emplace_back(timestamp - static_cast<uint32_t>(duration), 1,
                              OpusFrame::Create(this, payload, false));
    }
    results->emplace_back(timestamp, 0, OpusFrame::Create(this, payload, true));
}

int AudioDecoderOpusImpl::DecodeInternal(const uint8_t* encoded, size_t encoded_len, int,
                                         int16_t* decoded, SpeechType* speech_type) {
    int16_t temp_type = 1;
    int ret = WebRtcOpus_Decode(dec_state_, encoded, encoded_len, decoded, &temp_type);
    if (ret > 0) {
        ret *= static_cast<int>(channels_);
    }
    *speech_type = ConvertSpeechType(temp_type);
    return ret;
}

int AudioDecoderOpusImpl::DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                                  int sample_rate_hz, int16_t* decoded,
                                                  SpeechType* speech_type) {
    if (!PacketHasFec(encoded, encoded_len)) {
        return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
    }
    int16_t temp_type = 1;
    int ret = WebRtcOpus_DecodeFec(dec_state_, encoded, encoded_len, decoded, &temp_type);
    if (ret > 0) {
        ret *= static_cast<int>(channels_);
    }
    *speech_type = ConvertSpeechType(temp_type);
    return ret;
}

void AudioDecoderOpusImpl::Reset() { WebRtcOpus_DecoderInit(dec_state_); }

int AudioDecoderOpusImpl::PacketDuration(const uint8_t* encoded, size_t encoded_len) const {
    return WebRtcOpus_DurationEstwithFs(dec_state_, encoded, encoded_len, sample_rate_hz_);
}

int AudioDecoderOpusImpl::PacketDurationRedundant(const uint8_t* encoded,
                                                  size_t encoded_len) const {
    if (!PacketHasFec(encoded, encoded_len)) {
        return PacketDuration(encoded, encoded_len);
    }
    return WebRtcOpus_FecDurationEst(encoded, encoded_len, sample_rate_hz_);
}

bool AudioDecoderOpusImpl::PacketHasFec(const uint8_t* encoded, size_t encoded_len) const {
    return WebRtcOpus_PacketHasFec(encoded, encoded_len) == 1;
}

int AudioDecoderOpusImpl::SampleRateHz() const { return sample_rate_hz_; }

size_t AudioDecoderOpusImpl::Channels() const { return channels_; }

}  // namespace webrtc
