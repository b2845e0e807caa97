#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"

namespace vextest {
namespace {

std::vector<int16_t> Concatenate(const RunResult& r) {
    std::vector<int16_t> out;
    for (const BlockRecord& b : r.blocks) {
        out.insert(out.end(), b.pcm.begin(), b.pcm.end());
    }
    return out;
}

int Percentile(std::vector<int> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<int> Delays(const RunResult& r, size_t from, size_t to) {
    std::vector<int> d;
    for (size_t i = from; i < std::min(to, r.blocks.size()); ++i) {
        d.push_back(r.blocks[i].current_delay_ms);
    }
    return d;
}

void ExpectOneBlockPerCall(const RunResult& r, int fs_hz, size_t channels) {
    for (size_t i = 0; i < r.blocks.size(); ++i) {
        const BlockRecord& b = r.blocks[i];
        ASSERT_EQ(b.get_audio_result, 0) << "block " << i;
        ASSERT_EQ(b.sample_rate_hz, fs_hz) << "block " << i;
        ASSERT_EQ(b.channels, channels) << "block " << i;
        ASSERT_EQ(b.pcm.size(), static_cast<size_t>(fs_hz / 100) * channels) << "block " << i;
    }
}

// Opus at 48 kHz mono, played up to the last packet.
RunConfig OpusConfig(int num_packets) {
    RunConfig cfg;
    cfg.codec = CodecKind::kOpus;
    cfg.num_packets = num_packets;
    cfg.tail_blocks = 0;
    return cfg;
}

RunResult RunTrace(const RunConfig& cfg, const TraceSpec& shape) {
    EngineHarness harness(cfg);
    return harness.Run(MakeTrace(shape, cfg.num_packets, cfg.packet_ms));
}

struct ExactCase {
    size_t channels;
    uint16_t first_seq;
    uint32_t first_ts;
};

class EngineExactTest : public ::testing::TestWithParam<ExactCase> {};

// Identity codec on a clean path: after the expand overlap look-ahead the output is the
// source, sample for sample, with nothing dropped or repeated, across sequence and timestamp
// wrap. Noise makes every time-stretch attempt fail, so only decoding touches the samples.
TEST_P(EngineExactTest, CleanIdentityPathIsBitExact) {
    RunConfig cfg;
    cfg.channels = GetParam().channels;
    cfg.source = SourceKind::kNoise;
    cfg.num_packets = 300;
    cfg.tail_blocks = 0;
    cfg.first_sequence_number = GetParam().first_seq;
    cfg.first_timestamp = GetParam().first_ts;
    TraceSpec shape;
    const RunResult r = RunTrace(cfg, shape);
    ExpectOneBlockPerCall(r, 48000, cfg.channels);
    EXPECT_EQ(r.insert_failures, 0);

    const std::vector<int16_t> out = Concatenate(r);
    const size_t lead = 30 * cfg.channels;  // the expand overlap at 48 kHz
    for (size_t i = 0; i < lead; ++i) {
        ASSERT_EQ(out[i], 0) << i;
    }
    const size_t compared = out.size() - lead;
    ASSERT_GT(compared, r.source.size() * 9 / 10);
    for (size_t i = 0; i < compared; ++i) {
        ASSERT_EQ(out[lead + i], r.source[i]) << "sample " << i;
    }
    EXPECT_EQ(ConcealmentRatio(r), 0.0);
    // The frame timestamps advance by exactly one block each.
    for (size_t i = 2; i < r.blocks.size(); ++i) {
        ASSERT_EQ(static_cast<uint32_t>(r.blocks[i].timestamp - r.blocks[i - 1].timestamp), 480u)
            << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EngineExactTest,
                         ::testing::Values(ExactCase{1, 0, 0}, ExactCase{2, 0, 0},
                                           ExactCase{1, 65500, 0xFFFF0000u}));

struct LossCase {
    std::string name;
    TraceSpec shape;
    double expected_loss;
};

class EngineLossTest : public ::testing::TestWithParam<LossCase> {};

// Concealment follows the packets that never made it, with real Opus.
TEST_P(EngineLossTest, ConcealmentTracksLoss) {
    RunConfig cfg = OpusConfig(1000);
    const RunResult r = RunTrace(cfg, GetParam().shape);
    ExpectOneBlockPerCall(r, 48000, 1);
    const double ratio = ConcealmentRatio(r);
    const double loss = GetParam().expected_loss;
    if (loss == 0.0) {
        EXPECT_LT(ratio, 0.005);
    } else {
        EXPECT_GT(ratio, 0.7 * loss);
        EXPECT_LT(ratio, 1.6 * loss + 0.01);
    }
}

LossCase MakeLoss(const std::string& name, double loss, double jitter = 0.0) {
    LossCase c;
    c.name = name;
    c.shape.loss_rate = loss;
    c.shape.jitter_sd_ms = jitter;
    c.shape.seed = 11;
    c.expected_loss = loss;
    return c;
}

LossCase MakeBurst() {
    LossCase c;
    c.name = "gilbert_elliott";
    c.shape.burst_p_enter = 0.02;
    c.shape.burst_p_leave = 0.3;
    c.shape.seed = 5;
    // Stationary share of the bad state: 0.02 / (0.02 + 0.3).
    c.expected_loss = 0.02 / 0.32;
    return c;
}

LossCase MakeOther(const std::string& name, double dup, double late, double drift,
                   double expected) {
    LossCase c;
    c.name = name;
    c.shape.duplicate_rate = dup;
    c.shape.very_late_rate = late;
    c.shape.drift = drift;
    c.shape.seed = 3;
    c.expected_loss = expected;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Traces, EngineLossTest,
                         ::testing::Values(MakeLoss("clean", 0.0), MakeLoss("jitter5", 0.0, 5.0),
                                           MakeLoss("loss1", 0.01), MakeLoss("loss5", 0.05),
                                           MakeLoss("loss10", 0.10), MakeBurst(),
                                           MakeOther("duplicates", 0.05, 0.0, 0.0, 0.0),
                                           MakeOther("very_late", 0.0, 0.02, 0.0, 0.02),
                                           MakeOther("drift_fast", 0.0, 0.0, -0.005, 0.0),
                                           MakeOther("drift_slow", 0.0, 0.0, 0.005, 0.0)),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return info.param.name;
                         });

// A raised minimum delay is built up, and a maximum caps what the engine aims for.
TEST(EngineDelayTest, MinimumIsReachedAndMaximumCapsTheTarget) {
    {
        RunConfig cfg = OpusConfig(500);
        cfg.min_delay_ms = 150;
        TraceSpec shape;
        const RunResult r = RunTrace(cfg, shape);
        ExpectOneBlockPerCall(r, 48000, 1);
        // Preemptive expansion fills up to the lower buffer limit, three quarters of target.
        const std::vector<int> late = Delays(r, r.blocks.size() / 2, r.blocks.size());
        EXPECT_GE(Percentile(late, 0.1), 150 * 7 / 10);
        EXPECT_LE(Percentile(late, 1.0), 150 + 20);
        EXPECT_LT(ConcealmentRatio(r), 0.005);
    }
    {
        RunConfig cfg = OpusConfig(1000);
        cfg.max_delay_ms = 60;
        TraceSpec shape;
        shape.jitter_sd_ms = 20;
        const RunResult r = RunTrace(cfg, shape);
        ExpectOneBlockPerCall(r, 48000, 1);
        // The cap applies once the packet length is known, from the second measured packet.
        for (size_t i = 10; i < r.blocks.size(); ++i) {
            ASSERT_LE(r.blocks[i].target_delay_ms, 60) << "block " << i;
        }
        EXPECT_LE(Percentile(Delays(r, 0, r.blocks.size()), 0.5), 60 + 20);
    }
}

// A step of the minimum delay is followed up and back down.
TEST(EngineDelayTest, FollowsMinimumDelaySteps) {
    RunConfig cfg = OpusConfig(900);
    cfg.min_delay_steps = {{300, 200}, {900, 0}};
    TraceSpec shape;
    const RunResult r = RunTrace(cfg, shape);
    ExpectOneBlockPerCall(r, 48000, 1);
    const int before = Percentile(Delays(r, 200, 300), 0.5);
    const int raised = Percentile(Delays(r, 700, 900), 0.5);
    const int after = Percentile(Delays(r, 1600, 1800), 0.5);
    EXPECT_GE(raised, 150);
    EXPECT_LT(after, raised / 2);
    EXPECT_LE(after, before + 20);
}

// After a 200-500 ms stall the burst of late packets is played off by acceleration.
TEST(EngineDelayTest, DelayComesBackDownAfterStall) {
    for (int64_t stall : {200, 350, 500}) {
        SCOPED_TRACE(stall);
        RunConfig cfg = OpusConfig(800);
        TraceSpec shape;
        shape.stall_at_ms = 4000;
        shape.stall_ms = stall;
        const RunResult r = RunTrace(cfg, shape);
        ExpectOneBlockPerCall(r, 48000, 1);
        const int before = Percentile(Delays(r, 300, 390), 1.0);
        const std::vector<int> around = Delays(r, 390, 460);
        EXPECT_GT(*std::max_element(around.begin(), around.end()), before + stall / 2);
        const int end = Percentile(Delays(r, r.blocks.size() - 100, r.blocks.size()), 0.5);
        EXPECT_LE(end, before + 30);
    }
}

// Concealment and merging of a tone leave no steps larger than the tone's own slope.
TEST(EngineSpliceTest, NoClicksAtSplices) {
    for (double loss : {0.05, 0.10}) {
        SCOPED_TRACE(loss);
        RunConfig cfg;
        cfg.source = SourceKind::kTone;
        cfg.num_packets = 500;
        cfg.tail_blocks = 0;
        TraceSpec shape;
        shape.loss_rate = loss;
        shape.seed = 9;
        const RunResult r = RunTrace(cfg, shape);
        ExpectOneBlockPerCall(r, 48000, 1);
        ASSERT_GT(ConcealmentRatio(r), loss / 2);
        // 440 Hz at amplitude 8000: at most 8000 * 2 pi 440 / 48000 = 461 per sample.
        EXPECT_LE(MaxSampleStep(r, 0), 461 * 3 / 2);
    }
}

}  // namespace
}  // namespace vextest
