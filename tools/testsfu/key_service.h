// Query port of the loopback media server program: its stand-in for a key service, and
// the server's stream counters for hosts that show them.
//
// One UDP datagram per request on 127.0.0.1, one text datagram back:
//   "key <fetch text>"  fetch text "Msid:M;KeyID:N;KeyInfo:key=HEX;IV=HEX" as the library
//                       posts it -> "ok <plaintext key, percent-encoded>" | "error <why>"
//   "stats"             -> one line per stream:
//                          "stream URL audio|video ssrc=N packets=N bytes=N lost=N nacks_served=N"
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsfu {

class KeyService {
public:
    using StatsFn = std::function<std::string()>;

    // `master` (16 bytes) wraps every content key the service hands out.
    explicit KeyService(std::vector<uint8_t> master);
    ~KeyService();
    KeyService(const KeyService&) = delete;
    KeyService& operator=(const KeyService&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and starts answering.
    bool Start(uint16_t port, StatsFn stats, std::string* error);
    void Stop();
    uint16_t port() const { return mPort; }

    // The key-info text that carries `key` (16 bytes) wrapped with the master key:
    // "key=<32 hex digits>;IV=<32 hex digits>".
    std::string WrapKey(const std::vector<uint8_t>& key) const;
    // The answer to one request datagram.
    std::string Answer(const std::string& request) const;

private:
    void Run();

    std::vector<uint8_t> mMaster;
    StatsFn mStats;
    int mSocket = -1;
    uint16_t mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStop{false};
};

// 16 random bytes from the system's random source; empty when it cannot be read.
std::vector<uint8_t> RandomKey();

}  // namespace testsfu
