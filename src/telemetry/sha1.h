#pragma once

#include <cstdint>

// SHA-1 over messages measured in bits; HMAC-SHA1 on top of it.
constexpr int SHA1_HASH_BITS = 160;
constexpr int SHA1_HASH_BYTES = SHA1_HASH_BITS / 8;
constexpr int SHA1_BLOCK_BITS = 512;
constexpr int SHA1_BLOCK_BYTES = SHA1_BLOCK_BITS / 8;

struct sha1_ctx_t {
    uint32_t h[5];
    uint64_t length;
};

void sha1_init(sha1_ctx_t* state);
void sha1_nextBlock(sha1_ctx_t* state, const void* block);
// Takes the bits left after the whole blocks (fewer than 512); message bits run from the most
// significant bit of each byte.
void sha1_lastBlock(sha1_ctx_t* state, const void* block, uint16_t length_b);
void sha1_ctx2hash(void* dest, const sha1_ctx_t* state);
void sha1(void* dest, const void* msg, uint64_t length_b);

// The key length is in bits, so keys must be shorter than 8192 bytes.
void hmac_sha1(void* dest, const void* key, uint16_t keylength_b, const void* msg,
               uint64_t msglength_b);

// One compression of a 64-byte block into the five state words; shared by both SHA-1 forms.
void sha1_compress(uint32_t h[5], const uint8_t block[SHA1_BLOCK_BYTES]);
