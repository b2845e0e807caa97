/*
 * Keeps a heap buffer and its capacity in step with the texts assigned to a string. Both
 * constructors allocate, so mText is non-null from then on and the other methods use it unchecked.
 * The length is not stored but found by scanning for the terminator.
 */
#include "base/vex_string.h"

#include <cstring>

namespace vexqorm {

namespace {

constexpr int kDefaultCapacity = 16;

}  // namespace

String::String(const char* s) : mText(nullptr), mCapacity(0) {
    if (s == nullptr) {
        mCapacity = kDefaultCapacity;
        mText = new char[mCapacity];
        mText[0] = '\0';
        return;
    }
    mCapacity = static_cast<int>(strlen(s)) + 1;
    mText = new char[mCapacity];
    memcpy(mText, s, static_cast<size_t>(mCapacity));
}

String::String(const String& other) : mText(new char[other.mCapacity]), mCapacity(other.mCapacity) {
    strcpy(mText, other.mText);
}

String& String::operator=(const String& other) {
    if (this == &other) {
        return *this;
    }
    if (mCapacity < other.mCapacity) {
        Reserve(other.mCapacity);
    }
    strcpy(mText, other.mText);
    return *this;
}

String& String::operator=(const char* s) {
    if (s == nullptr) {
        mText[0] = '\0';
        return *this;
    }
    size_t len = strlen(s);
    int needed = static_cast<int>(len) + 1;
    // Text inside our own buffer needs no more than mCapacity, so Reserve cannot free s before it
    // is copied.
    if (mCapacity < needed) {
        Reserve(needed);
    }
    // s may point into our own text.
    memmove(mText, s, len + 1);
    return *this;
}

String::~String() { delete[] mText; }

// Drops the old text instead of copying it, so callers must write the new one afterwards.
// Allocating first keeps the old buffer if new throws.
void String::Reserve(int capacity) {
    char* text = new char[capacity];
    text[0] = '\0';
    delete[] mText;
    mText = text;
    mCapacity = capacity;
}

bool String::operator==(const String& other) const {
    return this == &other || strcmp(mText, other.mText) == 0;
}

char& String::operator[](uint32_t i) {
    static char dummy = '\0';
    if (i > size()) {
        dummy = '\0';
        return dummy;
    }
    return mText[i];
}

size_t String::size() const { return strlen(mText); }

bool String::isEmpty() const { return mText[0] == '\0'; }

const char* String::c_str() const { return mText; }

}  // namespace vexqorm
