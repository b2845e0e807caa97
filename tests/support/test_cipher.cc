/*
 * Backs the cipher callbacks with heap-allocated mbed TLS contexts and an atomic count that shows
 * leaked ones. A context is created, given its key, used to decrypt and then freed once.
 */
#include "support/test_cipher.h"

#include <mbedtls/aes.h>

#include <atomic>
#include <cstdio>

namespace vextest {

namespace {

std::atomic<int> gLiveContexts{0};

}  // namespace

void* TestAesCreate() {
    auto* ctx = new mbedtls_aes_context;
    mbedtls_aes_init(ctx);
    gLiveContexts.fetch_add(1);
    return ctx;
}

int TestAesInit(void* context, const uint8_t* key, int keyLength) {
    // mbed TLS wants the key size in bits: 16 bytes become 128.
    return mbedtls_aes_setkey_dec(static_cast<mbedtls_aes_context*>(context), key,
                                  static_cast<unsigned>(keyLength) * 8);
}

int TestAesDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
    // CBC needs a length that is a multiple of 16. The call updates iv, so the next one continues
    // the chain.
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

}  // namespace vextest
