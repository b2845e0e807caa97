#pragma once

#include <cstdint>

namespace kelvo {

// Header fields of an hvcC record, merged from the parameter sets given to the parsers.
struct HEVCDecoderConfigurationRecord {
    HEVCDecoderConfigurationRecord();

    uint8_t configurationVersion;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags;
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
};

struct HVCCProfileTierLevel {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint32_t profile_compatibility_flags;
    uint64_t constraint_indicator_flags;
    uint8_t level_idc;
};

// Each takes the bytes after the two-byte NAL header. 0 success; -1 when no reader can
// be made; the SPS parse also -68 (RPS needs more bits than left), -69 (over 64 RPS),
// -70 (over 31 long-term pictures), -72 (predicted RPS beyond the list).
int hvcc_parse_vps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length);
int hvcc_parse_sps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length);
int hvcc_parse_pps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length);

// Output (cropped) size of an SPS; 0 or -1.
int hvcc_parse_sps_width_height(const uint8_t* data, int length, int* width, int* height);

}  // namespace kelvo
