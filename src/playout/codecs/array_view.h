/*
 * Passes a pointer and a length around as one value, built from raw memory, a vector or another
 * view; the elements must outlive the view.
 */
#pragma once

#include <stddef.h>

#include <type_traits>
#include <vector>

namespace rtc {

// Non-owning view of a contiguous array.
template <typename T>
class ArrayView {
public:
    ArrayView() = default;
    // Either part being empty clears both: (nullptr, 5) and (p, 0) give a null view of size 0.
    // size_ reads data_, so data_ must stay declared first.
    ArrayView(T* data, size_t size) : data_(size == 0 ? nullptr : data), size_(data_ ? size : 0) {}
    // Comparing array pointers lets int16_t become const int16_t but rejects derived-to-base,
    // which would step through elements with the wrong size.
    template <typename U, typename = std::enable_if_t<std::is_convertible<U (*)[], T (*)[]>::value>>
    ArrayView(const ArrayView<U>& other) : ArrayView(other.data(), other.size()) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible<U (*)[], T (*)[]>::value>>
    ArrayView(std::vector<U>& v) : ArrayView(v.data(), v.size()) {}
    template <typename U,
              typename = std::enable_if_t<std::is_convertible<const U (*)[], T (*)[]>::value>>
    ArrayView(const std::vector<U>& v) : ArrayView(v.data(), v.size()) {}

    T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The index is not checked and must be below size().
    T& operator[](size_t i) const { return data_[i]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace rtc
