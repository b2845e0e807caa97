#pragma once

// xorshift64* pseudo-random generator; draws the signalling codec's local SSRC.

#include <cstdint>

namespace tiny_lur {
namespace webrtc {

class Random {
public:
    explicit Random(uint64_t seed) : mState(seed) {}

    uint64_t NextOutput();

    // Uniform in [0, t].
    uint32_t Rand(uint32_t t);
    // Uniform in [low, high]; low must not exceed high.
    uint32_t Rand(uint32_t low, uint32_t high);
    int32_t Rand(int32_t low, int32_t high);

    // float and double: uniform in [0, 1); bool: a fair coin.
    template <typename T>
    T Rand();

    double Gaussian(double mean, double standard_deviation);
    double Exponential(double lambda);

private:
    uint64_t mState;
};

template <>
float Random::Rand<float>();
template <>
double Random::Rand<double>();
template <>
bool Random::Rand<bool>();

}  // namespace webrtc
}  // namespace tiny_lur
