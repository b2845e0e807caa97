#include "support/test_cipher.h"

#include <mbedtls/aes.h>

#include <atomic>
#include <cstdio>

namespace vextest {

namespace {

std::atomic<int> gLiveContexts{0};

constexpr size_t kBlock = 16;

// Start positions and start-code sizes of the units of an Annex-B frame.
struct Unit {
    size_t codeStart;
    size_t start;
    size_t end;
};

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

void* TestAesCreate() {
    auto* ctx = new mbedtls_aes_context;
    mbedtls_aes_init(ctx);
    gLiveContexts.fetch_add(1);
    return ctx;
}

int TestAesInit(void* context, const uint8_t* key, int keyLength) {
    return mbedtls_aes_setkey_dec(static_cast<mbedtls_aes_context*>(context), key,
                                  static_cast<unsigned>(keyLength) * 8);
}

int TestAesDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(context), MBEDTLS_AES_DECRYPT,
                                 static_cast<size_t>(length), iv, in, out);
}

void TestAesFree(void* context) {
    auto* ctx = static_cast<mbedtls_aes_context*>(context);
    mbedtls_aes_free(ctx);
    delete ctx;
    gLiveContexts.fetch_sub(1);
}

int TestAesLiveContexts() { return gLiveContexts.load(); }

std::vector<uint8_t> H264Escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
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

TestEncryptor::TestEncryptor(std::vector<uint8_t> key) : mKey(std::move(key)) {}

std::string TestEncryptor::KeyText() const {
    std::string text;
    char buf[4];
    for (uint8_t b : mKey) {
        snprintf(buf, sizeof(buf), "%%%02x", b);
        text += buf;
    }
    return text;
}

void TestEncryptor::EncryptBlocks(uint8_t* data, size_t length, uint8_t* iv) const {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, mKey.data(), static_cast<unsigned>(mKey.size()) * 8);
    mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, length, iv, data, data);
    mbedtls_aes_free(&ctx);
}

std::vector<uint8_t> TestEncryptor::EncryptH264(const std::vector<uint8_t>& annexB) const {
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
        for (size_t pos = 32; rbsp.size() > pos + kBlock; pos += 160) {
            EncryptBlocks(rbsp.data() + pos, kBlock, iv);
        }
        std::vector<uint8_t> escaped = H264Escape(rbsp);
        out.insert(out.end(), escaped.begin(), escaped.end());
        out.insert(out.end(), annexB.begin() + end, annexB.begin() + u.end);
    }
    return out;
}

std::vector<uint8_t> TestEncryptor::EncryptAac(const std::vector<uint8_t>& frame) const {
    std::vector<uint8_t> out = frame;
    if (out.size() >= 2 * kBlock) {
        uint8_t iv[kBlock] = {};
        EncryptBlocks(out.data() + kBlock, (out.size() - kBlock) / kBlock * kBlock, iv);
    }
    return out;
}

}  // namespace vextest
