/*
 * Turns an escaped NAL unit into a plain copy and reads fixed-width and Exp-Golomb fields from it.
 * RemoveNalEscapeAndInitBitContext builds the copy and points the context at it; from then on the
 * reads take their bits from Peek32 and advance through skip_bits_long, which moves the shared
 * position. Peeks past the copy give zeros, so the Golomb readers meet an all-zero prefix there
 * and answer with their value for overlong codes.
 */
#include "media/bitstream/bit_reader.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// Far below INT32_MAX, so position arithmetic never overflows whatever a hostile
// stream asks to skip, and far above any real parameter set.
constexpr int64_t kMaxPosition = INT32_MAX / 2;
// 8 * 268435455 is 2147483640, so a bit count still fits in a 32-bit int.
constexpr int kMaxBytes = 268435455;

struct GolombEntry {
    uint8_t value;
    uint8_t length;
};

// Code value and length for every 9-bit prefix that holds a whole code (values 0 to 30);
// length 0 marks prefixes of longer codes.
const std::array<GolombEntry, 512>& GolombTable() {
    static const std::array<GolombEntry, 512> table = [] {
        std::array<GolombEntry, 512> t{};
        // For 001010000, zeros is 2 and length 5; the top five bits 00101 give code 5, stored as
        // value 4. Five or more leading zeros need at least 11 bits and keep length 0.
        for (int prefix = 0; prefix < 512; ++prefix) {
            int zeros = 0;
            while (zeros < 9 && !(prefix & (0x100 >> zeros))) ++zeros;
            int length = 2 * zeros + 1;
            if (length > 9) continue;
            int code = prefix >> (9 - length);
            t[prefix] = GolombEntry{static_cast<uint8_t>(code - 1), static_cast<uint8_t>(length)};
        }
        return t;
    }();
    return table;
}

int CountLeadingZeros32(uint32_t x) {
    // __builtin_clz is undefined for 0.
    if (x == 0) return 32;
    return __builtin_clz(x);
}

// The 32 bits from the current position, zero beyond the copy.
uint32_t Peek32(const GetBitContext* gb) {
    if (gb->position < 0 || gb->data_start == nullptr) return 0;
    const int64_t length = gb->data_end - gb->data_start;
    const int64_t index = gb->position >> 3;
    if (index >= length) return 0;
    uint8_t bytes[5] = {0, 0, 0, 0, 0};
    const int64_t avail = length - index;
    std::memcpy(bytes, gb->data_start + index, static_cast<size_t>(avail < 5 ? avail : 5));
    uint64_t word = (uint64_t{bytes[0]} << 32) | (uint64_t{bytes[1]} << 24) |
                    (uint64_t{bytes[2]} << 16) | (uint64_t{bytes[3]} << 8) | bytes[4];
    // Five bytes cover 32 bits at any bit offset. At position 13 the bytes come from index 1, the
    // shift is 3, and the cast drops the 5 bits already read.
    return static_cast<uint32_t>(word >> (8 - (gb->position & 7)));
}

}  // namespace

int nal_remove_escape(uint8_t* dst, int* out_length, const uint8_t* src, int length) {
    int i = 0;
    int j = 0;
    while (i + 2 < length) {
        // With a third byte above 3, no 00 00 03 can start at any of these three bytes, so they
        // are copied together.
        if (src[i + 2] > 3) {
            dst[j] = src[i];
            dst[j + 1] = src[i + 1];
            dst[j + 2] = src[i + 2];
            i += 3;
            j += 3;
        } else if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
            // 00 00 03 01 becomes 00 00 01: the 03 goes and the scan resumes behind it.
            dst[j] = 0;
            dst[j + 1] = 0;
            i += 3;
            j += 2;
        } else if (src[i] == 0 && src[i + 1] == 0 && (src[i + 2] == 1 || src[i + 2] == 2)) {
            printf("nal occur startcode. return.\n");
            *out_length = j;
            // The output ends before these two zeros, and the return value is their offset in src.
            return i;
        } else {
            dst[j++] = src[i++];
        }
    }
    while (i < length) dst[j++] = src[i++];
    *out_length = j;
    return i;
}

int get_bit_length(const uint8_t* data, int length, bool strip_trailing_zeros) {
    if (strip_trailing_zeros) {
        while (length > 0 && data[length - 1] == 0) --length;
    }
    if (length <= 0) return 0;
    if (length > kMaxBytes) return -1;
    const uint8_t last = data[length - 1];
    if (last == 0) return 8 * length;
    // A last byte of A0 has 5 trailing zeros, so 2 bytes hold 16 - 6 = 10 meaningful bits.
    return 8 * length - (__builtin_ctz(last) + 1);
}

