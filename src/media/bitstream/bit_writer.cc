/*
 * Packs bit fields into big-endian words and builds Exp-Golomb codes from them. bs_init comes
 * first; the other writers go through bs_write, which hands full words to PutWord and moves p on.
 * A closing bs_flush stores the bits still in cur_bits.
 */
#include "media/bitstream/bit_writer.h"

namespace kelvo {

namespace {

// Leaves p where it is, so that bs_flush can store a partial word without moving on.
void PutWord(bs_s* s, uint32_t word) {
    if (s->overflow || s->p_end - s->p < 4) {
        s->overflow = true;
        return;
    }
    s->p[0] = static_cast<uint8_t>(word >> 24);
    s->p[1] = static_cast<uint8_t>(word >> 16);
    s->p[2] = static_cast<uint8_t>(word >> 8);
    s->p[3] = static_cast<uint8_t>(word);
}

}  // namespace

void bs_init(bs_s* s, uint8_t* buffer, int size) {
    s->p_start = buffer;
    s->p = buffer;
    s->p_end = buffer + (size > 0 ? size : 0);
    s->cur_bits = 0;
    s->i_left = 64;
    s->overflow = false;
}

int bs_pos(const bs_s* s) { return static_cast<int>(8 * (s->p - s->p_start) + 64 - s->i_left); }

void bs_write(bs_s* s, int count, uint32_t bits) {
    if (count <= 0) return;
    if (count < 32) bits &= (1u << count) - 1;
    s->cur_bits = (s->cur_bits << count) | bits;
    s->i_left -= count;
    // Between calls i_left stays above 32, so 32 new bits fit. With 24 pending, 12 more leave
    // i_left at 28: the top 32 of 36 bits go out and 4 remain.
    if (s->i_left <= 32) {
        // At most 63 bits are pending; the oldest 32 of them leave as one word.
        PutWord(s, static_cast<uint32_t>(s->cur_bits >> (32 - s->i_left)));
        if (!s->overflow) s->p += 4;
        s->i_left += 32;
    }
}

void bs_write1(bs_s* s, uint32_t bit) { bs_write(s, 1, bit & 1); }

void bs_write32(bs_s* s, uint32_t bits) {
    bs_write(s, 16, bits >> 16);
    bs_write(s, 16, bits & 0xFFFF);
}

// Value 4 is code 101, sent as 00101.
void bs_write_ue(bs_s* s, uint32_t value) {
    const uint64_t code = static_cast<uint64_t>(value) + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    // `length` zeros, then the code in length + 1 bits (up to 33 bits, so in two parts).
    for (int zeros = length; zeros > 0; zeros -= 16) bs_write(s, zeros < 16 ? zeros : 16, 0);
    const int bits = length + 1;
    if (bits > 32) {
        bs_write(s, bits - 32, static_cast<uint32_t>(code >> 32));
        bs_write32(s, static_cast<uint32_t>(code));
    } else {
        bs_write(s, bits, static_cast<uint32_t>(code));
    }
}

void bs_write_se(bs_s* s, int32_t value) {
    const int64_t v = value;
    bs_write_ue(s, static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

void bs_rbsp_trailing(bs_s* s) {
    bs_write1(s, 1);
    bs_write(s, s->i_left & 7, 0);
}

void bs_flush(bs_s* s) {
    // With nothing pending, the shift below would be by 64, which is undefined.
    if (s->i_left == 64) return;
    PutWord(s, static_cast<uint32_t>((s->cur_bits << s->i_left) >> 32));
}

}  // namespace kelvo
