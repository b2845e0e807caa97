/*
 * Builds a test signal, cuts it into packets, plays them into an engine at the times a generated
 * trace gives, and computes figures from the recorded output. The packet index ties this together:
 * it selects the slice of the source, the sequence number and the RTP timestamp, so a lost packet
 * leaves a gap in all three. The constructor prepares the engine, the source and, for Opus, the
 * encoded packets; Run then steps simulated time by 10 ms and needs a trace sorted by arrival.
 * Signals and traces are drawn from seeds, so a run can be repeated.
 */
#include "engine_harness.h"

#include <opus.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_factory.h"

namespace vextest {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Two-pole resonator at `freq` with bandwidth `bw`, both in Hz.
struct Resonator {
    // The poles sit at radius r and angle 2 pi freq / fs. A positive bandwidth keeps r below 1 and
    // the filter stable: 130 Hz at 48 kHz gives r of about 0.9915.
    Resonator(double freq, double bw, int fs) {
        const double r = std::exp(-kPi * bw / fs);
        a1 = 2.0 * r * std::cos(2.0 * kPi * freq / fs);
        a2 = -r * r;
        // A narrower band puts r closer to 1 and raises the resonance, so the input is scaled down
        // to match.
        gain = 1.0 - r;
    }
    double Step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        // Shift the older output first; the next line overwrites y1.
        y2 = y1;
        y1 = y;
        return y;
    }
    double a1, a2, gain;
    double y1 = 0.0, y2 = 0.0;
};

// Clamping comes before the cast because converting a double outside the int16_t range is
// undefined behaviour.
int16_t Clip(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// The decoder keeps no state, so the address of one static serves as a non-null handle for all
// instances, and closing has nothing to free.
void* IdentityCreate(int, int) {
    static int handle;
    return &handle;
}

// Bytes pass through unchanged, so the output buffer must hold input_len bytes. A 20 ms mono
// packet at 48 kHz is 960 samples, or 1920 bytes in and out.
int IdentityDecode(void*, const uint8_t* input, int input_len, uint8_t* output,
                   unsigned* output_bytes) {
    memcpy(output, input, static_cast<size_t>(input_len));
    *output_bytes = static_cast<unsigned>(input_len);
    return 0;
}

void IdentityClose(void*) {}

}  // namespace

// `samples` counts per channel, so the result holds samples x channels values. The resonators and
// the pulse phase live outside the loop because each sample builds on the one before.
std::vector<int16_t> MakeSource(SourceKind kind, int fs_hz, size_t channels, size_t samples,
                                uint32_t seed) {
    std::vector<int16_t> out(samples * channels);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Resonator f1(700, 130, fs_hz), f2(1220, 70, fs_hz), f3(2600, 160, fs_hz);
    double phase = 0.0;
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / fs_hz;
        double v = 0.0;
        switch (kind) {
            case SourceKind::kTone:
                v = 8000.0 * std::sin(2.0 * kPi * 440.0 * t);
                break;
            case SourceKind::kNoise:
                v = 3000.0 * noise(rng);
                break;
            case SourceKind::kVowel:
            case SourceKind::kSpeechLike: {
                // Glottal pulse train with a slowly moving pitch through three formants.
                const double f0 = 120.0 + 20.0 * std::sin(2.0 * kPi * 0.7 * t);
                // The phase is summed up rather than computed from t, so the pulse train stays
                // continuous while the pitch moves between 100 and 140 Hz. At 120 Hz and 48 kHz a
                // step is 0.0025, one pulse every 400 samples.
                phase += f0 / fs_hz;
                double pulse = 0.0;
                if (phase >= 1.0) {
                    // Subtracting 1 keeps the fraction that overshot; setting the phase to 0 would
                    // lengthen each period a little.
                    phase -= 1.0;
                    pulse = 1.0;
                }
                const double x = 60000.0 * pulse + 50.0 * noise(rng);
                v = 6.0 * (f1.Step(x) + 0.7 * f2.Step(x) + 0.3 * f3.Step(x));
                if (kind == SourceKind::kSpeechLike) {
                    // Syllables of about 250 ms with pauses in between.
                    const double gate = std::sin(2.0 * kPi * 1.6 * t);
                    // The gate ramps up over about 25 ms, reaching full level at a sine of 0.25,
                    // so syllables start without a click. Pauses keep 2 % of the signal instead of
                    // digital silence.
                    v *= gate > 0.0 ? std::min(1.0, gate * 4.0) : 0.02;
                }
                break;
            }
        }
        for (size_t c = 0; c < channels; ++c) {
            // Further channels are a quieter copy of the first, so swapped or mixed-up channels
            // show in the output.
            out[n * channels + c] = Clip(c == 0 ? v : 0.8 * v);
        }
    }
    return out;
}

