#pragma once

#include <string>

// Digests computed with mbedTLS, so the tests check the library's own against an independent
// implementation.
std::string ReferenceBase64(const std::string& in);
std::string ReferenceHmacSha1Base64(const std::string& key, const std::string& text);
// The MD5 of data as 32 hex digits.
std::string ReferenceMd5Hex(const std::string& data, bool upper_case);
