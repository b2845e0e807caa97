#pragma once

#include <string>

// Hexadecimal digit of the low four bits, upper case.
char KivToHex(unsigned char x);
// Percent-encoding: letters, digits, "-", "_", "." and "~" stay; every other byte becomes
// "%XX" (a space too).
std::string KivUrlEncode(const std::string& str);
