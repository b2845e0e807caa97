#pragma once

// Base64 for the upload signatures and for the credential part of the token-service reply.

#include <string>

// Standard alphabet with "=" padding; writes no NUL and returns the characters written.
int qzb_base64_encode(const unsigned char* in, int len, char* out);

bool is_base64(unsigned char c);
// Stops at the first "=" or the first character outside the alphabet.
std::string Base64Decode(const std::string& encoded);
