/*
 * Gives signal-library tests a common base that prepares the library before each test and supplies
 * seeded random input.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "playout/dsp/signal_processing_library.h"

// The DSP tests' fixture: the signal library initialised and reproducible random samples.
class SplFixture : public ::testing::Test {
protected:
    explicit SplFixture(unsigned seed) : rng_(seed) {}

    void SetUp() override { WebRtcSpl_Init(); }

    std::vector<int16_t> Random16(size_t n, int amplitude = 32768) {
        // The upper bound is one lower, so the default amplitude spans exactly the int16_t range,
        // -32768 to 32767.
        std::uniform_int_distribution<int> dist(-amplitude, amplitude - 1);
        std::vector<int16_t> out(n);
        for (auto& s : out) {
            s = static_cast<int16_t>(dist(rng_));
        }
        return out;
    }

    std::mt19937 rng_;
};
