/*
 * Times Opus decoding of the same one-second packet set by two routes: libopus called directly,
 * and the engine's decoder adapter, which parses each packet into frames before decoding them.
 * Packets are encoded once per channel count and cached, before the timed loops start. Two
 * benchmarks time one route each, and a third runs both in turn within each iteration and reports
 * their ratio. A decoder lives through all iterations of its benchmark, so each pass starts from
 * the codec state the last one left.
 */
#include <benchmark/benchmark.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "playout/codecs/audio_decoder_opus.h"
#include "playout/codecs/opus_interface.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kPackets = 50;

// One second of 20 ms Opus packets of a two-tone signal.
const std::vector<std::vector<uint8_t>>& Packets(int channels) {
    // Indexed by the channel count itself, so slots 1 and 2 are used and slot 0 stays empty. Being
    // static, the returned reference stays valid between benchmarks.
    static std::vector<std::vector<uint8_t>> packets[3];
    std::vector<std::vector<uint8_t>>& out = packets[channels];
    if (!out.empty()) {
        return out;
    }
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, channels, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    std::vector<int16_t> pcm(static_cast<size_t>(kFrame * channels));
    // Runs on across packets, so both tones keep their phase at packet edges instead of jumping
    // every 20 ms.
    long t = 0;
    for (int p = 0; p < kPackets; ++p) {
        for (int i = 0; i < kFrame; ++i, ++t) {
            // The two peaks add up to at most 11000, so the cast to int16_t below cannot overflow.
            const double v = 9000 * std::sin(2 * 3.14159265 * 440 * t / kRate) +
                             2000 * std::sin(2 * 3.14159265 * 3100 * t / kRate);
            for (int c = 0; c < channels; ++c) {
                pcm[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(v);
            }
        }
        std::vector<uint8_t> bytes(1500);
        const int n = opus_encode(enc, pcm.data(), kFrame, bytes.data(), 1500);
        // A negative return is an error code; it becomes an empty packet, so the set still holds
        // kPackets entries.
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out.push_back(std::move(bytes));
    }
    opus_encoder_destroy(enc);
    return out;
}

void DecodeDirect(OpusDecoder* dec, const std::vector<std::vector<uint8_t>>& packets,
                  std::vector<int16_t>& out) {
    for (const auto& p : packets) {
        // The size limit counts samples per channel, so out must hold that many times the channel
        // count. Each packet overwrites the one before.
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()),
                                             out.data(), webrtc::kWebRtcOpusMaxFrameSizePerChannel,
                                             0));
    }
}

// The engine's path: parse into frames, then decode each frame into the decode buffer.
void DecodeAdapter(webrtc::AudioDecoderOpusImpl& dec,
                   const std::vector<std::vector<uint8_t>>& packets, std::vector<int16_t>& out) {
    uint32_t ts = 0;
    for (const auto& p : packets) {
        // The increment happens in the argument, so the first packet gets timestamp 960 and the
        // fiftieth 48000. Building the buffer here makes it part of the adapter's cost.
        auto results = dec.ParsePayload(rtc::Buffer(p.data(), p.size()), ts += kFrame);
        for (auto& r : results) {
            benchmark::DoNotOptimize(
                r.frame->Decode(rtc::ArrayView<int16_t>(out.data(), out.size())));
        }
    }
}

void BM_OpusDirect(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const auto& packets = Packets(channels);
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, channels, &error);
    std::vector<int16_t> out(webrtc::kWebRtcOpusMaxFrameSizePerChannel * 2);
    for (auto _ : state) {
        DecodeDirect(dec, packets, out);
    }
    opus_decoder_destroy(dec);
    // Items are packets, 50 per iteration, so the reported item rate is packets per second.
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_OpusDirect)->Arg(1)->Arg(2);

void BM_OpusAdapter(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const auto& packets = Packets(channels);
    webrtc::AudioDecoderOpusImpl dec(static_cast<size_t>(channels), kRate);
    std::vector<int16_t> out(webrtc::kWebRtcOpusMaxFrameSizePerChannel * 2);
    for (auto _ : state) {
        DecodeAdapter(dec, packets, out);
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_OpusAdapter)->Arg(1)->Arg(2);

// Both paths alternately in one run; "ratio" is adapter time over direct time.
void BM_OpusAdapterOverhead(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const auto& packets = Packets(channels);
    int error = 0;
    OpusDecoder* direct = opus_decoder_create(kRate, channels, &error);
    webrtc::AudioDecoderOpusImpl adapter(static_cast<size_t>(channels), kRate);
    std::vector<int16_t> out(webrtc::kWebRtcOpusMaxFrameSizePerChannel * 2);
    std::chrono::nanoseconds direct_ns{0};
    std::chrono::nanoseconds adapter_ns{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        DecodeDirect(direct, packets, out);
        // One reading ends the direct interval and starts the adapter's, so no time falls between
        // the two.
        auto t1 = std::chrono::steady_clock::now();
        DecodeAdapter(adapter, packets, out);
        auto t2 = std::chrono::steady_clock::now();
        direct_ns += t1 - t0;
        adapter_ns += t2 - t1;
    }
    opus_decoder_destroy(direct);
    // Each route decodes 50 packets per iteration; 3 iterations make 150 for either sum.
    const double packets_done = static_cast<double>(state.iterations()) * kPackets;
    state.counters["direct_ns_per_packet"] = static_cast<double>(direct_ns.count()) / packets_done;
    state.counters["adapter_ns_per_packet"] =
        static_cast<double>(adapter_ns.count()) / packets_done;
    state.counters["ratio"] = direct_ns.count() > 0 ? static_cast<double>(adapter_ns.count()) /
                                                          static_cast<double>(direct_ns.count())
                                                    : 0.0;
}
BENCHMARK(BM_OpusAdapterOverhead)->Arg(1)->Arg(2);

}  // namespace
