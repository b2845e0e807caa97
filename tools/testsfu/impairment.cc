/*
 * Turns a comma-separated text into impairment settings, then decides packet by packet when, or
 * whether, each one is delivered. Admit takes a packet through periodic loss, random loss, the
 * rate-limit queue, delay with jitter, reordering and duplication, and returns the delivery times
 * for the caller to act on. The random draws come from one seeded generator, so the order of the
 * steps and the conditions that skip a draw are part of the reproducible result. Queue bookkeeping
 * relies on calls arriving with a `now` that does not go backwards.
 */
#include "testsfu/impairment.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace testsfu {

namespace {

// The range test is written as a negated "inside" so that "nan", which strtod accepts, fails it.
// Empty text needs its own test because strtod then stops at the terminator, just as it does after
// a full number.
bool ParseDouble(const std::string& text, double lo, double hi, double* out) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// A number too large for long long is clamped by strtoll to its maximum, which is above each `hi`
// passed here, so it is refused as well.
bool ParseInt(const std::string& text, long long hi, long long* out) {
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Items are collected in a local config and copied to `out` only at the end, so a bad item leaves
// the caller's settings alone. Empty text gives the defaults, and a repeated key takes its last
// value.
bool ParseImpairment(const std::string& text, ImpairmentConfig* out, std::string* error) {
    ImpairmentConfig c;
    const std::pair<const char*, double*> fractions[] = {
        {"loss", &c.loss}, {"reorder", &c.reorder}, {"dup", &c.duplicate}};
    const std::pair<const char*, int*> millis[] = {{"delay", &c.delay_ms},
                                                   {"jitter", &c.jitter_ms},
                                                   {"reorder-ms", &c.reorder_ms},
                                                   {"queue-ms", &c.queue_ms}};
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t eq = item.find('=');
        // Without '=' the whole item becomes the key and the value is empty, which the number
        // parsers refuse.
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long long n = 0;
        bool ok = false;
        for (const auto& f : fractions) {
            if (key == f.first) ok = ParseDouble(value, 0, 1, f.second);
        }
        for (const auto& m : millis) {
            // `ok` is assigned only when the key matches, here and in the chain below, so a
            // success from an earlier table is not overwritten.
            if (key == m.first && (ok = ParseInt(value, 60000, &n)))
                *m.second = static_cast<int>(n);
        }
        if (key == "ge") {
            std::stringstream parts(value);
            std::string p[4];
            // A missing part stays empty and fails ParseDouble: "ge=0.1/0.5/0/1" is accepted,
            // "ge=0.1/0.5" is not.
            for (std::string& part : p) std::getline(parts, part, '/');
            ok = ParseDouble(p[0], 0, 1, &c.good_to_bad) &&
                 ParseDouble(p[1], 0, 1, &c.bad_to_good) && ParseDouble(p[2], 0, 1, &c.loss_good) &&
                 ParseDouble(p[3], 0, 1, &c.loss_bad);
            c.gilbert = true;
        } else if (key == "rate" && (ok = ParseInt(value, 10000000, &n))) {
            c.rate_kbps = static_cast<int>(n);
        } else if (key == "queue-bytes" && (ok = ParseInt(value, 1LL << 30, &n))) {
            c.queue_bytes = static_cast<size_t>(n);
        } else if (key == "seed" && (ok = ParseInt(value, 1LL << 62, &n))) {
            c.seed = static_cast<uint64_t>(n);
        } else if (key == "drop-every" && (ok = ParseInt(value, 1000000, &n))) {
            c.drop_every = static_cast<int>(n);
        } else if (key == "drop-kind") {
            const std::pair<const char*, MediaKind> kinds[] = {{"any", MediaKind::kAny},
                                                               {"audio", MediaKind::kAudio},
                                                               {"video", MediaKind::kVideo}};
            for (const auto& k : kinds) {
                if (value == k.first) {
                    c.drop_kind = k.second;
                    ok = true;
                }
            }
        }
        if (!ok) {
            if (error) *error = "bad impairment item '" + item + "'";
            return false;
        }
    }
    *out = c;
    return true;
}

// The generator is seeded only here. Reconfigure replaces the settings without reseeding, so a new
// seed given there does not restart the sequence.
Impairment::Impairment(const ImpairmentConfig& config) : config_(config), rng_(config.seed) {}

// Plain loss draws nothing when the probability is zero, while Gilbert-Elliott draws twice per
// packet. With good_to_bad 0.1 and the default loss_bad 1, a first draw of 0.05 enters the bad
// state and the packet is lost.
bool Impairment::Lose() {
    if (!config_.gilbert) return config_.loss > 0 && Uniform() < config_.loss;
    // The state moves first, so a packet sees the state it was sent in.
    bad_ = bad_ ? Uniform() >= config_.bad_to_good : Uniform() < config_.good_to_bad;
    return Uniform() < (bad_ ? config_.loss_bad : config_.loss_good);
}

bool Impairment::DropPeriodic(const std::optional<MediaPacket>& media) {
    if (config_.drop_every <= 0 || !media) return false;
    if (config_.drop_kind != MediaKind::kAny && media->kind != config_.drop_kind) return false;
    // A new key starts at zero, so with drop_every 3 packets 3, 6 and 9 of a stream are lost.
    uint64_t& n = stream_packets_[{media->client, media->ssrc}];
    return ++n % static_cast<uint64_t>(config_.drop_every) == 0;
}

std::vector<Impairment::Clock::time_point> Impairment::Admit(size_t bytes, Clock::time_point now,
                                                             std::optional<MediaPacket> media) {
    std::vector<Clock::time_point> out;
    ++offered_;
    // A periodic drop skips Lose, so it neither uses a random draw nor moves the Gilbert-Elliott
    // state.
    if (DropPeriodic(media) || Lose()) {
        ++lost_;
        return out;
    }
    Clock::time_point sent = now;
    if (config_.rate_kbps > 0) {
        // Departures only grow, so the packets already sent are at the front.
        while (!in_queue_.empty() && in_queue_.front().first <= now) {
            queued_bytes_ -= in_queue_.front().second;
            in_queue_.pop_front();
        }
        // An idle link starts sending now; a busy one starts when its backlog is gone, so `start -
        // now` is the queueing delay.
        Clock::time_point start = std::max(now, link_free_);
        bool over_bytes = config_.queue_bytes && queued_bytes_ + bytes > config_.queue_bytes;
        bool over_time =
            config_.queue_ms && start - now > std::chrono::milliseconds(config_.queue_ms);
        if (over_bytes || over_time) {
            // Returning before link_free_ and queued_bytes_ change means a dropped packet takes no
            // link time or queue space.
            ++queue_drops_;
            return out;
        }
        // Bits times 1000 over kbit/s gives microseconds: 1250 bytes at 1000 kbit/s take 10000 us,
        // or 10 ms.
        auto serialise =
            std::chrono::microseconds(static_cast<int64_t>(bytes) * 8 * 1000 / config_.rate_kbps);
        link_free_ = start + serialise;
        sent = link_free_;
        queued_bytes_ += bytes;
        in_queue_.emplace_back(sent, bytes);
    }
    last_departure_ = sent;
    Clock::time_point due = sent + std::chrono::milliseconds(config_.delay_ms);
    if (config_.jitter_ms > 0) {
        due +=
            std::chrono::microseconds(static_cast<int64_t>(Uniform() * config_.jitter_ms * 1000));
        // A small jitter draw after a large one would let this packet overtake the previous one,
        // so it is held to that due time.
        due = std::max(due, last_due_);
    }
    // Recorded before the reorder hold, so a held-back packet does not drag later ones along and
    // they can pass it.
    last_due_ = std::max(last_due_, due);
    if (config_.reorder > 0 && Uniform() < config_.reorder) {
        due += std::chrono::milliseconds(config_.reorder_ms);
    }
    out.push_back(due);
    if (config_.duplicate > 0 && Uniform() < config_.duplicate) {
        ++duplicated_;
        out.push_back(due);
    }
    return out;
}

}  // namespace testsfu
