#pragma once

// Small owning NUL-terminated string of the signalling records. It knows its buffer's size
// (capacity), not the text's length; the capacity only grows, except by copy construction.

#include <cstddef>
#include <cstdint>

namespace vexqorm {

class String {
public:
    // Null gives an empty text with capacity 16.
    String(const char* s = nullptr);  // NOLINT(google-explicit-constructor)
    String(const String& other);
    String& operator=(const String& other);
    String& operator=(const char* s);
    virtual ~String();

    bool operator==(const String& other) const;
    // Index up to the text's length (the terminator included); beyond that, a shared dummy.
    char& operator[](uint32_t i);

    size_t size() const;
    bool isEmpty() const;
    const char* c_str() const;

private:
    void Reserve(int capacity);

    char* mText;
    int mCapacity;
};

}  // namespace vexqorm
