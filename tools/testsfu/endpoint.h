// Addresses and time of the loopback media server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

namespace testsfu {

using Clock = std::chrono::steady_clock;

struct Endpoint {
    std::string ip;
    uint16_t port = 0;
    std::string ToString() const { return ip + ":" + std::to_string(port); }
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
    bool operator<(const Endpoint& o) const { return std::tie(ip, port) < std::tie(o.ip, o.port); }
};

}  // namespace testsfu
