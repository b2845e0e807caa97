// Congestion control on the simulated link: target and achieved rate over time, link
// utilisation per phase and p95 queuing delay. One iteration per scenario; the figures are
// printed as tables and reported as counters.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/send/link_sim.h"

namespace {

// A named time window of a run, in milliseconds from its start; the name also becomes the prefix
// of the window's counters.
struct Phase {
    const char* name;
    int64_t from_ms;
    int64_t to_ms;
};

// Runs the whole simulation first and then reads it twice: once as per-second rows, once as a
// summary per phase. A fresh simulator for each iteration means no controller or queue state
// carries over.
void RunScenario(benchmark::State& state, const char* title, const vextest::LinkConfig& config,
                 int64_t duration_ms, const std::vector<Phase>& phases) {
    for (auto _ : state) {
        vextest::LinkSim sim(config);
        sim.Run(duration_ms);
        printf("\n== %s ==\n", title);
        printf("%6s %10s %10s %10s %10s %8s %8s\n", "t(s)", "cap kbps", "target", "sent", "deliv",
               "lost", "maxq ms");
        for (const vextest::SecondStats& s : sim.Seconds()) {
            // Prints even seconds alone to halve the table: 4000 ms gives 4 and is shown, 5000 ms
            // gives 5 and is skipped. The phase figures do not depend on this.
            if ((s.t_ms / 1000) % 2 != 0) {
                continue;
            }
            printf("%6lld %10lld %10lld %10lld %10lld %8lld %8.0f\n",
                   static_cast<long long>(s.t_ms / 1000),
                   static_cast<long long>(s.capacity_bps / 1000),
                   static_cast<long long>(s.stable_target_bps / 1000),
                   static_cast<long long>(s.sent_bps / 1000),
                   static_cast<long long>(s.delivered_bps / 1000),
                   static_cast<long long>(s.lost_packets), s.max_queue_ms);
        }
        printf("%-22s %12s %12s %12s %12s\n", "phase", "utilisation", "p95 queue", "target",
               "delivered");
        for (const Phase& phase : phases) {
            vextest::PhaseStats stats = sim.Stats(phase.from_ms, phase.to_ms);
            // Utilisation is a fraction, so 0.85 prints as 85.0%; rates are divided by 1000 to
            // turn bit/s into kbit/s.
            printf("%-22s %11.1f%% %9.0f ms %7.0f kbps %7.0f kbps\n", phase.name,
                   100.0 * stats.utilisation, stats.p95_queue_ms, stats.mean_target_bps / 1000,
                   stats.mean_delivered_bps / 1000);
            // Phase names must differ within a scenario, since they form keys such as
            // "steady_10-60s.util%" and an equal name would overwrite the earlier figures.
            std::string prefix = std::string(phase.name) + ".";
            state.counters[prefix + "util%"] = 100.0 * stats.utilisation;
            state.counters[prefix + "p95q_ms"] = stats.p95_queue_ms;
        }
        // Pushes the tables out now, so that buffered text does not end up after the framework's
        // own result line.
        fflush(stdout);
    }
}

// A single schedule entry at time 0 gives a constant capacity for the whole run; fields not set
// here keep the defaults of LinkConfig.
vextest::LinkConfig Link(int64_t capacity_bps, int64_t delay_ms) {
    vextest::LinkConfig config;
    config.schedule = {{0, capacity_bps}};
    config.one_way_delay_ms = delay_ms;
    return config;
}

void BM_Bwe_500k_100ms(benchmark::State& state) {
    RunScenario(state, "500 kbit/s, 100 ms one-way", Link(500000, 100), 60000,
                {{"start_0-10s", 0, 10000}, {"steady_10-60s", 10000, 60000}});
}

void BM_Bwe_800k(benchmark::State& state) {
    RunScenario(state, "800 kbit/s, 50 ms one-way", Link(800000, 50), 60000,
                {{"start_0-10s", 0, 10000}, {"steady_10-60s", 10000, 60000}});
}

void BM_Bwe_100k_200ms(benchmark::State& state) {
    vextest::LinkConfig config = Link(100000, 200);
    // Starts the estimate at the link's own 100 kbit/s, so the start phase does not depend on the
    // default starting rate.
    config.init_bitrate_bps = 100000;
    config.audio_payload_bytes = 40;
    RunScenario(state, "100 kbit/s, 200 ms one-way", config, 60000,
                {{"start_0-10s", 0, 10000}, {"steady_10-60s", 10000, 60000}});
}

void BM_Bwe_Schedule(benchmark::State& state) {
    vextest::LinkConfig config;
    // Pairs of start time in ms and capacity in bit/s. The phase limits below repeat these times,
    // so change both together or a phase will mix two capacities.
    config.schedule = {{0, 1000000}, {30000, 2500000}, {60000, 600000}, {90000, 1000000}};
    config.one_way_delay_ms = 50;
    config.queue_limit_ms = 300;
    RunScenario(state, "1 -> 2.5 -> 0.6 -> 1 Mbit/s, 50 ms, 300 ms queue", config, 120000,
                {{"1M_0-30s", 0, 30000},
                 {"2.5M_30-60s", 30000, 60000},
                 {"0.6M_60-90s", 60000, 90000},
                 {"1M_90-120s", 90000, 120000}});
}

// Shares link, loss rate and phases with the recovery scenario below, so a difference between
// their results comes from the loss_recovery setting.
void BM_Bwe_2M_10pct_loss(benchmark::State& state) {
    vextest::LinkConfig config = Link(2000000, 50);
    config.random_loss = 0.10;
    RunScenario(state, "2 Mbit/s, 50 ms, 10 % random loss", config, 60000,
                {{"start_0-10s", 0, 10000}, {"steady_10-60s", 10000, 60000}});
}

void BM_Bwe_2M_10pct_loss_recovery(benchmark::State& state) {
    // The participant's default: judged by the loss left after retransmission.
    vextest::LinkConfig config = Link(2000000, 50);
    config.random_loss = 0.10;
    config.loss_recovery = "1";
    RunScenario(state, "2 Mbit/s, 50 ms, 10 % random loss, loss recovery on", config, 60000,
                {{"start_0-10s", 0, 10000}, {"steady_10-60s", 10000, 60000}});
}

}  // namespace

// Each scenario is fixed to one iteration; otherwise the framework could repeat the simulation to
// fill its minimum time and print the tables again.
BENCHMARK(BM_Bwe_500k_100ms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwe_800k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwe_100k_200ms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwe_Schedule)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwe_2M_10pct_loss)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwe_2M_10pct_loss_recovery)->Iterations(1)->Unit(benchmark::kMillisecond);
