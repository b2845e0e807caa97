#pragma once

// RTP datagrams for the receive-statistics tests.

#include <cstdint>
#include <vector>

namespace vextest {

// A minimal RTP datagram: version 2, payload type 96, the given sequence number, timestamp
// and SSRC, and `payload` zero bytes.
inline std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t ts, size_t payload = 100,
                                    uint32_t ssrc = 0x11223344) {
    std::vector<uint8_t> p(12 + payload, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    return p;
}

}  // namespace vextest
