#pragma once

#include <cstdint>

namespace kelvo {

// Reads an AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1); false when it is too short or names no
// object type or rate.
//
//   5 bits audioObjectType | 4 bits samplingFrequencyIndex | [24 bits samplingFrequency when
//   the index is 15] | 4 bits channelConfiguration | ...
bool parse_aac_config(const uint8_t* config, int length, uint32_t& profile, uint32_t& sampleRate,
                      uint32_t& channels);

}  // namespace kelvo
