/*
 * Decodes H.264 sequence and picture parameter sets and writes an SPS back to bytes. Decoding
 * removes the escape bytes, reads the fields in stream order and stops with a negative code at a
 * value it cannot accept. A PPS is read against its SPS, which must already be stored in the
 * H264Context, since bit depth, profile and scaling lists come from there; pps_dec then derives
 * the chroma QP and dequantisation tables. The encoder repeats the decoder's field order, so a
 * change to one has to be matched in the other, and it refuses some content, such as HRD data.
 */
#include "media/bitstream/h264_sps.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "media/bitstream/bit_reader.h"
#include "media/bitstream/bit_writer.h"
#include "media/bitstream/scan_tables.h"

namespace kelvo {

namespace {

// This table and the three below are in zigzag order, the order that a scaling list has in the
// stream; DefaultList moves them to raster order.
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

// Reads one scaling list into raster order. A flag of 0 copies the fallback; otherwise each factor
// comes as a difference to the one before, starting from 8. A difference outside -128 to 127
// returns -1 with part of the factors possibly overwritten, so the caller has to drop the whole
// set.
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
            // The sum wraps modulo 256: 8 with a delta of -9 gives 255. A result of 0 is not a
            // factor but a signal, handled below.
            next = (last + delta) & 0xFF;
        }
        // A 0 at the first position (delta -8) asks for the default list, which may differ from
        // the fallback.
        if (i == 0 && next == 0) {
            DefaultList(factors, size, intra);
            return 0;
        }
        // After a later 0 no more deltas are read and last fills the rest: deltas 8, 0, -16 give
        // 16 at every position.
        if (next != 0) last = next;
        factors[scan[i]] = static_cast<uint8_t>(last);
    }
    return 0;
}

// Reads seq_ or pic_scaling_matrix_present_flag and the lists behind it into m4 and m8,
// which hold on entry what an unread list keeps. An SPS, and a PPS whose SPS has no
// matrices, fall back to the default lists (rule A of Table 7-2); a PPS whose SPS has
// matrices falls back to the SPS's lists (rule B). 0 without matrices, 1 with, -1 failure.
int decode_scaling_matrices(GetBitContext* gb, const SPS* sps, bool is_sps, bool transform_8x8,
                            uint8_t (*m4)[16], uint8_t (*m8)[64]) {
    // With the flag at 0 the caller's lists stay as they were: flat 16 for an SPS, a copy of the
    // SPS's lists for a PPS.
    if (!get_bits1(gb)) return 0;
    uint8_t fallback4[2][16];
    uint8_t fallback8[2][64];
    if (is_sps || !sps->scaling_matrix_present) {
        DefaultList(fallback4[0], 16, true);
        DefaultList(fallback4[1], 16, false);
        DefaultList(fallback8[0], 64, true);
        DefaultList(fallback8[1], 64, false);
    } else {
        // In both sizes index 0 starts the intra lists and index 3 the inter lists, so these are
        // what the first list of each kind falls back to.
        std::memcpy(fallback4[0], sps->scaling_matrix4[0], 16);
        std::memcpy(fallback4[1], sps->scaling_matrix4[3], 16);
        std::memcpy(fallback8[0], sps->scaling_matrix8[0], 64);
        std::memcpy(fallback8[1], sps->scaling_matrix8[3], 64);
    }
    struct List {
        uint8_t* factors;
        int size;
        bool intra;
        const uint8_t* fallback;
    };
    // The order matters twice: it is the stream order, and a later list falls back to one decoded
    // before it. If lists 1 and 2 are absent, both end up equal to list 0.
    std::vector<List> lists = {
        {m4[0], 16, true, fallback4[0]},  {m4[1], 16, true, m4[0]},  {m4[2], 16, true, m4[1]},
        {m4[3], 16, false, fallback4[1]}, {m4[4], 16, false, m4[3]}, {m4[5], 16, false, m4[4]},
    };
    // An SPS sends 8x8 lists regardless of the transform flag, a PPS when its 8x8 transform is on.
    // Cb and Cr lists come with chroma_format_idc 3 alone, making 12 lists instead of 8. Intra and
    // inter alternate here, unlike in the 4x4 lists, hence the index order 0, 3, 1, 4, 2, 5.
    if (is_sps || transform_8x8) {
        lists.push_back({m8[0], 64, true, fallback8[0]});
        lists.push_back({m8[3], 64, false, fallback8[1]});
        if (sps->chroma_format_idc == 3) {
            lists.push_back({m8[1], 64, true, m8[0]});
            lists.push_back({m8[4], 64, false, m8[3]});
            lists.push_back({m8[2], 64, true, m8[1]});
            lists.push_back({m8[5], 64, false, m8[4]});
        }
    }
    // The rest of the set is unreadable once a list fails.
    for (const List& list : lists) {
        if (decode_scaling_list(gb, list.factors, list.size, list.intra, list.fallback) < 0) {
            return -1;
        }
    }
    return 1;
}

