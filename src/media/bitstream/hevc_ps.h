#pragma once

// H.265 parameter sets (VPS, SPS, PPS) as decoded from the stream, and their parsers.

#include <cstdint>
#include <map>
#include <vector>

namespace kelvo {

struct PTLCommon {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint8_t profile_compatibility_flag[32];
    uint8_t level_idc;
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
};

struct PTL {
    PTLCommon general_ptl;
    PTLCommon sub_layer_ptl[7];
    uint8_t sub_layer_profile_present_flag[7];
    uint8_t sub_layer_level_present_flag[7];
};

struct HEVCVPS {
    uint8_t vps_temporal_id_nesting_flag;
    int vps_max_layers;
    int vps_max_sub_layers;
    PTL ptl;
    int vps_sub_layer_ordering_info_present_flag;
    uint32_t vps_max_dec_pic_buffering[7];
    uint32_t vps_num_reorder_pics[7];
    uint32_t vps_max_latency_increase[7];
    int vps_max_layer_id;
    int vps_num_layer_sets;
    uint8_t vps_timing_info_present_flag;
    uint32_t vps_num_units_in_tick;
    uint32_t vps_time_scale;
    uint8_t vps_poc_proportional_to_timing_flag;
    int vps_num_ticks_poc_diff_one;
    int vps_num_hrd_parameters;
};

struct ShortTermRPS {
    uint32_t num_negative_pics;
    int num_delta_pocs;
    int rps_idx_num_delta_pocs;
    int32_t delta_poc[32];
    uint8_t used[32];
};

struct ScalingList {
    uint8_t sl[4][6][64];
    uint8_t sl_dc[2][6];
};

struct HEVCWindow {
    uint32_t left_offset;
    uint32_t right_offset;
    uint32_t top_offset;
    uint32_t bottom_offset;
};

struct VUI {
    int sar_num;
    int sar_den;
    int overscan_info_present_flag;
    int overscan_appropriate_flag;
    int video_signal_type_present_flag;
    int video_format;
    int video_full_range_flag;
    int colour_description_present_flag;
    uint8_t colour_primaries;
    uint8_t transfer_characteristic;
    uint8_t matrix_coeffs;
    int chroma_loc_info_present_flag;
    int chroma_sample_loc_type_top_field;
    int chroma_sample_loc_type_bottom_field;
    int neutral_chroma_indication_flag;
    int field_seq_flag;
    int frame_field_info_present_flag;
    int default_display_window_flag;
    HEVCWindow def_disp_win;
    int vui_timing_info_present_flag;
    uint32_t vui_num_units_in_tick;
    uint32_t vui_time_scale;
    int vui_poc_proportional_to_timing_flag;
    int vui_num_ticks_poc_diff_one_minus1;
    int vui_hrd_parameters_present_flag;
    int bitstream_restriction_flag;
    int tiles_fixed_structure_flag;
    int motion_vectors_over_pic_boundaries_flag;
    int restricted_ref_pic_lists_flag;
    int min_spatial_segmentation_idc;
    int max_bytes_per_pic_denom;
    int max_bits_per_min_cu_denom;
    int log2_max_mv_length_horizontal;
    int log2_max_mv_length_vertical;
};

struct HEVCTemporalLayer {
    int max_dec_pic_buffering;
    int num_reorder_pics;
    int max_latency_increase;
};

struct HEVCSPS {
    unsigned vps_id;
    int chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    HEVCWindow output_window;
    HEVCWindow pic_conf_win;
    int bit_depth;
    int bit_depth_chroma;
    int pixel_shift;
    unsigned log2_max_poc_lsb;
    int pcm_enabled_flag;
    int max_sub_layers;
    HEVCTemporalLayer temporal_layer[7];
    uint8_t temporal_id_nesting_flag;
    VUI vui;
    PTL ptl;
    uint8_t scaling_list_enable_flag;
    ScalingList scaling_list;
    unsigned nb_st_rps;
    ShortTermRPS st_rps[64];
    uint8_t amp_enabled_flag;
    uint8_t sao_enabled;
    uint8_t long_term_ref_pics_present_flag;
    uint16_t lt_ref_pic_poc_lsb_sps[32];
    uint8_t used_by_curr_pic_lt_sps_flag[32];
    uint8_t num_long_term_ref_pics_sps;
    struct {
        uint8_t bit_depth;
        uint8_t bit_depth_chroma;
        unsigned log2_min_pcm_cb_size;
        unsigned log2_max_pcm_cb_size;
        uint8_t loop_filter_disable_flag;
    } pcm;
    uint8_t sps_temporal_mvp_enabled_flag;
    uint8_t sps_strong_intra_smoothing_enable_flag;
    unsigned log2_min_cb_size;
    unsigned log2_diff_max_min_coding_block_size;
    unsigned log2_min_tb_size;
    unsigned log2_max_trafo_size;
    unsigned log2_ctb_size;
    unsigned log2_min_pu_size;
    int max_transform_hierarchy_depth_inter;
    int max_transform_hierarchy_depth_intra;
    int transform_skip_rotation_enabled_flag;
    int transform_skip_context_enabled_flag;
    int implicit_rdpcm_enabled_flag;
    int explicit_rdpcm_enabled_flag;
    int intra_smoothing_disabled_flag;
    int persistent_rice_adaptation_enabled_flag;
    int output_width;
    int output_height;
    int width;
    int height;
    int ctb_width;
    int ctb_height;
    int ctb_size;
    int min_cb_width;
    int min_cb_height;
    int min_tb_width;
    int min_tb_height;
    int min_pu_width;
    int min_pu_height;
    int tb_mask;
    int hshift[3];
    int vshift[3];
    int qp_bd_offset;
};

// Syntax elements keep their coded values (the _minus names); tile sizes are derived.
struct HEVCPPS {
    unsigned sps_id;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t output_flag_present_flag;
    int num_extra_slice_header_bits;
    uint8_t sign_data_hiding_flag;
    uint8_t cabac_init_present_flag;
    unsigned num_ref_idx_l0_default_active_minus1;
    unsigned num_ref_idx_l1_default_active_minus1;
    int init_qp_minus26;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_skip_enabled_flag;
    uint8_t cu_qp_delta_enabled_flag;
    int diff_cu_qp_delta_depth;
    int cb_qp_offset;
    int cr_qp_offset;
    uint8_t slice_chroma_qp_offsets_present_flag;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_flag;
    uint8_t transquant_bypass_enabled_flag;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    int num_tile_columns_minus1;
    int num_tile_rows_minus1;
    uint8_t uniform_spacing_flag;
    uint8_t loop_filter_across_tiles_enabled_flag;
    // Widths and heights of every tile in CTBs (H.265 clause 6.5.1); one tile without tiling.
    std::vector<int> column_width;
    std::vector<int> row_height;
    uint8_t loop_filter_across_slices_enabled_flag;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t deblocking_filter_override_enabled_flag;
    uint8_t deblocking_filter_disabled_flag;
    int beta_offset_div2;
    int tc_offset_div2;
    uint8_t scaling_list_data_present_flag;
    ScalingList scaling_list;
    uint8_t lists_modification_present_flag;
    int log2_parallel_merge_level_minus2;
    uint8_t slice_segment_header_extension_present_flag;
    uint8_t pps_extension_present_flag;
    uint8_t pps_range_extension_flag;
    int log2_max_transform_skip_block_size_minus2;
    uint8_t cross_component_prediction_enabled_flag;
    uint8_t chroma_qp_offset_list_enabled_flag;
    int diff_cu_chroma_qp_offset_depth;
    int chroma_qp_offset_list_len_minus1;
    int cb_qp_offset_list[6];
    int cr_qp_offset_list[6];
    int log2_sao_offset_scale_luma;
    int log2_sao_offset_scale_chroma;
};

// What clause 8.3.1 carries from one picture to the next: the POC of the previous picture
// of temporal layer 0 that is no RASL, RADL or sub-layer non-reference picture, and whether
// there was one (an IRAP picture without one starts the bitstream).
struct HEVCPOCContext {
    int32_t prev_poc_tid0;
    int32_t prev_tid0_valid;
};

struct HEVCParamSets {
    HEVCParamSets();
    ~HEVCParamSets();

