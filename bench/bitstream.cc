/*
 * Compares two searches for H.264 start codes over the same pseudo-random frame of about 1 MB. The
 * frame is built once, before timing, from a fixed seed, so runs with the same library see the
 * same bytes. Each iteration counts the start codes with both searches, but just the library
 * search's time goes to the framework. The byte-wise time feeds the speed-up counter.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "media/bitstream/h2645_nal_unit.h"

namespace {

// A 1 MB frame of entropy-coded-looking bytes: random, with emulation prevention applied
// so that start codes appear only where slices begin (every 64 KB).
std::vector<uint8_t> MakeFrame() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> frame;
    frame.reserve(1 << 20);
    int zeros = 0;
    while (frame.size() < (1u << 20)) {
        if (frame.size() % 65536 == 0) {
            frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x01, 0x41});
            zeros = 0;
            continue;
        }
        uint8_t b = static_cast<uint8_t>(byte(rng));
        // After two zeros a byte of 0 to 3 could read as a start code or an escape, so a 3 goes in
        // first: 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            frame.push_back(3);
            zeros = 0;
        }
        frame.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return frame;
}

// Returns the first 00 00 01, or end if there is none. The loop bound keeps p[2] inside the
// buffer, so ranges under three bytes return end at once.
const uint8_t* ByteByByte(const uint8_t* p, const uint8_t* end) {
    for (; end - p > 2; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    }
    return end;
}

// The search must return end when nothing is found, or the loop would not stop. Stepping 3 bytes
// past a hit avoids finding it again, and 00 00 00 01 counts once, at its second zero.
template <typename Search>
int CountStartCodes(const std::vector<uint8_t>& frame, Search search) {
    const uint8_t* p = frame.data();
    const uint8_t* end = p + frame.size();
    int count = 0;
    while ((p = search(p, end)) != end) {
        ++count;
        p += 3;
    }
    return count;
}

// Times the word-at-a-time search; the byte-by-byte search runs in the same loop so the
// ratio compares both on the same machine state.
void BM_StartCodeSearch(benchmark::State& state) {
    const std::vector<uint8_t> frame = MakeFrame();
    double fast_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CountStartCodes(frame, kelvo::FindstartcodeInternal));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CountStartCodes(frame, ByteByByte));
        auto t2 = std::chrono::steady_clock::now();
        const double fast = std::chrono::duration<double>(t1 - t0).count();
        fast_seconds += fast;
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(fast);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
    state.counters["speedup_vs_bytewise"] = fast_seconds > 0 ? plain_seconds / fast_seconds : 0;
}
// Manual time is needed because the loop body also runs the byte-wise search, which wall-clock
// timing would include.
BENCHMARK(BM_StartCodeSearch)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
