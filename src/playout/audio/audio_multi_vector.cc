/*
 * Holds one ring buffer per channel and edits them in step, so the channels keep equal lengths and
 * Size() and Empty() can answer from channel 0 alone. Interleaved samples are split on the way in
 * and woven together on the way out by the strided copies of AudioVector, while mono takes the
 * contiguous path. Writing to a single channel through operator[] or CopyChannel can make the
 * lengths differ, and the caller must then even them out.
 */
#include "playout/audio/audio_multi_vector.h"

#include <algorithm>

namespace webrtc {

AudioMultiVector::AudioMultiVector(size_t N) : AudioMultiVector(N, 0) {}

// The minimum of one channel keeps channels_[0] present, which Size() and Empty() read without a
// check. initial_size is a length in zero samples, not spare room.
AudioMultiVector::AudioMultiVector(size_t N, size_t initial_size)
    : num_channels_(std::max<size_t>(N, 1)) {
    channels_.reserve(num_channels_);
    for (size_t n = 0; n < num_channels_; ++n) {
        channels_.push_back(std::make_unique<AudioVector>(initial_size));
    }
}

AudioMultiVector::~AudioMultiVector() = default;

AudioMultiVector& AudioMultiVector::Reuse(std::unique_ptr<AudioMultiVector>* slot, size_t N) {
    // N is clamped as in the constructor, so a request for 0 matches a kept one-channel vector. A
    // change of channel count destroys the old vector and ends references from earlier calls.
    if (!*slot || (*slot)->Channels() != std::max<size_t>(N, 1)) {
        *slot = std::make_unique<AudioMultiVector>(N);
    } else {
        (*slot)->Clear();
    }
    return **slot;
}

void AudioMultiVector::Clear() {
    for (auto& channel : channels_) {
        channel->Clear();
    }
}

void AudioMultiVector::Zeros(size_t length) {
    for (auto& channel : channels_) {
        channel->Clear();
        channel->Extend(length);
    }
}

void AudioMultiVector::CopyTo(AudioMultiVector* copy_to) const {
    if (!copy_to || copy_to->Channels() != Channels()) {
        return;
    }
    for (size_t i = 0; i < num_channels_; ++i) {
        channels_[i]->CopyTo(&(*copy_to)[i]);
    }
}

void AudioMultiVector::PushBackInterleaved(const int16_t* append_this, size_t length) {
    if (num_channels_ == 1) {
        channels_[0]->PushBack(append_this, length);
        return;
    }
    // With 2 channels, a length of 7 gives 3 samples per channel and the seventh is dropped.
    const size_t length_per_channel = length / num_channels_;
    for (size_t channel = 0; channel < num_channels_; ++channel) {
        channels_[channel]->PushBackStrided(append_this + channel, length_per_channel,
                                            num_channels_);
    }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
    if (append_this.Channels() != num_channels_) {
        return;
    }
    for (size_t i = 0; i < num_channels_; ++i) {
        channels_[i]->PushBack(append_this[i]);
    }
}

void AudioMultiVector::PushBackFromIndex(const AudioMultiVector& append_this, size_t index) {
    if (append_this.Channels() != num_channels_ || append_this.Empty()) {
        return;
    }
    // The empty case has returned above because Size() - 1 would wrap around. An index past the
    // end is pulled back to the last sample: with 10 samples, an index of 50 appends sample 9.
    index = std::min(index, append_this.Size() - 1);
    const size_t length = append_this.Size() - index;
    for (size_t i = 0; i < num_channels_; ++i) {
        channels_[i]->PushBack(append_this[i], length, index);
    }
}

void AudioMultiVector::PopFront(size_t length) {
    for (auto& channel : channels_) {
        channel->PopFront(length);
    }
}

void AudioMultiVector::PopBack(size_t length) {
    for (auto& channel : channels_) {
        channel->PopBack(length);
    }
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
    return ReadInterleavedFromIndex(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedFromIndex(size_t start_index, size_t length,
                                                  int16_t* destination) const {
    RTC_CHECK(destination);
    // Clamping the start first keeps the subtraction from wrapping. With 10 samples per channel in
    // stereo, start 8 and length 5 become a length of 2, and 4 values are written and returned.
    start_index = std::min(start_index, Size());
    length = std::min(length, Size() - start_index);
    if (num_channels_ == 1) {
        channels_[0]->CopyTo(length, start_index, destination);
        return length;
    }
    for (size_t channel = 0; channel < num_channels_; ++channel) {
        channels_[channel]->CopyToStrided(length, start_index, destination + channel,
                                          num_channels_);
    }
    return length * num_channels_;
}

size_t AudioMultiVector::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
    length = std::min(length, Size());
    return ReadInterleavedFromIndex(Size() - length, length, destination);
}

void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length,
                                   size_t position) {
    if (insert_this.Channels() != num_channels_) {
        return;
    }
    // Only the source length limits the write; one that runs past the end lengthens each channel.
    length = std::min(length, insert_this.Size());
    for (size_t i = 0; i < num_channels_; ++i) {
        channels_[i]->OverwriteAt(insert_this[i], length, position);
    }
}

void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
    if (append_this.Channels() != num_channels_) {
        return;
    }
    for (size_t i = 0; i < num_channels_; ++i) {
        channels_[i]->CrossFade(append_this[i], fade_length);
    }
}

size_t AudioMultiVector::Channels() const { return num_channels_; }

size_t AudioMultiVector::Size() const { return channels_[0]->Size(); }

void AudioMultiVector::AssertSize(size_t required_size) {
    if (Size() < required_size) {
        // The gap is fixed before the loop, because extending channel 0 changes what Size()
        // returns.
        const size_t extend_length = required_size - Size();
        for (auto& channel : channels_) {
            channel->Extend(extend_length);
        }
    }
}

bool AudioMultiVector::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
    RTC_CHECK_LT(from_channel, num_channels_);
    RTC_CHECK_LT(to_channel, num_channels_);
    // The target channel takes on the source's length as well as its samples.
    channels_[from_channel]->CopyTo(channels_[to_channel].get());
}

const AudioVector& AudioMultiVector::operator[](size_t index) const {
    RTC_DCHECK_LT(index, num_channels_);
    return *channels_[index];
}

AudioVector& AudioMultiVector::operator[](size_t index) {
    RTC_DCHECK_LT(index, num_channels_);
    return *channels_[index];
}

}  // namespace webrtc
