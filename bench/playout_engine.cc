/*
 * Drives the playout engine through simulated network conditions on a virtual 10 ms clock and
 * reports playout quality, cost per output block and heap allocations. A synthetic vowel is
 * encoded with libopus, and a trace turns packet indices into sorted arrival times, with lost
 * packets left out. The simulation inserts whatever is due, then pulls one block, and gathers
 * statistics and a hash of the output. One benchmark runs every trace in mono; the other takes a
 * single trace and splits the cost by kind of block. Fixed seeds make the arrivals repeatable.
 */
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "counting_new.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/neteq.h"

namespace {

constexpr int kFs = 48000;
constexpr int kPacketMs = 20;
constexpr size_t kPacketSamples = kFs / 1000 * kPacketMs;
constexpr uint8_t kPt = 111;

// One network condition. Loss and the burst fields are probabilities per packet, drift is a
// fraction of the send interval, and a negative stall_at_ms means no stall. The table below fills
// the fields by position, so their order matters.
struct Trace {
    const char* name;
    double jitter_sd_ms;
    double loss;
    double burst_enter;
    double burst_leave;
    int64_t stall_at_ms;
    int64_t stall_ms;
    double drift;
};

// Benchmarks pick entries by index, and BM_BlockCost relies on index 11 being the last one, so new
// traces belong at the end.
const Trace kTraces[] = {
    {"constant", 0, 0, 0, 0, -1, 0, 0},        {"jitter5", 5, 0, 0, 0, -1, 0, 0},
    {"jitter20", 20, 0, 0, 0, -1, 0, 0},       {"jitter50", 50, 0, 0, 0, -1, 0, 0},
    {"loss1", 0, 0.01, 0, 0, -1, 0, 0},        {"loss5", 0, 0.05, 0, 0, -1, 0, 0},
    {"loss10", 0, 0.10, 0, 0, -1, 0, 0},       {"gilbert", 0, 0, 0.02, 0.3, -1, 0, 0},
    {"stall300", 0, 0, 0, 0, 4000, 300, 0},    {"drift+0.5%", 0, 0, 0, 0, -1, 0, 0.005},
    {"drift-0.5%", 0, 0, 0, 0, -1, 0, -0.005}, {"jitter50loss5", 50, 0.05, 0, 0, -1, 0, 0},
};

struct Arrival {
    int index;
    int64_t ms;
};

std::vector<Arrival> MakeArrivals(const Trace& t, int packets, uint32_t seed) {
    std::mt19937 rng(seed);
    // The distribution requires a positive deviation, so a trace without jitter gets a tiny one
    // that is never drawn from.
    std::normal_distribution<double> jitter(0.0, std::max(t.jitter_sd_ms, 1e-9));
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::vector<Arrival> out;
    bool bad = false;
    for (int i = 0; i < packets; ++i) {
        if (t.burst_enter > 0) {
            // Two-state loss: a good state turns bad with chance burst_enter, and a bad one lasts
            // until burst_leave strikes. With 0.02 and 0.3 a burst averages about 3.3 packets, and
            // about 6 percent of all packets are lost.
            bad = bad ? uni(rng) >= t.burst_leave : uni(rng) < t.burst_enter;
            if (bad) {
                continue;
            }
        }
        if (uni(rng) < t.loss) {
            continue;
        }
        // Drift stretches or shrinks the spacing: at 0.005 packets come 20.1 ms apart, so packet
        // 1000 arrives at 20140 ms instead of 20040.
        double ms = i * kPacketMs * (1.0 + t.drift) + 40.0;
        if (t.jitter_sd_ms > 0) {
            // The absolute value lets jitter only delay a packet, never bring it forward.
            ms += std::fabs(jitter(rng));
        }
        // Packets due during the stall all arrive when it ends. With a stall at 4000 for 300 ms,
        // packets 198 to 212 come together at 4300.
        if (t.stall_at_ms >= 0 && ms >= t.stall_at_ms && ms < t.stall_at_ms + t.stall_ms) {
            ms = static_cast<double>(t.stall_at_ms + t.stall_ms);
        }
        out.push_back({i, static_cast<int64_t>(std::llround(ms))});
    }
    // Jitter can put packets out of send order. The stable sort keeps those with equal times, such
    // as a released stall, in the order they were sent.
    std::stable_sort(out.begin(), out.end(),
                     [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
    return out;
}

// Vowel-like source encoded with libopus, 20 ms packets.
std::vector<std::vector<uint8_t>> EncodeVowel(int packets, int channels) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kFs, channels, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000 * channels));
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(kPacketSamples * static_cast<size_t>(channels));
    double phase = 0.0;
    double y1 = 0.0, y2 = 0.0;
    // A resonator at 700 Hz with 130 Hz bandwidth. Its state and the pulse phase live outside the
    // packet loop, so the sound runs on smoothly across packets.
    const double r = std::exp(-3.14159265 * 130.0 / kFs);
    const double a1 = 2.0 * r * std::cos(2.0 * 3.14159265 * 700.0 / kFs);
    for (int p = 0; p < packets; ++p) {
        for (size_t n = 0; n < kPacketSamples; ++n) {
            // At 120 Hz a pulse comes every 400 samples.
            phase += 120.0 / kFs;
            const double x = phase >= 1.0 ? 60000.0 : 0.0;
            if (phase >= 1.0) {
                phase -= 1.0;
            }
            const double y = (1.0 - r) * x + a1 * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            for (int c = 0; c < channels; ++c) {
                pcm[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    static_cast<int16_t>(std::clamp(6.0 * y, -32768.0, 32767.0));
            }
        }
        std::vector<uint8_t> bytes(1500);
        const int len = opus_encode(enc, pcm.data(), static_cast<int>(kPacketSamples), bytes.data(),
                                    static_cast<opus_int32>(bytes.size()));
        // An encoder error leaves an empty packet, which keeps arrival indices lined up with this
        // list.
        bytes.resize(static_cast<size_t>(std::max(len, 0)));
        out.push_back(std::move(bytes));
    }
    opus_encoder_destroy(enc);
    return out;
}

// The last entry is the number of kinds and sizes the cost arrays, so new kinds go before it.
enum BlockKind { kNormalBlock, kExpandBlock, kMergeBlock, kAccelerateBlock, kNumKinds };

// The fields cover different spans: blocks, concealed and delays start at the first normal block,
// the steady counts after two seconds, and the costs and hash take in every block.
struct RunStats {
    int64_t blocks = 0;
    int64_t concealed = 0;
    std::vector<int> delays;
    double accelerate_rate = 0.0;
    double preemptive_rate = 0.0;
    double cost_ns[kNumKinds] = {};
    int64_t cost_count[kNumKinds] = {};
    int64_t steady_get_audio_allocations = 0;
    int64_t steady_insert_allocations = 0;
    int64_t steady_blocks = 0;
    int64_t steady_inserts = 0;
    // Of every output sample: two builds that agree here played the same audio.
    uint32_t output_hash = 2166136261u;
};

RunStats Simulate(const std::vector<Arrival>& arrivals,
                  const std::vector<std::vector<uint8_t>>& packets, int channels) {
    RunStats stats;
    webrtc::NetEq::Config config;
    config.sample_rate_hz = kFs;
    config.max_packets_in_buffer = 500;
    config.force_accelerate = true;
    std::unique_ptr<webrtc::NetEq> engine(
        webrtc::NetEq::Create(config, webrtc::CreateBuiltinAudioDecoderFactory()));
    webrtc::SdpAudioFormat::Parameters params;
    // Opus is declared with two channels in SDP even for mono; the stereo parameter is what asks
    // for stereo decoding.
    if (channels == 2) {
        params["stereo"] = "1";
    }
    engine->RegisterPayloadType(kPt, webrtc::SdpAudioFormat("opus", kFs, 2, params));
    size_t next = 0;
    webrtc::AudioFrame frame;
    webrtc::AudioFrame::SpeechType prev_type = webrtc::AudioFrame::kNormalSpeech;
    uint32_t prev_ts = 0;
    bool seen_normal = false;
    // Reading the first and last arrival requires at least one packet to have survived the trace.
    const int64_t start = arrivals.front().ms;
    const int64_t end = arrivals.back().ms;
    // Each step is one 10 ms block. Stopping at the last arrival keeps the silence after the
    // stream out of the concealment figures.
    for (int64_t now = start; now <= end; now += 10) {
        const bool steady = now > start + 2000;
        // Takes in everything due by now, which may be nothing or several packets after a stall.
        while (next < arrivals.size() && arrivals[next].ms <= now) {
            const Arrival& a = arrivals[next++];
            webrtc::RTPHeader h;
            h.payload_type = kPt;
            h.sequence_number = static_cast<uint16_t>(a.index);
            // Sequence number and timestamp follow the send index, not the arrival order, so the
            // engine can see gaps and reordering.
            h.timestamp = static_cast<uint32_t>(a.index) * static_cast<uint32_t>(kPacketSamples);
            h.ssrc = 1;
            const std::vector<uint8_t>& p = packets[static_cast<size_t>(a.index)];
            g_allocations = 0;
            g_count_allocations = steady;
            engine->InsertPacket(h, rtc::ArrayView<const uint8_t>(p.data(), p.size()),
                                 static_cast<uint32_t>(a.ms * (kFs / 1000)));
            g_count_allocations = false;
            if (steady) {
                stats.steady_insert_allocations += g_allocations;
                ++stats.steady_inserts;
            }
        }
        bool muted = false;
        g_allocations = 0;
        g_count_allocations = steady;
        // The clock encloses GetAudio alone; the hashing and bookkeeping further down are not
        // charged to the block.
        const auto t0 = std::chrono::steady_clock::now();
        engine->GetAudio(&frame, &muted);
        const auto t1 = std::chrono::steady_clock::now();
        g_count_allocations = false;
        if (steady) {
            stats.steady_get_audio_allocations += g_allocations;
            ++stats.steady_blocks;
        }
        for (size_t k = 0; k < frame.samples_per_channel_ * frame.num_channels_; ++k) {
            stats.output_hash =
                (stats.output_hash ^ static_cast<uint16_t>(frame.data()[k])) * 16777619u;
        }
        const bool concealed = frame.speech_type_ == webrtc::AudioFrame::kPLC ||
                               frame.speech_type_ == webrtc::AudioFrame::kPLCCNG;
        // Blocks before the first normal speech are start-up, so they stay out of the concealment
        // ratio and the delay list.
        seen_normal = seen_normal || frame.speech_type_ == webrtc::AudioFrame::kNormalSpeech;
        if (seen_normal) {
            ++stats.blocks;
            stats.concealed += concealed ? 1 : 0;
            stats.delays.push_back(engine->CurrentDelayMs());
        }
        // The kind is inferred from outside the engine. Concealment is checked first, then the
        // first block after concealment counts as a merge. A timestamp that moved further than the
        // block is long, say 720 for 480 samples, means audio was squeezed out. The rest count as
        // normal.
        BlockKind kind = kNormalBlock;
        if (concealed) {
            kind = kExpandBlock;
        } else if (prev_type == webrtc::AudioFrame::kPLC ||
                   prev_type == webrtc::AudioFrame::kPLCCNG) {
            kind = kMergeBlock;
        } else if (frame.timestamp_ - prev_ts > frame.samples_per_channel_) {
            kind = kAccelerateBlock;
        }
        stats.cost_ns[kind] += static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        ++stats.cost_count[kind];
        // Updated only after the classification, which compares this block with the one before.
        prev_type = frame.speech_type_;
        prev_ts = frame.timestamp_;
    }
    webrtc::NetEqNetworkStatistics ns;
    engine->NetworkStatistics(&ns);
    // The engine reports these rates in Q14, where 16384 stands for 1.0.
    stats.accelerate_rate = ns.accelerate_rate / 16384.0;
    stats.preemptive_rate = ns.preemptive_rate / 16384.0;
    return stats;
}

// Sorts its own copy and rounds the position down: for 100 values the 0.95 point is index 94, and
// p = 1.0 gives the maximum. An empty list gives 0.
int Pct(std::vector<int> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Playout quality per network trace; the counters are the report.
void BM_Trace(benchmark::State& state) {
    const Trace& trace = kTraces[state.range(0)];
    constexpr int kPackets = 1500;
    const auto packets = EncodeVowel(kPackets, 1);
    // All traces share one seed, so differences between them come from their parameters.
    const auto arrivals = MakeArrivals(trace, kPackets, 17);
    RunStats stats;
    for (auto _ : state) {
        stats = Simulate(arrivals, packets, 1);
    }
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08x", stats.output_hash);
    state.SetLabel(std::string(trace.name) + " output " + hash);
    double mean = 0.0;
    for (int d : stats.delays) {
        mean += d;
    }
    // The floor of 1 makes the mean 0 when no block was ever normal.
    mean /= std::max<size_t>(stats.delays.size(), 1);
    state.counters["conceal"] =
        static_cast<double>(stats.concealed) / std::max<int64_t>(stats.blocks, 1);
    state.counters["accel"] = stats.accelerate_rate;
    state.counters["preempt"] = stats.preemptive_rate;
    state.counters["delay_mean"] = mean;
    state.counters["delay_p50"] = Pct(stats.delays, 0.5);
    state.counters["delay_p95"] = Pct(stats.delays, 0.95);
    state.counters["delay_max"] = Pct(stats.delays, 1.0);
}
// The range is inclusive and follows the table size, so added traces are run without a change
// here.
BENCHMARK(BM_Trace)
    ->DenseRange(0, sizeof(kTraces) / sizeof(kTraces[0]) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Engine cost per 10 ms output block by kind, as a share of real time, and allocations per call
// once the stream has settled.
void BM_BlockCost(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    constexpr int kPackets = 3000;
    const auto packets = EncodeVowel(kPackets, channels);
    // This trace has both 50 ms jitter and 5 percent loss, so a single run can exercise the
    // different kinds of block.
    const auto arrivals = MakeArrivals(kTraces[11], kPackets, 23);
    RunStats stats;
    for (auto _ : state) {
        stats = Simulate(arrivals, packets, channels);
    }
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08x", stats.output_hash);
    state.SetLabel(std::string(channels == 1 ? "48k mono" : "48k stereo") + " output " + hash);
    // Must stay in the order of BlockKind, since k indexes both.
    const char* names[kNumKinds] = {"normal_xRT", "expand_xRT", "merge_xRT", "accel_xRT"};
    for (int k = 0; k < kNumKinds; ++k) {
        const double mean_ns =
            stats.cost_count[k] > 0 ? stats.cost_ns[k] / stats.cost_count[k] : 0.0;
        // A block lasts 10 ms, or 10e6 ns, so a mean of 100,000 ns reads as 0.01 of real time. A
        // kind that never occurred shows 0.
        state.counters[names[k]] = mean_ns / 10e6;
    }
    state.counters["allocs_per_GetAudio"] =
        static_cast<double>(stats.steady_get_audio_allocations) /
        std::max<int64_t>(stats.steady_blocks, 1);
    state.counters["allocs_per_Insert"] = static_cast<double>(stats.steady_insert_allocations) /
                                          std::max<int64_t>(stats.steady_inserts, 1);
}
BENCHMARK(BM_BlockCost)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
