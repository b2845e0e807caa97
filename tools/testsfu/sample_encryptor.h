// Sample encryption of published media as the stream carries it: AES-CBC from a zero IV over
// parts of H.264 slices and AAC frames, the rest left clear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsfu {

class SampleEncryptor {
public:
    // key: 16, 24 or 32 bytes.
    explicit SampleEncryptor(std::vector<uint8_t> key);

    // The key as the host hands it back: every byte percent-encoded.
    std::string KeyText() const;
    // Coded slices (types 1 and 5): escapes removed, a 32-byte clear lead, then one
    // encrypted 16-byte block in every 160 bytes while more than 16 bytes remain, escapes
    // added again. Other units are unchanged.
    std::vector<uint8_t> EncryptH264(const std::vector<uint8_t>& annexB) const;
    // A 16-byte clear lead, then every whole 16-byte block.
    std::vector<uint8_t> EncryptAac(const std::vector<uint8_t>& frame) const;

private:
    void EncryptBlocks(uint8_t* data, size_t length, uint8_t* iv) const;

    std::vector<uint8_t> mKey;
};

// The H.264 escaping of a NAL unit (header byte first), as an encoder writes it.
std::vector<uint8_t> H264Escape(const std::vector<uint8_t>& rbsp);
std::vector<uint8_t> H264Unescape(const std::vector<uint8_t>& nal);

}  // namespace testsfu
