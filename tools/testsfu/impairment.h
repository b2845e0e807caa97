// Seeded network impairment for one direction of one client: loss (random or
// Gilbert-Elliott), a rate limit with a drop-tail queue, delay with jitter, reordering and
// duplication. The same seed and the same packets give the same fate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace testsfu {

struct ImpairmentConfig {
    double loss = 0;  // random loss probability
    // Gilbert-Elliott loss, used when `gilbert` is set: state change probabilities per
    // packet and the loss probability inside each state.
    bool gilbert = false;
    double good_to_bad = 0;
    double bad_to_good = 1;
    double loss_good = 0;
    double loss_bad = 1;
    int delay_ms = 0;
    int jitter_ms = 0;   // uniform extra delay in [0, jitter]; order is kept
    double reorder = 0;  // probability that a packet is held back by `reorder_ms`
    int reorder_ms = 20;
    double duplicate = 0;    // probability that a packet goes out twice
    int rate_kbps = 0;       // 0: no rate limit
    size_t queue_bytes = 0;  // drop-tail limit of the rate-limit queue; 0: no byte limit
    // Drop-tail limit in queueing delay; 0: no time limit. By default a rate limit keeps at
    // most a second of traffic queued, as a router's buffer would.
    int queue_ms = 1000;
    uint64_t seed = 1;

    bool active() const {
        return loss > 0 || gilbert || delay_ms > 0 || jitter_ms > 0 || reorder > 0 ||
               duplicate > 0 || rate_kbps > 0;
    }
};

// Reads "loss=0.1,delay=20,jitter=5,..." (keys: loss, ge=G2B/B2G/LOSSG/LOSSB, delay, jitter,
// reorder, reorder-ms, dup, rate, queue-bytes, queue-ms, seed); false with a reason on error.
bool ParseImpairment(const std::string& text, ImpairmentConfig* out, std::string* error);

class Impairment {
public:
    using Clock = std::chrono::steady_clock;

    explicit Impairment(const ImpairmentConfig& config);

    // The delivery times of a packet of `bytes` offered at `now`: none when it is lost or
    // dropped by the queue, two when it is duplicated.
    std::vector<Clock::time_point> Admit(size_t bytes, Clock::time_point now);

    const ImpairmentConfig& config() const { return config_; }
    // Packets offered to Admit, lost, dropped by the queue, and sent twice.
    uint64_t offered() const { return offered_; }
    uint64_t lost() const { return lost_; }
    uint64_t queue_drops() const { return queue_drops_; }
    uint64_t duplicated() const { return duplicated_; }

private:
    bool Lose();
    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    ImpairmentConfig config_;
    std::mt19937_64 rng_;
    bool bad_ = false;
    Clock::time_point link_free_;  // when the rate-limited link has sent everything queued
    size_t queued_bytes_ = 0;
    std::deque<std::pair<Clock::time_point, size_t>> in_queue_;  // departure, size; in order
    Clock::time_point last_due_;
    uint64_t offered_ = 0;
    uint64_t lost_ = 0;
    uint64_t queue_drops_ = 0;
    uint64_t duplicated_ = 0;
};

}  // namespace testsfu
