/*
 * Runs the bandwidth estimation end to end over a simulated link and judges it by the targets
 * handed to the video side and by link statistics. Run advances the simulation by a duration, so
 * successive calls continue the same session, while Stats takes a window counted from its start.
 */
#include <gtest/gtest.h>

#include "link_sim.h"

namespace {

using vextest::LinkConfig;
using vextest::LinkSim;

// A link of constant capacity: the schedule has one entry, a start time in ms and a rate, and
// tests replace it to change capacity midway.
LinkConfig Link(int64_t capacity_bps, int64_t delay_ms, int64_t init_bps) {
    LinkConfig config;
    config.schedule = {{0, capacity_bps}};
    config.one_way_delay_ms = delay_ms;
    config.init_bitrate_bps = init_bps;
    config.audio_payload_bytes = 40;
    return config;
}

TEST(LinkSimTest, StartPhaseKeepsTheInitialRateUntilTheFirstEstimate) {
    LinkSim sim(Link(2000000, 50, 600000));
    sim.Run(4900);
    // No overuse on a roomy link: nothing changes before 5 s of throughput.
    EXPECT_TRUE(sim.Video().Calls().empty());
    EXPECT_EQ(sim.Video().TotalTarget(), 600000);
    sim.Run(1500);
    ASSERT_FALSE(sim.Video().Calls().empty());
    const auto& first = sim.Video().Calls().front();
    // Call times include the simulator's clock base, which has to come off to get time since the
    // start.
    EXPECT_GE(first.t_ms - LinkSim::kClockBaseMs, 5000);
    EXPECT_NEAR(first.total_bps, 600000, 2000);
}

TEST(LinkSimTest, ConvergesBelowAndNearCapacity) {
    // Starting well above a 300 kbit/s bottleneck.
    LinkSim sim(Link(300000, 50, 800000));
    sim.Run(60000);
    // Skips the first 30 s, in which the rate still comes down from 800000.
    vextest::PhaseStats steady = sim.Stats(30000, 60000);
    EXPECT_GT(steady.utilisation, 0.6);
    EXPECT_LE(steady.utilisation, 1.0);
    EXPECT_LT(steady.mean_target_bps, 300000 * 1.1);
    EXPECT_GT(steady.mean_target_bps, 300000 * 0.5);
    // The queue drains once the rate is below capacity.
    EXPECT_LT(steady.p95_queue_ms, 150);
}

TEST(LinkSimTest, BacksOffWhenCapacityDrops) {
    LinkConfig config = Link(1000000, 50, 800000);
    config.schedule = {{0, 1000000}, {20000, 400000}};
    config.queue_limit_ms = 300;
    LinkSim sim(config);
    sim.Run(20000);
    int64_t before = sim.Video().TotalTarget();
    // Without this, a target that had never risen would pass the check after the drop.
    ASSERT_GT(before, 600000);
    sim.Run(10000);
    EXPECT_LT(sim.Video().TotalTarget(), 400000);
    vextest::PhaseStats after = sim.Stats(25000, 30000);
    EXPECT_LT(after.p95_queue_ms, 300);
}

TEST(LinkSimTest, RandomLossBacksOffTheLossBasedTarget) {
    struct Case {
        double loss;
        bool backs_off;
    };
    for (const Case& c : {Case{0.0, false}, Case{0.2, true}}) {
        LinkConfig config = Link(3000000, 30, 1000000);
        config.random_loss = c.loss;
        LinkSim sim(config);
        sim.Run(10000);
        int64_t early = sim.Video().TotalTarget();
        sim.Run(20000);
        int64_t late = sim.Video().TotalTarget();
        if (c.backs_off) {
            // Judged against the target at 10 s, not the initial rate.
            EXPECT_LT(late, early / 2) << c.loss;
            EXPECT_GT(sim.Controller().GetNetworkInfo().loss_rate, 0.1);
        } else {
            EXPECT_GE(late, early) << c.loss;
        }
    }
}

TEST(LinkSimTest, DeterministicRuns) {
    LinkConfig config = Link(500000, 100, 500000);
    config.random_loss = 0.02;
    LinkSim a(config);
    LinkSim b(config);
    a.Run(15000);
    b.Run(15000);
    // Also keeps the indexing below within both lists.
    ASSERT_EQ(a.Video().Calls().size(), b.Video().Calls().size());
    for (size_t i = 0; i < a.Video().Calls().size(); ++i) {
        EXPECT_EQ(a.Video().Calls()[i].total_bps, b.Video().Calls()[i].total_bps);
    }
}

}  // namespace
