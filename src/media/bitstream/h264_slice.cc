/*
 * Reads an H.264 slice header up to its reference marking and works out the picture order count
 * (POC) of the slice. The PPS named in the header leads to the SPS, and both decide which fields
 * follow and how wide they are. Sections whose content is not kept are still decoded, so that the
 * fields behind them can be found. POC state lives in the H264Context and passes from picture to
 * picture, so the slices of a stream must arrive in decoding order. A header that fails leaves
 * that state untouched.
 */
#include "media/bitstream/h264_slice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

constexpr int kSliceP = 0;
constexpr int kSliceB = 1;
constexpr int kSliceSP = 3;
// More operations than this cannot occur in one dec_ref_pic_marking() of a conforming stream.
constexpr int kMaxMmcoCount = 66;

// The state that the next picture's POC needs is known only once the last picture ends.
void CommitLastPicture(H264Context* h) {
    // A non-reference picture leaves the previous POC msb and lsb as they are, because the next
    // POC is predicted from the last reference picture.
    const H264LastPicture& last = h->last_pic;
    if (!last.valid) return;
    H264POCContext& pc = h->poc;
    if (last.reference) {
        if (last.mmco_reset) {
            // Operation 5 moves the picture's POC to 0: a frame keeps the distance of its
            // top field to the smaller of its two field POCs.
            pc.prev_poc_msb = 0;
            // Field POCs of 20 and 21 give 0 here; 21 and 20 give 1.
            pc.prev_poc_lsb =
                last.picture_structure == PICT_FRAME
                    ? last.field_poc[0] - std::min(last.field_poc[0], last.field_poc[1])
                    : 0;
        } else {
            pc.prev_poc_msb = last.poc_msb;
            pc.prev_poc_lsb = last.poc_lsb;
        }
    }
    // Taken over from non-reference pictures too, as a frame_num wrap is detected against the
    // picture just before, whatever its kind.
    pc.prev_frame_num_offset = last.mmco_reset ? 0 : last.frame_num_offset;
    pc.prev_frame_num = last.mmco_reset ? 0 : last.frame_num;
}

// Steps over ref_pic_list_modification(), which has one list for P and SP slices and two for B.
// The operations are not stored, but their codes vary in length, so they must be decoded to reach
// the weight table and the marking behind them.
bool SkipRefPicListModification(GetBitContext* gb, const H264SliceContext* sl) {
    const int lists = sl->slice_type == kSliceB ? 2 : 1;
    for (int list = 0; list < lists; ++list) {
        if (!get_bits1(gb)) continue;
        for (unsigned n = 0;; ++n) {
            const unsigned idc = static_cast<unsigned>(get_ue_golomb_31(gb));
            if (idc == 3) break;
            // With ref_count 1, one operation may come and idc 3 must follow. The bits-left test
            // ends the loop on a truncated header.
            if (idc > 2 || n >= sl->ref_count[list] || get_bits_left(gb) < 0) {
                printf("illegal modification_of_pic_nums_idc %u\n", idc);
                return false;
            }
            get_ue_golomb_long(gb);
        }
    }
    return true;
}

bool SkipPredWeightTable(GetBitContext* gb, const H264SliceContext* sl, const SPS* sps) {
    // The casts turn a negative result into a large number, so the test against 7 covers both
    // ends. Monochrome has no chroma denominator, and the 0 used instead passes.
    const unsigned luma_log2 = static_cast<unsigned>(get_ue_golomb(gb));
    const bool chroma = sps->chroma_format_idc != 0;
    const unsigned chroma_log2 = chroma ? static_cast<unsigned>(get_ue_golomb(gb)) : 0;
    if (luma_log2 > 7 || chroma_log2 > 7) {
        printf("log2_weight_denom %u/%u is out of range\n", luma_log2, chroma_log2);
        return false;
    }
    const int lists = sl->slice_type == kSliceB ? 2 : 1;
    for (int list = 0; list < lists; ++list) {
        for (unsigned i = 0; i < sl->ref_count[list]; ++i) {
            if (get_bits1(gb)) {
                get_se_golomb(gb);
                get_se_golomb(gb);
            }
            if (chroma && get_bits1(gb)) {
                for (int j = 0; j < 4; ++j) get_se_golomb(gb);
            }
        }
    }
    return true;
}

