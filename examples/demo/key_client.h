// Client of the loopback media server's query port (its key service stand-in and stream
// counters).
#pragma once

#include <cstdint>
#include <string>

namespace demo {

class QueryClient {
public:
    explicit QueryClient(uint16_t port) : mPort(port) {}

    // Sends one request and waits up to `timeout_ms` for the answer; false with the reason.
    bool Ask(const std::string& request, std::string* answer, int timeout_ms = 1000) const;
    // For engine message 106 (fetch text "Msid:M;KeyID:N;KeyInfo:..."): the text to hand to
    // vex_net_set_aes_key, "Msid:M;KeyID:N;Plaintext:<key>".
    bool FetchKey(const std::string& fetch_text, std::string* key_text, std::string* why) const;

private:
    uint16_t mPort;
};

}  // namespace demo
