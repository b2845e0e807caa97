/*
 * Stores samples in a circular array where begin_index_ is the slot of the first sample and
 * end_index_ the slot after the last, so a run of samples may be split in two at the array's end.
 * Methods that add samples call Reserve first, copy the two pieces, and then move an index;
 * popping moves only an index. Inserting in the middle lifts the shorter side out, pushes the new
 * samples and pushes that side back. An edit whose source is the vector itself works from a
 * temporary copy.
 */
#include "playout/audio/audio_vector.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace webrtc {

namespace {

// One channel to or from interleaved samples; kStride 0 takes the run-time stride.
template <size_t kStride>
void Scatter(const int16_t* from, size_t length, int16_t* to, size_t stride) {
    // The stride argument matters only when kStride is 0; otherwise step is a compile-time
    // constant.
    const size_t step = kStride == 0 ? stride : kStride;
    for (size_t i = 0; i < length; ++i) {
        to[i * step] = from[i];
    }
}

template <size_t kStride>
void Gather(const int16_t* from, size_t length, int16_t* to, size_t stride) {
    const size_t step = kStride == 0 ? stride : kStride;
    for (size_t i = 0; i < length; ++i) {
        to[i] = from[i * step];
    }
}

constexpr size_t kDefaultInitialSize = 10;
constexpr int kUnity = 16384;  // 1.0 in Q14.

}  // namespace

AudioVector::AudioVector()
    : array_(new int16_t[kDefaultInitialSize + 1]()),
      capacity_(kDefaultInitialSize + 1),
      begin_index_(0),
      end_index_(0) {}

// Holds initial_size zero samples from the start, unlike the default constructor, which makes an
// empty vector with room for 10.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]()),
      capacity_(initial_size + 1),
      begin_index_(0),
      end_index_(initial_size) {}

AudioVector::~AudioVector() = default;

void AudioVector::Clear() {
    begin_index_ = 0;
    end_index_ = 0;
}

void AudioVector::CopyTo(AudioVector* copy_to) const {
    RTC_CHECK(copy_to);
    if (copy_to == this) {
        return;
    }
    const size_t size = Size();
    // The target's old samples are overwritten from slot 0, and it keeps any larger capacity it
    // had.
    copy_to->Reserve(size);
    CopyTo(size, 0, copy_to->array_.get());
    copy_to->begin_index_ = 0;
    copy_to->end_index_ = size;
}

void AudioVector::CopyTo(size_t length, size_t position, int16_t* copy_to) const {
    CopyToStrided(length, position, copy_to, 1);
}

void AudioVector::CopyToStrided(size_t length, size_t position, int16_t* copy_to,
                                size_t stride) const {
    position = std::min(position, Size());
    length = std::min(length, Size() - position);
    if (length == 0) {
        return;
    }
    // With capacity 11, begin_index_ 8 and 7 samples held, a copy of 6 from position 1 starts at
    // slot 9: 2 samples come from slots 9 and 10, the other 4 from slots 0 to 3.
    const size_t start = (begin_index_ + position) % capacity_;
    const size_t first = std::min(length, capacity_ - start);
    // Stereo is the common interleaved case; a constant stride lets the compiler vectorise it.
    if (stride == 1) {
        memcpy(copy_to, &array_[start], first * sizeof(int16_t));
        memcpy(copy_to + first, array_.get(), (length - first) * sizeof(int16_t));
    } else if (stride == 2) {
        Scatter<2>(&array_[start], first, copy_to, 2);
        Scatter<2>(array_.get(), length - first, copy_to + first * 2, 2);
    } else {
        Scatter<0>(&array_[start], first, copy_to, stride);
        Scatter<0>(array_.get(), length - first, copy_to + first * stride, stride);
    }
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
    if (&prepend_this == this) {
        AudioVector copy;
        CopyTo(&copy);
        PushFront(copy);
        return;
    }
    const size_t length = prepend_this.Size();
    if (length == 0) {
        return;
    }
    // Makes room for both pieces at once, so neither push below reallocates.
    Reserve(Size() + length);
    const size_t begin = prepend_this.begin_index_;
    const size_t end = prepend_this.end_index_;
    if (begin < end) {
        PushFront(&prepend_this.array_[begin], length);
    } else {
        // The part after the wrap point goes in first, so the part before it ends up in front.
        PushFront(prepend_this.array_.get(), end);
        PushFront(&prepend_this.array_[begin], prepend_this.capacity_ - begin);
    }
}

void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
    if (length == 0) {
        return;
    }
    // The input must not lie in this vector's own array, which Reserve may free.
    Reserve(Size() + length);
    // The end of the input goes just below begin_index_ and the rest to the array's end. With
    // capacity 11, begin_index_ 2 and length 5, samples 3 and 4 land in slots 0 and 1, samples 0
    // to 2 in slots 8 to 10, and begin_index_ becomes 8.
    const size_t first = std::min(length, begin_index_);
    memcpy(&array_[begin_index_ - first], prepend_this + length - first, first * sizeof(int16_t));
    const size_t remaining = length - first;
    if (remaining > 0) {
        memcpy(&array_[capacity_ - remaining], prepend_this, remaining * sizeof(int16_t));
    }
    begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
}

