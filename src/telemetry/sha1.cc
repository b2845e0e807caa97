/*
 * Hashes messages whose length is counted in bits and builds the keyed hash on the same steps. A
 * context goes through init, whole blocks, exactly one last block and then the export of its
 * state; the last block adds the padding and the total length, so nothing may be fed after it. The
 * one-shot functions run that sequence themselves, and all block work ends in the one compression
 * function.
 */
#include "telemetry/sha1.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }

uint32_t parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

using RoundFunction = uint32_t (*)(uint32_t, uint32_t, uint32_t);

const RoundFunction kRoundFunctions[4] = {ch, parity, maj, parity};
const uint32_t kRoundConstants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

const uint32_t kInitialState[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

// Loads the block big-endian whatever the byte order of the machine, stretches its 16 words to 80,
// and adds the mixed result to h instead of replacing it, which chains the blocks.
void sha1_compress(uint32_t h[5], const uint8_t block[SHA1_BLOCK_BYTES]) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
               (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        // Twenty rounds share one function and constant: rounds 0 to 19 use entry 0, round 79 uses
        // entry 3.
        int group = t / 20;
        uint32_t temp =
            rotl(a, 5) + kRoundFunctions[group](b, c, d) + e + kRoundConstants[group] + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1_init(sha1_ctx_t* state) {
    memcpy(state->h, kInitialState, sizeof(state->h));
    state->length = 0;
}

void sha1_nextBlock(sha1_ctx_t* state, const void* block) {
    sha1_compress(state->h, static_cast<const uint8_t*>(block));
    state->length += SHA1_BLOCK_BITS;
}

// Consumes any whole blocks first, then pads the remaining 0 to 511 bits in a zeroed two-block
// buffer.
void sha1_lastBlock(sha1_ctx_t* state, const void* block, uint16_t length_b) {
    const auto* in = static_cast<const uint8_t*>(block);
    while (length_b >= SHA1_BLOCK_BITS) {
        sha1_nextBlock(state, in);
        in += SHA1_BLOCK_BYTES;
        length_b -= SHA1_BLOCK_BITS;
    }
    uint8_t buf[2 * SHA1_BLOCK_BYTES] = {};
    // For 11 bits, whole is 1, rest is 3 and two bytes are copied. The mask 0xe0 keeps the top
    // three bits of the second byte, and 0x10 then sets the padding bit right behind them.
    unsigned whole = length_b / 8;
    unsigned rest = length_b % 8;
    unsigned copied = whole + (rest ? 1 : 0);
    // An empty rest touches no input, so the message pointer may be null then.
    if (copied > 0) {
        memcpy(buf, in, copied);
    }
    // Bits past the message end are not part of it: clear them before the padding bit.
    buf[whole] = static_cast<uint8_t>(buf[whole] & (0xff00u >> rest));
    buf[whole] |= static_cast<uint8_t>(0x80u >> rest);
    uint64_t total = state->length + length_b;
    // The padding bit and the 64-bit length must fit behind the message: 440 bits give 505 and
    // stay in one block, 448 give 513 and need a second.
    int blocks = (length_b + 1 + 64 > SHA1_BLOCK_BITS) ? 2 : 1;
    uint8_t* len_at = buf + blocks * SHA1_BLOCK_BYTES - 8;
    for (int i = 0; i < 8; ++i) {
        len_at[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
    }
    for (int i = 0; i < blocks; ++i) {
        sha1_compress(state->h, buf + i * SHA1_BLOCK_BYTES);
    }
    state->length = total;
}

void sha1_ctx2hash(void* dest, const sha1_ctx_t* state) {
    auto* out = static_cast<uint8_t*>(dest);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(state->h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state->h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state->h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state->h[i]);
    }
}

void sha1(void* dest, const void* msg, uint64_t length_b) {
    sha1_ctx_t s;
    sha1_init(&s);
    const auto* in = static_cast<const uint8_t*>(msg);
    while (length_b >= SHA1_BLOCK_BITS) {
        sha1_nextBlock(&s, in);
        in += SHA1_BLOCK_BYTES;
        length_b -= SHA1_BLOCK_BITS;
    }
    // The loop has brought the length below 512, so the narrowing loses nothing.
    sha1_lastBlock(&s, in, static_cast<uint16_t>(length_b));
    sha1_ctx2hash(dest, &s);
}

namespace {

constexpr uint8_t kIpad = 0x36;
constexpr uint8_t kOpad = 0x5c;

// Hashes pad-xored key block followed by the message (bit length).
void keyed_hash(uint8_t out[SHA1_HASH_BYTES], const uint8_t key[SHA1_BLOCK_BYTES], uint8_t pad,
                const void* msg, uint64_t msglength_b) {
    uint8_t block[SHA1_BLOCK_BYTES];
    for (int i = 0; i < SHA1_BLOCK_BYTES; ++i) {
        block[i] = key[i] ^ pad;
    }
    sha1_ctx_t s;
    sha1_init(&s);
    // Feeding the key block through the context counts its 512 bits in the length that the padding
    // records.
    sha1_nextBlock(&s, block);
    const auto* in = static_cast<const uint8_t*>(msg);
    while (msglength_b >= SHA1_BLOCK_BITS) {
        sha1_nextBlock(&s, in);
        in += SHA1_BLOCK_BYTES;
        msglength_b -= SHA1_BLOCK_BITS;
    }
    sha1_lastBlock(&s, in, static_cast<uint16_t>(msglength_b));
    sha1_ctx2hash(out, &s);
}

}  // namespace

// Runs two passes, the second hashing the 20-byte result of the first under the other pad. Shorter
// keys are filled up with zeros to 64 bytes, while keys of more than 512 bits are replaced by
// their hash.
void hmac_sha1(void* dest, const void* key, uint16_t keylength_b, const void* msg,
               uint64_t msglength_b) {
    uint8_t k[SHA1_BLOCK_BYTES] = {};
    if (keylength_b > SHA1_BLOCK_BITS) {
        sha1(k, key, keylength_b);
    } else {
        if (keylength_b > 0) {
            memcpy(k, key, (keylength_b + 7) / 8);
        }
        if (keylength_b % 8) {
            // Drops the unused low bits of a partial last key byte: a 12-bit key copies two bytes
            // and masks the second with 0xf0.
            k[keylength_b / 8] &= static_cast<uint8_t>(0xff00u >> (keylength_b % 8));
        }
    }
    uint8_t inner[SHA1_HASH_BYTES];
    keyed_hash(inner, k, kIpad, msg, msglength_b);
    keyed_hash(static_cast<uint8_t*>(dest), k, kOpad, inner, SHA1_HASH_BITS);
}
