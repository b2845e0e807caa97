#include "signalling/util/random.h"

#include <cmath>

namespace tiny_lur {
namespace webrtc {

namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

uint64_t Random::NextOutput() {
    mState ^= mState >> 12;
    mState ^= mState << 25;
    mState ^= mState >> 27;
    return mState * 0x2545F4914F6CDD1DULL;
}

uint32_t Random::Rand(uint32_t t) {
    // t + 1 is formed in 64 bits: for t = 0xFFFFFFFF it would wrap to 0 in 32.
    const uint64_t low = NextOutput() & 0xFFFFFFFFULL;
    return static_cast<uint32_t>((low * (static_cast<uint64_t>(t) + 1)) >> 32);
}

uint32_t Random::Rand(uint32_t low, uint32_t high) { return low + Rand(high - low); }

int32_t Random::Rand(int32_t low, int32_t high) {
    // The span and the sum are formed unsigned so extreme bounds cannot overflow.
    const uint32_t span = static_cast<uint32_t>(high) - static_cast<uint32_t>(low);
    return static_cast<int32_t>(static_cast<uint32_t>(low) + Rand(span));
}

template <>
float Random::Rand<float>() {
    // The top 24 bits, so rounding can never reach 1.
    return static_cast<float>((NextOutput() - 1) >> 40) * (1.0f / 16777216.0f);
}

template <>
double Random::Rand<double>() {
    // The top 53 bits, so rounding can never reach 1.
    return static_cast<double>((NextOutput() - 1) >> 11) * (1.0 / 9007199254740992.0);
}

template <>
bool Random::Rand<bool>() {
    return Rand(0u, 1u) == 1;
}

double Random::Gaussian(double mean, double standard_deviation) {
    const double u1 = static_cast<double>(NextOutput()) / kTwoPow64;
    const double u2 = static_cast<double>(NextOutput()) / kTwoPow64;
    return mean + standard_deviation * std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
}

double Random::Exponential(double lambda) { return -std::log(Rand<double>()) / lambda; }

}  // namespace webrtc
}  // namespace tiny_lur
