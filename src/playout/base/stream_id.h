#pragma once

#include <stddef.h>

namespace webrtc {

// RTP stream identifier: up to 16 characters, NUL-terminated only when shorter.
class StreamId {
public:
    static constexpr size_t kMaxSize = 16;

    StreamId() : value_() {}

    // Sizes above kMaxSize are a fatal check.
    void Set(const char* data, size_t size);

    bool empty() const { return value_[0] == 0; }
    const char* data() const { return value_; }
    size_t size() const;

    bool operator==(const StreamId& other) const;
    bool operator!=(const StreamId& other) const { return !(*this == other); }

private:
    char value_[kMaxSize];
};

}  // namespace webrtc
