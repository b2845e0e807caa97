#pragma once

// Percent-encoding of the token-service query, which is signed as encoded.

#include <string>

// Hexadecimal digit of the low four bits, upper case.
char KivToHex(unsigned char x);
// Percent-encoding: letters, digits, "-", "_", "." and "~" stay; every other byte becomes
// "%XX" (a space too).
std::string KivUrlEncode(const std::string& str);
