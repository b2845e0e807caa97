#pragma once

#include <stddef.h>
#include <stdint.h>

#include <limits>

// The fixed-point building blocks every primitive is written with. Intermediate values are
// widened to 64 bits; narrowing is either saturating (Sat*) or modular (Wrap*), and shifts are
// clamped to the operand width, so no signed overflow or over-wide shift can occur.

namespace webrtc {
namespace spl {

constexpr int16_t SatW16(int64_t value) {
    return value > std::numeric_limits<int16_t>::max()   ? std::numeric_limits<int16_t>::max()
           : value < std::numeric_limits<int16_t>::min() ? std::numeric_limits<int16_t>::min()
                                                         : static_cast<int16_t>(value);
}

constexpr int32_t SatW32(int64_t value) {
    return value > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
           : value < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                         : static_cast<int32_t>(value);
}

// The largest magnitude in a vector, unsaturated (32768 for -32768). Tracking the 16-bit top and
// bottom vectorises where a widened absolute value per sample does not.
inline int32_t MaxMagnitudeW16(const int16_t* vector, size_t length) {
    int16_t highest = 0;
    int16_t lowest = 0;
    for (size_t i = 0; i < length; ++i) {
        highest = vector[i] > highest ? vector[i] : highest;
        lowest = vector[i] < lowest ? vector[i] : lowest;
    }
    const int32_t negated = -static_cast<int32_t>(lowest);
    return highest > negated ? highest : negated;
}

// Keeps the low 16 / 32 bits, as a two's complement register would.
constexpr int16_t WrapW16(int64_t value) {
    const uint16_t low = static_cast<uint16_t>(static_cast<uint64_t>(value));
    return low >= 0x8000u ? static_cast<int16_t>(static_cast<int32_t>(low) - 0x10000)
                          : static_cast<int16_t>(low);
}

constexpr int32_t WrapW32(int64_t value) {
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(value));
    return low >= 0x80000000u ? static_cast<int32_t>(static_cast<int64_t>(low) - 0x100000000LL)
                              : static_cast<int32_t>(low);
}

// Arithmetic (flooring) right shift; shifts past the width give 0 or -1.
constexpr int64_t ShiftRight(int64_t value, int shift) {
    if (shift <= 0) {
        return value;
    }
    if (shift >= 63) {
        return value < 0 ? -1 : 0;
    }
    return value >= 0 ? value >> shift : -((-(value + 1)) >> shift) - 1;
}

// Left shift of a 32-bit value, exact in 64 bits; shifts of 32 or more saturate any non-zero
// value to the 64-bit extremes (callers narrow the result with Sat* or Wrap*).
constexpr int64_t ShiftLeft(int32_t value, int shift) {
    if (shift <= 0 || value == 0) {
        return value;
    }
    if (shift >= 32) {
        return value > 0 ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value) * (int64_t{1} << shift);
}

// Right for positive shifts, left for negative ones.
constexpr int64_t ShiftSigned(int32_t value, int right_shift) {
    return right_shift >= 0 ? ShiftRight(value, right_shift) : ShiftLeft(value, -right_shift);
}

// ShiftSigned saturated back to 32 bits.
constexpr int32_t SatShift32(int32_t value, int right_shift) {
    return SatW32(ShiftSigned(value, right_shift));
}

// Magnitude of a 32-bit value; the most negative value has one.
constexpr uint32_t AbsU32(int32_t value) {
    return value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value))
                     : static_cast<uint32_t>(value);
}

constexpr int CountLeadingZeros32(uint32_t value) { return value == 0 ? 32 : __builtin_clz(value); }

}  // namespace spl
}  // namespace webrtc
