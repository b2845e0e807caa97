/*
 * Encrypts parts of H.264 and AAC frames with AES-CBC and leaves enough in the clear for the
 * framing to stay readable. An Annex-B frame is split into units, and each coded slice is
 * unescaped, encrypted in place, and escaped again behind its original start code. AAC frames need
 * no splitting and go straight to the block cipher. Each slice and each AAC frame starts from its
 * own zero IV, so they can be decrypted independently.
 */
#include "testsfu/sample_encryptor.h"

#include <mbedtls/aes.h>

#include <cstdio>

namespace testsfu {

namespace {

constexpr size_t kBlock = 16;

// Start positions and start-code sizes of the units of an Annex-B frame.
struct Unit {
    size_t codeStart;
    size_t start;
    size_t end;
};

// The four-byte start code is tested first so that its leading zero counts as code, not as the
// tail of the previous unit. Bytes ahead of the first start code belong to no unit, so EncryptH264
// drops them.
std::vector<Unit> SplitAnnexB(const std::vector<uint8_t>& f) {
    std::vector<Unit> units;
    size_t i = 0;
    while (i + 3 <= f.size()) {
        size_t code = 0;
        if (i + 4 <= f.size() && f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) {
            code = 4;
        } else if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
            code = 3;
        }
        if (code == 0) {
            ++i;
            continue;
        }
        if (!units.empty()) {
            units.back().end = i;
        }
        units.push_back(Unit{i, i + code, f.size()});
        i += code;
    }
    return units;
}

}  // namespace

std::vector<uint8_t> H264Escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
        // A third byte of 0 to 3 after two zeros could imitate a start code: 00 00 01 becomes 00
        // 00 03 01. The header byte at index 0 never counts as a zero.
        if (i > 0 && zeros == 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = (i > 0 && rbsp[i] == 0) ? zeros + 1 : 0;
    }
    if (zeros == 2) {
        out.push_back(3);
    }
    return out;
}

std::vector<uint8_t> H264Unescape(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < nal.size(); ++i) {
        if (zeros == 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(nal[i]);
        zeros = (i > 0 && nal[i] == 0) ? zeros + 1 : 0;
    }
    return out;
}

SampleEncryptor::SampleEncryptor(std::vector<uint8_t> key) : mKey(std::move(key)) {}

std::string SampleEncryptor::KeyText() const {
    std::string text;
    char buf[4];
    for (uint8_t b : mKey) {
        snprintf(buf, sizeof(buf), "%%%02x", b);
        text += buf;
    }
    return text;
}

void SampleEncryptor::EncryptBlocks(uint8_t* data, size_t length, uint8_t* iv) const {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, mKey.data(), static_cast<unsigned>(mKey.size()) * 8);
    // CBC needs a length that is a multiple of 16. The call also updates iv, which chains the next
    // call to this one.
    mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, length, iv, data, data);
    mbedtls_aes_free(&ctx);
}

std::vector<uint8_t> SampleEncryptor::EncryptH264(const std::vector<uint8_t>& annexB) const {
    std::vector<uint8_t> out;
    for (const Unit& u : SplitAnnexB(annexB)) {
        out.insert(out.end(), annexB.begin() + u.codeStart, annexB.begin() + u.start);
        // Zeros before the next start code pad the stream and are not part of the unit.
        size_t end = u.end;
        while (end > u.start + 1 && annexB[end - 1] == 0) {
            --end;
        }
        std::vector<uint8_t> nal(annexB.begin() + u.start, annexB.begin() + end);
        int type = nal.empty() ? 0 : (nal[0] & 0x1F);
        if (type != 1 && type != 5) {
            out.insert(out.end(), annexB.begin() + u.start, annexB.begin() + u.end);
            continue;
        }
        std::vector<uint8_t> rbsp = H264Unescape(nal);
        uint8_t iv[kBlock] = {};
        // With the strict comparison, 48 bytes stay clear, 49 get bytes 32 to 47 encrypted, and a
        // second block at 192 needs at least 209.
        for (size_t pos = 32; rbsp.size() > pos + kBlock; pos += 160) {
            EncryptBlocks(rbsp.data() + pos, kBlock, iv);
        }
        std::vector<uint8_t> escaped = H264Escape(rbsp);
        out.insert(out.end(), escaped.begin(), escaped.end());
        out.insert(out.end(), annexB.begin() + end, annexB.begin() + u.end);
    }
    return out;
}

std::vector<uint8_t> SampleEncryptor::EncryptAac(const std::vector<uint8_t>& frame) const {
    std::vector<uint8_t> out = frame;
    if (out.size() >= 2 * kBlock) {
        uint8_t iv[kBlock] = {};
        // The division rounds down to whole blocks: of 40 bytes, 16 to 31 are encrypted and the
        // last 8 stay clear.
        EncryptBlocks(out.data() + kBlock, (out.size() - kBlock) / kBlock * kBlock, iv);
    }
    return out;
}

}  // namespace testsfu
