#pragma once

// Owned byte string holding every text and opaque value of the signalling records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brix {

// Non-owning view of bytes that live elsewhere.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

class BrixBuffer {
public:
    BrixBuffer() = default;
    BrixBuffer(const char* text);
    BrixBuffer(const BrixBuffer& other) = default;
    BrixBuffer(BrixBuffer&& other) noexcept = default;
    ~BrixBuffer() = default;

    // Copies every byte of the source; an empty source empties the target.
    BrixBuffer& operator=(const BrixBuffer& other) = default;
    BrixBuffer& operator=(BrixBuffer&& other) noexcept = default;
    BrixBuffer& operator=(const char* text);
    BrixBuffer& operator=(const std::string& text);

    void set_data(const uint8_t* bytes, size_t count);
    void append_data(const uint8_t* bytes, size_t count);
    void clear() { mBytes.clear(); }
    size_t size() const { return mBytes.size(); }
    const uint8_t* data() const { return mBytes.data(); }
    bool empty() const { return mBytes.empty(); }
    ByteView view() const { return ByteView{mBytes.data(), mBytes.size()}; }
    std::string ToString() const;

    bool operator==(const BrixBuffer& other) const { return mBytes == other.mBytes; }
    bool operator!=(const BrixBuffer& other) const { return mBytes != other.mBytes; }

private:
    bool Overlaps(const uint8_t* bytes) const;

    std::vector<uint8_t> mBytes;
};

}  // namespace brix