void AudioVector::PushBack(const AudioVector& append_this) {
    PushBack(append_this, append_this.Size(), 0);
}

void AudioVector::PushBack(const AudioVector& append_this, size_t length, size_t position) {
    // The range is checked rather than clamped, and position comes first so that the subtraction
    // in the second check cannot wrap.
    RTC_CHECK_LE(position, append_this.Size());
    RTC_CHECK_LE(length, append_this.Size() - position);
    if (length == 0) {
        return;
    }
    if (&append_this == this) {
        AudioVector copy;
        CopyTo(&copy);
        PushBack(copy, length, position);
        return;
    }
    Reserve(Size() + length);
    const size_t start = (append_this.begin_index_ + position) % append_this.capacity_;
    const size_t first = std::min(length, append_this.capacity_ - start);
    PushBack(&append_this.array_[start], first);
    if (length > first) {
        PushBack(append_this.array_.get(), length - first);
    }
}

void AudioVector::PushBack(const int16_t* append_this, size_t length) {
    if (length == 0) {
        return;
    }
    Reserve(Size() + length);
    // With capacity 11, end_index_ 9 and length 5, 2 samples fill slots 9 and 10, 3 go to slots 0
    // to 2, and end_index_ becomes 3.
    const size_t first = std::min(length, capacity_ - end_index_);
    memcpy(&array_[end_index_], append_this, first * sizeof(int16_t));
    if (length > first) {
        memcpy(array_.get(), append_this + first, (length - first) * sizeof(int16_t));
    }
    end_index_ = (end_index_ + length) % capacity_;
}

