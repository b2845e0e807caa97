#include "media/bitstream/aac_config.h"

namespace kelvo {

bool parse_aac_config(const uint8_t* config, int length, uint32_t& profile, uint32_t& sampleRate,
                      uint32_t& channels) {
    static const uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    if (config == nullptr || length < 2) {
        return false;
    }
    const uint32_t object_type = config[0] >> 3;
    // Object type 0 is "null": there is no profile to derive from it.
    if (object_type == 0) {
        return false;
    }
    const uint32_t index = ((config[0] & 7u) << 1) | (config[1] >> 7);
    uint32_t rate = 0;
    uint32_t channel_config = 0;
    if (index != 15) {
        rate = kRates[index];
        channel_config = (config[1] >> 3) & 0x0F;
    } else {
        if (length < 5) {
            return false;
        }
        rate = (static_cast<uint32_t>(config[1] & 0x7F) << 17) |
               (static_cast<uint32_t>(config[2]) << 9) | (static_cast<uint32_t>(config[3]) << 1) |
               (config[4] >> 7);
        channel_config = (config[4] >> 3) & 0x0F;
    }
    // Reserved frequency indexes give no rate; a zero rate would reach the decoder.
    if (rate == 0) {
        return false;
    }
    profile = object_type - 1;
    sampleRate = rate;
    channels = channel_config == 1 ? 1 : 2;
    return true;
}

}  // namespace kelvo
