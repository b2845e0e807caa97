#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

// Highest QP' (QP plus the bit-depth offset) of the depths sps_dec accepts (up to 14 bits).
constexpr int QP_MAX_NUM = 51 + 6 * 6;

// Decoded H.264 picture parameter set with the tables derived from it.
struct PPS {
    unsigned pps_id;
    unsigned sps_id;
    int cabac;              // entropy_coding_mode_flag
    int pic_order_present;  // bottom_field_pic_order_in_frame_present_flag
    int slice_group_count;  // num_slice_groups_minus1 + 1
    unsigned ref_count[2];  // num_ref_idx_l0/l1_default_active_minus1 + 1
    int weighted_pred;      // weighted_pred_flag
    int weighted_bipred_idc;
    int init_qp;  // 26 + pic_init_qp_minus26
    int init_qs;  // 26 + pic_init_qs_minus26
    int chroma_qp_index_offset[2];
    int deblocking_filter_parameters_present;
    int constrained_intra_pred;
    int redundant_pic_cnt_present;
    int transform_8x8_mode;
    int pic_scaling_matrix_present;
    // The matrices in force for the pictures of this PPS, raster order, in the SPS's list order.
    uint8_t scaling_matrix4[6][16];
    uint8_t scaling_matrix8[6][64];
    // Indexed by QP'Y, holds QP'C of Table 8-15 for Cb (0) and Cr (1).
    uint8_t chroma_qp_table[2][QP_MAX_NUM + 1];
    int chroma_qp_diff;  // the two chroma offsets differ
    // LevelScale of clause 8.5.9 times 2^(QP' / 6), by list, QP' and raster position.
    uint32_t dequant4_coeff[6][QP_MAX_NUM + 1][16];
    uint32_t dequant8_coeff[6][QP_MAX_NUM + 1][64];
};

// Picture-order-count inputs of the current slice and the state that carries over from the
// pictures before it (clause 8.2.1).
struct H264POCContext {
    // Of the current slice.
    int poc_lsb = 0;
    int delta_poc_bottom = 0;
    int delta_poc[2] = {0, 0};
    int frame_num = 0;
    int frame_num_offset = 0;
    int poc_msb = 0;
    // Of the previous reference picture (type 0) and the previous picture (types 1 and 2).
    int prev_poc_msb = 0;
    int prev_poc_lsb = 0;
    int prev_frame_num_offset = 0;
    int prev_frame_num = 0;
};

// The last picture seen, kept until the next picture begins so that its slices share one
// POC state.
struct H264LastPicture {
    bool valid = false;
    bool reference = false;
    bool mmco_reset = false;  // memory_management_control_operation 5 was present
    int picture_structure = 0;
    int poc_msb = 0;
    int poc_lsb = 0;
    int frame_num = 0;
    int frame_num_offset = 0;
    int field_poc[2] = {0, 0};
};

// Parameter sets by id and the POC state of one stream.
struct H264Context {
    std::array<std::unique_ptr<SPS>, 32> sps_list;
    std::array<std::unique_ptr<PPS>, 256> pps_list;
    H264POCContext poc;
    H264LastPicture last_pic;
};

// Decodes the PPS bytes that follow the one-byte NAL header (still escaped) against the SPS
// it names in `h`. 0 success; -1 no reader; -2 pps id of 256 or more; -3 sps id unknown or of
// 32 or more; -4 slice groups; -5 more than 32 default references; -6 initial QP or QS out of
// range; -7 a chroma QP offset outside -12 to 12; -8 a scaling list failed; -9 overread in
// strict mode.
int pps_dec(PPS* pps, const H264Context* h, const uint8_t* data, int length, int strict);

// Inserts emulation-prevention bytes: a 03 before every byte of value 3 or less that follows
// two zero bytes. `dst` must hold length + length / 2 bytes. Returns the escaped length.
int nal_add_escape(uint8_t* dst, const uint8_t* src, int length);

// Writes the SPS RBSP (no NAL header byte) of `sps`, escaped, into a new buffer.
// 0 success; -1 nothing written (unsupported fields or too long); -2 no memory.
int sps_enc(std::unique_ptr<uint8_t[]>* buffer, int* length, const SPS* sps);

}  // namespace kelvo
