/*
 * Wraps mbedTLS calls in functions that take and return strings. Input goes in by length, so NUL
 * bytes count as data, and the HMAC passes through the Base64 function.
 */
#include "reference_digests.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>

#include <cstdio>
#include <vector>

std::string ReferenceBase64(const std::string& in) {
    // Base64 needs 4 characters per 3 bytes, rounded up, plus a NUL: 5 for one input byte, where
    // this gives 10.
    std::vector<unsigned char> out(in.size() * 2 + 8);
    size_t n = 0;
    mbedtls_base64_encode(out.data(), out.size(), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

std::string ReferenceHmacSha1Base64(const std::string& key, const std::string& text) {
    unsigned char mac[20];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                    reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac);
    return ReferenceBase64(std::string(reinterpret_cast<char*>(mac), sizeof(mac)));
}

std::string ReferenceMd5Hex(const std::string& data, bool upper_case) {
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    // Holds 32 digits and the NUL of the last snprintf.
    char out[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(out + 2 * i, 3, upper_case ? "%02X" : "%02x", d[i]);
    }
    return out;
}
