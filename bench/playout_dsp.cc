// The playout engine's main fixed-point primitives on 48 kHz blocks (10 ms = 480 samples).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/dsp_helper.h"
#include "playout/dsp/signal_processing_library.h"

namespace {

constexpr size_t kBlock = 480;

// The seed is fixed, so every call returns the same sequence and runs compare like with like. A
// longer request starts with the same samples as a shorter one.
std::vector<int16_t> Noise(size_t n) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<int16_t> out(n);
    for (auto& s : out) {
        s = static_cast<int16_t>(dist(rng));
    }
    return out;
}

void BM_MaxAbsValueW16(benchmark::State& state) {
    WebRtcSpl_Init();
    const auto in = Noise(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WebRtcSpl_MaxAbsValueW16(in.data(), in.size()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_MaxAbsValueW16);

void BM_DotProductWithScale(benchmark::State& state) {
    // Both calls use the same seed, so a equals b and each product is a square. The mean square is
    // about 133 million; over 480 samples, shifted right by 6, the sum comes to roughly 1e9,
    // within 32 bits.
    const auto a = Noise(kBlock);
    const auto b = Noise(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WebRtcSpl_DotProductWithScale(a.data(), b.data(), kBlock, 6));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_DotProductWithScale);

// The correlation a pitch search runs: 60 lags over a block.
void BM_CrossCorrelationWithAutoShift(benchmark::State& state) {
    WebRtcSpl_Init();
    // Step -1 moves the second pointer back one sample per lag, from index 60 down to 1, so the 60
    // extra samples keep every lag inside the vector.
    const auto signal = Noise(kBlock + 60);
    std::vector<int32_t> out(60);
    for (auto _ : state) {
        benchmark::DoNotOptimize(webrtc::CrossCorrelationWithAutoShift(&signal[60], &signal[60],
                                                                       kBlock, 60, -1, out.data()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_CrossCorrelationWithAutoShift);

void BM_DownsampleTo4kHz(benchmark::State& state) {
    WebRtcSpl_Init();
    const auto in = Noise(kBlock + 7);
    // 48000 / 4000 = 12 input samples per output sample, so a block of 480 yields 40.
    std::vector<int16_t> out(kBlock / 12);
    for (auto _ : state) {
        benchmark::DoNotOptimize(webrtc::DspHelper::DownsampleTo4kHz(
            in.data(), in.size(), out.size(), 48000, true, out.data()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_DownsampleTo4kHz);

void BM_FilterARFastQ12(benchmark::State& state) {
    const auto in = Noise(kBlock);
    // In Q12 the leading 4096 is 1.0. Seven coefficients make a sixth-order filter.
    const int16_t coefficients[] = {4096, -3000, 1500, -700, 300, -100, 50};
    // The recursion reads the six outputs before the current one. These leading zeros are that
    // history, so the filter is given &out[6]; they are not overwritten, and each iteration starts
    // alike.
    std::vector<int16_t> out(6 + kBlock, 0);
    for (auto _ : state) {
        WebRtcSpl_FilterARFastQ12(in.data(), &out[6], coefficients, 7, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_FilterARFastQ12);

void BM_RampSignal(benchmark::State& state) {
    auto in = Noise(kBlock);
    // The ramp writes to a separate buffer, so the input keeps its level from one iteration to the
    // next.
    std::vector<int16_t> out(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            webrtc::DspHelper::RampSignal(in.data(), kBlock, 0, 1000, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_RampSignal);

void BM_PeakDetection(benchmark::State& state) {
    const auto source = Noise(kBlock / 12 + 1);
    std::vector<int16_t> data;
    size_t index[2];
    int16_t value[2];
    for (auto _ : state) {
        // PeakDetection gets a writable pointer, so the samples are restored first. This copy is
        // part of the measured time.
        data = source;
        webrtc::DspHelper::PeakDetection(data.data(), kBlock / 12, 2, 6, index, value);
        benchmark::DoNotOptimize(index[0]);
    }
}
BENCHMARK(BM_PeakDetection);

void BM_LevinsonDurbin(benchmark::State& state) {
    // Order 8 needs autocorrelation lags 0 to 8, nine values; it yields nine coefficients with the
    // leading one, and eight reflection coefficients.
    const int32_t r[] = {1000000000, 800000000, 500000000, 200000000, 50000000,
                         10000000,   5000000,   1000000,   500000};
    int16_t a[9];
    int16_t k[8];
    for (auto _ : state) {
        benchmark::DoNotOptimize(WebRtcSpl_LevinsonDurbin(r, a, k, 8));
    }
}
BENCHMARK(BM_LevinsonDurbin);

// Stereo 10 ms blocks pushed in and read back interleaved, as the engine does per call.
void BM_AudioMultiVectorRoundTrip(benchmark::State& state) {
    const auto interleaved = Noise(2 * kBlock);
    std::vector<int16_t> out(2 * kBlock);
    webrtc::AudioMultiVector v(2);
    for (auto _ : state) {
        v.PushBackInterleaved(interleaved.data(), interleaved.size());
        benchmark::DoNotOptimize(v.ReadInterleaved(kBlock, out.data()));
        // Removes what was pushed, 480 samples per channel, so the vector does not grow with each
        // iteration.
        v.PopFront(kBlock);
    }
    // Counts the samples of both channels, 960 per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * kBlock));
}
BENCHMARK(BM_AudioMultiVectorRoundTrip);

}  // namespace
