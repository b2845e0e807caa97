#pragma once

#include <cstdint>
#include <type_traits>

namespace netsdk {
namespace webrtc {

// Big-endian reads of B bytes into T; signed types extend the sign from the top bit read.
template <typename T, unsigned B = sizeof(T)>
class ByteReader {
    static_assert(B >= 1 && B <= 4 && B <= sizeof(T), "1 to 4 bytes");

public:
    static T ReadBigEndian(const uint8_t* data) {
        uint32_t value = 0;
        for (unsigned i = 0; i < B; ++i) {
            value = (value << 8) | data[i];
        }
        if constexpr (std::is_signed<T>::value) {
            if constexpr (B < 4) {
                constexpr uint32_t kSignBit = uint32_t{1} << (8 * B - 1);
                if ((value & kSignBit) != 0) {
                    value |= ~((kSignBit << 1) - 1);
                }
            }
            return static_cast<T>(static_cast<int32_t>(value));
        } else {
            return static_cast<T>(value);
        }
    }
};

// Big-endian writes of the low B bytes of a value (two's complement for signed types).
template <typename T, unsigned B = sizeof(T)>
class ByteWriter {
    static_assert(B >= 1 && B <= 4 && B <= sizeof(T), "1 to 4 bytes");

public:
    static void WriteBigEndian(uint8_t* data, T value) {
        const auto bits = static_cast<uint32_t>(value);
        for (unsigned i = 0; i < B; ++i) {
            data[i] = static_cast<uint8_t>(bits >> (8 * (B - 1 - i)));
        }
    }
};

}  // namespace webrtc
}  // namespace netsdk
