#pragma once

// RTP packets written byte by byte, free of any test framework so benchmarks can use them too.

#include <cstdint>
#include <optional>
#include <vector>

namespace vextest {

// A version-2 RTP packet of `payload` with `markerAndPt` as its second byte; with
// `transportSeq` it carries the transport-wide sequence extension (id 5) in a one-byte header
// extension.
inline std::vector<uint8_t> RawRtp(uint8_t markerAndPt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                   const std::vector<uint8_t>& payload,
                                   std::optional<uint16_t> transportSeq = std::nullopt) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(transportSeq ? 0x90 : 0x80),
                              markerAndPt,
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              static_cast<uint8_t>(ssrc >> 24),
                              static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8),
                              static_cast<uint8_t>(ssrc)};
    if (transportSeq) {
        const std::vector<uint8_t> ext = {0xBE,
                                          0xDE,
                                          0,
                                          1,
                                          0x51,
                                          static_cast<uint8_t>(*transportSeq >> 8),
                                          static_cast<uint8_t>(*transportSeq),
                                          0};
        b.insert(b.end(), ext.begin(), ext.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace vextest