// All random choices share one generator, and a draw is made just where its feature is switched
// on. Turning on one impairment therefore changes the random values that the others get, even with
// the same seed.
std::vector<TraceEntry> MakeTrace(const TraceSpec& shape, int num_packets, int packet_ms) {
    std::mt19937 rng(shape.seed);
    std::normal_distribution<double> jitter(0.0, shape.jitter_sd_ms);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::vector<TraceEntry> trace;
    bool bad = false;
    for (int i = 0; i < num_packets; ++i) {
        // Drift stretches the send times: at 0.005, packet 500 of a 20 ms stream leaves at 10050
        // ms instead of 10000.
        const double send = i * packet_ms * (1.0 + shape.drift);
        if (shape.burst_p_enter > 0.0) {
            // The state moves before the packet is judged, so the packet that enters the bad state
            // is lost too. A burst lasts 1 / burst_p_leave packets on average; with burst_p_leave
            // at 0 it lasts to the end of the trace.
            bad = bad ? uni(rng) >= shape.burst_p_leave : uni(rng) < shape.burst_p_enter;
            if (bad) {
                continue;
            }
        }
        if (shape.loss_rate > 0.0 && uni(rng) < shape.loss_rate) {
            continue;
        }
        double arrival = send + shape.base_delay_ms;
        if (shape.jitter_sd_ms > 0.0) {
            // The absolute value lets jitter add delay but not make a packet arrive before the
            // base delay.
            arrival += std::fabs(jitter(rng));
        }
        // Packets due during the stall all arrive at its end: with a stall of 400 ms at 3000,
        // arrivals from 3000 up to 3399 move to 3400 and come as one burst.
        if (shape.stall_at_ms >= 0 && arrival >= shape.stall_at_ms &&
            arrival < shape.stall_at_ms + shape.stall_ms) {
            arrival = static_cast<double>(shape.stall_at_ms + shape.stall_ms);
        }
        if (shape.very_late_rate > 0.0 && uni(rng) < shape.very_late_rate) {
            arrival += 1000.0;
        }
        trace.push_back({i, static_cast<int64_t>(std::llround(arrival))});
        if (shape.duplicate_rate > 0.0 && uni(rng) < shape.duplicate_rate) {
            // The copy keeps its index, and so its sequence number and timestamp, and arrives 3 ms
            // after the first.
            trace.push_back({i, static_cast<int64_t>(std::llround(arrival)) + 3});
        }
    }
    // Stability keeps packets with equal arrival times in send order, which matters for the burst
    // after a stall. Run relies on the sorted order.
    std::stable_sort(trace.begin(), trace.end(), [](const TraceEntry& a, const TraceEntry& b) {
        return a.arrival_ms < b.arrival_ms;
    });
    return trace;
}

void InstallIdentityAac() {
    webrtc::SetAacDecoderFuncs(IdentityCreate, IdentityDecode, IdentityClose);
}

// Owns the raw encoder and frees it on destruction; the null check covers an encoder that was not
// created. Entry i of `packets` belongs to packet index i.
struct EngineHarness::OpusEncoderState {
    ~OpusEncoderState() {
        if (encoder) {
            opus_encoder_destroy(encoder);
        }
    }
    OpusEncoder* encoder = nullptr;
    std::vector<std::vector<uint8_t>> packets;
};

