#pragma once

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

// Table-driven noise source for concealment: zero-mean white values with an RMS of about
// 8192, which the gain formulas of the expand operation assume.
class RandomVector {
public:
    static constexpr size_t kRandomTableSize = 256;
    static const int16_t kRandomTable[kRandomTableSize];

    RandomVector() { Reset(); }
    RandomVector(const RandomVector&) = delete;
    RandomVector& operator=(const RandomVector&) = delete;

    void Reset();
    // The seed carries over from one call to the next.
    void Generate(size_t length, int16_t* output);
    void IncreaseSeedIncrement(int16_t increase_by);

    int16_t seed_increment() const { return seed_increment_; }
    void set_seed_increment(int16_t value) { seed_increment_ = value; }

private:
    uint32_t seed_ = 777;
    int16_t seed_increment_ = 1;
};

}  // namespace webrtc
