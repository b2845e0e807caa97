/*
 * Keeps an own copy of the bytes it is given, so a buffer does not depend on its source
 * afterwards; null or empty input clears it on assignment but changes nothing on append.
 */
#include "signalling/wire/brix_buffer.h"

#include <cstring>

namespace brix {

BrixBuffer::BrixBuffer(const char* text) { *this = text; }

BrixBuffer& BrixBuffer::operator=(const char* text) {
    if (text == nullptr) {
        mBytes.clear();
    } else {
        set_data(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    }
    return *this;
}

BrixBuffer& BrixBuffer::operator=(const std::string& text) {
    set_data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return *this;
}

void BrixBuffer::set_data(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || count == 0) {
        mBytes.clear();
        return;
    }
    // The source may lie inside this buffer, so copy before replacing.
    std::vector<uint8_t> copy(bytes, bytes + count);
    mBytes.swap(copy);
}

void BrixBuffer::append_data(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    // Inserting a vector's own elements through pointers is undefined, as growth may move them
    // during the copy.
    if (Overlaps(bytes)) {
        std::vector<uint8_t> copy(bytes, bytes + count);
        mBytes.insert(mBytes.end(), copy.begin(), copy.end());
    } else {
        mBytes.insert(mBytes.end(), bytes, bytes + count);
    }
}

// Compares integers because ordering pointers into different arrays is unspecified. The end is
// exclusive: for 4 bytes at 100, 103 overlaps and 104 does not.
bool BrixBuffer::Overlaps(const uint8_t* bytes) const {
    const auto address = reinterpret_cast<uintptr_t>(bytes);
    const auto begin = reinterpret_cast<uintptr_t>(mBytes.data());
    return !mBytes.empty() && address >= begin && address < begin + mBytes.size();
}

std::string BrixBuffer::ToString() const {
    return std::string(reinterpret_cast<const char*>(mBytes.data()), mBytes.size());
}

}  // namespace brix
