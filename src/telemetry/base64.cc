/*
 * Converts between bytes and Base64 text, three bytes to four characters of six bits each. Both
 * directions gather a group in one integer, first byte highest, and finish a short last group
 * separately. The decoder goes by the characters left over, so unpadded text works too.
 */
#include "telemetry/base64.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(unsigned char c) {
    // Needs a character that passed is_base64, because strchr returns null for one outside the
    // alphabet.
    const char* at = strchr(kAlphabet, c);
    return static_cast<int>(at - kAlphabet);
}

}  // namespace

int qzb_base64_encode(const unsigned char* in, int len, char* out) {
    int n = 0;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        out[n++] = kAlphabet[(v >> 18) & 63];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = kAlphabet[(v >> 6) & 63];
        out[n++] = kAlphabet[v & 63];
    }
    // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, hence
    // "TQ==".
    if (i < len) {
        unsigned v = unsigned{in[i]} << 16;
        if (i + 1 < len) {
            v |= unsigned{in[i + 1]} << 8;
        }
        out[n++] = kAlphabet[(v >> 18) & 63];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = (i + 1 < len) ? kAlphabet[(v >> 6) & 63] : '=';
        out[n++] = '=';
    }
    return n;
}

bool is_base64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::string Base64Decode(const std::string& encoded) {
    std::string out;
    unsigned acc = 0;
    int have = 0;
    for (unsigned char c : encoded) {
        if (c == '=' || !is_base64(c)) {
            break;
        }
        acc = (acc << 6) | static_cast<unsigned>(decode_char(c));
        if (++have == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xff));
            out.push_back(static_cast<char>((acc >> 8) & 0xff));
            out.push_back(static_cast<char>(acc & 0xff));
            acc = 0;
            have = 0;
        }
    }
    // Two leftover characters carry one byte, three carry two; a lone one has only six bits and is
    // dropped. "TQ" gives 1232, shifted by 12 to 0x4D0000.
    if (have >= 2) {
        acc <<= 6 * (4 - have);
        out.push_back(static_cast<char>((acc >> 16) & 0xff));
        if (have == 3) {
            out.push_back(static_cast<char>((acc >> 8) & 0xff));
        }
    }
    return out;
}