// Keeps one fact from dec_ref_pic_marking(): whether operation 5 occurs, which CommitLastPicture
// needs for the next picture's POC. The operands are decoded and dropped, because an operand left
// unread would be taken for the next operation.
bool ReadDecRefPicMarking(GetBitContext* gb, H264SliceContext* sl) {
    if (sl->nal_unit_type == 5) {
        skip_bits(gb, 2);  // no_output_of_prior_pics_flag, long_term_reference_flag
        return true;
    }
    if (!get_bits1(gb)) return true;
    for (int n = 0;; ++n) {
        const int op = get_ue_golomb_31(gb);
        if (op == 0) break;
        if (op > 6 || n >= kMaxMmcoCount || get_bits_left(gb) < 0) {
            printf("illegal memory management control operation %d\n", op);
            return false;
        }
        // Operation 3 passes two of these tests and so reads two operands, the picture number
        // difference first; operation 5 has none.
        if (op == 1 || op == 3) get_ue_golomb_long(gb);  // difference_of_pic_nums_minus1
        if (op == 2) get_ue_golomb_long(gb);             // long_term_pic_num
        if (op == 3 || op == 6) get_ue_golomb_long(gb);  // long_term_frame_idx
        if (op == 4) get_ue_golomb_long(gb);             // max_long_term_frame_idx_plus1
        if (op == 5) sl->mmco_reset = 1;
    }
    return true;
}

}  // namespace

// Unwraps frame_num, derives both field POCs by the SPS's POC type, then hands out those the
// picture holds. The prev_ values are read but not changed, so another slice of the same picture
// gets the same POC.
int ff_h264_init_poc(int pic_field_poc[2], int* pic_poc, const SPS* sps, H264POCContext* pc,
                     int picture_structure, int nal_ref_idc) {
    // 64-bit sums: the offsets of a crafted SPS times a large cycle count overflow 32 bits.
    const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
    int64_t frame_num_offset = pc->prev_frame_num_offset;
    // frame_num counts modulo max_frame_num, so a drop means that it wrapped: with 4 bits, 15
    // followed by 0 adds 16 to the offset.
    if (pc->prev_frame_num > pc->frame_num) frame_num_offset += max_frame_num;
    pc->frame_num_offset = static_cast<int>(frame_num_offset);
    int64_t field_poc[2];
    switch (sps->poc_type) {
        case 0: {
            const int max_lsb = 1 << sps->log2_max_poc_lsb;
            int64_t msb = pc->prev_poc_msb;
            // The lsb is taken to have moved by no more than half its range. With max_lsb 16 and a
            // previous msb of 0, going from 14 to 2 is a step forward over the wrap and gives 16 +
            // 2 = 18; going from 2 to 14 is a step back and gives -16 + 14 = -2.
            if (pc->poc_lsb < pc->prev_poc_lsb && pc->prev_poc_lsb - pc->poc_lsb >= max_lsb / 2) {
                msb += max_lsb;
            } else if (pc->poc_lsb > pc->prev_poc_lsb &&
                       pc->poc_lsb - pc->prev_poc_lsb > max_lsb / 2) {
                msb -= max_lsb;
            }
            pc->poc_msb = static_cast<int>(msb);
            field_poc[0] = field_poc[1] = msb + pc->poc_lsb;
            if (picture_structure == PICT_FRAME) field_poc[1] += pc->delta_poc_bottom;
            break;
        }
        case 1: {
            const int cycle = sps->poc_cycle_length;
            // A cycle length of 0 gives 0 here, which also skips the division by it below.
            int64_t abs_frame_num = cycle != 0 ? frame_num_offset + pc->frame_num : 0;
            if (nal_ref_idc == 0 && abs_frame_num > 0) --abs_frame_num;
            int64_t expected = 0;
            if (abs_frame_num > 0) {
                int64_t delta_per_cycle = 0;
                for (int i = 0; i < cycle; ++i) delta_per_cycle += sps->offset_for_ref_frame[i];
                // With offsets {2, 4} and abs_frame_num 3, one whole cycle gives 6 and in_cycle 0
                // adds the first offset, so expected is 8.
                const int64_t cycle_count = (abs_frame_num - 1) / cycle;
                const int64_t in_cycle = (abs_frame_num - 1) % cycle;
                expected = cycle_count * delta_per_cycle;
                for (int64_t i = 0; i <= in_cycle; ++i) expected += sps->offset_for_ref_frame[i];
            }
            if (nal_ref_idc == 0) expected += sps->offset_for_non_ref_pic;
            field_poc[0] = expected + pc->delta_poc[0];
            field_poc[1] = field_poc[0] + sps->offset_for_top_to_bottom_field;
            if (picture_structure == PICT_FRAME) field_poc[1] += pc->delta_poc[1];
            break;
        }
        case 2: {
            // An IDR picture has frame num offset and frame_num 0, so it gets 0 here too.
            int64_t poc = 2 * (frame_num_offset + pc->frame_num);
            if (nal_ref_idc == 0) --poc;
            field_poc[0] = field_poc[1] = poc;
            break;
        }
        default:
            return -1;
    }
    if (picture_structure != PICT_BOTTOM_FIELD) pic_field_poc[0] = static_cast<int>(field_poc[0]);
    if (picture_structure != PICT_TOP_FIELD) pic_field_poc[1] = static_cast<int>(field_poc[1]);
    if (picture_structure == PICT_FRAME) {
        *pic_poc = std::min(pic_field_poc[0], pic_field_poc[1]);
    } else {
        *pic_poc = pic_field_poc[picture_structure == PICT_BOTTOM_FIELD ? 1 : 0];
    }
    return 0;
}

