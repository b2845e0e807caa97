/*
 * Adapts mbed TLS to four C-style callbacks and registers them by name with the library. One
 * context passes as a void pointer through create, init, decrypt and free, and an atomic counter
 * tracks how many exist.
 */
#include "demo/host_cipher.h"

#include <mbedtls/aes.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "vexnet/vexnet.h"

namespace demo {

namespace {

std::atomic<int> gLive{0};

void* CipherCreate() {
    auto* ctx = new mbedtls_aes_context;
    mbedtls_aes_init(ctx);
    gLive.fetch_add(1);
    return ctx;
}

int CipherInit(void* context, const uint8_t* key, int length) {
    // Length is in bytes, while mbed TLS wants bits: 16, 24 or 32 bytes become 128, 192 or 256.
    if (length != 16 && length != 24 && length != 32) return -1;
    return mbedtls_aes_setkey_dec(static_cast<mbedtls_aes_context*>(context), key,
                                  static_cast<unsigned>(length) * 8);
}

int CipherDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    // CBC works on whole 16-byte blocks and nothing here strips padding, so output is as long as
    // input.
    if (length <= 0 || length % 16 != 0) return -1;
    // The call overwrites iv with the last ciphertext block, which the next call needs to continue
    // the chain.
    return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(context), MBEDTLS_AES_DECRYPT,
                                 static_cast<size_t>(length), iv, in, out);
}

void CipherFree(void* context) {
    auto* ctx = static_cast<mbedtls_aes_context*>(context);
    mbedtls_aes_free(ctx);
    delete ctx;
    gLive.fetch_sub(1);
}

// The library takes callback addresses as decimal text.
std::string AddressText(void* fn) { return std::to_string(reinterpret_cast<uintptr_t>(fn)); }

}  // namespace

int InstallHostCipher() {
    const struct {
        const char* name;
        void* fn;
    } table[] = {
        {"AesCreateCallback", reinterpret_cast<void*>(&CipherCreate)},
        {"AesInitCallback", reinterpret_cast<void*>(&CipherInit)},
        {"AesDecryptCallback", reinterpret_cast<void*>(&CipherDecrypt)},
        {"AesFreeCallback", reinterpret_cast<void*>(&CipherFree)},
    };
    for (const auto& entry : table) {
        const int rc = vex_net_set_aes_handle(entry.name, AddressText(entry.fn).c_str());
        // Stops at the first refusal; entries already registered are not withdrawn.
        if (rc != VEXNET_OK) return rc;
    }
    return VEXNET_OK;
}

int HostCipherLiveContexts() { return gLive.load(); }

}  // namespace demo
