#pragma once

#include <cstdint>

namespace netsdk {
namespace webrtc {

// Seconds in the upper 32 bits, fractions of 2^-32 s in the lower 32 bits.
class NtpTime {
public:
    NtpTime() = default;
    NtpTime(uint32_t seconds, uint32_t fractions) { Set(seconds, fractions); }
    void Set(uint32_t seconds, uint32_t fractions) {
        value_ = (uint64_t{seconds} << 32) | fractions;
    }
    uint32_t seconds() const { return static_cast<uint32_t>(value_ >> 32); }
    uint32_t fractions() const { return static_cast<uint32_t>(value_); }
    bool operator==(const NtpTime& other) const { return value_ == other.value_; }

private:
    uint64_t value_ = 0;
};

}  // namespace webrtc
}  // namespace netsdk
