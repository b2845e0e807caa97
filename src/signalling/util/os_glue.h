#pragma once

// Random tail of trace ids, the string hash it starts from, and whitespace scanners.

#include <cstdint>
#include <string>

// n characters of A-Z, a-z, 0-9: the base-62 digits of APHash(seed_text) first, then
// characters drawn from the platform generator. Safe to call from any thread.
std::string randomString(long seed, unsigned long n, std::string seed_text);

// The AP string hash, masked to 31 bits.
uint32_t APHash(const char* s);

// First character that is not a space, tab, CR or LF; null for null.
const char* trimLeft(const char* s);
// First space, tab, CR, LF or NUL; null for null.
const char* skipNonEmptyChars(const char* s);
