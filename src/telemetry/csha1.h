#pragma once

#include <cstdint>

// SHA-1 and HMAC-SHA1 over byte lengths.
class CSHA1 {
public:
    CSHA1();

    void Reset();
    void Update(const unsigned char* data, uint32_t len);
    void Final();
    void GetHash(unsigned char* dest20) const;

private:
    uint32_t m_state[5];
    uint32_t m_count[2];  // bit count, low word first
    unsigned char m_buffer[64];
    unsigned char m_digest[20];
};

class CHMAC_SHA1 {
public:
    // A key longer than 64 bytes is replaced by its SHA-1.
    void HMAC_SHA1(const unsigned char* text, int text_len, const unsigned char* key, int key_len,
                   unsigned char* digest);
    // Base64 with padding, followed by a NUL; returns the number of characters.
    static int Base64_Encode(unsigned char* out, const unsigned char* in, int len);

private:
    CSHA1 m_sha1;
    unsigned char m_ipad[64];
    unsigned char m_opad[64];
};
