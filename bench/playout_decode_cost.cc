// The playout engine's cost next to a bare libopus decode of the same packets, in one run, and
// the engine's heap allocations per inserted packet and per 10 ms extraction.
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
#include <string>
#include <vector>

#include "counting_new.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/neteq.h"
#include "receive/neteq_wrapper.h"

namespace {

constexpr int kFs = 48000;
// 48000 / 50 = 960 samples per channel, which is 20 ms.
constexpr int kPacketSamples = kFs / 50;
// Samples per channel in 120 ms at 48 kHz, the longest packet Opus allows, so any valid packet
// fits the output buffer.
constexpr int kMaxFrameSamples = 5760;
// 250 packets of 20 ms make 5 seconds of signal.
constexpr int kPackets = 250;
// Counting starts once the engine has settled.
constexpr int kSettlePackets = 50;
// Rounds inside one benchmark iteration; each adds one raw and one engine sample to the medians.
constexpr int kRounds = 15;
// The number registered with the engine and the one written in each RTP header must agree, so both
// use this constant.
constexpr uint8_t kPt = 111;
constexpr double kPi = 3.14159265358979;

enum Signal { kSpeech, kMusic };

// Second-order resonator, one formant of the speech-like source.
struct Resonator {
    Resonator(double freq, double bandwidth) {
        // The pole radius sets the decay: a wider bandwidth gives a smaller r and a shorter ring.
        // For 130 Hz it is about 0.9915; it must stay below 1 or the output would grow without
        // end.
        r = std::exp(-kPi * bandwidth / kFs);
        a1 = 2.0 * r * std::cos(2.0 * kPi * freq / kFs);
    }
    double Step(double x) {
        // The difference equation needs the last two outputs, so y2 has to take the old y1 before
        // y1 takes the new value.
        const double y = (1.0 - r) * x + a1 * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
    double r, a1;
    double y1 = 0.0, y2 = 0.0;
};

// Speech-like: a pulse train gliding between 100 and 220 Hz through two formants, in 300 ms
// syllables with short pauses. Music-like: a slowly changing three-note chord with harmonics.
// The right channel is a delayed, differently weighted copy so stereo coding has work to do.
std::vector<int16_t> MakeSignal(Signal signal, int channels) {
    const size_t samples = static_cast<size_t>(kPackets) * kPacketSamples;
    std::vector<double> mono(samples);
    if (signal == kSpeech) {
        Resonator f1(700.0, 130.0);
        Resonator f2(1220.0, 170.0);
        double phase = 0.0;
        for (size_t n = 0; n < samples; ++n) {
            const double t = static_cast<double>(n) / kFs;
            const double pitch = 160.0 + 60.0 * std::sin(2.0 * kPi * 0.7 * t);
            // Phase counts pitch periods. Each wrap past 1 emits one pulse, and subtracting 1
            // instead of clearing keeps the remainder, so the pitch stays exact. At 160 Hz a pulse
            // comes every 300 samples.
            phase += pitch / kFs;
            const double x = phase >= 1.0 ? 40000.0 : 0.0;
            if (phase >= 1.0) {
                phase -= 1.0;
            }
            // Each 400 ms cycle has 300 ms at full level and 100 ms at 2 percent, so pauses are
            // quiet but not digital silence.
            const double syllable = std::fmod(t, 0.4) < 0.3 ? 1.0 : 0.02;
            mono[n] = syllable * (4.0 * f1.Step(x) + 2.5 * f2.Step(x));
        }
    } else {
        const double roots[] = {220.0, 261.63, 196.0, 246.94};
        for (size_t n = 0; n < samples; ++n) {
            const double t = static_cast<double>(n) / kFs;
            // The root changes every 1.25 s, so the 5 s signal uses each of the four once; the
            // modulo keeps the index valid for a longer one.
            const double root = roots[static_cast<size_t>(t / 1.25) % 4];
            double v = 0.0;
            // Harmonics fall off as 1/h, so the sum stays within 3 * (1 + 1/2 + 1/3 + 1/4) = 6.25
            // and the scaled peak within 15625.
            for (double ratio : {1.0, 1.26, 1.5}) {
                for (int h = 1; h <= 4; ++h) {
                    v += std::sin(2.0 * kPi * root * ratio * h * t) / h;
                }
            }
            mono[n] = 2500.0 * v * (0.7 + 0.3 * std::sin(2.0 * kPi * 0.5 * t));
        }
    }
    std::vector<int16_t> pcm(samples * static_cast<size_t>(channels));
    for (size_t n = 0; n < samples; ++n) {
        for (int c = 0; c < channels; ++c) {
            // The second channel lags by 24 samples, 0.5 ms, at 0.8 of the level; its first 24
            // samples are zero because nothing precedes them.
            const double v = c == 0 ? mono[n] : 0.8 * (n >= 24 ? mono[n - 24] : 0.0);
            // Converting a double outside the int16_t range is undefined, so the clamp has to come
            // before the cast.
            pcm[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
    return pcm;
}

std::vector<std::vector<uint8_t>> Encode(Signal signal, int channels) {
    const std::vector<int16_t> pcm = MakeSignal(signal, channels);
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(
        kFs, channels, signal == kSpeech ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    // The rate is for the whole stream, so it scales with the channels: speech gets 24000 or 48000
    // bit/s, music 48000 or 96000.
    opus_encoder_ctl(enc,
                     OPUS_SET_BITRATE(signal == kSpeech ? 24000 * channels : 48000 * channels));
    std::vector<std::vector<uint8_t>> out;
    for (int p = 0; p < kPackets; ++p) {
        std::vector<uint8_t> bytes(1500);
        // The offset counts interleaved samples while the frame size counts samples per channel.
        // In stereo, packet 3 starts at 3 * 960 * 2 = 5760.
        const int len =
            opus_encode(enc, pcm.data() + static_cast<size_t>(p) * kPacketSamples * channels,
                        kPacketSamples, bytes.data(), static_cast<opus_int32>(bytes.size()));
        // An encoder error is negative and turns into an empty packet, so that index p still
        // matches its place in time.
        bytes.resize(static_cast<size_t>(std::max(len, 0)));
        out.push_back(std::move(bytes));
    }
    opus_encoder_destroy(enc);
    return out;
}

size_t AudioFrameBytes() { return webrtc::AudioFrame::kMaxDataSizeSamples * sizeof(int16_t); }

// Takes a copy because sorting reorders it. An even count averages the middle two, so 10, 20, 30,
// 100 gives 25; an empty list gives 0.
double Median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? static_cast<double>(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int64_t NsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                t0)
        .count();
}

// The decoder is made inside the timing, as the engine makes its own on the first packet.
int64_t RawDecode(const std::vector<std::vector<uint8_t>>& packets, int channels) {
    // Allocated before the clock starts, so the output buffer is not charged to the decoder.
    std::vector<int16_t> pcm(static_cast<size_t>(kMaxFrameSamples) * channels);
    const auto t0 = std::chrono::steady_clock::now();
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(kFs, channels, &error);
    for (const auto& p : packets) {
        const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                                  kMaxFrameSamples, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(pcm.data());
    }
    // The clock is read before the decoder is destroyed, so teardown stays out of the result.
    const int64_t ns = NsSince(t0);
    opus_decoder_destroy(dec);
    return ns;
}

// Result of one pass over all packets. The allocation counts, their divisors and the hash change
// only in a counting run; ns and normal_blocks are filled in either way.
struct EngineRun {
    int64_t ns = 0;
    int64_t insert_allocations = 0;
    int64_t extract_allocations = 0;
    int64_t inserts = 0;
    int64_t extractions = 0;
    int64_t normal_blocks = 0;
    uint32_t output_hash = 2166136261u;
};

// The engine as the receive side drives it: each packet with its RTP header at its send time,
// then two 10 ms extractions.
EngineRun Engine(const std::vector<std::vector<uint8_t>>& packets, int channels, bool count) {
    webrtc::NetEq::Config config;
    config.sample_rate_hz = kFs;
    config.max_packets_in_buffer = 500;
    config.max_delay_ms = 600;
    config.force_accelerate = true;
    std::unique_ptr<webrtc::NetEq> engine(
        webrtc::NetEq::Create(config, webrtc::CreateBuiltinAudioDecoderFactory()));
    engine->EnableNack(20);
    engine->RegisterPayloadType(
        channels == 1 ? webrtc::NetEqDecoder::kDecoderOpus : webrtc::NetEqDecoder::kDecoderOpus_2ch,
        "Opus", kPt);
    EngineRun run;
    webrtc::AudioFrame frame;
    // Creating the engine and registering the payload type come before this point, so only
    // insertion and extraction are timed.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPackets; ++i) {
        // True from packet 50 on in a counting run, which leaves 200 inserts and 400 extractions
        // to average over.
        const bool steady = count && i >= kSettlePackets;
        webrtc::RTPHeader h;
        h.payload_type = kPt;
        h.sequence_number = static_cast<uint16_t>(1000 + i);
        h.timestamp = static_cast<uint32_t>(i * kPacketSamples);
        h.ssrc = 0x1234;
        const std::vector<uint8_t>& p = packets[static_cast<size_t>(i)];
        // Reset the counter, raise the flag, make the one call, drop the flag: this order keeps
        // the benchmark's own work out of the count. The extraction below does the same.
        g_allocations.store(0, std::memory_order_relaxed);
        g_count_allocations.store(steady, std::memory_order_relaxed);
        engine->InsertPacket(h, rtc::ArrayView<const uint8_t>(p.data(), p.size()),
                             static_cast<uint32_t>(i * kPacketSamples));
        g_count_allocations.store(false, std::memory_order_relaxed);
        if (steady) {
            run.insert_allocations += g_allocations.load(std::memory_order_relaxed);
            ++run.inserts;
        }
        // Two 10 ms blocks take out as much audio as one 20 ms packet brings in, so the buffer
        // level holds steady.
        for (int b = 0; b < 2; ++b) {
            bool muted = false;
            g_allocations.store(0, std::memory_order_relaxed);
            g_count_allocations.store(steady, std::memory_order_relaxed);
            engine->GetAudio(&frame, &muted);
            g_count_allocations.store(false, std::memory_order_relaxed);
            if (steady) {
                run.extract_allocations += g_allocations.load(std::memory_order_relaxed);
                ++run.extractions;
            }
            // Counted over all blocks, settling ones included, so its divisor is 2 * kPackets and
            // not extractions.
            run.normal_blocks += frame.speech_type_ == webrtc::AudioFrame::kNormalSpeech ? 1 : 0;
            // Hashing would add to the measured time, so timed runs skip it.
            if (count) {
                const size_t n = frame.samples_per_channel_ * frame.num_channels_;
                for (size_t k = 0; k < n; ++k) {
                    // The multiply after each XOR makes the result depend on sample order, and
                    // unsigned overflow wraps by definition. The cast to uint16_t stops a negative
                    // sample's sign bits from spreading into the upper half.
                    run.output_hash =
                        (run.output_hash ^ static_cast<uint16_t>(frame.data()[k])) * 16777619u;
                }
            }
        }
    }
    run.ns = NsSince(t0);
    return run;
}

// Rounds alternate between the two so a change of clock speed hits both alike.
void BM_EngineVsDecode(benchmark::State& state) {
    // The arguments come in the order of the registration below: signal first, then channels.
    const Signal signal = static_cast<Signal>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto packets = Encode(signal, channels);
    // One counting run, outside the timing: its output hash lets two builds be compared sample
    // for sample.
    const EngineRun counted = Engine(packets, channels, true);
    // Eight hex digits and the terminator fit with room to spare.
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08x", counted.output_hash);
    state.SetLabel(std::string(signal == kSpeech ? "speech" : "music") +
                   (channels == 1 ? " 48k mono" : " 48k stereo") + " output " + hash);
    // Both lists grow across iterations: 3 iterations of 15 rounds give 45 samples each, so each
    // median is a value that was measured. The time the framework reports covers both decoders
    // together; only the counters tell them apart.
    std::vector<int64_t> raw_ns;
    std::vector<int64_t> engine_ns;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            raw_ns.push_back(RawDecode(packets, channels));
            engine_ns.push_back(Engine(packets, channels, false).ns);
        }
    }
    // Medians of the rounds: a round that another process slowed does not move them.
    const double raw = Median(raw_ns);
    const double engine = Median(engine_ns);
    // A round handles 250 packets, so a median of 25,000,000 ns reads as 100,000 ns per 20 ms.
    state.counters["raw_ns_per_20ms"] = raw / kPackets;
    state.counters["engine_ns_per_20ms"] = engine / kPackets;
    // The floor of 1 ns keeps the division defined if the raw median were zero.
    state.counters["engine_over_raw"] = engine / std::max(raw, 1.0);
    state.counters["allocs_per_insert"] =
        static_cast<double>(counted.insert_allocations) / std::max<int64_t>(counted.inserts, 1);
    state.counters["allocs_per_extraction"] = static_cast<double>(counted.extract_allocations) /
                                              std::max<int64_t>(counted.extractions, 1);
    // Two blocks per packet make 500 in all, so 1.0 means that every block was reported as normal
    // speech.
    state.counters["normal_share"] = static_cast<double>(counted.normal_blocks) / (2.0 * kPackets);
}
// Runs the four pairs of signal and channel count. The iteration count is fixed because each
// iteration already repeats its work kRounds times.
BENCHMARK(BM_EngineVsDecode)
    ->ArgsProduct({{kSpeech, kMusic}, {1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same packets through the receive side's door to the engine, as whole RTP packets: what a
// subscribed stream costs per packet beyond the engine itself.
void BM_ReceivePathAllocations(benchmark::State& state) {
    const auto packets = Encode(kSpeech, 1);
    Plexa::NetEQWrapper::Config config;
    config.sample_rate_hz = kFs;
    config.max_packets_in_buffer = 500;
    config.max_delay_ms = 600;
    config.force_accelerate = true;
    config.nack_list_size = 20;
    int64_t insert_allocations = 0;
    int64_t extract_allocations = 0;
    int64_t inserts = 0;
    int64_t extractions = 0;
    // A single output buffer serves all extractions and is allocated while counting is off.
    std::vector<uint8_t> pcm(AudioFrameBytes());
    for (auto _ : state) {
        // A new wrapper per iteration starts from an empty engine, which is why each iteration has
        // to settle again before it counts.
        Plexa::NetEQWrapper wrapper(config);
        std::vector<uint8_t> rtp;
        for (int i = 0; i < kPackets; ++i) {
            const bool steady = i >= kSettlePackets;
            // Sequence number and timestamp go into the header high byte first: 1000 is 0x03E8,
            // sent as 0x03 then 0xE8.
            const uint16_t seq = static_cast<uint16_t>(1000 + i);
            const uint32_t ts = static_cast<uint32_t>(i * kPacketSamples);
            // RTP fixed header: V=2, no padding, extension or CSRC; marker clear.
            //  0: 0x80 | 1: PT | 2-3: sequence | 4-7: timestamp | 8-11: SSRC
            rtp.assign({0x80, kPt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                        static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                        static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0x12, 0x34});
            const std::vector<uint8_t>& p = packets[static_cast<size_t>(i)];
            // The Opus payload follows the 12 header bytes directly. The packet is put together
            // before the flag goes up, so growth of this vector is not counted.
            rtp.insert(rtp.end(), p.begin(), p.end());
            g_allocations.store(0, std::memory_order_relaxed);
            g_count_allocations.store(steady, std::memory_order_relaxed);
            // The time argument advances by 20 per packet here, in milliseconds, where Engine
            // passes 960 samples for the same step.
            wrapper.InsertPacket(rtp.data(), static_cast<int32_t>(rtp.size()), kFs, 1,
                                 static_cast<uint32_t>(i * 20), brix::kRtcpAppAudioCodecOpus);
            g_count_allocations.store(false, std::memory_order_relaxed);
            if (steady) {
                insert_allocations += g_allocations.load(std::memory_order_relaxed);
                ++inserts;
            }
            for (int b = 0; b < 2; ++b) {
                // The descriptor is filled in anew for each call, so every extraction is offered
                // the whole buffer, with its length in bytes.
                Plexa::NetEQWrapper::AudoFrame frame;
                frame.data = pcm.data();
                frame.length = static_cast<int32_t>(pcm.size());
                bool muted = false;
                g_allocations.store(0, std::memory_order_relaxed);
                g_count_allocations.store(steady, std::memory_order_relaxed);
                wrapper.GetAudio(&frame, &muted);
                g_count_allocations.store(false, std::memory_order_relaxed);
                if (steady) {
                    extract_allocations += g_allocations.load(std::memory_order_relaxed);
                    ++extractions;
                }
            }
        }
    }
    state.SetLabel("speech 48k mono");
    // The single iteration registered below gives 200 inserts and 400 extractions; the floor of 1
    // guards against an empty count.
    state.counters["allocs_per_insert"] =
        static_cast<double>(insert_allocations) / std::max<int64_t>(inserts, 1);
    state.counters["allocs_per_extraction"] =
        static_cast<double>(extract_allocations) / std::max<int64_t>(extractions, 1);
}
BENCHMARK(BM_ReceivePathAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
