/*
 * Measures two pieces of packet handling on fixed input: parsing one RTP header, and a round trip
 * of transport-wide feedback. The feedback case prepares its arrival times outside the timed loop,
 * then builds a message and parses the resulting bytes in each iteration.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "media/rtcp/transport_feedback.h"
#include "media/rtp/rtp_header.h"

namespace {

using netsdk::webrtc::rtcp::TransportFeedback;

void BM_RtpHeaderParse(benchmark::State& state) {
    // Video packet with CSRC-free header and a one-byte extension block of four elements.
    const std::vector<uint8_t> packet = {
        0x90, 0xE0, 0x12, 0x34, 0,    0,    0x0B, 0xB8, 0,    0,    0,    1,    0xBE, 0xDE, 0x00,
        0x03, 0x51, 0x12, 0x34, 0xA0, 0x03, 0xC3, 0x00, 0x00, 0x00, 0x28, 0xE0, 0x28, 0x7C, 0x85};
    Plexa::RTPHeader header;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            header.ParseHeader(packet.data(), static_cast<int>(packet.size())));
        // Makes the compiler treat the header's fields as read, so the parser's stores are not
        // optimised away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpHeaderParse);

void BM_TransportFeedbackBuildParse(benchmark::State& state) {
    const int packets = static_cast<int>(state.range(0));
    // Arrivals 5 ms apart with every tenth packet lost and every 50th late.
    std::vector<int64_t> arrival(static_cast<size_t>(packets));
    for (int i = 0; i < packets; ++i) {
        // Times are in microseconds. Packet 50 gets 1000000 + 250000 + 70000 = 1320000, later than
        // packets 51 to 63, so the feedback must also encode arrival times that step backwards.
        arrival[static_cast<size_t>(i)] = 1000000 + i * 5000 + (i % 50 == 0 ? 70000 : 0);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        TransportFeedback feedback;
        feedback.SetBase(100, 1000000);
        for (int i = 0; i < packets; ++i) {
            // Leaves out indexes 9, 19 and so on, so 100 packets give 90 arrivals; the item count
            // below still includes the lost ones.
            if (i % 10 != 9) {
                feedback.AddReceivedPacket(static_cast<uint16_t>(100 + i),
                                           arrival[static_cast<size_t>(i)]);
            }
        }
        const std::vector<uint8_t> built = feedback.Build();
        bytes = built.size();
        auto parsed = TransportFeedback::ParseFrom(built.data(), built.size());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * packets);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TransportFeedbackBuildParse)->Arg(100)->Arg(1000);

}  // namespace
