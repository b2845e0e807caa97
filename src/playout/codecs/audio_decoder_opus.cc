#include "playout/codecs/audio_decoder_opus.h"

#include <string.h>

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "playout/base/checks.h"
#include "playout/base/critical_section.h"

namespace webrtc {

// Blocks for frames of usual payload sizes. The receive thread parses packets into them and
// the render thread drops the frames once decoded; keeping the blocks spares both an
// allocation per frame. At most kMaxSpare are kept, so a burst does not stay resident.
class OpusFramePool {
public:
    struct alignas(std::max_align_t) Block {
        unsigned char bytes[256];
    };
    static constexpr size_t kMaxSpare = 8;

    OpusFramePool() { spare_.reserve(kMaxSpare); }

    std::unique_ptr<Block> Take() {
        {
            rtc::CritScope scope(&lock_);
            if (!spare_.empty()) {
                std::unique_ptr<Block> block = std::move(spare_.back());
                spare_.pop_back();
                return block;
            }
        }
        return std::make_unique<Block>();
    }

    void Give(std::unique_ptr<Block> block) {
        rtc::CritScope scope(&lock_);
        if (spare_.size() < kMaxSpare) {
            spare_.push_back(std::move(block));
        }
    }

private:
    rtc::CriticalSection lock_;
    std::vector<std::unique_ptr<Block>> spare_ RTC_GUARDED_BY(lock_);
};

namespace {

// Ahead of each frame in its block: the pool the block goes back to, null for a block of its
// own size.
struct BlockHeader {
    std::shared_ptr<OpusFramePool> pool;
};
constexpr size_t kHeaderBytes = (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);

// The frame and its bytes share one block, from the pool when they fit.
class OpusFrame final : public AudioDecoder::EncodedAudioFrame {
public:
    static std::unique_ptr<OpusFrame> Create(AudioDecoderOpusImpl* decoder,
                                             const std::shared_ptr<OpusFramePool>& pool,
                                             rtc::ArrayView<const uint8_t> payload,
                                             bool is_primary_payload) {
        const size_t bytes = kHeaderBytes + sizeof(OpusFrame) + payload.size();
        void* block = nullptr;
        std::shared_ptr<OpusFramePool> owner;
        if (bytes <= sizeof(OpusFramePool::Block)) {
            block = pool->Take().release()->bytes;
            owner = pool;
        } else {
            block = ::operator new(bytes);
        }
        new (block) BlockHeader{std::move(owner)};
        void* at = static_cast<unsigned char*>(block) + kHeaderBytes;
        std::unique_ptr<OpusFrame> frame(
            new (at) OpusFrame(decoder, payload.size(), is_primary_payload));
        // The buffer asks every frame it holds for its duration on each 10 ms block. With bytes
        // the answer depends on them alone; an empty payload follows the decoder's last block.
        if (!payload.empty()) {
            memcpy(frame->bytes(), payload.data(), payload.size());
            frame->duration_ = frame->MeasureDuration();
        }
        return frame;
    }

    // Pairs with the block of Create; deleting through the base class lands here. The header
    // lies outside the frame, so it is still there once the frame is destroyed. A pooled
    // frame lives in the bytes at the start of its Block.
    static void operator delete(void* frame) {
        void* block = static_cast<unsigned char*>(frame) - kHeaderBytes;
        auto* header = static_cast<BlockHeader*>(block);
        std::shared_ptr<OpusFramePool> pool = std::move(header->pool);
        header->~BlockHeader();
        if (pool) {
            pool->Give(
                std::unique_ptr<OpusFramePool::Block>(static_cast<OpusFramePool::Block*>(block)));
        } else {
            ::operator delete(block);
        }
    }

    size_t Duration() const override { return size_ == 0 ? MeasureDuration() : duration_; }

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

    size_t MeasureDuration() const {
        const int ret = is_primary_payload_ ? decoder_->PacketDuration(bytes(), size_)
                                            : decoder_->PacketDurationRedundant(bytes(), size_);
        return ret < 0 ? 0 : static_cast<size_t>(ret);
    }

    // An empty payload reads as no bytes at all, as an empty buffer would.
    const uint8_t* bytes() const {
        return size_ == 0 ? nullptr : reinterpret_cast<const uint8_t*>(this + 1);
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    AudioDecoderOpusImpl* const decoder_;
    const size_t size_;
    const bool is_primary_payload_;
    size_t duration_ = 0;
};

}  // namespace

AudioDecoderOpusImpl::AudioDecoderOpusImpl(size_t num_channels, int sample_rate_hz)
    : channels_(num_channels),
      sample_rate_hz_(sample_rate_hz),
      frame_pool_(std::make_shared<OpusFramePool>()) {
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
                              OpusFrame::Create(this, frame_pool_, payload, false));
    }
    results->emplace_back(timestamp, 0, OpusFrame::Create(this, frame_pool_, payload, true));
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
