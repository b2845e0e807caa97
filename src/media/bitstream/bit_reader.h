#pragma once

#include <cstdint>
#include <memory>

namespace kelvo {

// Reader over an escape-free copy. Reads past the meaningful bits yield zero bits and
// still advance the position, so get_bits_left() goes negative; no read ever touches
// memory outside [data_start, data_end).
struct GetBitContext {
    const uint8_t* data_start = nullptr;
    const uint8_t* data_end = nullptr;
    int32_t position = 0;
    int32_t size_in_bits = 0;
    int32_t size_in_bits_plus8 = 0;
};

// Zero bytes kept behind every escape-free copy.
constexpr int kBitReaderPadding = 32;

// Returns the number of source bytes consumed; *out_length is the escape-free length.
int nal_remove_escape(uint8_t* dst, int* out_length, const uint8_t* src, int length);

// Meaningful bit count: drops the rbsp_stop_one_bit and alignment zeros; -1 when too long.
int get_bit_length(const uint8_t* data, int length, bool strip_trailing_zeros);

// Returns the owning escape-free copy (null when no reader can be made: null data,
// negative or oversized length) and leaves `gb` at position 0 over it.
std::unique_ptr<uint8_t[]> RemoveNalEscapeAndInitBitContext(GetBitContext* gb, const uint8_t* data,
                                                            int length, bool strip_trailing_zeros);

uint32_t show_bits_long(const GetBitContext* gb, int n);
uint32_t show_bits(const GetBitContext* gb, int n);
uint32_t show_bits1(const GetBitContext* gb);
void skip_bits_long(GetBitContext* gb, int n);
void skip_bits(GetBitContext* gb, int n);
void skip_bits1(GetBitContext* gb);
uint32_t get_bits_long(GetBitContext* gb, int n);
uint32_t get_bits(GetBitContext* gb, int n);
uint32_t get_bits1(GetBitContext* gb);
uint32_t get_bitsz(GetBitContext* gb, int n);
int get_bits_count(const GetBitContext* gb);
int get_bits_left(const GetBitContext* gb);

// Codes of up to 25 bits (values 0 to 8190); a longer code yields -1.
int get_ue_golomb(GetBitContext* gb);
// Exact for values 0 to 30; larger values read as 31 (31 to 34) or 32.
int get_ue_golomb_31(GetBitContext* gb);
// Codes of up to 63 bits (values 0 to 4294967294); an all-zero 32-bit prefix yields 0xFFFFFFFF.
uint32_t get_ue_golomb_long(GetBitContext* gb);
// Codes of up to 31 bits; a longer code yields INT32_MIN.
int get_se_golomb(GetBitContext* gb);
int get_se_golomb_long(GetBitContext* gb);

}  // namespace kelvo
