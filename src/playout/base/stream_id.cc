/*
 * Stores an identifier in a fixed array and bounds each read by kMaxSize, since 16 characters
 * leave no room for a NUL.
 */
#include "playout/base/stream_id.h"

#include <string.h>

#include "playout/base/checks.h"

namespace webrtc {

void StreamId::Set(const char* data, size_t size) {
    RTC_CHECK_LE(size, kMaxSize);
    if (size > 0) {
        memcpy(value_, data, size);
    }
    // Characters left from a longer earlier value stay behind this NUL, where size and comparison
    // never look.
    if (size < kMaxSize) {
        value_[size] = 0;
    }
}

size_t StreamId::size() const { return strnlen(value_, kMaxSize); }

bool StreamId::operator==(const StreamId& other) const {
    return strncmp(value_, other.value_, kMaxSize) == 0;
}

}  // namespace webrtc