EngineHarness::EngineHarness(const RunConfig& config) : config_(config) {
    webrtc::NetEq::Config engine_config = config.engine_config;
    // The rate from the run configuration replaces any rate set in engine_config.
    engine_config.sample_rate_hz = config.fs_hz;
    engine_.reset(webrtc::NetEq::Create(engine_config, webrtc::CreateBuiltinAudioDecoderFactory()));
    // Has to be set before the source is made, since the source length is a multiple of it. At
    // 44100 Hz and 20 ms it is 882.
    samples_per_packet_ = static_cast<size_t>(config.fs_hz * config.packet_ms / 1000);
    source_ = MakeSource(config.source, config.fs_hz, config.channels,
                         samples_per_packet_ * static_cast<size_t>(config.num_packets),
                         config.source_seed);
    if (config.codec == CodecKind::kIdentityAac) {
        InstallIdentityAac();
        engine_->RegisterPayloadType(
            kPayloadType,
            webrtc::SdpAudioFormat("aac", config.fs_hz, config.channels, {{"profile", "2"}}));
    } else {
        int error = 0;
        opus_ = std::make_unique<OpusEncoderState>();
        // The encoder runs at 48 kHz whatever fs_hz says, while the frame size passed to it is
        // derived from fs_hz, so Opus runs need fs_hz at 48000.
        opus_->encoder = opus_encoder_create(48000, static_cast<int>(config.channels),
                                             OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(opus_->encoder,
                         OPUS_SET_BITRATE(32000 * static_cast<int>(config.channels)));
        webrtc::SdpAudioFormat::Parameters params;
        if (config.channels == 2) {
            params["stereo"] = "1";
        }
        // RTP describes Opus as 48000 Hz with two channels even for mono; the stereo parameter
        // carries the real choice.
        engine_->RegisterPayloadType(kPayloadType,
                                     webrtc::SdpAudioFormat("opus", 48000, 2, params));
        // Encoded in send order up front: Opus state depends on the previous frames.
        for (int i = 0; i < config.num_packets; ++i) {
            std::vector<uint8_t> out(1500);
            const int16_t* pcm =
                &source_[static_cast<size_t>(i) * samples_per_packet_ * config.channels];
            const int n = opus_encode(opus_->encoder, pcm, static_cast<int>(samples_per_packet_),
                                      out.data(), static_cast<opus_int32>(out.size()));
            // A negative result is an encoder error and becomes an empty payload. Storing it
            // anyway keeps later packets at their own index.
            out.resize(static_cast<size_t>(std::max(n, 0)));
            opus_->packets.push_back(std::move(out));
        }
    }
    // A negative value leaves the engine's default in place, while 0 is passed on as a real limit.
    if (config.max_delay_ms >= 0) {
        engine_->SetMaximumDelay(config.max_delay_ms);
    }
    if (config.min_delay_ms >= 0) {
        engine_->SetMinimumDelay(config.min_delay_ms);
    }
}

// Defined here because the unique_ptr member needs the complete OpusEncoderState to delete it.
EngineHarness::~EngineHarness() = default;

// The index is not checked, so it must lie below num_packets. Without Opus, the samples are copied
// in native byte order, as the identity decoder hands them back.
std::vector<uint8_t> EngineHarness::Encode(int index) {
    if (opus_) {
        return opus_->packets[static_cast<size_t>(index)];
    }
    const size_t count = samples_per_packet_ * config_.channels;
    std::vector<uint8_t> bytes(count * 2);
    memcpy(bytes.data(), &source_[static_cast<size_t>(index) * count], bytes.size());
    return bytes;
}

// The engine belongs to the harness and is not rebuilt here, so a second call would continue with
// the buffers and delays of the first.
RunResult EngineHarness::Run(const std::vector<TraceEntry>& trace) {
    RunResult result;
    result.source = source_;
    if (trace.empty()) {
        return result;
    }
    const int64_t start_ms = trace.front().arrival_ms + config_.start_offset_ms;
    const int64_t end_ms = trace.back().arrival_ms + 10 * config_.tail_blocks;
    size_t next = 0;
    int block = 0;
    size_t step_index = 0;
    for (int64_t now = start_ms; now <= end_ms; now += 10, ++block) {
        // Takes in all packets that have arrived by now, so a burst, or the packets collected
        // during start_offset_ms, is inserted before the next block is pulled.
        while (next < trace.size() && trace[next].arrival_ms <= now) {
            const TraceEntry& e = trace[next++];
            webrtc::RTPHeader header;
            header.payload_type = kPayloadType;
            // The cast wraps the number: a start of 65530 gives packet 10 the number 4.
            header.sequence_number = static_cast<uint16_t>(config_.first_sequence_number + e.index);
            // The timestamp follows the send slot, not the arrival. Opus counts 48 ticks per ms,
            // so 20 ms are 960; otherwise a packet advances it by its samples per channel.
            header.timestamp =
                config_.first_timestamp +
                static_cast<uint32_t>(e.index) *
                    static_cast<uint32_t>(opus_ ? 48 * config_.packet_ms : samples_per_packet_);
            header.ssrc = 0x1234;
            const std::vector<uint8_t> payload = Encode(e.index);
            const uint32_t receive_ts =
                static_cast<uint32_t>(e.arrival_ms * (config_.fs_hz / 1000));
            if (engine_->InsertPacket(header,
                                      rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                                      receive_ts) != 0) {
                ++result.insert_failures;
            }
        }
        // Looks just at the next step, so the steps must be sorted by block. Each takes effect
        // before its block is pulled.
        while (step_index < config_.min_delay_steps.size() &&
               config_.min_delay_steps[step_index].first <= block) {
            engine_->SetMinimumDelay(config_.min_delay_steps[step_index].second);
            ++step_index;
        }
        webrtc::AudioFrame frame;
        bool muted = false;
        BlockRecord rec;
        // A failed call is recorded and the run goes on, so the block count depends on the trace
        // alone.
        rec.get_audio_result = engine_->GetAudio(&frame, &muted);
        rec.pcm.assign(frame.data(),
                       frame.data() + frame.samples_per_channel_ * frame.num_channels_);
        rec.speech_type = frame.speech_type_;
        rec.timestamp = frame.timestamp_;
        rec.sample_rate_hz = frame.sample_rate_hz_;
        rec.channels = frame.num_channels_;
        rec.current_delay_ms = engine_->CurrentDelayMs();
        rec.target_delay_ms = engine_->TargetDelayMs();
        result.blocks.push_back(std::move(rec));
    }
    engine_->NetworkStatistics(&result.stats);
    return result;
}

// Blocks before the first normal one are skipped, so waiting for the first packet does not count
// as concealment. Eight blocks from there on with one concealed give 0.125. A run without a normal
// block gives 0.0, so callers must check separately that audio was played.
double ConcealmentRatio(const RunResult& result) {
    size_t first = 0;
    while (first < result.blocks.size() &&
           result.blocks[first].speech_type != webrtc::AudioFrame::kNormalSpeech) {
        ++first;
    }
    size_t concealed = 0;
    size_t total = 0;
    for (size_t i = first; i < result.blocks.size(); ++i) {
        ++total;
        const auto type = result.blocks[i].speech_type;
        if (type == webrtc::AudioFrame::kPLC || type == webrtc::AudioFrame::kPLCCNG) {
            ++concealed;
        }
    }
    return total == 0 ? 0.0 : static_cast<double>(concealed) / static_cast<double>(total);
}

// The previous sample is carried over from block to block, so a jump at a block border counts as
// well. The first sample has nothing to compare with and is not measured against 0.
int MaxSampleStep(const RunResult& result, size_t from_block) {
    int max_step = 0;
    bool have_prev = false;
    int prev = 0;
    for (size_t b = from_block; b < result.blocks.size(); ++b) {
        const BlockRecord& rec = result.blocks[b];
        // A block that reports no channels would otherwise give a stride of 0, and the loop would
        // not end.
        const size_t ch = std::max<size_t>(rec.channels, 1);
        for (size_t i = 0; i < rec.pcm.size(); i += ch) {
            const int v = rec.pcm[i];
            if (have_prev) {
                max_step = std::max(max_step, std::abs(v - prev));
            }
            prev = v;
            have_prev = true;
        }
    }
    return max_step;
}

}  // namespace vextest
