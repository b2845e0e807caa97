/*
 * Converts between hex text and bytes so that wire tests can state packets in readable form. Hex
 * builds input, ToHex turns results back into text for comparison, and View passes a vector to
 * code that takes a ByteView.
 */
#pragma once

// Hex helpers for byte-level expectations of the wire tests.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "signalling/wire/brix_buffer.h"

namespace wire_test {

// Spaces and line breaks between hex digits are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between pairs. Input needs an even count of hex
    // digits, since other characters are not rejected.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

// Gives upper-case pairs with one space between them and none at the end, so D0 and 40 become "D0
// 40". Size 0 gives an empty string.
inline std::string ToHex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) {
            text.push_back(' ');
        }
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

inline std::string ToHex(brix::ByteView view) { return ToHex(view.data, view.size); }

// The view does not own the bytes: the vector must outlive it and keep its size meanwhile.
inline brix::ByteView View(const std::vector<uint8_t>& bytes) {
    return brix::ByteView{bytes.data(), bytes.size()};
}

}  // namespace wire_test
