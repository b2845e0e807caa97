/*
 * Times receive-side bookkeeping: recording a packet, walking the NACK list and updating the frame
 * jitter estimate. The packet benchmarks feed hand-made RTP packets to two different statistics
 * classes, and the jitter benchmark passes numbers directly. Clocks are plain counters advanced by
 * the loops, so results do not depend on real time passing.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "receive/jitter_estimator.h"
#include "session/packet_statistics.h"
#include "support/raw_rtp.h"

namespace {

std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t ts) {
    return vextest::RawRtp(96, seq, ts, 0, std::vector<uint8_t>(1188, 0));
}

// One received video packet through the receive statistics; every 50th is lost and every
// 97th arrives twice, so the window keeps gap records and duplicates.
void BM_ReceiveStatsPerPacket(benchmark::State& state) {
    vexqorm::AVPacketsStatistcs stats(nullptr);
    std::vector<uint8_t> packet = MakeRtp(0, 0);
    uint16_t seq = 0;
    uint32_t ts = 0;
    int64_t now = 1000000;
    uint64_t useq = 0;
    uint64_t uts = 0;
    for (auto _ : state) {
        seq = static_cast<uint16_t>(seq + (seq % 50 == 0 ? 2 : 1));
        if (seq % 97 == 0) {
            seq = static_cast<uint16_t>(seq - 1);
        }
        ts += 300;
        now += 3;
        // Patches sequence number and timestamp into the RTP header in network byte order, which
        // avoids building a packet in the timed loop. A timestamp of 300 (0x12C) becomes 00 00 01
        // 2C.
        packet[2] = static_cast<uint8_t>(seq >> 8);
        packet[3] = static_cast<uint8_t>(seq);
        packet[4] = static_cast<uint8_t>(ts >> 24);
        packet[5] = static_cast<uint8_t>(ts >> 16);
        packet[6] = static_cast<uint8_t>(ts >> 8);
        packet[7] = static_cast<uint8_t>(ts);
        stats.onOneRtpPacket(packet.data(), packet.size(), false, &useq, &uts, now);
        benchmark::DoNotOptimize(uts);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveStatsPerPacket);

// One NACK round over a video window with 1 % loss.
void BM_ReceiveStatsNackRound(benchmark::State& state) {
    Plexa::PacketStatistcs stats(nullptr, 600);
    uint64_t useq = 0;
    uint64_t uts = 0;
    for (uint32_t s = 0; s < 600; ++s) {
        // Leaves out 50, 150, 250, 350, 450 and 550, six gaps in 600 packets. The window is filled
        // before timing starts and receives nothing afterwards.
        if (s % 100 != 50) {
            const std::vector<uint8_t> p = MakeRtp(static_cast<uint16_t>(s), s * 3000);
            stats.onOneRtpPacket(p.data(), p.size(), &useq, &uts, 1000);
        }
    }
    int64_t now = 1000;
    for (auto _ : state) {
        // Time moves on by 100 each round, so successive rounds never present the same moment to
        // update_nack_time.
        now += 100;
        for (uint16_t seq : stats.GetNackList()) {
            benchmark::DoNotOptimize(stats.update_nack_time(seq, now, 20, 100000000));
        }
    }
}
BENCHMARK(BM_ReceiveStatsNackRound);

// One popped frame into the frame jitter estimator and the estimate read back.
void BM_JitterEstimatorUpdate(benchmark::State& state) {
    netsdk::webrtc::VCMJitterEstimator estimator(0, 0);
    int i = 0;
    for (auto _ : state) {
        const bool key = i % 60 == 0;
        // Frame 0 passes 40, frame 1 passes -6 and frame 2 passes +6. The alternating sign keeps
        // ordinary frames varying around zero, with a large late frame every 60.
        estimator.UpdateEstimate(key ? 40 : (i % 2 == 0 ? 6 : -6), key ? 40000 : 4000, 0, false);
        benchmark::DoNotOptimize(estimator.GetJitterEstimate(0.0));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterEstimatorUpdate);

}  // namespace
