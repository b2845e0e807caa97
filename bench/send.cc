// Send path: packetisation throughput of 1080p-sized frames, and the pacer's achieved rate
// against its target with the spread of its round times. The pacing runs last 1 s each by
// default; set VEX_BENCH_LONG=1 for 10 s runs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "send/paced_sender.h"
#include "send/transport_sequence_number.h"
#include "send/video_packetizer.h"
#include "session/qorm_transport.h"

namespace {

// Builds one Annex B unit: a four-byte start code, two bytes selected by codec and the slice
// filler, so the frame is sliceBytes + 6 long. The H.264 byte 0x65 has type 5 and the H.265 byte
// 0x26 has type 19, both IDR slices, whatever size is asked for.
std::vector<uint8_t> MakeFrame(int sliceBytes, bool h265) {
    std::vector<uint8_t> frame = {0, 0, 0, 1};
    if (h265) {
        frame.insert(frame.end(), {0x26, 0x01});
    } else {
        frame.insert(frame.end(), {0x65, 0x88});
    }
    for (int i = 0; i < sliceBytes; ++i) {
        // Setting the lowest bit keeps every filler byte non-zero, so the slice cannot contain a
        // start code that would split it into more units.
        frame.push_back(static_cast<uint8_t>((i * 131 + 7) | 1));
    }
    return frame;
}

void BM_Packetize1080p(benchmark::State& state) {
    const bool h265 = state.range(1) != 0;
    const std::vector<uint8_t> frame = MakeFrame(static_cast<int>(state.range(0)), h265);
    int64_t packets = 0;
    int64_t bytes = 0;
    // The callback adds to the two totals by reference, so they are declared before the packetizer
    // and outlive it.
    vexqorm::VideoPacketizer packetizer([&](const vexqorm::VideoPacketOut& p) {
        ++packets;
        bytes += p.size;
        benchmark::DoNotOptimize(p.data);
    });
    packetizer.SetCodec(h265 ? 2 : 1);
    packetizer.SetTransportSequence(true);
    int64_t pts = 0;
    for (auto _ : state) {
        packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), pts, pts, 0, {});
        pts += 33;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
    // The totals cover all iterations and the counter is a plain value, so the division per frame
    // is done here.
    state.counters["packets/frame"] =
        static_cast<double>(packets) / static_cast<double>(state.iterations());
    // Emitted bytes beyond the input, relative to the input: 400 extra bytes on a 20006-byte frame
    // give about 2.0.
    state.counters["overhead%"] =
        100.0 *
        static_cast<double>(bytes - static_cast<int64_t>(state.iterations()) *
                                        static_cast<int64_t>(frame.size())) /
        static_cast<double>(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
}
// I-frame (~150 KB) and P-frame (~20 KB) sizes of 1080p at a few Mbit/s.
BENCHMARK(BM_Packetize1080p)
    ->Args({150000, 0})
    ->Args({20000, 0})
    ->Args({150000, 1})
    ->Args({20000, 1});

// The handle uses id 1, the same id given to db_create and to the pacer in the benchmark below; a
// different id would read another set of counters.
int64_t OutBytes(Plexa::DatabaseManager* store) {
    return Plexa::StoreHandle(store, 1, Plexa::StoreHandle::kCounters).GetInt64("video_out_bytes");
}

void BM_PacingRate(benchmark::State& state) {
    const int target = static_cast<int>(state.range(0));
    const char* longRun = getenv("VEX_BENCH_LONG");
    // Only a value that atoi reads as exactly 1 selects the long run; unset, 0 or text gives one
    // second.
    const int seconds = longRun != nullptr && atoi(longRun) == 1 ? 10 : 1;
    for (auto _ : state) {
        // The store is declared first and therefore destroyed last, after the context that points
        // to it and the transport and pacer built on that context.
        Plexa::DatabaseManager store;
        vexqorm::EngineServiceContext ctx("bench");
        ctx.SetUserData(&store);
        db_create(&store, 1);
        vexqorm::QormTransport transport(&ctx);
        Plexa::TransportSequenceNumber tsn;
        Plexa::PacedSender pacer(&ctx, &transport, 1, &tsn);
        pacer.enablePadding(false);
        pacer.SetInputBitrate(target);
        // 1200 bytes with a payload of 1188 leave 12 for the RTP header; 0x80 in the first byte is
        // RTP version 2 without padding, extension or CSRCs.
        std::vector<uint8_t> bytes(1200, 0x44);
        bytes[0] = 0x80;
        std::atomic<bool> stop{false};
        // Keeps the queue non-empty so every round spends its whole budget.
        std::thread feeder([&] {
            uint64_t n = 0;
            while (!stop) {
                // A full queue holds 200 x 1200 = 240000 bytes. Even at 2.5 x 6 Mbit/s that lasts
                // 128 ms, far longer than the 1 ms sleep between refills.
                while (pacer.QueueLength() < 200) {
                    pacer.InsertPacket(std::make_unique<Plexa::rtp_data_t>(n, bytes.data(), 1200,
                                                                           1188, 0, 0, 0, 0, 0),
                                       false);
                    ++n;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        pacer.Start();
        // Round times are taken from the moments the sent-byte counter moves.
        std::vector<double> gaps;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        // The pacer is already running, so bytes counted before this point are subtracted from the
        // result.
        const int64_t startBytes = OutBytes(&store);
        int64_t last = startBytes;
        auto lastChange = start;
        while (std::chrono::steady_clock::now() < end) {
            const int64_t now = OutBytes(&store);
            if (now != last) {
                const auto t = std::chrono::steady_clock::now();
                const double gap =
                    std::chrono::duration<double, std::milli>(t - lastChange).count();
                // Changes within 1 ms of the last accepted one are taken as the same round. With
                // changes at 5.0, 5.3 and 10.1 ms the gaps are 5.0 and 5.1: the middle one updates
                // the byte count but not lastChange.
                if (gap > 1.0) {
                    gaps.push_back(gap);
                    lastChange = t;
                }
                last = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The measured time replaces the nominal one because the last sleep can run past the end.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int64_t sent = OutBytes(&store) - startBytes;
        // The feeder uses the pacer and locals of this iteration, so it has to be joined before
        // they go; destroying a joinable std::thread would end the process.
        stop = true;
        feeder.join();
        pacer.Stop();
        double mean = 0;
        for (double g : gaps) {
            mean += g;
        }
        mean = gaps.empty() ? 0 : mean / static_cast<double>(gaps.size());
        // Jitter is the population standard deviation of the gaps. Without any gap both mean and
        // jitter are reported as 0 instead of dividing by zero.
        double var = 0;
        for (double g : gaps) {
            var += (g - mean) * (g - mean);
        }
        const double jitter = gaps.empty() ? 0 : std::sqrt(var / static_cast<double>(gaps.size()));
        // For example, 625000 bytes in one second are 5000000 bps, which is 2.5 against a 2 Mbit/s
        // target.
        const double achieved = 8.0 * static_cast<double>(sent) / elapsed;
        // The round budget is 2.5 x the target, so a full queue drains at 2.5 x the target.
        state.counters["target_kbps"] = target / 1000.0;
        state.counters["achieved_kbps"] = achieved / 1000.0;
        state.counters["achieved/target"] = achieved / target;
        state.counters["round_ms"] = mean;
        state.counters["round_jitter_ms"] = jitter;
        printf(
            "pacing target %d bps over %d s: achieved %.0f bps (%.2fx), round %.2f ms, "
            "jitter %.2f ms\n",
            target, seconds, achieved, achieved / target, mean, jitter);
    }
}
// One iteration already lasts whole seconds. Real time is used because the main thread mostly
// sleeps while other threads do the work.
BENCHMARK(BM_PacingRate)->Arg(500000)->Arg(2000000)->Arg(6000000)->Iterations(1)->UseRealTime();

}  // namespace