// The NAL type and ref_idc come from the NalUnit, so the payload has to begin behind the header
// byte, at first_mb_in_slice. The slice context is cleared before reading, so a field that the
// header leaves out, such as delta_poc_bottom, reads as 0.
int h264_slice_header_parse(H2645Parse* pkt, H264SliceContext* sl, H264Context* h,
                            const NalUnit& nal) {
    if (pkt != nullptr && sl != nullptr && h != nullptr && nal.payload != nullptr) {
        pkt->rbsp =
            RemoveNalEscapeAndInitBitContext(&pkt->gb, nal.payload, nal.payload_size, false);
    }
    if (pkt == nullptr || !pkt->rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    if (nal.nal_type != 1 && nal.nal_type != 5) {
        printf("nal unit type %d is not a slice\n", nal.nal_type);
        return -2;
    }
    GetBitContext* gb = &pkt->gb;
    std::memset(sl, 0, sizeof(*sl));
    sl->nal_unit_type = nal.nal_type;
    sl->nal_ref_idc = nal.ref_idc;
    const bool idr = nal.nal_type == 5;

    sl->first_mb_addr = get_ue_golomb_long(gb);
    unsigned slice_type = static_cast<unsigned>(get_ue_golomb_31(gb));
    if (slice_type > 9) {
        printf("slice type %u too large\n", slice_type);
        return -3;
    }
    if (slice_type > 4) {
        slice_type -= 5;
        sl->slice_type_fixed = 1;
    }
    sl->slice_type = static_cast<int>(slice_type);
    sl->pps_id = static_cast<unsigned>(get_ue_golomb(gb));
    if (sl->pps_id >= 256 || !h->pps_list[sl->pps_id]) {
        printf("non-existing PPS %u referenced\n", sl->pps_id);
        return -4;
    }
    const PPS* pps = h->pps_list[sl->pps_id].get();
    if (!h->sps_list[pps->sps_id]) {
        printf("non-existing SPS %u referenced\n", pps->sps_id);
        return -5;
    }
    const SPS* sps = h->sps_list[pps->sps_id].get();

    if (sps->residual_color_transform_flag) skip_bits(gb, 2);  // colour_plane_id
    sl->frame_num = static_cast<int>(get_bits(gb, sps->log2_max_frame_num));
    sl->picture_structure = PICT_FRAME;
    if (!sps->frame_mbs_only_flag && get_bits1(gb)) {
        sl->picture_structure = get_bits1(gb) ? PICT_BOTTOM_FIELD : PICT_TOP_FIELD;
    }
    if (idr) sl->idr_pic_id = get_ue_golomb_long(gb);
    const bool frame = sl->picture_structure == PICT_FRAME;
    if (sps->poc_type == 0) {
        sl->poc_lsb = static_cast<int>(get_bits(gb, sps->log2_max_poc_lsb));
        if (pps->pic_order_present && frame) sl->delta_poc_bottom = get_se_golomb(gb);
    }
    if (sps->poc_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        sl->delta_poc[0] = get_se_golomb(gb);
        if (pps->pic_order_present && frame) sl->delta_poc[1] = get_se_golomb(gb);
    }
    if (pps->redundant_pic_cnt_present) sl->redundant_pic_count = get_ue_golomb(gb);
    if (sl->slice_type == kSliceB) sl->direct_spatial_mv_pred = static_cast<int>(get_bits1(gb));

    const bool inter =
        sl->slice_type == kSliceP || sl->slice_type == kSliceSP || sl->slice_type == kSliceB;
    if (inter) {
        sl->ref_count[0] = pps->ref_count[0];
        sl->ref_count[1] = sl->slice_type == kSliceB ? pps->ref_count[1] : 0;
        if (get_bits1(gb)) {  // num_ref_idx_active_override_flag
            sl->ref_count[0] = get_ue_golomb_long(gb) + 1;
            if (sl->slice_type == kSliceB) sl->ref_count[1] = get_ue_golomb_long(gb) + 1;
        }
        const unsigned max_refs = frame ? 16 : 32;
        const bool b = sl->slice_type == kSliceB;
        // Subtracting first makes a count that wrapped to 0 fail as well. List 1 is tested for B
        // slices alone, since its 0 in other slices would wrap too.
        if (sl->ref_count[0] - 1 >= max_refs || (b && sl->ref_count[1] - 1 >= max_refs)) {
            printf("reference overflow %u %u > %u\n", sl->ref_count[0], sl->ref_count[1], max_refs);
            return -6;
        }
        if (!SkipRefPicListModification(gb, sl)) return -7;
    }
    // weighted_bipred_idc 2 derives its weights from POC distances and sends no table, so just the
    // value 1 counts.
    const bool weighted =
        (pps->weighted_pred && (sl->slice_type == kSliceP || sl->slice_type == kSliceSP)) ||
        (pps->weighted_bipred_idc == 1 && sl->slice_type == kSliceB);
    if (weighted && !SkipPredWeightTable(gb, sl, sps)) return -8;
    if (sl->nal_ref_idc != 0 && !ReadDecRefPicMarking(gb, sl)) return -9;
    // Catches fields read from beyond the end, and must stay ahead of the state changes below.
    if (get_bits_left(gb) < 0) {
        printf("slice header overread\n");
        return -10;
    }

    // The stored picture is folded in first and an IDR picture then clears the result. In the
    // reverse order an IDR picture would start from the old picture's values.
    if (sl->first_mb_addr == 0) CommitLastPicture(h);
    H264POCContext& pc = h->poc;
    if (idr && sl->first_mb_addr == 0) {
        pc.prev_poc_msb = 0;
        pc.prev_poc_lsb = 0;
        pc.prev_frame_num_offset = 0;
        pc.prev_frame_num = 0;
    }
    pc.frame_num = sl->frame_num;
    pc.poc_lsb = sl->poc_lsb;
    pc.delta_poc_bottom = sl->delta_poc_bottom;
    pc.delta_poc[0] = sl->delta_poc[0];
    pc.delta_poc[1] = sl->delta_poc[1];
    ff_h264_init_poc(sl->field_poc, &sl->poc, sps, &pc, sl->picture_structure, sl->nal_ref_idc);

    // Each slice overwrites this record, so when the next picture starts it describes the last
    // slice parsed. field_poc is kept as it was before operation 5, which CommitLastPicture needs
    // for its subtraction.
    H264LastPicture& last = h->last_pic;
    last.valid = true;
    last.reference = sl->nal_ref_idc != 0;
    last.mmco_reset = sl->mmco_reset != 0;
    last.picture_structure = sl->picture_structure;
    last.poc_msb = pc.poc_msb;
    last.poc_lsb = pc.poc_lsb;
    last.frame_num = pc.frame_num;
    last.frame_num_offset = pc.frame_num_offset;
    last.field_poc[0] = sl->field_poc[0];
    last.field_poc[1] = sl->field_poc[1];
    return 0;
}

}  // namespace kelvo
