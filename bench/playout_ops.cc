/*
 * Times two playout operations on synthetic voice, each at 8, 16 and 48 kHz. Both benchmarks draw
 * their input from one harmonic generator and build the signal-processing objects by hand instead
 * of running a whole engine. The concealment run needs a filled sync buffer before its first call,
 * while the accelerate run works straight from a sample array.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "playout/audio/sync_buffer.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/accelerate.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/statistics_calculator.h"

namespace {

// The sum of sin(kx)/k stays below about 1.86, so the peak is near 11100 and the cast to int16_t
// cannot overflow. The highest harmonic, 11 x 130 = 1430 Hz, also lies below half of the lowest
// rate, 8000 Hz.
std::vector<int16_t> Voice(int fs, size_t length) {
    std::vector<int16_t> out(length);
    for (size_t n = 0; n < length; ++n) {
        double v = 0.0;
        for (int h = 1; h < 12; ++h) {
            v += std::sin(2 * 3.14159265 * 130.0 * h * static_cast<double>(n) / fs) / h;
        }
        out[n] = static_cast<int16_t>(6000 * v);
    }
    return out;
}

// Concealment of a 100 ms loss, analysis included; items are 10 ms blocks.
void BM_Expand(benchmark::State& state) {
    const int fs = static_cast<int>(state.range(0));
    WebRtcSpl_Init();
    const std::vector<int16_t> history = Voice(fs, static_cast<size_t>(fs / 10));
    webrtc::BackgroundNoise bgn(1);
    bgn.set_mode(webrtc::kBgnOff);
    webrtc::RandomVector random_vector;
    webrtc::StatisticsCalculator stats;
    webrtc::SyncBuffer sync_buffer(1, history.size());
    webrtc::AudioMultiVector played(1);
    played.PushBackInterleaved(history.data(), history.size());
    const size_t block = static_cast<size_t>(fs / 100);
    size_t produced = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sync_buffer.PushBack(played);
        // A new object each time makes the first Process call start without state from the
        // previous iteration; building it stays outside the timed part.
        webrtc::Expand expand(&bgn, &sync_buffer, &random_vector, &stats, fs, 1);
        state.ResumeTiming();
        size_t samples = 0;
        // Process decides how much it returns, so the loop may overshoot ten blocks; counting the
        // real samples keeps the item rate right.
        while (samples < 10 * block) {
            webrtc::AudioMultiVector out(1);
            expand.Process(&out);
            samples += out.Size();
        }
        produced += samples;
    }
    // Items are 10 ms blocks of concealment.
    state.SetItemsProcessed(static_cast<int64_t>(produced / block));
}
BENCHMARK(BM_Expand)->Arg(8000)->Arg(16000)->Arg(48000);

// One accelerate call on 30 ms of voice.
void BM_Accelerate(benchmark::State& state) {
    const int fs = static_cast<int>(state.range(0));
    WebRtcSpl_Init();
    const std::vector<int16_t> input = Voice(fs, static_cast<size_t>(fs * 3 / 100));
    webrtc::BackgroundNoise bgn(1);
    webrtc::Accelerate accelerate(fs, 1, bgn);
    for (auto _ : state) {
        webrtc::AudioMultiVector out(1);
        size_t change = 0;
        benchmark::DoNotOptimize(
            accelerate.Process(input.data(), input.size(), false, true, &out, &change));
    }
}
BENCHMARK(BM_Accelerate)->Arg(8000)->Arg(16000)->Arg(48000);

}  // namespace
