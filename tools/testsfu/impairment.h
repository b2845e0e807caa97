// Seeded network impairment for one direction of one client: loss (random or
// Gilbert-Elliott), a rate limit with a drop-tail queue, delay with jitter, reordering and
// duplication. The same seed and the same packets give the same fate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testsfu/endpoint.h"

namespace testsfu {

enum class MediaKind { kAny, kAudio, kVideo };

// What the server knows of an RTP datagram it impairs: the client it comes from or goes to,
// its stream and that stream's kind (kAny when the stream is none it relays).
struct MediaPacket {
    Endpoint client;
    uint32_t ssrc = 0;
    MediaKind kind = MediaKind::kAny;
};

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
    // Periodic loss: the drop_every-th RTP packet of each stream of `drop_kind`, counted per
    // client and SSRC from its first, is lost, and every drop_every-th after it; 0: none.
    int drop_every = 0;
    MediaKind drop_kind = MediaKind::kAny;

    bool active() const {
        return loss > 0 || gilbert || delay_ms > 0 || jitter_ms > 0 || reorder > 0 ||
               duplicate > 0 || rate_kbps > 0 || drop_every > 0;
    }
};

// Reads "loss=0.1,delay=20,jitter=5,..." (keys: loss, ge=G2B/B2G/LOSSG/LOSSB, delay, jitter,
// reorder, reorder-ms, dup, rate, queue-bytes, queue-ms, seed, drop-every, drop-kind=any|audio|
// video); false with a reason on error.
bool ParseImpairment(const std::string& text, ImpairmentConfig* out, std::string* error);

class Impairment {
public:
    using Clock = std::chrono::steady_clock;

    explicit Impairment(const ImpairmentConfig& config);

    // The delivery times of a packet of `bytes` offered at `now`: none when it is lost or
    // dropped by the queue, two when it is duplicated. Periodic loss acts on `media` only.
    std::vector<Clock::time_point> Admit(size_t bytes, Clock::time_point now,
                                         std::optional<MediaPacket> media = std::nullopt);

    const ImpairmentConfig& config() const { return config_; }
    // New settings for the packets offered from now on; the queue, the loss state and the
    // counts stay, so packets already queued keep their departure.
    void Reconfigure(const ImpairmentConfig& config) { config_ = config; }
    // When the last packet Admit passed left the rate-limit queue (its offer time without a
    // rate limit).
    Clock::time_point last_departure() const { return last_departure_; }
    // Packets offered to Admit, lost, dropped by the queue, and sent twice.
    uint64_t offered() const { return offered_; }
    uint64_t lost() const { return lost_; }
    uint64_t queue_drops() const { return queue_drops_; }
    uint64_t duplicated() const { return duplicated_; }

private:
    bool Lose();
    bool DropPeriodic(const std::optional<MediaPacket>& media);
    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    ImpairmentConfig config_;
    std::mt19937_64 rng_;
    bool bad_ = false;
    Clock::time_point link_free_;  // when the rate-limited link has sent everything queued
    size_t queued_bytes_ = 0;
    std::deque<std::pair<Clock::time_point, size_t>> in_queue_;  // departure, size; in order
    Clock::time_point last_due_;
    Clock::time_point last_departure_;
    uint64_t offered_ = 0;
    uint64_t lost_ = 0;
    uint64_t queue_drops_ = 0;
    uint64_t duplicated_ = 0;
    // Packets of `drop_kind` offered, by client and SSRC: an impairment shared by every
    // client still counts each one's streams apart.
    std::map<std::pair<Endpoint, uint32_t>, uint64_t> stream_packets_;
};

}  // namespace testsfu
