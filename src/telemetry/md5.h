#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// MD5 of the system's own, for the token-service AuthInfo.
class MD5 {
public:
    typedef unsigned int size_type;

    explicit MD5(const std::string& text);

    // Input given after finalisation is ignored.
    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    MD5& finalize();
    // Lower-case hexadecimal digest; empty before finalisation.
    std::string hexdigest() const;

private:
    void init();
    void transform(const uint8_t block[64]);

    bool finalized;
    uint8_t buffer[64];
    uint32_t count[2];  // bit count, low word first
    uint32_t state[4];
    uint8_t digest[16];
};

std::string md5(const std::string& text);

// Two hexadecimal digits a byte of digest, in upper or lower case, into out (2 * count
// bytes, no NUL).
void DigestToHex(const unsigned char* digest, size_t count, bool upper_case, char* out);

// mbed TLS MD5 of a byte range into 16 bytes; 0 on success.
int kiv_mbedtls_md5(const unsigned char* input, size_t length, unsigned char output[16]);
