#pragma once

// Key-info packets as the server sends them, for the tests of the key manager and of the
// receive paths that decrypt with its keys.

#include <cstdint>
#include <string>
#include <vector>

namespace vextest {

inline void PutShort(std::vector<uint8_t>& p, uint8_t tag, int len, int value) {
    p.push_back(tag);
    p.push_back(static_cast<uint8_t>(len >> 8));
    p.push_back(static_cast<uint8_t>(len));
    p.push_back(static_cast<uint8_t>(value >> 8));
    p.push_back(static_cast<uint8_t>(value));
}

// One key-info packet.
struct PacketSpec {
    int keyId = 7;
    int count = 1;
    int index = 0;
    std::string piece = "key=SECRETENCKEY;IV=00112233445566778899aabbccddeeff";
    std::string msid = "m1";
    uint8_t version = 0;
};

inline std::vector<uint8_t> MakePacket(const PacketSpec& s) {
    std::vector<uint8_t> p;
    PutShort(p, 1, 2, s.keyId);
    PutShort(p, 2, 2, s.count);
    PutShort(p, 3, 2, s.index);
    int infoLen = 11 + static_cast<int>(s.piece.size());
    p.push_back(4);
    p.push_back(static_cast<uint8_t>(infoLen >> 8));
    p.push_back(static_cast<uint8_t>(infoLen));
    std::vector<uint8_t> header(11, 0xAA);
    header[7] = s.version;
    p.insert(p.end(), header.begin(), header.end());
    p.insert(p.end(), s.piece.begin(), s.piece.end());
    p.push_back(5);
    p.push_back(static_cast<uint8_t>(s.msid.size() >> 8));
    p.push_back(static_cast<uint8_t>(s.msid.size()));
    p.insert(p.end(), s.msid.begin(), s.msid.end());
    return p;
}

}  // namespace vextest