std::unique_ptr<uint8_t[]> RemoveNalEscapeAndInitBitContext(GetBitContext* gb, const uint8_t* data,
                                                            int length, bool strip_trailing_zeros) {
    if (gb == nullptr || data == nullptr || length < 0 || length > kMaxBytes) return nullptr;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[static_cast<size_t>(length) + kBitReaderPadding]());
    int escaped_length = 0;
    nal_remove_escape(copy.get(), &escaped_length, data, length);
    const int bits = get_bit_length(copy.get(), escaped_length, strip_trailing_zeros);
    if (bits < 0) return nullptr;
    // gb only borrows the copy; the caller must hold the returned pointer while reading.
    gb->data_start = copy.get();
    gb->data_end = copy.get() + escaped_length;
    gb->position = 0;
    gb->size_in_bits = bits;
    gb->size_in_bits_plus8 = bits + 8;
    return copy;
}

uint32_t show_bits_long(const GetBitContext* gb, int n) {
    // Shifting a 32-bit value by 32 is undefined, so n = 0 must leave here.
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    return Peek32(gb) >> (32 - n);
}

uint32_t show_bits(const GetBitContext* gb, int n) { return show_bits_long(gb, n); }

uint32_t show_bits1(const GetBitContext* gb) { return show_bits_long(gb, 1); }

void skip_bits_long(GetBitContext* gb, int n) {
    // Summed in 64 bits, so a large n is clamped rather than wrapped; a negative n moves back, at
    // most to 0.
    int64_t next = int64_t{gb->position} + n;
    if (next < 0) next = 0;
    if (next > kMaxPosition) next = kMaxPosition;
    gb->position = static_cast<int32_t>(next);
}

void skip_bits(GetBitContext* gb, int n) { skip_bits_long(gb, n); }

void skip_bits1(GetBitContext* gb) { skip_bits_long(gb, 1); }

uint32_t get_bits_long(GetBitContext* gb, int n) {
    const uint32_t value = show_bits_long(gb, n);
    skip_bits_long(gb, n);
    return value;
}

uint32_t get_bits(GetBitContext* gb, int n) { return get_bits_long(gb, n); }

uint32_t get_bits1(GetBitContext* gb) { return get_bits_long(gb, 1); }

uint32_t get_bitsz(GetBitContext* gb, int n) { return n == 0 ? 0 : get_bits_long(gb, n); }

int get_bits_count(const GetBitContext* gb) { return gb->position; }

int get_bits_left(const GetBitContext* gb) { return gb->size_in_bits - gb->position; }

int get_ue_golomb(GetBitContext* gb) {
    const uint32_t peek = Peek32(gb);
    const GolombEntry& entry = GolombTable()[peek >> 23];
    if (entry.length != 0) {
        skip_bits_long(gb, entry.length);
        return entry.value;
    }
    const int zeros = CountLeadingZeros32(peek);
    if (zeros > 12) {
        printf("Invalid UE golomb code\n");
        skip_bits_long(gb, zeros >= 16 ? 32 : 2 * zeros + 1);
        return -1;
    }
    skip_bits_long(gb, 2 * zeros + 1);
    // With 5 zeros the code is 11 bits long: 00000100001 shifts down by 21 to 33 and gives 32.
    return static_cast<int>((peek >> (31 - 2 * zeros)) - 1);
}

int get_ue_golomb_31(GetBitContext* gb) {
    const uint32_t peek = Peek32(gb);
    const GolombEntry& entry = GolombTable()[peek >> 23];
    if (entry.length != 0) {
        skip_bits_long(gb, entry.length);
        return entry.value;
    }
    const int zeros = CountLeadingZeros32(peek);
    skip_bits_long(gb, zeros >= 16 ? 32 : 2 * zeros + 1);
    // Values 31 to 34 share the 9-bit prefix 000001000.
    return (peek >> 23) == 8 ? 31 : 32;
}

uint32_t get_ue_golomb_long(GetBitContext* gb) {
    const int zeros = CountLeadingZeros32(show_bits_long(gb, 32));
    if (zeros == 32) {
        skip_bits_long(gb, 32);
        return UINT32_MAX;
    }
    // Zeros and code are taken separately because together they can reach 63 bits, more than one
    // peek holds.
    skip_bits_long(gb, zeros);
    const uint64_t code = get_bits_long(gb, zeros + 1);
    return static_cast<uint32_t>(code - 1);
}

int get_se_golomb(GetBitContext* gb) {
    const int zeros = CountLeadingZeros32(Peek32(gb));
    if (zeros > 15) {
        skip_bits_long(gb, 32);
        return INT32_MIN;
    }
    const uint32_t k = get_ue_golomb_long(gb);
    // Odd k is positive, even k negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
    return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

int get_se_golomb_long(GetBitContext* gb) {
    const uint64_t k = get_ue_golomb_long(gb);
    const int64_t value =
        (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    // k = 4294967295 gives 2147483648, one more than an int holds, hence the clamp.
    return value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}

}  // namespace kelvo
