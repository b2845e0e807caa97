#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "playout/base/checks.h"

namespace webrtc {

// Growable ring buffer of 16-bit samples for one channel. One slot always stays free, so a
// capacity of n holds n - 1 samples. Growth is exact and capacity never shrinks.
class AudioVector {
public:
    AudioVector();
    explicit AudioVector(size_t initial_size);
    virtual ~AudioVector();
    AudioVector(const AudioVector&) = delete;
    AudioVector& operator=(const AudioVector&) = delete;

    virtual void Clear();
    virtual void CopyTo(AudioVector* copy_to) const;
    // Copies up to length samples from position (clamped to what is there).
    virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;
    // The same samples to copy_to[0], copy_to[stride], ...: one channel into interleaved audio.
    void CopyToStrided(size_t length, size_t position, int16_t* copy_to, size_t stride) const;
    virtual void PushFront(const AudioVector& prepend_this);
    virtual void PushFront(const int16_t* prepend_this, size_t length);
    virtual void PushBack(const AudioVector& append_this);
    // Appends samples position .. position + length - 1 of append_this, which must exist.
    virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
    virtual void PushBack(const int16_t* append_this, size_t length);
    // Appends append_this[0], append_this[stride], ...: one channel of interleaved samples.
    void PushBackStrided(const int16_t* append_this, size_t length, size_t stride);
    virtual void PopFront(size_t length);
    virtual void PopBack(size_t length);
    virtual void Extend(size_t extra_length);
    virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
    virtual void InsertZerosAt(size_t length, size_t position);
    // Writes the first length samples of insert_this (clamped to its size) from position.
    virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
    virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
    virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
    virtual size_t Size() const;
    virtual bool Empty() const;

    const int16_t& operator[](size_t index) const { return array_[SlotOf(index)]; }
    int16_t& operator[](size_t index) { return array_[SlotOf(index)]; }

    size_t capacity() const { return capacity_; }

private:
    // Makes room for n samples.
    void Reserve(size_t n);
    size_t SlotOf(size_t index) const {
        RTC_DCHECK_LT(index, Size());
        const size_t slot = begin_index_ + index;
        return slot >= capacity_ ? slot - capacity_ : slot;
    }
    void InsertByPushBack(const int16_t* insert_this, size_t length, size_t position);
    void InsertByPushFront(const int16_t* insert_this, size_t length, size_t position);
    void InsertZerosByPushBack(size_t length, size_t position);
    void InsertZerosByPushFront(size_t length, size_t position);

    std::unique_ptr<int16_t[]> array_;
    size_t capacity_;
    size_t begin_index_;
    size_t end_index_;
};

}  // namespace webrtc
