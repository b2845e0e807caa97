#pragma once

#include <cstdint>
#include <memory>

#include "media/bitstream/bit_reader.h"

namespace kelvo {

// The reader of a slice-header parse and the escape-free copy it reads; the copy lives as
// long as the parse context, so the reader may be used again after the call.
struct H2645Parse {
    std::unique_ptr<uint8_t[]> rbsp;
    GetBitContext gb;
};

}  // namespace kelvo
