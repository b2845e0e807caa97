#pragma once

#include <cstdint>

namespace kelvo {

// MSB-first bit writer over a caller's buffer: bits gather in a 64-bit accumulator and leave
// it as big-endian 32-bit words. A word that would pass the end of the buffer is not written
// and marks the writer as overflowed instead.
struct bs_s {
    uint8_t* p_start = nullptr;
    uint8_t* p = nullptr;
    uint8_t* p_end = nullptr;
    uint64_t cur_bits = 0;
    int i_left = 64;  // free bits in cur_bits
    bool overflow = false;
};

void bs_init(bs_s* s, uint8_t* buffer, int size);
// Bits written so far, including those still in the accumulator.
int bs_pos(const bs_s* s);
// Writes the low `count` bits of `bits`, count 0 to 32.
void bs_write(bs_s* s, int count, uint32_t bits);
void bs_write1(bs_s* s, uint32_t bit);
void bs_write32(bs_s* s, uint32_t bits);
// Exp-Golomb codes of H.264 clause 9.1, values 0 to 4294967294.
void bs_write_ue(bs_s* s, uint32_t value);
void bs_write_se(bs_s* s, int32_t value);
// rbsp_stop_one_bit and the zero bits up to the next byte boundary.
void bs_rbsp_trailing(bs_s* s);
// Moves the bits left in the accumulator into the buffer; the accumulator stays as it is.
void bs_flush(bs_s* s);

}  // namespace kelvo
