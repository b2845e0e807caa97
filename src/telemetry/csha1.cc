/*
 * Computes SHA-1 incrementally and builds HMAC-SHA1 on it. Update feeds whole blocks to the
 * compression, Final pads and stores the digest, and GetHash copies it, so the order is Reset,
 * Update, Final, GetHash. The HMAC runs its key, inner and outer hashes one after another through
 * the same m_sha1, so one object serves one computation at a time.
 */
#include "telemetry/csha1.h"

#include <cstring>

#include "telemetry/base64.h"
#include "telemetry/block_hash.h"
#include "telemetry/sha1.h"

CSHA1::CSHA1() { Reset(); }

void CSHA1::Reset() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_state[4] = 0xc3d2e1f0;
    m_count[0] = 0;
    m_count[1] = 0;
    memset(m_buffer, 0, sizeof(m_buffer));
    memset(m_digest, 0, sizeof(m_digest));
}

void CSHA1::Update(const unsigned char* data, uint32_t len) {
    AbsorbBlocks(m_count, m_buffer, data, len,
                 [this](const uint8_t* block) { sha1_compress(m_state, block); });
}

void CSHA1::Final() {
    // Saved before padding, since the Updates below advance m_count too; big-endian, high word
    // first.
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<unsigned char>(m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    }
    const unsigned char pad = 0x80;
    const unsigned char zero = 0;
    Update(&pad, 1);
    // Pads to 56 bytes modulo 64, leaving room for the length. A 3-byte message takes 0x80 and 52
    // zeros, and the length then completes the block.
    while ((m_count[0] & 504) != 448) {
        Update(&zero, 1);
    }
    Update(length, 8);
    for (int i = 0; i < 20; ++i) {
        m_digest[i] = static_cast<unsigned char>(m_state[i >> 2] >> ((3 - (i & 3)) * 8));
    }
}

void CSHA1::GetHash(unsigned char* dest20) const { memcpy(dest20, m_digest, sizeof(m_digest)); }

void CHMAC_SHA1::HMAC_SHA1(const unsigned char* text, int text_len, const unsigned char* key,
                           int key_len, unsigned char* digest) {
    // Shorter keys, and the 20-byte hash of a long one, stay zero-filled to the block size.
    unsigned char k[64] = {};
    if (key_len > 64) {
        m_sha1.Reset();
        m_sha1.Update(key, static_cast<uint32_t>(key_len));
        m_sha1.Final();
        m_sha1.GetHash(k);
    } else if (key_len > 0) {
        memcpy(k, key, static_cast<size_t>(key_len));
    }
    for (int i = 0; i < 64; ++i) {
        m_ipad[i] = k[i] ^ 0x36;
        m_opad[i] = k[i] ^ 0x5c;
    }
    unsigned char inner[20];
    m_sha1.Reset();
    m_sha1.Update(m_ipad, 64);
    if (text_len > 0) {
        m_sha1.Update(text, static_cast<uint32_t>(text_len));
    }
    m_sha1.Final();
    m_sha1.GetHash(inner);
    m_sha1.Reset();
    m_sha1.Update(m_opad, 64);
    m_sha1.Update(inner, 20);
    m_sha1.Final();
    m_sha1.GetHash(digest);
}

int CHMAC_SHA1::Base64_Encode(unsigned char* out, const unsigned char* in, int len) {
    int n = qzb_base64_encode(in, len, reinterpret_cast<char*>(out));
    // The caller's buffer needs room for this NUL as well: a 20-byte digest takes 28 characters
    // plus one.
    out[n] = '\0';
    return n;
}