// length counts the samples taken for this channel, so the last one read is append_this[(length -
// 1) * stride].
void AudioVector::PushBackStrided(const int16_t* append_this, size_t length, size_t stride) {
    if (length == 0) {
        return;
    }
    Reserve(Size() + length);
    const size_t first = std::min(length, capacity_ - end_index_);
    if (stride == 2) {
        Gather<2>(append_this, first, &array_[end_index_], 2);
        Gather<2>(append_this + first * 2, length - first, array_.get(), 2);
    } else {
        Gather<0>(append_this, first, &array_[end_index_], stride);
        Gather<0>(append_this + first * stride, length - first, array_.get(), stride);
    }
    end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PopFront(size_t length) {
    length = std::min(length, Size());
    begin_index_ = (begin_index_ + length) % capacity_;
}

void AudioVector::PopBack(size_t length) {
    length = std::min(length, Size());
    // capacity_ is added before subtracting because the indices are unsigned: end 2, capacity 11
    // and length 5 give 8.
    end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::Extend(size_t extra_length) {
    if (extra_length == 0) {
        return;
    }
    Reserve(Size() + extra_length);
    const size_t first = std::min(extra_length, capacity_ - end_index_);
    // The slots may still hold samples popped earlier, so they must be zeroed here.
    memset(&array_[end_index_], 0, first * sizeof(int16_t));
    if (extra_length > first) {
        memset(array_.get(), 0, (extra_length - first) * sizeof(int16_t));
    }
    end_index_ = (end_index_ + extra_length) % capacity_;
}

void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
    if (length == 0) {
        return;
    }
    // A position past the end means append. With 10 samples, position 8 moves the 2 samples behind
    // it; position 5 is a tie and moves the 5 in front.
    position = std::min(position, Size());
    // Move whichever side of the position is shorter.
    if (Size() - position < position) {
        InsertByPushBack(insert_this, length, position);
    } else {
        InsertByPushFront(insert_this, length, position);
    }
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
    if (length == 0) {
        return;
    }
    position = std::min(position, Size());
    if (Size() - position < position) {
        InsertZerosByPushBack(length, position);
    } else {
        InsertZerosByPushFront(length, position);
    }
}

void AudioVector::OverwriteAt(const AudioVector& insert_this, size_t length, size_t position) {
    length = std::min(length, insert_this.Size());
    if (length == 0) {
        return;
    }
    if (&insert_this == this) {
        AudioVector copy;
        CopyTo(&copy);
        OverwriteAt(copy, length, position);
        return;
    }
    position = std::min(position, Size());
    const size_t begin = insert_this.begin_index_;
    const size_t first = std::min(length, insert_this.capacity_ - begin);
    OverwriteAt(&insert_this.array_[begin], first, position);
    if (length > first) {
        OverwriteAt(insert_this.array_.get(), length - first, position + first);
    }
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
    if (length == 0) {
        return;
    }
    position = std::min(position, Size());
    // Writing past the end lengthens the vector: with 10 samples, 5 written at position 8 give a
    // size of 13, while at position 2 the size stays 10.
    const size_t new_size = std::max(Size(), position + length);
    Reserve(new_size);
    // Computed after Reserve, which may move the first sample to slot 0.
    const size_t start = (begin_index_ + position) % capacity_;
    const size_t first = std::min(length, capacity_ - start);
    memcpy(&array_[start], insert_this, first * sizeof(int16_t));
    if (length > first) {
        memcpy(array_.get(), insert_this + first, (length - first) * sizeof(int16_t));
    }
    end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
    if (&append_this == this) {
        AudioVector copy;
        CopyTo(&copy);
        CrossFade(copy, fade_length);
        return;
    }
    fade_length = std::min(fade_length, Size());
    fade_length = std::min(fade_length, append_this.Size());
    const size_t position = Size() - fade_length;
    // fade_length + 1 <= Size() + 1, and every sample count fits an int.
    const int alpha_step = kUnity / static_cast<int>(fade_length + 1);
    // alpha is this vector's weight in Q14, lowered before each mix. A fade_length of 3 gives a
    // step of 4096 and weights of 12288, 8192 and 4096, that is 0.75, 0.5 and 0.25.
    int alpha = kUnity;
    for (size_t i = 0; i < fade_length; ++i) {
        alpha -= alpha_step;
        int16_t& own = (*this)[position + i];
        // The two weights add up to 16384, so the sum stays near 2^29 at most and fits an int.
        // Adding 8192, half of 1 << 14, rounds to nearest, and the weighted mean of two 16-bit
        // values fits 16 bits again.
        own = static_cast<int16_t>((alpha * own + (kUnity - alpha) * append_this[i] + 8192) >> 14);
    }
    // The first fade_length samples of append_this are already mixed in; only the ones after them
    // lengthen the vector.
    const size_t samples_to_push_back = append_this.Size() - fade_length;
    if (samples_to_push_back > 0) {
        PushBack(append_this, samples_to_push_back, fade_length);
    }
}

// Equal indices mean empty, so a completely full array could not be told apart from an empty one;
// hence the free slot. With begin 8, end 4 and capacity 11 the size is 7.
size_t AudioVector::Size() const { return (end_index_ + capacity_ - begin_index_) % capacity_; }

bool AudioVector::Empty() const { return begin_index_ == end_index_; }

void AudioVector::Reserve(size_t n) {
    // Room for n samples needs n + 1 slots. Past this test n is at least capacity_, so everything
    // now held fits the new array.
    if (capacity_ > n) {
        return;
    }
    const size_t length = Size();
    std::unique_ptr<int16_t[]> temp_array(new int16_t[n + 1]());
    // The copy reads through the old indices and capacity_, so these change only afterwards.
    // Growth leaves the samples unwrapped and invalidates references taken through operator[].
    CopyTo(length, 0, temp_array.get());
    array_.swap(temp_array);
    begin_index_ = 0;
    end_index_ = length;
    capacity_ = n + 1;
}

void AudioVector::InsertByPushBack(const int16_t* insert_this, size_t length, size_t position) {
    const size_t move_chunk_length = Size() - position;
    std::vector<int16_t> temp_array(move_chunk_length);
    CopyTo(move_chunk_length, position, temp_array.data());
    // Reserved while the tail still counts in Size(), so neither push after the pop has to grow
    // the array.
    Reserve(Size() + length);
    PopBack(move_chunk_length);
    PushBack(insert_this, length);
    PushBack(temp_array.data(), move_chunk_length);
}

void AudioVector::InsertByPushFront(const int16_t* insert_this, size_t length, size_t position) {
    std::vector<int16_t> temp_array(position);
    CopyTo(position, 0, temp_array.data());
    Reserve(Size() + length);
    PopFront(position);
    // The new samples go in before the saved head, since each push lands in front of the previous
    // one.
    PushFront(insert_this, length);
    PushFront(temp_array.data(), position);
}

void AudioVector::InsertZerosByPushBack(size_t length, size_t position) {
    const size_t move_chunk_length = Size() - position;
    std::vector<int16_t> temp_array(move_chunk_length);
    CopyTo(move_chunk_length, position, temp_array.data());
    Reserve(Size() + length);
    PopBack(move_chunk_length);
    Extend(length);
    PushBack(temp_array.data(), move_chunk_length);
}

void AudioVector::InsertZerosByPushFront(size_t length, size_t position) {
    std::vector<int16_t> temp_array(position);
    CopyTo(position, 0, temp_array.data());
    Reserve(Size() + length);
    PopFront(position);
    // Extend adds zeros only at the back, so those for the front are pushed from a buffer.
    const std::vector<int16_t> zeros(length, 0);
    PushFront(zeros.data(), length);
    PushFront(temp_array.data(), position);
}

}  // namespace webrtc
