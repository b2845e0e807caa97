/*
 * Runs decoding functions supplied by the host behind the engine's decoder interface. ParsePayload
 * wraps the whole payload in one frame, whose Decode calls DecodeBounded. That opens the host
 * decoder on first use, lets it write into scratch_, and copies the samples out once the reported
 * size has passed its checks. Frames keep a raw pointer to the decoder, so it must still exist
 * when they are decoded.
 */
#include "playout/codecs/host_audio_decoder.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace webrtc {

namespace {

class HostCodecFrame final : public AudioDecoder::EncodedAudioFrame {
public:
    HostCodecFrame(HostAudioDecoder* decoder, rtc::Buffer&& payload)
        : decoder_(decoder), payload_(std::move(payload)) {}

    // The host functions offer no way to measure a packet, so the length is known only after
    // decoding.
    size_t Duration() const override { return 0; }

    std::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const override {
        auto speech_type = AudioDecoder::kSpeech;
        const int ret = decoder_->DecodeBounded(payload_.data(), payload_.size(), decoded.data(),
                                                decoded.size(), &speech_type);
        if (ret < 0) {
            return std::nullopt;
        }
        return DecodeResult{static_cast<size_t>(ret), speech_type};
    }

private:
    HostAudioDecoder* const decoder_;
    const rtc::Buffer payload_;
};

}  // namespace

void HostDecoderFuncSlots::Store(HostDecoderCreateFn create, HostDecoderDecodeFn decode,
                                 HostDecoderCloseFn close) {
    // Release pairs with the acquire in Load: a thread that sees a new pointer also sees what was
    // written before it was stored.
    create_.store(create, std::memory_order_release);
    decode_.store(decode, std::memory_order_release);
    close_.store(close, std::memory_order_release);
}

HostDecoderFuncs HostDecoderFuncSlots::Load() const {
    HostDecoderFuncs funcs;
    funcs.create = create_.load(std::memory_order_acquire);
    funcs.decode = decode_.load(std::memory_order_acquire);
    funcs.close = close_.load(std::memory_order_acquire);
    return funcs;
}

HostAudioDecoder::HostAudioDecoder(const HostDecoderFuncs& funcs, int create_rate_hz,
                                   size_t channels, int sample_rate_hz)
    : funcs_(funcs),
      create_rate_hz_(create_rate_hz),
      channels_(channels),
      sample_rate_hz_(sample_rate_hz) {}

bool HostAudioDecoder::Open() {
    if (!opened_) {
        // Set before the attempt, so a failed create is remembered and not retried on every
        // packet.
        opened_ = true;
        if (funcs_.create != nullptr) {
            handle_ = funcs_.create(create_rate_hz_, static_cast<int>(channels_));
        }
        if (handle_ != nullptr) {
            // Room for the largest block: stereo gets 5760 * 2 = 11520 samples. A channel count of
            // zero is sized as one.
            scratch_.resize(kMaxDecodedSamplesPerChannel * std::max<size_t>(channels_, 1));
        }
    }
    return handle_ != nullptr;
}

HostAudioDecoder::~HostAudioDecoder() {
    // A decoder that never decoded has no handle, so there is nothing to close.
    if (handle_ != nullptr && funcs_.close != nullptr) {
        funcs_.close(handle_);
    }
}

std::vector<AudioDecoder::ParseResult> HostAudioDecoder::ParsePayload(rtc::Buffer&& payload,
                                                                      uint32_t timestamp) {
    std::vector<ParseResult> results;
    results.emplace_back(timestamp, 0, std::make_unique<HostCodecFrame>(this, std::move(payload)));
    return results;
}

// The host function set has no reset call, so the handle keeps its state.
void HostAudioDecoder::Reset() {}

int HostAudioDecoder::SampleRateHz() const { return sample_rate_hz_; }

size_t HostAudioDecoder::Channels() const { return channels_; }

int HostAudioDecoder::DecodeInternal(const uint8_t* encoded, size_t encoded_len, int,
                                     int16_t* decoded, SpeechType* speech_type) {
    return DecodeBounded(encoded, encoded_len, decoded,
                         kMaxDecodedSamplesPerChannel * std::max<size_t>(channels_, 1),
                         speech_type);
}

int HostAudioDecoder::DecodeBounded(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                                    size_t capacity, SpeechType* speech_type) {
    *speech_type = kSpeech;
    // Open must come first, since it creates the handle and sizes scratch_. The length limit
    // protects the narrowing to int below.
    if (!Open() || funcs_.decode == nullptr ||
        encoded_len > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    unsigned byte_count = 0;
    const int code = funcs_.decode(handle_, encoded, static_cast<int>(encoded_len),
                                   reinterpret_cast<uint8_t*>(scratch_.data()), &byte_count);
    // Success with no output also counts as a failed frame.
    if (code != 0 || byte_count == 0) {
        return -1;
    }
    // Total over all channels: 4096 bytes of stereo are 2048 samples, 1024 per channel. An odd
    // last byte is dropped.
    const size_t samples = byte_count / sizeof(int16_t);
    // A report beyond the scratch buffer or the caller's room is a failed frame.
    if (byte_count > scratch_.size() * sizeof(int16_t) || samples > capacity) {
        return -1;
    }
    if (samples > 0) {
        memcpy(decoded, scratch_.data(), samples * sizeof(int16_t));
    }
    return static_cast<int>(samples);
}

}  // namespace webrtc
