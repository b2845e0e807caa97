/*
 * Checks parse_aac_config against a table of raw configuration bytes: an accepted entry must give
 * its profile, rate and channel count, while for a refused one just the result is compared. A null
 * pointer is refused too, even with a length of 2.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/bitstream/aac_config.h"

namespace kelvo {
namespace {

TEST(ParseAacConfig, Cases) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t profile, rate, channels;
    };
    // In 0x12 0x10 the leading bits 00010 0100 0010 give object type 2, rate index 4 and 2
    // channels; the expected profile is the object type less one.
    const Case cases[] = {
        {{0x12, 0x10}, true, 1, 44100, 2},
        {{0x13, 0x88}, true, 1, 22050, 1},
        {{0x17, 0x80, 0x5D, 0xC0, 0x08}, true, 1, 48000, 1},  // explicit 48000
        {{0x17, 0x80, 0x5D, 0xC0}, false, 0, 0, 0},           // explicit form cut short
        {{0x17, 0x80, 0x00, 0x00, 0x08}, false, 0, 0, 0},     // explicit rate 0
        {{0x02, 0x10}, false, 0, 0, 0},                       // object type 0
        {{0x16, 0x90}, false, 0, 0, 0},                       // reserved index 13
        {{0x12}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t profile = 0, rate = 0, channels = 0;
        EXPECT_EQ(c.ok, parse_aac_config(c.bytes.data(), static_cast<int>(c.bytes.size()), profile,
                                         rate, channels));
        if (c.ok) {
            EXPECT_EQ(c.profile, profile);
            EXPECT_EQ(c.rate, rate);
            EXPECT_EQ(c.channels, channels);
        }
    }
    uint32_t p = 0, r = 0, ch = 0;
    EXPECT_FALSE(parse_aac_config(nullptr, 2, p, r, ch));
}

}  // namespace
}  // namespace kelvo