// Reads one hrd_parameters() block. The rates and sizes are decoded and dropped; the buffer count
// and the field lengths are kept. When both a NAL and a VCL block are present, the second
// overwrites the values of the first. A failure leaves the SPS's HRD fields unchanged.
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

// Works on an SPS that sps_dec has cleared and given its defaults, so an early return leaves the
// unread fields at those values. A truncated end is tolerated with 0; a negative result makes
// sps_dec reject the SPS.
int decode_vui_parameters(GetBitContext* gb, SPS* sps) {
    sps->aspect_ratio_info_present_flag = static_cast<int>(get_bits1(gb));
    if (sps->aspect_ratio_info_present_flag) {
        const uint32_t idc = get_bits(gb, 8);
        // 255 announces an explicit ratio; a value up to 16 picks a table entry, so 5 gives 40:33.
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
        // Stored plus one, so that 0 can stand for absent; WriteVui subtracts it again.
        sps->chroma_sample_loc_type_top = get_ue_golomb(gb) + 1;
        sps->chroma_sample_loc_type_bottom = get_ue_golomb(gb) + 1;
    }
    // The next bit is timing_info_present_flag. If it is set, 65 more bits have to follow, so with
    // fewer than 10 left the VUI breaks off here and the fields read so far are kept.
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
            // The timing is dropped, but fixed_frame_rate_flag is still in the stream and has to
            // be read to keep the position.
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
    // Values read past the end mean nothing, so the restriction is withdrawn and the reorder depth
    // goes back to 0.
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

// Names the profiles whose SPS carries chroma format, bit depth and scaling fields. sps_dec,
// pps_dec and x264_sps_write all branch on it; a wrong entry would make the decoder misread the
// fields behind that point.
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

// Expects the SPS bytes behind the NAL header, beginning at profile_idc. The structure is cleared
// and then filled as reading goes on, so after a negative result it may be partly filled and must
// not be used. strict decides whether fields that run past the end fail the call.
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

    // Defaults other than 0 for fields that the stream may not send: 24 is the inferred time
    // offset length, -1 marks an unsent range flag, 16 is the flat scaling factor and 2 means an
    // unspecified colour matrix. They must be set after the clearing above and before the parsing
    // below.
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
        // Later code relies on equal depths: pps_dec derives one QP offset from the luma depth and
        // uses it for the chroma tables too.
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
        const int ret = decode_scaling_matrices(&gb, sps, true, false, sps->scaling_matrix4,
                                                sps->scaling_matrix8);
        if (ret < 0) {
            printf("decode_scaling_matrices failed. ret %d\n", ret);
            return -7;
        }
        sps->scaling_matrix_present |= ret;
    } else {
        // Other profiles do not send these fields; the standard infers 4:2:0 with 8 bits.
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
        // Tested before the loop, because the cycle length decides how many entries of
        // offset_for_ref_frame are written.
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
    // The limit is INT_MAX / 2, so doubling the largest accepted count, 1073741822, still fits an
    // int.
    if (map_units >= 1073741823u) {
        printf("height overflow\n");
        return -13;
    }
    // With frame_mbs_only_flag 0 a map unit spans two macroblock rows: 34 units become 68 rows, or
    // 1088 luma lines.
    sps->mb_height = static_cast<int>(map_units) * (2 - sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag) sps->mb_aff = static_cast<int>(get_bits1(&gb));
    sps->direct_8x8_inference_flag = static_cast<int>(get_bits1(&gb));

    sps->crop = static_cast<int>(get_bits1(&gb));
    if (sps->crop) {
        const unsigned left = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned right = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned top = static_cast<unsigned>(get_ue_golomb(&gb));
        const unsigned bottom = static_cast<unsigned>(get_ue_golomb(&gb));
        // Crop offsets are sent in units of the chroma grid, doubled vertically when fields are
        // possible. For 4:2:0 with frame_mbs_only_flag 0, unit_y is 4, so a bottom offset of 2
        // cuts 1088 lines to 1080.
        const unsigned unit_x =
            (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
        const unsigned unit_y =
            (2 - sps->frame_mbs_only_flag) * (sps->chroma_format_idc == 1 ? 2 : 1);
        const unsigned coded_w = 16u * static_cast<unsigned>(sps->mb_width);
        const unsigned coded_h = 16u * static_cast<unsigned>(sps->mb_height);
        // 536870911 is INT_MAX / 4. Bounding each scaled offset by it first keeps the sums in the
        // last two tests from wrapping; those tests then make sure that at least one column and
        // one row remain.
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
    // When no aspect ratio is sent, 0:0 becomes 0:1, so that the ratio can be divided out.
    if (sps->sar_den == 0) sps->sar_den = 1;
    return 0;
}

namespace {

// QPc for qPI 30 to 51 (Table 8-15); below 30 QPc equals qPI.
constexpr uint8_t kChromaQpAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// normAdjust4x4 and normAdjust8x8 of clause 8.5.9, by QP' % 6.
constexpr uint8_t kNormAdjust4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                          {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr uint8_t kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                          {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                          {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Picks the table column for row i and column j: both even, both odd, or mixed.
int NormAdjust4x4(int m, int i, int j) {
    if (i % 2 == 0 && j % 2 == 0) return kNormAdjust4x4[m][0];
    if (i % 2 == 1 && j % 2 == 1) return kNormAdjust4x4[m][1];
    return kNormAdjust4x4[m][2];
}

// The pattern repeats every four rows and columns. Positions (0,0), (1,1), (2,2), (0,1), (0,2) and
// (1,2) give columns 0 to 5 in turn. The last return takes what no test catches: one odd index
// with one that is 2 modulo 4.
int NormAdjust8x8(int m, int i, int j) {
    if (i % 4 == 0 && j % 4 == 0) return kNormAdjust8x8[m][0];
    if (i % 2 == 1 && j % 2 == 1) return kNormAdjust8x8[m][1];
    if (i % 4 == 2 && j % 4 == 2) return kNormAdjust8x8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return kNormAdjust8x8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return kNormAdjust8x8[m][4];
    return kNormAdjust8x8[m][5];
}

// Fills a map from luma QP to chroma QP for each chroma component, both shifted up by qp_bd_offset
// so that the index starts at 0. With 8 bits, QP 40 and chroma offset 2 give qpi 42, table entry
// 12 and so 37. With 10 bits the shift is 12: index 0 with offset -2 gives -14, is clamped to -12
// and ends as 0.
void BuildQpTables(PPS* pps, int qp_bd_offset) {
    for (int t = 0; t < 2; ++t) {
        for (int qp = 0; qp <= QP_MAX_NUM; ++qp) {
            int qpi = qp - qp_bd_offset + pps->chroma_qp_index_offset[t];
            qpi = qpi < -qp_bd_offset ? -qp_bd_offset : (qpi > 51 ? 51 : qpi);
            const int qpc = qpi < 30 ? qpi : kChromaQpAbove29[qpi - 30];
            pps->chroma_qp_table[t][qp] = static_cast<uint8_t>(qpc + qp_bd_offset);
        }
    }
    pps->chroma_qp_diff = pps->chroma_qp_index_offset[0] != pps->chroma_qp_index_offset[1];
}

// Multiplies scaling factor, position weight and a power of two in advance for each list, QP and
// raster position. Six steps of QP double the result: QP 28 has m 4 and shift 4, so at position 0
// a flat factor of 16 gives 16 * 16 = 256, shifted to 4096.
void BuildDequantTables(PPS* pps) {
    for (int list = 0; list < 6; ++list) {
        for (int qp = 0; qp <= QP_MAX_NUM; ++qp) {
            const int m = qp % 6;
            const int shift = qp / 6;
            for (int pos = 0; pos < 16; ++pos) {
                const uint32_t scale = static_cast<uint32_t>(pps->scaling_matrix4[list][pos] *
                                                             NormAdjust4x4(m, pos / 4, pos % 4));
                pps->dequant4_coeff[list][qp][pos] = scale << shift;
            }
            for (int pos = 0; pos < 64; ++pos) {
                const uint32_t scale = static_cast<uint32_t>(pps->scaling_matrix8[list][pos] *
                                                             NormAdjust8x8(m, pos / 8, pos % 8));
                pps->dequant8_coeff[list][qp][pos] = scale << shift;
            }
        }
    }
}

}  // namespace

// The SPS that the PPS names must be decoded and stored first. Its lists and bit depth are worked
// into the PPS here, so a changed SPS affects these tables only once the PPS is decoded again. The
// tables are built last, after the chroma offsets have passed their range check; a negative result
// can leave the PPS partly filled.
int pps_dec(PPS* pps, const H264Context* h, const uint8_t* data, int length, int strict) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp;
    // more_rbsp_data() needs the stop bit found behind any trailing zero bytes.
    if (pps != nullptr && h != nullptr) {
        rbsp = RemoveNalEscapeAndInitBitContext(&gb, data, length, true);
    }
    if (!rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    std::memset(pps, 0, sizeof(*pps));
    pps->pps_id = static_cast<unsigned>(get_ue_golomb(&gb));
    if (pps->pps_id >= 256) {
        printf("pps_id %u out of range.\n", pps->pps_id);
        return -2;
    }
    pps->sps_id = static_cast<unsigned>(get_ue_golomb_31(&gb));
    if (pps->sps_id >= 32 || !h->sps_list[pps->sps_id]) {
        printf("sps_id %u out of range.\n", pps->sps_id);
        return -3;
    }
    const SPS* sps = h->sps_list[pps->sps_id].get();
    pps->cabac = static_cast<int>(get_bits1(&gb));
    pps->pic_order_present = static_cast<int>(get_bits1(&gb));
    pps->slice_group_count = get_ue_golomb(&gb) + 1;
    // More than one slice group would put a map description next in the stream, which is not
    // parsed here, so reading has to stop.
    if (pps->slice_group_count != 1) {
        printf("FMO not supported.\n");
        return -4;
    }
    pps->ref_count[0] = static_cast<unsigned>(get_ue_golomb(&gb) + 1);
    pps->ref_count[1] = static_cast<unsigned>(get_ue_golomb(&gb) + 1);
    // Fields may use up to 32 references; the slice parser applies the frame limit of 16 once it
    // knows the picture structure.
    if (pps->ref_count[0] - 1 > 31 || pps->ref_count[1] - 1 > 31) {
        printf("reference overflow (pps)\n");
        return -5;
    }
    pps->weighted_pred = static_cast<int>(get_bits1(&gb));
    pps->weighted_bipred_idc = static_cast<int>(get_bits(&gb, 2));
    // Each bit above 8 extends the QP range downward by 6: for 10 bits, init_qp may go down to
    // -12.
    const int qp_bd_offset = 6 * (sps->bit_depth_luma - 8);
    pps->init_qp = get_se_golomb(&gb) + 26;
    pps->init_qs = get_se_golomb(&gb) + 26;
    if (pps->init_qp < -qp_bd_offset || pps->init_qp > 51 || pps->init_qs < 0 ||
        pps->init_qs > 51) {
        printf("pic_init_qp %d or pic_init_qs %d out of range\n", pps->init_qp, pps->init_qs);
        return -6;
    }
    pps->chroma_qp_index_offset[0] = get_se_golomb(&gb);
    pps->deblocking_filter_parameters_present = static_cast<int>(get_bits1(&gb));
    pps->constrained_intra_pred = static_cast<int>(get_bits1(&gb));
    pps->redundant_pic_cnt_present = static_cast<int>(get_bits1(&gb));

    // Starting values for what the optional tail may not send: the SPS's lists, and the first
    // chroma offset for the second component. They must be set before the tail is parsed, since
    // decode_scaling_matrices leaves unread lists alone.
    std::memcpy(pps->scaling_matrix4, sps->scaling_matrix4, sizeof(pps->scaling_matrix4));
    std::memcpy(pps->scaling_matrix8, sps->scaling_matrix8, sizeof(pps->scaling_matrix8));
    pps->chroma_qp_index_offset[1] = pps->chroma_qp_index_offset[0];
    // The tail has no flag of its own; bits left over at this point tell that it is there.
    if (get_bits_left(&gb) > 0 && IsHighProfile(sps->profile_idc)) {
        pps->transform_8x8_mode = static_cast<int>(get_bits1(&gb));
        const int ret = decode_scaling_matrices(&gb, sps, false, pps->transform_8x8_mode != 0,
                                                pps->scaling_matrix4, pps->scaling_matrix8);
        if (ret < 0) {
            printf("decode_scaling_matrices failed. ret %d\n", ret);
            return -8;
        }
        pps->pic_scaling_matrix_present = ret;
        pps->chroma_qp_index_offset[1] = get_se_golomb(&gb);
    }
    for (int offset : pps->chroma_qp_index_offset) {
        if (offset < -12 || offset > 12) {
            printf("chroma_qp_index_offset %d out of range\n", offset);
            return -7;
        }
    }
    if (strict && get_bits_left(&gb) < 0) return -9;
    BuildQpTables(pps, qp_bd_offset);
    BuildDequantTables(pps);
    return 0;
}

// Inserts a 3 where two zero bytes would be followed by a byte of 0 to 3, so that no start code
// can appear inside the unit. 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00
// 00. dst needs room for length plus half of it and must not overlap src, because writing runs
// ahead of reading. Returns the number of bytes written.
int nal_add_escape(uint8_t* dst, const uint8_t* src, int length) {
    int j = 0;
    int zeros = 0;
    for (int i = 0; i < length; ++i) {
        if (zeros >= 2 && src[i] <= 3) {
            dst[j++] = 3;
            zeros = 0;
        }
        dst[j++] = src[i];
        zeros = src[i] == 0 ? zeros + 1 : 0;
    }
    return j;
}

namespace {

// In bytes, for the SPS before escaping. An SPS that does not fit makes x264_sps_write return 0.
constexpr int kSpsBitBufferSize = 256;
// Escaping adds at most one byte per two bytes of the RBSP.
constexpr int kSpsEscapedSize = kSpsBitBufferSize + kSpsBitBufferSize / 2;

bool IsConstrainedProfile(int profile_idc) {
    return profile_idc == 66 || profile_idc == 77 || profile_idc == 88;
}

// False for a value that has no ue(v) code.
bool WriteUe(bs_s* s, int64_t value) {
    // The upper limit is 2^32 - 2, the largest ue(v) code number. The 64-bit parameter keeps a
    // negative int field negative, so it is refused instead of being written as a huge number.
    if (value < 0 || value > 4294967294LL) return false;
    bs_write_ue(s, static_cast<uint32_t>(value));
    return true;
}

// False for the one int32 value whose se(v) code needs a 33-bit code number.
bool WriteSe(bs_s* s, int value) {
    if (value == INT32_MIN) return false;
    bs_write_se(s, value);
    return true;
}

// Counterpart of decode_vui_parameters and bound to its field order. False means that a value has
// no code or that HRD parameters are present; the bits written until then are of no use and
// x264_sps_write gives up.
bool WriteVui(bs_s* s, const SPS* sps) {
    bs_write1(s, static_cast<uint32_t>(sps->aspect_ratio_info_present_flag));
    if (sps->aspect_ratio_info_present_flag) {
        // Looks for the pair in the table and ends at the first match, so 40:33 is written as 5. A
        // pair not listed, such as 1:2, keeps 255 and is followed by both numbers in 16 bits each.
        int idc = 255;
        for (int i = 0; i < 17 && idc == 255; ++i) {
            if (kSampleAspectRatios[i][0] == sps->sar_num &&
                kSampleAspectRatios[i][1] == sps->sar_den) {
                idc = i;
            }
        }
        bs_write(s, 8, static_cast<uint32_t>(idc));
        if (idc == 255) {
            bs_write(s, 16, static_cast<uint32_t>(sps->sar_num));
            bs_write(s, 16, static_cast<uint32_t>(sps->sar_den));
        }
    }
    bs_write1(s, static_cast<uint32_t>(sps->overscan_info_present_flag));
    if (sps->overscan_info_present_flag) {
        bs_write1(s, static_cast<uint32_t>(sps->overscan_appropriate_flag));
    }
    bs_write1(s, static_cast<uint32_t>(sps->video_signal_type_present_flag));
    if (sps->video_signal_type_present_flag) {
        bs_write(s, 3, static_cast<uint32_t>(sps->video_format));
        bs_write1(s, static_cast<uint32_t>(sps->full_range));
        bs_write1(s, static_cast<uint32_t>(sps->colour_description_present_flag));
        if (sps->colour_description_present_flag) {
            bs_write(s, 8, static_cast<uint32_t>(sps->color_primaries));
            bs_write(s, 8, static_cast<uint32_t>(sps->color_trc));
            bs_write(s, 8, static_cast<uint32_t>(sps->colorspace));
        }
    }
    bs_write1(s, static_cast<uint32_t>(sps->chroma_location_info_present_flag));
    if (sps->chroma_location_info_present_flag &&
        (!WriteUe(s, sps->chroma_sample_loc_type_top - 1) ||
         !WriteUe(s, sps->chroma_sample_loc_type_bottom - 1))) {
        return false;
    }
    bs_write1(s, static_cast<uint32_t>(sps->timing_info_present_flag));
    if (sps->timing_info_present_flag) {
        bs_write32(s, sps->num_units_in_tick);
        bs_write32(s, sps->time_scale);
        bs_write1(s, static_cast<uint32_t>(sps->fixed_frame_rate_flag));
    }
    // decode_hrd_parameters drops the rate and size of each buffer, so the block could not be
    // written back.
    if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag) {
        printf("not support hrd.\n");
        return false;
    }
    // The NAL and VCL HRD flags. With both at 0, low_delay_hrd_flag is absent and
    // pic_struct_present_flag follows at once.
    bs_write1(s, 0);
    bs_write1(s, 0);
    bs_write1(s, static_cast<uint32_t>(sps->pic_struct_present_flag));
    bs_write1(s, static_cast<uint32_t>(sps->bitstream_restriction_flag));
    if (sps->bitstream_restriction_flag) {
        bs_write1(s, static_cast<uint32_t>(sps->motion_vectors_over_pic_boundaries_flag));
        for (int v : {sps->max_bytes_per_pic_denom, sps->max_bits_per_mb_denom,
                      sps->log2_max_mv_length_horizontal, sps->log2_max_mv_length_vertical,
                      sps->num_reorder_frames, sps->max_dec_frame_buffering}) {
            if (!WriteUe(s, v)) return false;
        }
    }
    return true;
}

// Writes the SPS RBSP of clause 7.3.2.1.1; returns its byte count, 0 when it cannot be written.
int x264_sps_write(bs_s* s, const SPS* sps) {
    // Single writes are not tested for a full buffer; the overflow test at the end covers them
    // all. A false from WriteUe or WriteSe is a different matter: that value has no code.
    bs_write(s, 8, static_cast<uint32_t>(sps->profile_idc));
    for (int flag : sps->constraint_set_flags) bs_write1(s, static_cast<uint32_t>(flag));
    bs_write(s, 2, 0);
    bs_write(s, 8, static_cast<uint32_t>(sps->level_idc));
    if (!WriteUe(s, sps->sps_id)) return 0;
    if (IsHighProfile(sps->profile_idc)) {
        if (!WriteUe(s, sps->chroma_format_idc)) return 0;
        if (sps->chroma_format_idc == 3) {
            bs_write1(s, static_cast<uint32_t>(sps->residual_color_transform_flag));
        }
        if (!WriteUe(s, sps->bit_depth_luma - 8) || !WriteUe(s, sps->bit_depth_chroma - 8)) {
            return 0;
        }
        bs_write1(s, static_cast<uint32_t>(sps->transform_bypass));
        // Writing the flag as 0 would silently drop the matrices from the stream.
        if (sps->scaling_matrix_present != 0) {
            printf("sps_enc not support scaling_matrix_present != 0.\n");
            return 0;
        }
        bs_write1(s, 0);
    } else if (!IsConstrainedProfile(sps->profile_idc)) {
        printf("unknown sps->profile_idc %d\n", sps->profile_idc);
    }
    if (!WriteUe(s, sps->log2_max_frame_num - 4) || !WriteUe(s, sps->poc_type)) return 0;
    if (sps->poc_type == 0) {
        if (!WriteUe(s, sps->log2_max_poc_lsb - 4)) return 0;
    } else if (sps->poc_type == 1) {
        bs_write1(s, static_cast<uint32_t>(sps->delta_pic_order_always_zero_flag));
        if (!WriteSe(s, sps->offset_for_non_ref_pic) ||
            !WriteSe(s, sps->offset_for_top_to_bottom_field)) {
            return 0;
        }
        if (sps->poc_cycle_length < 0 || sps->poc_cycle_length > 255) return 0;
        bs_write_ue(s, static_cast<uint32_t>(sps->poc_cycle_length));
        for (int i = 0; i < sps->poc_cycle_length; ++i) {
            bs_write_se(s, sps->offset_for_ref_frame[i]);
        }
    }
    if (!WriteUe(s, sps->ref_frame_count)) return 0;
    bs_write1(s, static_cast<uint32_t>(sps->gaps_in_frame_num_allowed_flag));
    // Undoes the doubling done in sps_dec: 68 rows with factor 2 are written as 33. A
    // frame_mbs_only_flag other than 0 or 1 fails here, and so does an odd mb_height when fields
    // are possible.
    const int field_factor = 2 - sps->frame_mbs_only_flag;
    if (field_factor < 1 || field_factor > 2 || sps->mb_height % field_factor != 0) return 0;
    if (!WriteUe(s, sps->mb_width - 1) || !WriteUe(s, sps->mb_height / field_factor - 1)) {
        return 0;
    }
    bs_write1(s, static_cast<uint32_t>(sps->frame_mbs_only_flag));
    if (!sps->frame_mbs_only_flag) bs_write1(s, static_cast<uint32_t>(sps->mb_aff));
    bs_write1(s, static_cast<uint32_t>(sps->direct_8x8_inference_flag));
    bs_write1(s, static_cast<uint32_t>(sps->crop));
    if (sps->crop) {
        const int unit_x = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
        const int unit_y = field_factor * (sps->chroma_format_idc == 1 ? 2 : 1);
        const int crops[4][2] = {{sps->crop_left, unit_x},
                                 {sps->crop_right, unit_x},
                                 {sps->crop_top, unit_y},
                                 {sps->crop_bottom, unit_y}};
        for (const auto& crop : crops) {
            // A crop of 8 lines with unit 4 is written as 2; 6 lines cannot be expressed in that
            // unit and fail.
            if (crop[0] % crop[1] != 0 || !WriteUe(s, crop[0] / crop[1])) return 0;
        }
    }
    bs_write1(s, static_cast<uint32_t>(sps->vui_parameters_present_flag));
    if (sps->vui_parameters_present_flag && !WriteVui(s, sps)) return 0;
    // The stop bit and the alignment make the bit count a multiple of 8, and the flush has to come
    // before the bytes are used.
    bs_rbsp_trailing(s);
    bs_flush(s);
    if (s->overflow) return 0;
    return bs_pos(s) / 8;
}

}  // namespace

// Produces an escaped SPS that begins at profile_idc; the NAL header and start code are left to
// the caller. The SPS is built on the stack and then escaped into a heap buffer that the caller
// comes to own. buffer and length are set on success alone; -1 means that the SPS is null or
// cannot be written, -2 that the allocation failed.
int sps_enc(std::unique_ptr<uint8_t[]>* buffer, int* length, const SPS* sps) {
    uint8_t rbsp[kSpsBitBufferSize];
    bs_s s;
    bs_init(&s, rbsp, kSpsBitBufferSize);
    const int written = sps != nullptr ? x264_sps_write(&s, sps) : 0;
    if (written <= 0) {
        printf("x264_sps_write failed.\n");
        return -1;
    }
    // Allocated for the worst case, so that nal_add_escape cannot run past the end; length then
    // reports the bytes in use.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kSpsEscapedSize]);
    if (!out) {
        printf("malloc failed.\n");
        return -2;
    }
    *length = nal_add_escape(out.get(), rbsp, written);
    *buffer = std::move(out);
    return 0;
}

}  // namespace kelvo
