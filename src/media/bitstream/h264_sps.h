#pragma once

#include <cstdint>

namespace kelvo {

// Decoded H.264 sequence parameter set.
struct SPS {
    int sps_id;
    int profile_idc;
    int level_idc;
    int constraint_set_flags[6];
    int chroma_format_idc;
    int transform_bypass;
    int log2_max_frame_num;
    int poc_type;
    int log2_max_poc_lsb;
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    int poc_cycle_length;
    int ref_frame_count;
    int gaps_in_frame_num_allowed_flag;
    int mb_width;
    int mb_height;
    int width;
    int height;
    int frame_mbs_only_flag;
    int mb_aff;
    int direct_8x8_inference_flag;
    int crop;
    int crop_left;
    int crop_right;
    int crop_top;
    int crop_bottom;
    int vui_parameters_present_flag;
    int aspect_ratio_info_present_flag;
    int sar_num;
    int sar_den;
    int video_signal_type_present_flag;
    int video_format;
    int full_range;
    int colour_description_present_flag;
    int color_primaries;
    int color_trc;
    int colorspace;
    int timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    int fixed_frame_rate_flag;
    int16_t offset_for_ref_frame[256];
    int bitstream_restriction_flag;
    int motion_vectors_over_pic_boundaries_flag;
    int max_bytes_per_pic_denom;
    int max_bits_per_mb_denom;
    int log2_max_mv_length_horizontal;
    int log2_max_mv_length_vertical;
    int num_reorder_frames;
    int max_dec_frame_buffering;
    int scaling_matrix_present;
    uint8_t scaling_matrix4[6][16];
    uint8_t scaling_matrix8[6][64];
    int nal_hrd_parameters_present_flag;
    int vcl_hrd_parameters_present_flag;
    int pic_struct_present_flag;
    int time_offset_length;
    int cpb_cnt;
    int initial_cpb_removal_delay_length;
    int cpb_removal_delay_length;
    int dpb_output_delay_length;
    int bit_depth_luma;
    int bit_depth_chroma;
    int residual_color_transform_flag;
    int chroma_location_info_present_flag;
    int chroma_sample_loc_type_top;
    int chroma_sample_loc_type_bottom;
    int overscan_info_present_flag;
    int overscan_appropriate_flag;
};

// Decodes the SPS bytes that follow the one-byte NAL header (still escaped).
// 0 success, -14 decoded with a questionable crop or VUI, other negative values failure.
// The record is cleared first; after a crop failure width and height are 0.
int sps_dec(SPS* sps, const uint8_t* data, int length, int strict);

}  // namespace kelvo
