/*
 * Turns each byte outside the unreserved set into a percent sign and two hex digits, high half
 * first, so "/" (0x2F) becomes "%2F".
 */
#include "telemetry/url_encode.h"

char KivToHex(unsigned char x) {
    x &= 0x0f;
    return static_cast<char>(x > 9 ? x + 'A' - 10 : x + '0');
}

std::string KivUrlEncode(const std::string& str) {
    std::string out;
    out.reserve(str.size() * 3);
    // Unsigned, so that bytes from 0x80 up shift to a digit without sign bits.
    for (unsigned char c : str) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(KivToHex(c >> 4));
            out.push_back(KivToHex(c));
        }
    }
    return out;
}
