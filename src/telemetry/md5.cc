/*
 * Computes MD5 digests in two ways: an incremental class built here and a one-call wrapper over
 * mbed TLS. The class constructor hashes its whole text and finalises at once, so a constructed
 * object already holds its digest. Input goes through update, which has full 64-byte blocks mixed
 * into the state by transform, and finalize feeds the padding and length through that same path.
 * The hexadecimal helper works on digest bytes from either source.
 */
#include "telemetry/md5.h"

#include <mbedtls/md5.h>

#include <cstring>

#include "telemetry/block_hash.h"

namespace {

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation for each step: four amounts repeat within each group of 16 steps.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must stay between 1 and 31, as a shift by 32 would be undefined; the table above holds 4 to
// 23.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

MD5::MD5(const std::string& text) {
    init();
    update(text.data(), static_cast<size_type>(text.size()));
    finalize();
}

void MD5::init() {
    finalized = false;
    memset(buffer, 0, sizeof(buffer));
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    memset(digest, 0, sizeof(digest));
}

void MD5::transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled low byte first by shifts, so the result doesn't depend on the byte
        // order of the machine.
        x[i] = uint32_t{block[4 * i]} | (uint32_t{block[4 * i + 1]} << 8) |
               (uint32_t{block[4 * i + 2]} << 16) | (uint32_t{block[4 * i + 3]} << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round reads all 16 words once in its own order; here step 16 takes word 1 and
            // step 17 word 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the previous state, not stored over it, so each block depends
    // on all those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5::update(const unsigned char* input, size_type length) {
    if (finalized) {
        return;
    }
    AbsorbBlocks(count, buffer, input, length, [this](const uint8_t* block) { transform(block); });
}

void MD5::update(const char* input, size_type length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    if (finalized) {
        return *this;
    }
    // The length is saved before padding, because the padding also passes through update and would
    // otherwise be counted in it.
    uint8_t bits[8];
    for (int i = 0; i < 8; ++i) {
        bits[i] = static_cast<uint8_t>(count[i / 4] >> (8 * (i % 4)));
    }
    size_type used = (count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it adds 53; with 60
    // used it adds 60, spilling into a second block. The result is 1 to 64, so the 0x80 marker
    // always fits and the array is never overrun.
    size_type padlen = used < 56 ? 56 - used : 120 - used;
    uint8_t padding[64] = {0x80};
    update(padding, padlen);
    update(bits, 8);
    for (int i = 0; i < 16; ++i) {
        digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
    }
    memset(buffer, 0, sizeof(buffer));
    // Set only after the padding and length are in, since update ignores input once this is true.
    finalized = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized) {
        return "";
    }
    std::string out(2 * sizeof(digest), '0');
    DigestToHex(digest, sizeof(digest), false, &out[0]);
    return out;
}

void DigestToHex(const unsigned char* digest, size_t count, bool upper_case, char* out) {
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        // High half first, so byte 0x3f gives "3f".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
}

std::string md5(const std::string& text) { return MD5(text).hexdigest(); }

int kiv_mbedtls_md5(const unsigned char* input, size_t length, unsigned char output[16]) {
    return mbedtls_md5_ret(input, length, output);
}
