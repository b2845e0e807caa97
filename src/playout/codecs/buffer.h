/*
 * Tracks the elements in use separately from the room allocated, so SetData and SetSize reuse the
 * array whenever the new size fits. Shrinking lowers only the size and frees nothing. No array
 * exists until a size above zero is asked for, so data() is null for a default-constructed or
 * moved-from buffer.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

// Owned, movable byte (or trivially copyable element) buffer.
template <typename T>
class BufferT {
    // Contents are moved with memcpy and memset, which would break types with their own copy
    // logic.
    static_assert(std::is_trivially_copyable<T>::value, "BufferT holds plain elements");

public:
    BufferT() = default;
    // Leaves byte elements uninitialized, unlike SetSize.
    explicit BufferT(size_t size) : size_(size), capacity_(size), data_(Allocate(size)) {}
    BufferT(const T* data, size_t size) : BufferT(size) {
        if (size > 0) {
            memcpy(data_.get(), data, size * sizeof(T));
        }
    }
    // Zeroes the source's counts so they match its now null array.
    BufferT(BufferT&& other) noexcept
        : size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          data_(std::move(other.data_)) {}
    BufferT& operator=(BufferT&& other) noexcept {
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        data_ = std::move(other.data_);
        return *this;
    }
    BufferT(const BufferT&) = delete;
    BufferT& operator=(const BufferT&) = delete;

    const T* data() const { return data_.get(); }
    T* data() { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& operator[](size_t i) { return data_[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    // Reuses the buffer's room when it is large enough.
    void SetData(const T* data, size_t size) {
        // The old array is freed before the copy, so data must not point into this buffer.
        if (size > capacity_) {
            data_ = Allocate(size);
            capacity_ = size;
        }
        size_ = size;
        if (size > 0) {
            memcpy(data_.get(), data, size * sizeof(T));
        }
    }
    // Grows the buffer keeping its contents; new elements are zero.
    void SetSize(size_t size) {
        if (size > capacity_) {
            std::unique_ptr<T[]> grown = Allocate(size);
            if (size_ > 0) {
                memcpy(grown.get(), data_.get(), size_ * sizeof(T));
            }
            data_ = std::move(grown);
            capacity_ = size;
        }
        // Clears reused room too, which may hold old elements: going from size 4 to 6 within
        // capacity 8 zeroes elements 4 and 5.
        if (size > size_) {
            memset(data_.get() + size_, 0, (size - size_) * sizeof(T));
        }
        size_ = size;
    }

private:
    static std::unique_ptr<T[]> Allocate(size_t size) {
        return size == 0 ? nullptr : std::unique_ptr<T[]>(new T[size]);
    }

    size_t size_ = 0;
    size_t capacity_ = 0;
    std::unique_ptr<T[]> data_;
};

using Buffer = BufferT<uint8_t>;

}  // namespace rtc
