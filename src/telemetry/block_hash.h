#pragma once

#include <cstdint>
#include <cstring>

// The 64-byte block buffering MD5 and SHA-1 share: adds the input to the bit count (two words,
// low first), compresses every whole block and keeps the rest in `buffer` for the next call.
template <typename Compress>
void AbsorbBlocks(uint32_t count[2], uint8_t buffer[64], const uint8_t* data, uint32_t length,
                  Compress compress) {
    uint32_t used = (count[0] >> 3) & 63;
    const uint64_t bits = (uint64_t{count[1]} << 32 | count[0]) + (uint64_t{length} << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);
    uint32_t i = 0;
    if (used + length >= 64) {
        i = 64 - used;
        std::memcpy(buffer + used, data, i);
        compress(buffer);
        for (; i + 63 < length; i += 64) {
            compress(data + i);
        }
        used = 0;
    }
    if (length > i) {
        std::memcpy(buffer + used, data + i, length - i);
    }
}
