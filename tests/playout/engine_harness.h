#pragma once

// Drives the playout engine with generated signals over simulated network traces, and
// measures what comes out.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "playout/audio/audio_frame.h"
#include "playout/neteq/neteq.h"

namespace vextest {

// Code-generated test signals, 16-bit PCM at `fs_hz`, interleaved when `channels` > 1.
enum class SourceKind { kVowel, kSpeechLike, kTone, kNoise };
std::vector<int16_t> MakeSource(SourceKind kind, int fs_hz, size_t channels, size_t samples,
                                uint32_t seed);

// One packet of a network trace: the packet `index` of the stream (its send slot) and its
// arrival time; lost packets are simply absent, duplicates appear twice.
struct TraceEntry {
    int index = 0;
    int64_t arrival_ms = 0;
};

struct TraceSpec {
    std::string name;
    int64_t base_delay_ms = 40;
    double jitter_sd_ms = 0.0;
    double loss_rate = 0.0;
    // Gilbert-Elliott: probability good->bad and bad->good per packet; loss only when bad.
    double burst_p_enter = 0.0;
    double burst_p_leave = 0.0;
    int64_t stall_at_ms = -1;
    int64_t stall_ms = 0;
    double drift = 0.0;  // sender clock drift, e.g. 0.005 for +0.5 %
    double duplicate_rate = 0.0;
    double very_late_rate = 0.0;  // packets delayed by an extra 1 s
    uint32_t seed = 1;
};

// Arrival order (sorted by arrival time, stable for equal times).
std::vector<TraceEntry> MakeTrace(const TraceSpec& shape, int num_packets, int packet_ms);

enum class CodecKind { kIdentityAac, kOpus };

struct BlockRecord {
    std::vector<int16_t> pcm;
    webrtc::AudioFrame::SpeechType speech_type = webrtc::AudioFrame::kUndefined;
    uint32_t timestamp = 0;
    int sample_rate_hz = 0;
    size_t channels = 0;
    int current_delay_ms = 0;
    int target_delay_ms = 0;
    int get_audio_result = 0;
};

struct RunConfig {
    CodecKind codec = CodecKind::kIdentityAac;
    int fs_hz = 48000;
    size_t channels = 1;
    int packet_ms = 20;
    int num_packets = 500;
    SourceKind source = SourceKind::kVowel;
    uint32_t source_seed = 7;
    // First output call this long after the first packet's arrival.
    int64_t start_offset_ms = 0;
    // Extra output blocks after the last arrival.
    int tail_blocks = 20;
    int min_delay_ms = -1;
    int max_delay_ms = -1;
    uint16_t first_sequence_number = 0;
    uint32_t first_timestamp = 0;
    // Delay steps: at output block `block`, call SetMinimumDelay(`ms`).
    std::vector<std::pair<int, int>> min_delay_steps;
    webrtc::NetEq::Config engine_config;
};

struct RunResult {
    std::vector<BlockRecord> blocks;
    std::vector<int16_t> source;  // what the sender encoded, interleaved
    webrtc::NetEqNetworkStatistics stats;
    int insert_failures = 0;
};

// Runs one engine in simulated time: every 10 ms output block first inserts the packets that
// have arrived by then, then pulls one block.
class EngineHarness {
public:
    explicit EngineHarness(const RunConfig& config);
    ~EngineHarness();

    RunResult Run(const std::vector<TraceEntry>& trace);

    // Payload bytes of packet `index` of the source.
    std::vector<uint8_t> Encode(int index);

    static constexpr uint8_t kPayloadType = 100;

private:
    RunConfig config_;
    std::unique_ptr<webrtc::NetEq> engine_;
    std::vector<int16_t> source_;
    size_t samples_per_packet_;
    struct OpusEncoderState;
    std::unique_ptr<OpusEncoderState> opus_;
};

// Installs the identity host AAC decoder: each payload's bytes are its 16-bit PCM.
void InstallIdentityAac();

// Concealed output in blocks / all blocks after the first normal one.
double ConcealmentRatio(const RunResult& result);

// Largest jump between neighbouring samples of the output, channel 0.
int MaxSampleStep(const RunResult& result, size_t from_block);

}  // namespace vextest