    std::map<int32_t, HEVCVPS> vps_list;
    std::map<int32_t, HEVCSPS> sps_list;
    std::map<int32_t, HEVCPPS> pps_list;
    HEVCPOCContext poc_context;
};

// Both take the bytes after the two-byte NAL header and read exactly `length` of them.
// The record is cleared first; 0 stores a copy in `ps` under the set's id.
int hevc_decode_vps(HEVCVPS* vps, const uint8_t* data, int length, HEVCParamSets* ps);
int hevc_decode_sps(HEVCSPS* sps, const uint8_t* data, int length, HEVCParamSets* ps,
                    int apply_defdispwin);

// Same input as above; the PPS refers to an SPS already in `ps`. Results: 0, -1 (no reader),
// -21 (scaling lists), -45 PPS id, -46 SPS id, -47 unknown SPS, -48 init QP, -49 CU QP delta
// depth, -50/-51 Cb/Cr QP offset, -52/-53 tile columns/rows, -54/-55 tile column widths/row
// heights, -56/-57 deblocking beta/tc offset, -58 parallel merge level, -59 to -65 the range
// extension (transform-skip size, chroma QP offset depth, list length, Cb/Cr list offset,
// SAO offset scale luma/chroma), -66 overread.
int hevc_decode_pps(HEVCPPS* pps, const uint8_t* data, int length, HEVCParamSets* ps);

}  // namespace kelvo
