#include "media/bitstream/h264_sps.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "media/bitstream/bit_reader.h"
#include "media/bitstream/scan_tables.h"

namespace kelvo {

namespace {

constexpr uint8_t kDefault4x4Intra[16] = {6,  13, 13, 20, 20, 20, 28, 28,
                                          28, 28, 32, 32, 32, 37, 37, 42};
constexpr uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24,
                                          24, 24, 27, 27, 27, 30, 30, 34};
constexpr uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Table E-1; index 0 is unspecified and reads as 0:1.
constexpr int kSampleAspectRatios[17][2] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// The default lists in raster order.
void DefaultList(uint8_t* out, int size, bool intra) {
    const uint8_t* zigzag = size == 16 ? (intra ? kDefault4x4Intra : kDefault4x4Inter)
                                       : (intra ? kDefault8x8Intra : kDefault8x8Inter);
    const uint8_t* scan = size == 16 ? ZigzagScan4x4() : ZigzagScan8x8();
    for (int i = 0; i < size; ++i) out[scan[i]] = zigzag[i];
}

int decode_scaling_list(GetBitContext* gb, uint8_t* factors, int size, bool intra,
                        const uint8_t* fallback) {
    if (!get_bits1(gb)) {
        std::memcpy(factors, fallback, static_cast<size_t>(size));
        return 0;
    }
    const uint8_t* scan = size == 16 ? ZigzagScan4x4() : ZigzagScan8x8();
    int last = 8;
    int next = 8;
    for (int i = 0; i < size; ++i) {
        if (next != 0) {
            const int delta = get_se_golomb(gb);
            if (delta < -128 || delta > 127) {
                printf("delta scale %d is invalid\n", delta);
                return -1;
            }
            next = (last + delta) & 0xFF;
        }
        if (i == 0 && next == 0) {
            DefaultList(factors, size, intra);
            return 0;
        }
        if (next != 0) last = next;
        factors[scan[i]] = static_cast<uint8_t>(last);
    }
    return 0;
}

int decode_scaling_matrices(GetBitContext* gb, SPS* sps) {
    if (!get_bits1(gb)) return 0;
    uint8_t default4[2][16];
    uint8_t default8[2][64];
    DefaultList(default4[0], 16, true);
    DefaultList(default4[1], 16, false);
    DefaultList(default8[0], 64, true);
    DefaultList(default8[1], 64, false);
    auto& m4 = sps->scaling_matrix4;
    auto& m8 = sps->scaling_matrix8;
    struct List {
        uint8_t* factors;
        int size;
        bool intra;
        const uint8_t* fallback;
    };
    std::vector<List> lists = {
        {m4[0], 16, true, default4[0]},  {m4[1], 16, true, m4[0]},        {m4[2], 16, true, m4[1]},
        {m4[3], 16, false, default4[1]}, {m4[4], 16, false, m4[3]},       {m4[5], 16, false, m4[4]},
        {m8[0], 64, true, default8[0]},  {m8[3], 64, false, default8[1]},
    };
    if (sps->chroma_format_idc == 3) {
        lists.push_back({m8[1], 64, true, m8[0]});
        lists.push_back({m8[4], 64, false, m8[3]});
        lists.push_back({m8[2], 64, true, m8[1]});
        lists.push_back({m8[5], 64, false, m8[4]});
    }
    // The rest of the set is unreadable once a list fails.
    for (const List& list : lists) {
        if (decode_scaling_list(gb, list.factors, list.size, list.intra, list.fallback) < 0) {
            return -1;
        }
    }
    return 1;
}

int decode_hrd_parameters(GetBitContext* gb, SPS* sps) {
    const int cpb_count = get_ue_golomb_31(gb) + 1;
    if (cpb_count > 32) {
        printf("cpb_count %d invalid\n", cpb_count);
        return -1;
    }
    get_bits(gb, 4);
    get_bits(gb, 4);
    for (int i = 0; i < cpb_count; ++i) {
        get_ue_golomb_long(gb);
        get_ue_golomb_long(gb);
        get_bits1(gb);
    }
    sps->initial_cpb_removal_delay_length = static_cast<int>(get_bits(gb, 5)) + 1;
    sps->cpb_removal_delay_length = static_cast<int>(get_bits(gb, 5)) + 1;
    sps->dpb_output_delay_length = static_cast<int>(get_bits(gb, 5)) + 1;
    sps->time_offset_length = static_cast<int>(get_bits(gb, 5));
    sps->cpb_cnt = cpb_count;
    return 0;
}

int decode_vui_parameters(GetBitContext* gb, SPS* sps) {
    sps->aspect_ratio_info_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->aspect_ratio_info_present_flag) {
        const uint32_t idc = get_bits(gb, 8);
        if (idc == 255) {
            sps->sar_num = static_cast<int>(get_bits(gb, 16));
            sps->sar_den = static_cast<int>(get_bits(gb, 16));
        } else if (idc <= 16) {
            sps->sar_num = kSampleAspectRatios[idc][0];
            sps->sar_den = kSampleAspectRatios[idc][1];
        } else {
            printf("illegal aspect ratio\n");
            return -1;
        }
    } else {
        sps->sar_num = 0;
        sps->sar_den = 0;
    }
    sps->overscan_info_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->overscan_info_present_flag) {
        sps->overscan_appropriate_flag = static_cast<int>(get_bits1(gb));
    }
    sps->video_signal_type_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->video_signal_type_present_flag) {
        sps->video_format = static_cast<int>(get_bits(gb, 3));
        sps->full_range = static_cast<int>(get_bits1(gb));
        sps->colour_description_present_flag = static_cast<int>(get_bits1(gb));
        if (sps->colour_description_present_flag) {
            sps->color_primaries = static_cast<int>(get_bits(gb, 8));
            sps->color_trc = static_cast<int>(get_bits(gb, 8));
            sps->colorspace = static_cast<int>(get_bits(gb, 8));
        }
    }
    sps->chroma_location_info_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->chroma_location_info_present_flag) {
        sps->chroma_sample_loc_type_top = get_ue_golomb(gb) + 1;
        sps->chroma_sample_loc_type_bottom = get_ue_golomb(gb) + 1;
    }
    if (show_bits1(gb) && get_bits_left(gb) < 10) {
        printf("Truncated VUI\n");
        return 0;
    }
    sps->timing_info_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->timing_info_present_flag) {
        sps->num_units_in_tick = get_bits_long(gb, 32);
        sps->time_scale = get_bits_long(gb, 32);
        if (sps->num_units_in_tick == 0 || sps->time_scale == 0) {
            printf("time_scale/num_units_in_tick invalid or unsupported (%u/%u)\n", sps->time_scale,
                   sps->num_units_in_tick);
            sps->timing_info_present_flag = 0;
        }
        sps->fixed_frame_rate_flag = static_cast<int>(get_bits1(gb));
    }
    sps->nal_hrd_parameters_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->nal_hrd_parameters_present_flag && decode_hrd_parameters(gb, sps) < 0) return -1;
    sps->vcl_hrd_parameters_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->vcl_hrd_parameters_present_flag && decode_hrd_parameters(gb, sps) < 0) return -2;
    if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag) {
        get_bits1(gb);
    }
    sps->pic_struct_present_flag = static_cast<int>(get_bits1(gb));
    if (get_bits_left(gb) == 0) return 0;
    sps->bitstream_restriction_flag = static_cast<int>(get_bits1(gb));
    if (!sps->bitstream_restriction_flag) return 0;
    sps->motion_vectors_over_pic_boundaries_flag = static_cast<int>(get_bits1(gb));
    sps->max_bytes_per_pic_denom = get_ue_golomb(gb);
    sps->max_bits_per_mb_denom = get_ue_golomb(gb);
    sps->log2_max_mv_length_horizontal = get_ue_golomb(gb);
    sps->log2_max_mv_length_vertical = get_ue_golomb(gb);
    sps->num_reorder_frames = get_ue_golomb(gb);
    sps->max_dec_frame_buffering = get_ue_golomb(gb);
    if (get_bits_left(gb) < 0) {
        sps->num_reorder_frames = 0;
        sps->bitstream_restriction_flag = 0;
    }
    if (static_cast<unsigned>(sps->num_reorder_frames) > 16) {
        printf("Clipping illegal num_reorder_frames %d\n", sps->num_reorder_frames);
        sps->num_reorder_frames = 16;
        return -3;
    }
    return 0;
}

bool IsHighProfile(int profile_idc) {
    switch (profile_idc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 144:
            return true;
        default:
            return false;
    }
}

}  // namespace

int sps_dec(SPS* sps, const uint8_t* data, int length, int strict) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp;
    if (sps != nullptr) rbsp = RemoveNalEscapeAndInitBitContext(&gb, data, length, strict != 0);
    if (!rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    std::memset(sps, 0, sizeof(*sps));
    sps->profile_idc = static_cast<int>(get_bits(&gb, 8));
    for (int i = 0; i < 6; ++i) sps->constraint_set_flags[i] = static_cast<int>(get_bits1(&gb));
    skip_bits(&gb, 2);
    sps->level_idc = static_cast<int>(get_bits(&gb, 8));
    const unsigned sps_id = static_cast<unsigned>(get_ue_golomb_31(&gb));
    sps->sps_id = static_cast<int>(sps_id);
    if (sps_id >= 32) {
        printf("sps_id %u out of range.\n", sps_id);
        return -2;
    }

    sps->time_offset_length = 24;
    sps->full_range = -1;
    std::memset(sps->scaling_matrix4, 16, sizeof(sps->scaling_matrix4));
    std::memset(sps->scaling_matrix8, 16, sizeof(sps->scaling_matrix8));
    sps->scaling_matrix_present = 0;
    sps->colorspace = 2;

    if (IsHighProfile(sps->profile_idc)) {
        sps->chroma_format_idc = get_ue_golomb_31(&gb);
        if (sps->chroma_format_idc > 3) {
            printf("chroma_format_idc %u\n", static_cast<unsigned>(sps->chroma_format_idc));
            return -3;
        }
        if (sps->chroma_format_idc == 3) {
            sps->residual_color_transform_flag = static_cast<int>(get_bits1(&gb));
            if (sps->residual_color_transform_flag) {
                printf("separate color planes are not supported.\n");
                return -4;
            }
        }
        sps->bit_depth_luma = get_ue_golomb(&gb) + 8;
        sps->bit_depth_chroma = get_ue_golomb(&gb) + 8;
        if (sps->bit_depth_luma != sps->bit_depth_chroma) {
            printf("Different chroma and luma bit depth\n");
            return -5;
        }
        if (sps->bit_depth_luma < 8 || sps->bit_depth_luma > 14) {
            printf("illegal bit depth value (%d, %d)\n", sps->bit_depth_luma,
                   sps->bit_depth_chroma);
            return -6;
        }
        sps->transform_bypass = static_cast<int>(get_bits1(&gb));
        const int ret = decode_scaling_matrices(&gb, sps);
        if (ret < 0) {
            printf("decode_scaling_matrices failed. ret %d\n", ret);
            return -7;
        }
        sps->scaling_matrix_present |= ret;
    } else {
        sps->chroma_format_idc = 1;
        sps->bit_depth_luma = 8;
        sps->bit_depth_chroma = 8;
    }

    const int log2_max_frame_num_minus4 = get_ue_golomb(&gb);
    if (log2_max_frame_num_minus4 < 0 || log2_max_frame_num_minus4 > 12) {
        printf("log2_max_frame_num_minus4 out of range (0-12): %d\n", log2_max_frame_num_minus4);
        return -8;
    }
    sps->log2_max_frame_num = log2_max_frame_num_minus4 + 4;

    sps->poc_type = get_ue_golomb_31(&gb);
    if (sps->poc_type == 0) {
        const unsigned t = static_cast<unsigned>(get_ue_golomb(&gb));
        if (t > 12) {
            printf("log2_max_poc_lsb (%d) is out of range\n", static_cast<int>(t));
            return -9;
        }
        sps->log2_max_poc_lsb = static_cast<int>(t) + 4;
    } else if (sps->poc_type == 1) {
        sps->delta_pic_order_always_zero_flag = static_cast<int>(get_bits1(&gb));
        sps->offset_for_non_ref_pic = get_se_golomb(&gb);
        sps->offset_for_top_to_bottom_field = get_se_golomb(&gb);
        const unsigned cycle = static_cast<unsigned>(get_ue_golomb(&gb));
        if (cycle > 255) {
            printf("poc_cycle_length overflow %d\n", static_cast<int>(cycle));
            return -10;
        }
        sps->poc_cycle_length = static_cast<int>(cycle);
        for (unsigned i = 0; i < cycle; ++i) {
            sps->offset_for_ref_frame[i] = static_cast<int16_t>(get_se_golomb(&gb));
        }
    } else if (sps->poc_type != 2) {
        printf("illegal POC type %d\n", sps->poc_type);
        return -11;
    }

    sps->ref_frame_count = get_ue_golomb_31(&gb);
    if (sps->ref_frame_count >= 17) {
        printf("too many reference frames %d\n", sps->ref_frame_count);
        return -12;
    }
    sps->gaps_in_frame_num_allowed_flag = static_cast<int>(get_bits1(&gb));
    sps->mb_width = get_ue_golomb(&gb) + 1;
    const unsigned map_units = static_cast<unsigned>(get_ue_golomb(&gb) + 1);
    sps->frame_mbs_only_flag = static_cast<int>(get_bits1(&gb));
    if (map_units >= 1073741823u) {
        printf("height overflow\n");
        return -13;
    }
    sps->mb_height = static_cast<int>(map_units) * (2 - sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag) sps->mb_aff = static_cast<int>(get_bits1(&gb));
    sps->direct_8x8_inference_flag = static_cast<int>(get_bits1(&gb));

    sps->crop = static_cast<int>(get_bits1(&gb));
    if (sps->crop) {
        const unsigned left = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned right = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned top = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned bottom = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned unit_x =
            (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
        const unsigned unit_y =
            (2 - sps->frame_mbs_only_flag) * (sps->chroma_format_idc == 1 ? 2 : 1);
        const unsigned coded_w = 16u * static_cast<unsigned>(sps->mb_width);
        const unsigned coded_h = 16u * static_cast<unsigned>(sps->mb_height);
        if (left > 536870911u / unit_x || right > 536870911u / unit_x ||
            top > 536870911u / unit_y || bottom > 536870911u / unit_y ||
            (left + right) * unit_x >= coded_w || (top + bottom) * unit_y >= coded_h) {
            printf("crop values invalid %d %d %d %d / %d %d\n", static_cast<int>(left),
                   static_cast<int>(right), static_cast<int>(top), static_cast<int>(bottom),
                   static_cast<int>(coded_w), static_cast<int>(coded_h));
            return -14;
        }
        sps->crop_left = static_cast<int>(left * unit_x);
        sps->crop_right = static_cast<int>(right * unit_x);
        sps->crop_top = static_cast<int>(top * unit_y);
        sps->crop_bottom = static_cast<int>(bottom * unit_y);
    }
    sps->width = 16 * sps->mb_width - sps->crop_left - sps->crop_right;
    sps->height = 16 * sps->mb_height - sps->crop_top - sps->crop_bottom;

    sps->vui_parameters_present_flag = static_cast<int>(get_bits1(&gb));
    if (sps->vui_parameters_present_flag && decode_vui_parameters(&gb, sps) < 0) return -14;

    if (get_bits_left(&gb) < 0) return strict ? -15 : 0;
    if (sps->sar_den == 0) sps->sar_den = 1;
    return 0;
}

}  // namespace kelvo
