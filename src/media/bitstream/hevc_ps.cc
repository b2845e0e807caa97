/*
 * Parses HEVC video, sequence and picture parameter sets from NAL unit bytes into structs and
 * files each accepted one under its id in HEVCParamSets. The order matters: an SPS is refused
 * until its VPS is stored, and a PPS until its SPS is, because PPS limits and tile sizes are
 * computed from SPS fields. One bit reader is handed through the helpers, so each must consume
 * exactly the bits of its syntax, even for values it throws away. Storing into the list is the
 * last step, so a parse that returns a negative code leaves the lists unchanged.
 */
#include "media/bitstream/hevc_ps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "media/bitstream/bit_reader.h"
#include "media/bitstream/scan_tables.h"

namespace kelvo {

namespace {

// Both default lists are in coding order, not raster order: set_default_scaling_list_data writes
// entry i to position scan[i]. This one serves matrices 0 to 2, the other matrices 3 to 5.
constexpr uint8_t kDefaultScalingListIntra[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
constexpr uint8_t kDefaultScalingListInter[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Table E-1; index 0 is unspecified and reads as 0:1.
constexpr int kSampleAspectRatios[17][2] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Coded sizes above this are refused before the CTB arithmetic; no level comes close.
constexpr uint32_t kMaxCodedDimension = 65535;

// Window offsets are coded in chroma sample units, and these two factors turn them into luma
// samples. 4:2:0 (1) halves both directions and 4:2:2 (2) only the width; monochrome (0) and 4:4:4
// (3) give 1. A 4:2:0 picture coded 1088 lines high with a bottom offset of 4 therefore loses 8
// lines and shows 1080.
int SubWidthC(int chroma_format_idc) {
    return chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
}
int SubHeightC(int chroma_format_idc) { return chroma_format_idc == 1 ? 2 : 1; }

// Offsets come from 32-bit Exp-Golomb codes; saturate rather than wrap so that the
// cropping check sees them as invalid.
uint32_t ScaledOffset(uint32_t value, int scale) {
    // The product is formed in 64 bits so that overflow can be seen: 2147483648 times 2 is
    // 4294967296, which comes back as 4294967295 instead of wrapping to 0 and looking like no
    // cropping at all.
    const uint64_t scaled = uint64_t{value} * static_cast<uint64_t>(scale);
    return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

// Joins the conformance and default display window offsets. An offset that ScaledOffset has
// already saturated stays at the maximum here, so the cropping check in hevc_decode_sps still
// rejects it.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
    const uint64_t sum = uint64_t{a} + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// Unsigned Exp-Golomb codes span the full 32 bits, more than an int can hold. Saturating keeps a
// huge code huge, where a plain cast could make it negative and let it slip under an upper limit.
int ClampToInt(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

// Reads the 88 bits shared by the general profile and every sub-layer profile. The level is not
// among them: parse_ptl reads it afterwards, since for a sub-layer it has a presence flag of its
// own.
int decode_profile_tier_level(GetBitContext* gb, PTLCommon* ptl) {
    // The sum mirrors the reads below: profile space, tier, profile, 32 compatibility flags, 4
    // source flags and 44 skipped bits. Checking once up front means none of these reads needs a
    // check of its own.
    if (get_bits_left(gb) < 2 + 1 + 5 + 32 + 4 + 44) return -7;
    ptl->profile_space = static_cast<uint8_t>(get_bits(gb, 2));
    ptl->tier_flag = static_cast<uint8_t>(get_bits1(gb));
    ptl->profile_idc = static_cast<uint8_t>(get_bits(gb, 5));
    // The message reports the profile as coded. A coded 0 is printed as unknown even if the
    // compatibility flags below then supply a profile.
    switch (ptl->profile_idc) {
        case 1:
            printf("Main profile bitstream\n");
            break;
        case 2:
            printf("Main 10 profile bitstream\n");
            break;
        case 3:
            printf("Main Still Picture profile bitstream\n");
            break;
        case 4:
            printf("Range Extension profile bitstream\n");
            break;
        default:
            printf("Unknown HEVC profile: %d\n", ptl->profile_idc);
            break;
    }
    for (int j = 0; j < 32; ++j) {
        ptl->profile_compatibility_flag[j] = static_cast<uint8_t>(get_bits1(gb));
        // With a coded profile of 0, the lowest compatibility flag above 0 that is set becomes the
        // profile. Once profile_idc is non-zero the test fails for the remaining flags, so flags 2
        // and 3 both set give 2. All 32 flags are still read to keep the bit position right.
        if (ptl->profile_idc == 0 && j > 0 && ptl->profile_compatibility_flag[j]) {
            ptl->profile_idc = static_cast<uint8_t>(j);
        }
    }
    ptl->progressive_source_flag = static_cast<uint8_t>(get_bits1(gb));
    ptl->interlaced_source_flag = static_cast<uint8_t>(get_bits1(gb));
    ptl->non_packed_constraint_flag = static_cast<uint8_t>(get_bits1(gb));
    ptl->frame_only_constraint_flag = static_cast<uint8_t>(get_bits1(gb));
    skip_bits(gb, 16);
    skip_bits(gb, 16);
    skip_bits(gb, 12);
    return 0;
}

// Reads the general profile and level, then whatever is present for each lower sub-layer. Both
// callers limit max_num_sub_layers to 7 first, so the sub-layer arrays are indexed up to 5 at
// most. The highest sub-layer has no entry, because the general values describe it.
int parse_ptl(GetBitContext* gb, PTL* ptl, int max_num_sub_layers) {
    if (decode_profile_tier_level(gb, &ptl->general_ptl) < 0 ||
        get_bits_left(gb) < 8 + (max_num_sub_layers > 1 ? 16 : 0)) {
        printf("PTL information too short\n");
        return -8;
    }
    ptl->general_ptl.level_idc = static_cast<uint8_t>(get_bits(gb, 8));
    for (int i = 0; i < max_num_sub_layers - 1; ++i) {
        ptl->sub_layer_profile_present_flag[i] = static_cast<uint8_t>(get_bits1(gb));
        ptl->sub_layer_level_present_flag[i] = static_cast<uint8_t>(get_bits1(gb));
    }
    // The presence flags are padded to eight pairs, but only if there is at least one lower
    // sub-layer. With 3 sub-layers, two pairs take 4 bits and this loop skips 12 more, which makes
    // up the 16 bits required by the length check above.
    if (max_num_sub_layers - 1 > 0) {
        for (int i = max_num_sub_layers - 1; i < 8; ++i) skip_bits(gb, 2);
    }
    for (int i = 0; i < max_num_sub_layers - 1; ++i) {
        if (ptl->sub_layer_profile_present_flag[i] &&
            decode_profile_tier_level(gb, &ptl->sub_layer_ptl[i]) < 0) {
            printf("PTL information for sublayer %i too short\n", i);
            return -9;
        }
        if (ptl->sub_layer_level_present_flag[i]) {
            if (get_bits_left(gb) < 8) {
                printf("Not enough data for sublayer %i level_idc\n", i);
                return -10;
            }
            ptl->sub_layer_ptl[i].level_idc = static_cast<uint8_t>(get_bits(gb, 8));
        }
    }
    return 0;
}

// Steps over one sub-layer's buffer entries, keeping nothing. Each entry has two codes, two more
// if sub-picture parameters are present, and one flag, so a wrong subpic_params_present would
// shift everything read after it.
void decode_sublayer_hrd(GetBitContext* gb, unsigned nb_cpb, int subpic_params_present) {
    for (unsigned i = 0; i < nb_cpb; ++i) {
        get_ue_golomb_long(gb);
        get_ue_golomb_long(gb);
        if (subpic_params_present) {
            get_ue_golomb_long(gb);
            get_ue_golomb_long(gb);
        }
        skip_bits1(gb);
    }
}

// Walks through the HRD syntax only to move the reader past it; no value is kept. The flags
// gathered from the common part decide how many bits the later parts occupy, so they must be read
// even though nothing is stored.
int decode_hrd(GetBitContext* gb, int common_inf_present, int max_sublayers) {
    int nal_params_present = 0;
    int vcl_params_present = 0;
    int subpic_params_present = 0;
    if (common_inf_present) {
        nal_params_present = static_cast<int>(get_bits1(gb));
        vcl_params_present = static_cast<int>(get_bits1(gb));
        if (nal_params_present || vcl_params_present) {
            subpic_params_present = static_cast<int>(get_bits1(gb));
            if (subpic_params_present) skip_bits(gb, 8 + 5 + 1 + 5);
            skip_bits(gb, 4 + 4);
            if (subpic_params_present) skip_bits(gb, 4);
            skip_bits(gb, 5 + 5 + 5);
        }
    }
    for (int i = 0; i < max_sublayers; ++i) {
        const uint32_t fixed_rate_general = get_bits1(gb);
        // This starts at 1 because a rate fixed in general is also fixed within the sequence, and
        // the second flag is then not coded. Only when the first flag is 0 is the second one read
        // from the stream.
        uint32_t fixed_rate_within_cvs = 1;
        uint32_t low_delay = 0;
        if (!fixed_rate_general) fixed_rate_within_cvs = get_bits1(gb);
        if (fixed_rate_within_cvs) {
            get_ue_golomb_long(gb);
        } else {
            low_delay = get_bits1(gb);
        }
        // A low-delay sub-layer does not code its buffer count, which then stays 1. Otherwise the
        // count is coded minus one, and the 64-bit sum keeps the largest code from wrapping to 0
        // before the limit of 32 is applied.
        uint64_t nb_cpb = 1;
        if (!low_delay) {
            nb_cpb = uint64_t{get_ue_golomb_long(gb)} + 1;
            if (nb_cpb < 1 || nb_cpb > 32) {
                printf("nb_cpb %d invalid\n", static_cast<int>(nb_cpb));
                return -11;
            }
        }
        if (nal_params_present) {
            decode_sublayer_hrd(gb, static_cast<unsigned>(nb_cpb), subpic_params_present);
        }
        if (vcl_params_present) {
            decode_sublayer_hrd(gb, static_cast<unsigned>(nb_cpb), subpic_params_present);
        }
    }
    return 0;
}

void map_pixel_format(HEVCSPS* sps) {
    sps->pixel_shift = sps->bit_depth > 8 ? 1 : 0;
    sps->hshift[0] = sps->vshift[0] = 0;
    sps->hshift[1] = sps->vshift[1] = 1;
    sps->hshift[2] = sps->vshift[2] = 1;
}

// Fills all six matrices of all four sizes, including the 32x32 chroma ones that are not coded.
// Both callers run this before scaling_list_data, which relies on it: a list that signals a delta
// of 0 is left as it is, and so keeps the values written here.
void set_default_scaling_list_data(ScalingList* sl) {
    const uint8_t* scan = DiagonalScan8x8();
    for (int matrix = 0; matrix < 6; ++matrix) {
        // The 4x4 default is flat, 16 in each of its 16 positions, so no scan order is needed. The
        // larger sizes store 64 coefficients and, for 16x16 and 32x32, a separate DC value that
        // also defaults to 16.
        std::memset(sl->sl[0][matrix], 16, 16);
        sl->sl_dc[0][matrix] = 16;
        sl->sl_dc[1][matrix] = 16;
        const uint8_t* list = matrix < 3 ? kDefaultScalingListIntra : kDefaultScalingListInter;
        for (int size = 1; size < 4; ++size) {
            for (int i = 0; i < 64; ++i) sl->sl[size][matrix][scan[i]] = list[i];
        }
    }
}

// Brings a running coefficient back into 0 to 255. C++ remainders keep the sign of the dividend,
// so -3 % 256 is -3; adding 256 gives 253, and the second remainder brings values that were not
// negative back into range.
uint8_t Mod256(int64_t value) { return static_cast<uint8_t>(((value % 256) + 256) % 256); }

// Overwrites the defaults already in sl with the coded lists. Each list is either copied from an
// earlier matrix of the same size or coded as differences. Matrices are handled in ascending
// order, so a copy source has always reached its final value.
int scaling_list_data(GetBitContext* gb, ScalingList* sl, const HEVCSPS* sps) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        // The count is 16 for size 0 and 64 for the others. Sizes 2 and 3 would give 256 and 1024
        // by the shift alone, but they store just an 8x8 grid plus a DC value.
        const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
        for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
            if (!get_bits1(gb)) {
                uint64_t delta = get_ue_golomb_long(gb);
                if (delta == 0) continue;
                // At 32x32 only matrices 0 and 3 are coded, so a delta counts in steps of three.
                // For matrix 3 a coded 1 becomes 3 and refers to matrix 0, while a coded 2 becomes
                // 6 and is refused. The 64-bit type keeps the multiplication from wrapping below
                // the limit.
                if (size_id == 3) delta *= 3;
                if (delta > static_cast<uint64_t>(matrix_id)) {
                    printf("Invalid delta in scaling list data: %d.\n", static_cast<int>(delta));
                    return -21;
                }
                const int ref = matrix_id - static_cast<int>(delta);
                std::memcpy(sl->sl[size_id][matrix_id], sl->sl[size_id][ref],
                            static_cast<size_t>(coef_num));
                if (size_id > 1) sl->sl_dc[size_id - 2][matrix_id] = sl->sl_dc[size_id - 2][ref];
            } else {
                // Coefficients are coded as differences from the previous one, starting from 8.
                // For 16x16 and 32x32 the DC value is coded first, also relative to 8, and becomes
                // the starting point: a DC difference of 8 gives 16, and a first difference of 1
                // then gives 17.
                int64_t next = 8;
                if (size_id > 1) {
                    next = int64_t{get_se_golomb(gb)} + 8;
                    sl->sl_dc[size_id - 2][matrix_id] = static_cast<uint8_t>(next);
                }
                const uint8_t* scan = size_id == 0 ? DiagonalScan4x4() : DiagonalScan8x8();
                for (int i = 0; i < coef_num; ++i) {
                    next = Mod256(next + get_se_golomb(gb));
                    sl->sl[size_id][matrix_id][scan[i]] = static_cast<uint8_t>(next);
                }
            }
        }
    }
    // 4:4:4 video also needs 32x32 chroma matrices, which the loop above never reads, so they take
    // the 16x16 lists and DC values. This has to come after the loop, when the 16x16 lists are
    // final. Separately coded planes do not get here, because hevc_decode_sps sets their format to
    // 0.
    if (sps->chroma_format_idc == 3) {
        for (int i : {1, 2, 4, 5}) {
            std::memcpy(sl->sl[3][i], sl->sl[2][i], 64);
            sl->sl_dc[1][i] = sl->sl_dc[0][i];
        }
    }
    return 0;
}

// Reads one short-term reference picture set, either predicted from the set before it or coded
// outright. The result lists the negative POC differences first, nearest picture first, then the
// others in rising order. Prediction reads st_rps[index - 1], so sets must be parsed in index
// order, and nb_st_rps must be set beforehand because it decides whether the prediction flag is
// read.
int ff_hevc_decode_short_term_rps(GetBitContext* gb, ShortTermRPS* rps, unsigned index,
                                  const HEVCSPS* sps) {
    uint32_t predict = 0;
    if (index != 0 && sps->nb_st_rps != 0) predict = get_bits1(gb);
    if (predict) {
        const ShortTermRPS* ref = &sps->st_rps[index - 1];
        const uint32_t sign = get_bits1(gb);
        const uint32_t abs_minus1 = get_ue_golomb_long(gb);
        if (abs_minus1 > 32767) {
            printf("Invalid value of abs_delta_rps: %d\n", static_cast<int>(abs_minus1));
            return -2;
        }
        // The sign bit selects the direction and the magnitude is coded minus one. Sign 1 with a
        // coded 0 gives (1 - 2) * (0 + 1) = -1. The limit above keeps the result within 32768
        // either way.
        const int delta_rps = (1 - 2 * static_cast<int>(sign)) * (static_cast<int>(abs_minus1) + 1);
        int k = 0;
        int k0 = 0;
        // The loop runs one pass beyond the reference set's entries. That extra pass stands for
        // the reference set's own picture, whose difference is 0, so its candidate is delta_rps
        // itself.
        for (int i = 0; i <= ref->num_delta_pocs; ++i) {
            const uint32_t used = get_bits1(gb);
            // An entry in use by the current picture is always kept, so its second flag is not
            // coded. An unused entry reads that flag to learn whether it is kept for later
            // pictures or dropped.
            const uint32_t use_delta = used ? 1 : get_bits1(gb);
            if (!used && !use_delta) continue;
            if (k >= 32) {
                printf("Invalid num_delta_pocs: %d\n", k + 1);
                return -3;
            }
            const int delta_poc = delta_rps + (i < ref->num_delta_pocs ? ref->delta_poc[i] : 0);
            rps->delta_poc[k] = delta_poc;
            rps->used[k] = static_cast<uint8_t>(used);
            if (delta_poc < 0) ++k0;
            ++k;
        }
        if (k >= 32) {
            printf("Invalid num_delta_pocs: %d\n", k);
            return -3;
        }
        rps->rps_idx_num_delta_pocs = ref->num_delta_pocs;
        rps->num_delta_pocs = k;
        rps->num_negative_pics = static_cast<uint32_t>(k0);
        // An insertion sort puts the differences in rising order, moving the used flags along with
        // them. From reference differences -1, -3, 2 with delta_rps -1, all kept, the candidates
        // are -2, -4, 1, -1, which sort to -4, -2, -1, 1.
        for (int i = 1; i < k; ++i) {
            const int32_t poc = rps->delta_poc[i];
            const uint8_t used = rps->used[i];
            int j = i - 1;
            for (; j >= 0 && rps->delta_poc[j] > poc; --j) {
                rps->delta_poc[j + 1] = rps->delta_poc[j];
                rps->used[j + 1] = rps->used[j];
            }
            rps->delta_poc[j + 1] = poc;
            rps->used[j + 1] = used;
        }
        // Sorting leaves the negative part farthest first, so its k0 entries are reversed to match
        // the explicit form below. The example becomes -1, -2, -4, 1. Both arrays must be reversed
        // over the same range, or flags would belong to the wrong pictures.
        std::reverse(rps->delta_poc, rps->delta_poc + k0);
        std::reverse(rps->used, rps->used + k0);
        return 0;
    }
    const uint32_t negative = get_ue_golomb_long(gb);
    const uint32_t positive = get_ue_golomb_long(gb);
    if (negative > 15 || positive > 15) {
        printf("Too many refs in a short term RPS.\n");
        return -4;
    }
    rps->num_negative_pics = negative;
    rps->num_delta_pocs = static_cast<int>(negative + positive);
    // Each difference is coded relative to the previous entry, minus one, so the list moves
    // strictly away from the current picture. Coded values 0 and 1 give -1 and then -3. The
    // running value is reset before the positive half, which is stored right after the negative
    // entries.
    int prev = 0;
    for (uint32_t i = 0; i < negative; ++i) {
        const uint64_t delta = uint64_t{get_ue_golomb_long(gb)} + 1;
        if (delta < 1 || delta > 32768) {
            printf("Invalid value of delta_poc: %d\n", static_cast<int>(delta));
            return -5;
        }
        prev -= static_cast<int>(delta);
        rps->delta_poc[i] = prev;
        rps->used[i] = static_cast<uint8_t>(get_bits1(gb));
    }
    prev = 0;
    for (uint32_t i = 0; i < positive; ++i) {
        const uint64_t delta = uint64_t{get_ue_golomb_long(gb)} + 1;
        if (delta < 1 || delta > 32768) {
            printf("Invalid value of delta_poc: %d\n", static_cast<int>(delta));
            return -6;
        }
        prev += static_cast<int>(delta);
        rps->delta_poc[negative + i] = prev;
        rps->used[negative + i] = static_cast<uint8_t>(get_bits1(gb));
    }
    return 0;
}

// Reads the VUI into sps->vui, tolerating streams whose default display window is malformed. It
// reports no failure itself: if the second attempt also runs past the end, the bits-left check at
// the end of hevc_decode_sps refuses the SPS.
void decode_vui(GetBitContext* gb, HEVCSPS* sps) {
    VUI* vui = &sps->vui;
    if (get_bits1(gb)) {
        const uint32_t idc = get_bits(gb, 8);
        // Indexes up to 16 come from the table and 255 means the ratio follows explicitly as two
        // 16-bit numbers. Other values leave the 0:1 ratio that hevc_decode_sps set before
        // calling.
        if (idc <= 16) {
            vui->sar_num = kSampleAspectRatios[idc][0];
            vui->sar_den = kSampleAspectRatios[idc][1];
        } else if (idc == 255) {
            vui->sar_num = static_cast<int>(get_bits(gb, 16));
            vui->sar_den = static_cast<int>(get_bits(gb, 16));
        } else {
            printf("Unknown SAR index: %u.\n", idc);
        }
    }
    vui->overscan_info_present_flag = static_cast<int>(get_bits1(gb));
    if (vui->overscan_info_present_flag) {
        vui->overscan_appropriate_flag = static_cast<int>(get_bits1(gb));
    }
    vui->video_signal_type_present_flag = static_cast<int>(get_bits1(gb));
    if (vui->video_signal_type_present_flag) {
        vui->video_format = static_cast<int>(get_bits(gb, 3));
        vui->video_full_range_flag = static_cast<int>(get_bits1(gb));
        vui->colour_description_present_flag = static_cast<int>(get_bits1(gb));
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = static_cast<uint8_t>(get_bits(gb, 8));
            vui->transfer_characteristic = static_cast<uint8_t>(get_bits(gb, 8));
            vui->matrix_coeffs = static_cast<uint8_t>(get_bits(gb, 8));
        }
    }
    vui->chroma_loc_info_present_flag = static_cast<int>(get_bits1(gb));
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = ClampToInt(get_ue_golomb_long(gb));
        vui->chroma_sample_loc_type_bottom_field = ClampToInt(get_ue_golomb_long(gb));
    }
    vui->neutral_chroma_indication_flag = static_cast<int>(get_bits1(gb));
    vui->field_seq_flag = static_cast<int>(get_bits1(gb));
    vui->frame_field_info_present_flag = static_cast<int>(get_bits1(gb));

    // The state is saved just before the default display window. A retry restores it and re-enters
    // the loop at the timing information, so the same bits are read again as if no window had been
    // coded. Restoring the struct also clears window offsets read on the first attempt.
    const VUI backup_vui = *vui;
    const GetBitContext backup = *gb;
    // The pattern is a 1 followed by twenty 0 bits. Read as a window, its first offset would be an
    // Exp-Golomb code with at least 20 leading zeros, so 1048575 or more, far beyond any accepted
    // picture size. The bits are only peeked at, so the 1 is then read as the timing information
    // flag.
    if (get_bits_left(gb) > 67 && show_bits(gb, 21) == 0x100000) {
        vui->default_display_window_flag = 0;
        printf("Invalid default display window\n");
    } else {
        vui->default_display_window_flag = static_cast<int>(get_bits1(gb));
    }
    if (vui->default_display_window_flag) {
        const int sub_w = SubWidthC(sps->chroma_format_idc);
        const int sub_h = SubHeightC(sps->chroma_format_idc);
        vui->def_disp_win.left_offset = ScaledOffset(get_ue_golomb_long(gb), sub_w);
        vui->def_disp_win.right_offset = ScaledOffset(get_ue_golomb_long(gb), sub_w);
        vui->def_disp_win.top_offset = ScaledOffset(get_ue_golomb_long(gb), sub_h);
        vui->def_disp_win.bottom_offset = ScaledOffset(get_ue_golomb_long(gb), sub_h);
    }

    // Allows exactly one retry. Each length check below applies only while this is false, so the
    // second pass runs to the return and the loop cannot repeat forever.
    bool retried = false;
    for (;;) {
        vui->vui_timing_info_present_flag = static_cast<int>(get_bits1(gb));
        if (vui->vui_timing_info_present_flag) {
            // 66 bits is the least the timing part can occupy: two 32-bit numbers and two flags.
            // Fewer left means the reader is probably misplaced, so parsing goes back to the saved
            // position.
            if (get_bits_left(gb) < 66 && !retried) {
                printf("Strange VUI timing information, retrying...\n");
                *vui = backup_vui;
                *gb = backup;
                retried = true;
                continue;
            }
            vui->vui_num_units_in_tick = get_bits_long(gb, 32);
            vui->vui_time_scale = get_bits_long(gb, 32);
            if (retried) {
                printf("Retry got %u/%u fps\n", vui->vui_time_scale, vui->vui_num_units_in_tick);
            }
            vui->vui_poc_proportional_to_timing_flag = static_cast<int>(get_bits1(gb));
            if (vui->vui_poc_proportional_to_timing_flag) {
                vui->vui_num_ticks_poc_diff_one_minus1 = ClampToInt(get_ue_golomb_long(gb));
            }
            vui->vui_hrd_parameters_present_flag = static_cast<int>(get_bits1(gb));
            if (vui->vui_hrd_parameters_present_flag) decode_hrd(gb, 1, sps->max_sub_layers);
        }
        vui->bitstream_restriction_flag = static_cast<int>(get_bits1(gb));
        if (vui->bitstream_restriction_flag) {
            // The restriction part needs at least 8 bits: three flags and five Exp-Golomb codes of
            // at least one bit each.
            if (get_bits_left(gb) < 8 && !retried) {
                printf(
                    "Strange VUI bitstream restriction information, retrying from timing "
                    "information...\n");
                *vui = backup_vui;
                *gb = backup;
                retried = true;
                continue;
            }
            vui->tiles_fixed_structure_flag = static_cast<int>(get_bits1(gb));
            vui->motion_vectors_over_pic_boundaries_flag = static_cast<int>(get_bits1(gb));
            vui->restricted_ref_pic_lists_flag = static_cast<int>(get_bits1(gb));
            vui->min_spatial_segmentation_idc = ClampToInt(get_ue_golomb_long(gb));
            vui->max_bytes_per_pic_denom = ClampToInt(get_ue_golomb_long(gb));
            vui->max_bits_per_min_cu_denom = ClampToInt(get_ue_golomb_long(gb));
            vui->log2_max_mv_length_horizontal = ClampToInt(get_ue_golomb_long(gb));
            vui->log2_max_mv_length_vertical = ClampToInt(get_ue_golomb_long(gb));
        }
        // The SPS extension flag still follows the VUI, so a correct parse leaves at least one bit
        // unread.
        if (get_bits_left(gb) < 1 && !retried) {
            printf("Overread in VUI, retrying from timing information...\n");
            *vui = backup_vui;
            *gb = backup;
            retried = true;
            continue;
        }
        return;
    }
}

// Widths (or heights) in CTBs of the tiles along one picture dimension, clause 6.5.1. The
// coded sizes of all but the last tile must leave the last one at least one CTB.
bool TileSizes(GetBitContext* gb, int count, int ctbs, bool uniform, std::vector<int>* sizes) {
    sizes->assign(static_cast<size_t>(count), 0);
    if (uniform) {
        // Taking the difference of two rounded-down boundaries spreads the remainder and keeps the
        // total exact. For 3 tiles over 10 CTBs the boundaries are 0, 3, 6 and 10, giving sizes 3,
        // 3 and 4. The products are 64-bit so that they cannot overflow.
        for (int i = 0; i < count; ++i) {
            (*sizes)[i] =
                static_cast<int>((int64_t{i + 1} * ctbs) / count - (int64_t{i} * ctbs) / count);
        }
        return true;
    }
    // The last size is not coded; it is what remains. With 3 tiles over 10 CTBs, coded values 2
    // and 3 mean sizes 3 and 4, leaving 3. Stopping as soon as used reaches ctbs also keeps each
    // stored size within int.
    int64_t used = 0;
    for (int i = 0; i < count - 1; ++i) {
        const int64_t size = int64_t{get_ue_golomb_long(gb)} + 1;
        used += size;
        if (used >= ctbs) return false;
        (*sizes)[i] = static_cast<int>(size);
    }
    (*sizes)[count - 1] = static_cast<int>(ctbs - used);
    return true;
}

// Reads the range extension, whose limits come from the SPS the PPS refers to. It must run after
// transform_skip_enabled_flag has been parsed, since that flag decides whether the first code is
// present.
int pps_range_extensions(GetBitContext* gb, HEVCPPS* pps, const HEVCSPS* sps) {
    if (pps->transform_skip_enabled_flag) {
        const uint32_t size = get_ue_golomb_long(gb);
        // The block size is coded as a log2 minus 2 and may not exceed the largest transform. With
        // log2_max_trafo_size 5 the highest accepted code is 3. Adding in 64 bits keeps a huge
        // code from wrapping to a small one.
        if (uint64_t{size} + 2 > sps->log2_max_trafo_size) {
            printf("log2_max_transform_skip_block_size_minus2 out of range: %d\n",
                   static_cast<int>(size));
            return -59;
        }
        pps->log2_max_transform_skip_block_size_minus2 = static_cast<int>(size);
    }
    pps->cross_component_prediction_enabled_flag = static_cast<uint8_t>(get_bits1(gb));
    pps->chroma_qp_offset_list_enabled_flag = static_cast<uint8_t>(get_bits1(gb));
    if (pps->chroma_qp_offset_list_enabled_flag) {
        const uint32_t depth = get_ue_golomb_long(gb);
        if (depth > sps->log2_diff_max_min_coding_block_size) {
            printf("diff_cu_chroma_qp_offset_depth out of range: %d\n", static_cast<int>(depth));
            return -60;
        }
        pps->diff_cu_chroma_qp_offset_depth = static_cast<int>(depth);
        const uint32_t len_minus1 = get_ue_golomb_long(gb);
        if (len_minus1 > 5) {
            printf("chroma_qp_offset_list_len_minus1 shall be in the range [0, 5].\n");
            return -61;
        }
        pps->chroma_qp_offset_list_len_minus1 = static_cast<int>(len_minus1);
        for (uint32_t i = 0; i <= len_minus1; ++i) {
            const int cb = get_se_golomb_long(gb);
            if (cb < -12 || cb > 12) {
                printf("cb_qp_offset_list out of range: %d\n", cb);
                return -62;
            }
            const int cr = get_se_golomb_long(gb);
            if (cr < -12 || cr > 12) {
                printf("cr_qp_offset_list out of range: %d\n", cr);
                return -63;
            }
            pps->cb_qp_offset_list[i] = cb;
            pps->cr_qp_offset_list[i] = cr;
        }
    }
    const uint32_t sao_luma = get_ue_golomb_long(gb);
    // The offset scale can only use bits beyond 10: a 12-bit stream allows up to 2, and 8 or 10
    // bits allow only 0. Without the max, 8 - 10 would turn into a huge unsigned limit and accept
    // everything.
    if (sao_luma > static_cast<uint32_t>(std::max(0, sps->bit_depth - 10))) {
        printf("log2_sao_offset_scale_luma out of range: %d\n", static_cast<int>(sao_luma));
        return -64;
    }
    pps->log2_sao_offset_scale_luma = static_cast<int>(sao_luma);
    const uint32_t sao_chroma = get_ue_golomb_long(gb);
    if (sao_chroma > static_cast<uint32_t>(std::max(0, sps->bit_depth_chroma - 10))) {
        printf("log2_sao_offset_scale_chroma out of range: %d\n", static_cast<int>(sao_chroma));
        return -65;
    }
    pps->log2_sao_offset_scale_chroma = static_cast<int>(sao_chroma);
    return 0;
}

}  // namespace

HEVCParamSets::HEVCParamSets() : poc_context{0, 0} {}
HEVCParamSets::~HEVCParamSets() = default;

// Parses a VPS into vps and stores a copy in ps->vps_list, replacing any entry with the same id.
// The caller's struct is cleared first, so after a failed parse it holds only the fields read so
// far.
int hevc_decode_vps(HEVCVPS* vps, const uint8_t* data, int length, HEVCParamSets* ps) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp;
    // Null pointers leave rbsp empty, so they share the failure path of a buffer that could not be
    // prepared, and the memset below never sees a null vps.
    if (vps != nullptr && ps != nullptr) {
        rbsp = RemoveNalEscapeAndInitBitContext(&gb, data, length, false);
    }
    if (!rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    std::memset(vps, 0, sizeof(*vps));
    const int vps_id = static_cast<int>(get_bits(&gb, 4));
    if (get_bits(&gb, 2) != 3) {
        printf("vps_reserved_three_2bits is not three\n");
        return -13;
    }
    vps->vps_max_layers = static_cast<int>(get_bits(&gb, 6)) + 1;
    vps->vps_max_sub_layers = static_cast<int>(get_bits(&gb, 3)) + 1;
    vps->vps_temporal_id_nesting_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (get_bits(&gb, 16) != 0xFFFF) {
        printf("vps_reserved_ffff_16bits is not 0xffff\n");
        return -14;
    }
    // The 3-bit field plus one reaches 8, but at most 7 sub-layers are allowed. This has to be
    // refused before parse_ptl and the ordering loop, which use the count to index arrays.
    if (vps->vps_max_sub_layers > 7) {
        printf("vps_max_sub_layers out of range: %d\n", vps->vps_max_sub_layers);
        return -15;
    }
    if (parse_ptl(&gb, &vps->ptl, vps->vps_max_sub_layers) < 0) return -16;

    vps->vps_sub_layer_ordering_info_present_flag = static_cast<int>(get_bits1(&gb));
    // Without the flag, only the highest sub-layer's values are coded, so the loop runs once at
    // that index. The lower entries then stay 0 from the memset; the SPS parser instead copies its
    // values down.
    const int first =
        vps->vps_sub_layer_ordering_info_present_flag ? 0 : vps->vps_max_sub_layers - 1;
    for (int i = first; i < vps->vps_max_sub_layers; ++i) {
        vps->vps_max_dec_pic_buffering[i] = get_ue_golomb_long(&gb) + 1;
        vps->vps_num_reorder_pics[i] = get_ue_golomb_long(&gb);
        vps->vps_max_latency_increase[i] = get_ue_golomb_long(&gb) - 1;
        // The code is stored plus one in 32 bits, so the largest code, 4294967295, wraps to 0. The
        // test for 0 catches that case, which the upper limit alone would let through.
        if (vps->vps_max_dec_pic_buffering[i] == 0 || vps->vps_max_dec_pic_buffering[i] > 16) {
            printf("vps_max_dec_pic_buffering_minus1 out of range: %d\n",
                   static_cast<int>(vps->vps_max_dec_pic_buffering[i] - 1));
            return -17;
        }
        if (vps->vps_num_reorder_pics[i] > vps->vps_max_dec_pic_buffering[i] - 1) {
            printf("vps_max_num_reorder_pics out of range: %d\n",
                   static_cast<int>(vps->vps_num_reorder_pics[i]));
        }
    }

    vps->vps_max_layer_id = static_cast<int>(get_bits(&gb, 6));
    const uint64_t layer_sets = uint64_t{get_ue_golomb_long(&gb)} + 1;
    // Set 0 is not coded, and each other set has one flag for every layer id up to the maximum.
    // The product is compared with the bits left so that the skip loop cannot run past the data.
    // With 3 sets and a maximum id of 1, 2 * 2 = 4 bits must remain.
    if (layer_sets < 1 || layer_sets > 1024 ||
        static_cast<int64_t>(layer_sets - 1) * (vps->vps_max_layer_id + 1) > get_bits_left(&gb)) {
        printf("too many layer_id_included_flags\n");
        return -18;
    }
    vps->vps_num_layer_sets = static_cast<int>(layer_sets);
    for (int i = 1; i < vps->vps_num_layer_sets; ++i) {
        skip_bits_long(&gb, vps->vps_max_layer_id + 1);
    }

    vps->vps_timing_info_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (vps->vps_timing_info_present_flag) {
        vps->vps_num_units_in_tick = get_bits_long(&gb, 32);
        vps->vps_time_scale = get_bits_long(&gb, 32);
        vps->vps_poc_proportional_to_timing_flag = static_cast<uint8_t>(get_bits1(&gb));
        if (vps->vps_poc_proportional_to_timing_flag) {
            vps->vps_num_ticks_poc_diff_one = ClampToInt(int64_t{get_ue_golomb_long(&gb)} + 1);
        }
        const uint32_t hrd_count = get_ue_golomb_long(&gb);
        if (hrd_count > static_cast<uint32_t>(vps->vps_num_layer_sets)) {
            printf("vps_num_hrd_parameters %d is invalid\n", static_cast<int>(hrd_count));
            return -19;
        }
        vps->vps_num_hrd_parameters = static_cast<int>(hrd_count);
        for (int i = 0; i < vps->vps_num_hrd_parameters; ++i) {
            get_ue_golomb_long(&gb);
            // The first HRD entry always carries the common part, so its flag is not coded;
            // reading one there would shift the rest by a bit.
            const int common_inf_present = i == 0 ? 1 : static_cast<int>(get_bits1(&gb));
            decode_hrd(&gb, common_inf_present, vps->vps_max_sub_layers);
        }
    }
    get_bits1(&gb);

    if (get_bits_left(&gb) < 0) {
        printf("Overread VPS by %d bits\n", -get_bits_left(&gb));
        if (ps->vps_list.find(vps_id) == ps->vps_list.end()) return -20;
    }
    ps->vps_list[vps_id] = *vps;
    return 0;
}

// Parses an SPS, checks it, derives the block grid sizes and stores a copy in ps->sps_list. The
// VPS it names only has to exist; none of its contents are used. If apply_defdispwin is non-zero,
// the VUI default display window is added to the cropping.
int hevc_decode_sps(HEVCSPS* sps, const uint8_t* data, int length, HEVCParamSets* ps,
                    int apply_defdispwin) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp;
    if (sps != nullptr && ps != nullptr) {
        rbsp = RemoveNalEscapeAndInitBitContext(&gb, data, length, false);
    }
    if (!rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    std::memset(sps, 0, sizeof(*sps));

    sps->vps_id = get_bits(&gb, 4);
    if (ps->vps_list.find(static_cast<int>(sps->vps_id)) == ps->vps_list.end()) {
        printf("VPS %d does not exist\n", static_cast<int>(sps->vps_id));
        return -23;
    }
    sps->max_sub_layers = static_cast<int>(get_bits(&gb, 3)) + 1;
    if (sps->max_sub_layers > 7) {
        printf("sps_max_sub_layers out of range: %d\n", sps->max_sub_layers);
        return -24;
    }
    sps->temporal_id_nesting_flag = static_cast<uint8_t>(get_bits1(&gb));
    int ret = parse_ptl(&gb, &sps->ptl, sps->max_sub_layers);
    if (ret < 0) return ret;

    const uint32_t sps_id = get_ue_golomb_long(&gb);
    if (sps_id >= 32) {
        printf("SPS id out of range: %d\n", static_cast<int>(sps_id));
        return -25;
    }
    const uint32_t chroma_format_idc = get_ue_golomb_long(&gb);
    if (chroma_format_idc > 3) {
        printf("chroma_format_idc %d is invalid\n", static_cast<int>(chroma_format_idc));
        return -26;
    }
    sps->chroma_format_idc = static_cast<int>(chroma_format_idc);
    if (sps->chroma_format_idc == 3) {
        sps->separate_colour_plane_flag = static_cast<uint8_t>(get_bits1(&gb));
        // Separately coded colour planes are each treated as monochrome. Setting the format to 0
        // here makes the window scale factors 1, skips the comparison of luma and chroma depth,
        // and stops scaling_list_data from filling the 4:4:4 chroma matrices.
        if (sps->separate_colour_plane_flag) sps->chroma_format_idc = 0;
    }

    const uint32_t width = get_ue_golomb_long(&gb);
    const uint32_t height = get_ue_golomb_long(&gb);
    if (width > kMaxCodedDimension || height > kMaxCodedDimension) {
        printf("Invalid coded frame dimensions.\n");
        return -40;
    }
    sps->width = static_cast<int>(width);
    sps->height = static_cast<int>(height);
    if (get_bits1(&gb)) {
        const int sub_w = SubWidthC(sps->chroma_format_idc);
        const int sub_h = SubHeightC(sps->chroma_format_idc);
        sps->pic_conf_win.left_offset = ScaledOffset(get_ue_golomb_long(&gb), sub_w);
        sps->pic_conf_win.right_offset = ScaledOffset(get_ue_golomb_long(&gb), sub_w);
        sps->pic_conf_win.top_offset = ScaledOffset(get_ue_golomb_long(&gb), sub_h);
        sps->pic_conf_win.bottom_offset = ScaledOffset(get_ue_golomb_long(&gb), sub_h);
        sps->output_window = sps->pic_conf_win;
    }
    sps->output_width = ClampToInt(int64_t{sps->width} - sps->output_window.left_offset -
                                   sps->output_window.right_offset);
    sps->output_height = ClampToInt(int64_t{sps->height} - sps->output_window.top_offset -
                                    sps->output_window.bottom_offset);

    sps->bit_depth = ClampToInt(int64_t{get_ue_golomb_long(&gb)} + 8);
    sps->bit_depth_chroma = ClampToInt(int64_t{get_ue_golomb_long(&gb)} + 8);
    if (sps->chroma_format_idc != 0 && sps->bit_depth_chroma != sps->bit_depth) {
        printf(
            "Luma bit depth (%d) is different from chroma bit depth (%d), this is "
            "unsupported.\n",
            sps->bit_depth, sps->bit_depth_chroma);
        return -27;
    }
    map_pixel_format(sps);

    // This is later used as the bit count for reading each long-term POC value, which is stored in
    // 16 bits, so the limit of 16 protects both the read and the storage.
    const uint64_t log2_max_poc_lsb = uint64_t{get_ue_golomb_long(&gb)} + 4;
    if (log2_max_poc_lsb > 16) {
        printf("log2_max_pic_order_cnt_lsb_minus4 out range: %d\n",
               static_cast<int>(log2_max_poc_lsb - 4));
        return -28;
    }
    sps->log2_max_poc_lsb = static_cast<unsigned>(log2_max_poc_lsb);

    const int ordering_info = static_cast<int>(get_bits1(&gb));
    const int first = ordering_info ? 0 : sps->max_sub_layers - 1;
    for (int i = first; i < sps->max_sub_layers; ++i) {
        const int64_t buffering = int64_t{get_ue_golomb_long(&gb)} + 1;
        const int64_t reorder = get_ue_golomb_long(&gb);
        const int64_t latency = int64_t{get_ue_golomb_long(&gb)} - 1;
        if (buffering > 16) {
            printf("sps_max_dec_pic_buffering_minus1 out of range: %d\n",
                   ClampToInt(buffering - 1));
            return -29;
        }
        HEVCTemporalLayer& layer = sps->temporal_layer[i];
        layer.max_dec_pic_buffering = static_cast<int>(buffering);
        layer.num_reorder_pics = ClampToInt(reorder);
        layer.max_latency_increase = ClampToInt(latency);
        // A picture buffer must hold the reordered pictures and the current one. Instead of
        // refusing the stream, the size is raised to fit: 2 buffers with 3 reordered pictures
        // become 4.
        if (reorder > buffering - 1) {
            printf("sps_max_num_reorder_pics out of range: %d\n", layer.num_reorder_pics);
            layer.max_dec_pic_buffering = ClampToInt(reorder + 1);
        }
    }
    if (!ordering_info) {
        for (int i = 0; i < first; ++i) sps->temporal_layer[i] = sps->temporal_layer[first];
    }

    // The four sizes are summed in 64 bits so that large codes cannot wrap into range. The bounds
    // also keep later shifts valid, and requiring the smallest transform to be below the smallest
    // coding block means the shift for tb_mask is never negative.
    const uint64_t log2_min_cb_size = uint64_t{get_ue_golomb_long(&gb)} + 3;
    const uint64_t cb_diff = get_ue_golomb_long(&gb);
    const uint64_t log2_min_tb_size = uint64_t{get_ue_golomb_long(&gb)} + 2;
    const uint64_t tb_diff = get_ue_golomb_long(&gb);
    if (log2_min_cb_size < 3 || log2_min_cb_size > 30) {
        printf("Invalid value %d for log2_min_cb_size", static_cast<int>(log2_min_cb_size));
        return -31;
    }
    if (cb_diff > 30) {
        printf("Invalid value %d for log2_diff_max_min_coding_block_size",
               static_cast<int>(cb_diff));
        return -32;
    }
    if (log2_min_tb_size >= log2_min_cb_size || log2_min_tb_size < 2) {
        printf("Invalid value for log2_min_tb_size");
        return -33;
    }
    if (tb_diff > 30) {
        printf("Invalid value %d for log2_diff_max_min_transform_block_size",
               static_cast<int>(tb_diff));
        return -34;
    }
    sps->log2_min_cb_size = static_cast<unsigned>(log2_min_cb_size);
    sps->log2_diff_max_min_coding_block_size = static_cast<unsigned>(cb_diff);
    sps->log2_min_tb_size = static_cast<unsigned>(log2_min_tb_size);
    sps->log2_max_trafo_size = static_cast<unsigned>(log2_min_tb_size + tb_diff);
    const uint32_t depth_inter = get_ue_golomb_long(&gb);
    const uint32_t depth_intra = get_ue_golomb_long(&gb);
    sps->max_transform_hierarchy_depth_inter = ClampToInt(depth_inter);
    sps->max_transform_hierarchy_depth_intra = ClampToInt(depth_intra);

    sps->scaling_list_enable_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (sps->scaling_list_enable_flag) {
        // The defaults go in first because they apply as they stand when no lists are coded, and
        // because coded lists may leave some of them in place.
        set_default_scaling_list_data(&sps->scaling_list);
        if (get_bits1(&gb)) {
            ret = scaling_list_data(&gb, &sps->scaling_list, sps);
            if (ret < 0) return ret;
        }
    }

    sps->amp_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    sps->sao_enabled = static_cast<uint8_t>(get_bits1(&gb));
    sps->pcm_enabled_flag = static_cast<int>(get_bits1(&gb));
    if (sps->pcm_enabled_flag) {
        sps->pcm.bit_depth = static_cast<uint8_t>(get_bits(&gb, 4) + 1);
        sps->pcm.bit_depth_chroma = static_cast<uint8_t>(get_bits(&gb, 4) + 1);
        sps->pcm.log2_min_pcm_cb_size = get_ue_golomb_long(&gb) + 3;
        sps->pcm.log2_max_pcm_cb_size = sps->pcm.log2_min_pcm_cb_size + get_ue_golomb_long(&gb);
        const int pcm_depth = std::max(sps->pcm.bit_depth, sps->pcm.bit_depth_chroma);
        if (pcm_depth > sps->bit_depth) {
            printf("PCM bit depth (%d, %d) is greater than normal bit depth (%d)",
                   sps->pcm.bit_depth, sps->pcm.bit_depth_chroma, sps->bit_depth);
            return -35;
        }
        sps->pcm.loop_filter_disable_flag = static_cast<uint8_t>(get_bits1(&gb));
    }

    const uint32_t nb_st_rps = get_ue_golomb_long(&gb);
    if (nb_st_rps > 64) {
        printf("Too many short term RPS: %d.", static_cast<int>(nb_st_rps));
        return -36;
    }
    // The count must be stored before the loop, because ff_hevc_decode_short_term_rps checks it to
    // decide whether a prediction flag is present.
    sps->nb_st_rps = nb_st_rps;
    for (unsigned i = 0; i < sps->nb_st_rps; ++i) {
        ret = ff_hevc_decode_short_term_rps(&gb, &sps->st_rps[i], i, sps);
        if (ret < 0) return ret;
    }

    sps->long_term_ref_pics_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (sps->long_term_ref_pics_present_flag) {
        // Checked before narrowing so that 256 cannot pass as 0.
        const uint32_t count = get_ue_golomb_long(&gb);
        if (count > 31) {
            printf("num_long_term_ref_pics_sps %d is out of range.", static_cast<int>(count));
            return -37;
        }
        sps->num_long_term_ref_pics_sps = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            sps->lt_ref_pic_poc_lsb_sps[i] =
                static_cast<uint16_t>(get_bits(&gb, static_cast<int>(sps->log2_max_poc_lsb)));
            sps->used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(get_bits1(&gb));
        }
    }

    sps->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    sps->sps_strong_intra_smoothing_enable_flag = static_cast<uint8_t>(get_bits1(&gb));
    // The memset left a denominator of 0. The ratio 0:1 marks it as unspecified, and decode_vui
    // replaces it only if the stream gives a ratio it knows.
    sps->vui.sar_num = 0;
    sps->vui.sar_den = 1;
    if (get_bits1(&gb)) decode_vui(&gb, sps);

    if (get_bits1(&gb)) {
        // The first of the eight extension bits announces the range extension and the other seven
        // are passed over. Flags inside it that only cause a message must still be read, so that
        // the ones after them come from the right bits.
        const uint32_t range_extension = get_bits1(&gb);
        skip_bits(&gb, 7);
        if (range_extension) {
            sps->transform_skip_rotation_enabled_flag = static_cast<int>(get_bits1(&gb));
            sps->transform_skip_context_enabled_flag = static_cast<int>(get_bits1(&gb));
            sps->implicit_rdpcm_enabled_flag = static_cast<int>(get_bits1(&gb));
            sps->explicit_rdpcm_enabled_flag = static_cast<int>(get_bits1(&gb));
            if (get_bits1(&gb)) printf("extended_precision_processing_flag not yet implemented");
            sps->intra_smoothing_disabled_flag = static_cast<int>(get_bits1(&gb));
            if (get_bits1(&gb)) printf("high_precision_offsets_enabled_flag not yet implemented");
            sps->persistent_rice_adaptation_enabled_flag = static_cast<int>(get_bits1(&gb));
            if (get_bits1(&gb)) printf("cabac_bypass_alignment_enabled_flag not yet implemented");
        }
    }

    HEVCWindow& ow = sps->output_window;
    if (apply_defdispwin) {
        ow.left_offset = SaturatingAdd(ow.left_offset, sps->vui.def_disp_win.left_offset);
        ow.right_offset = SaturatingAdd(ow.right_offset, sps->vui.def_disp_win.right_offset);
        ow.top_offset = SaturatingAdd(ow.top_offset, sps->vui.def_disp_win.top_offset);
        ow.bottom_offset = SaturatingAdd(ow.bottom_offset, sps->vui.def_disp_win.bottom_offset);
    }
    // In 64 bits: the sums of two offsets must not wrap past the check.
    const int64_t kLimit = 2147483647;
    // At least one column and one row must remain: at width 1920, left plus right may be at most
    // 1919. Bad cropping does not fail the SPS. Both windows are cleared and the output size falls
    // back to the coded size.
    if (int64_t{ow.left_offset} >= kLimit - int64_t{ow.right_offset} ||
        int64_t{ow.top_offset} >= kLimit - int64_t{ow.bottom_offset} ||
        int64_t{ow.left_offset} + ow.right_offset >= int64_t{width} ||
        int64_t{ow.top_offset} + ow.bottom_offset >= int64_t{height}) {
        printf("Invalid cropping offsets: %u/%u/%u/%u", ow.left_offset, ow.right_offset,
               ow.top_offset, ow.bottom_offset);
        printf("Displaying the whole video surface.");
        std::memset(&sps->pic_conf_win, 0, sizeof(sps->pic_conf_win));
        std::memset(&sps->output_window, 0, sizeof(sps->output_window));
        sps->output_width = sps->width;
        sps->output_height = sps->height;
    }

    const uint64_t log2_ctb_size = log2_min_cb_size + cb_diff;
    // Only CTBs of 16, 32 or 64 samples are accepted, so log2 values from 4 to 6. The shifts that
    // follow depend on this range.
    if (log2_ctb_size > 6) {
        printf("CTB size out of range: 2^%d", static_cast<int>(log2_ctb_size));
        return -38;
    }
    if (log2_ctb_size < 4) {
        printf("log2_ctb_size %d differs from the bounds of any known profile",
               static_cast<int>(log2_ctb_size));
        return -39;
    }
    sps->log2_ctb_size = static_cast<unsigned>(log2_ctb_size);
    sps->log2_min_pu_size = sps->log2_min_cb_size - 1;

    // CTB counts round up because the last column or row may be partly outside the picture. For
    // 1920x1080 with 64-sample CTBs, (1920 + 63) >> 6 is 30 and (1080 + 63) >> 6 is 17, so 510
    // CTBs. The smaller block counts need no rounding, as the size must be a multiple of the
    // smallest coding block, checked below.
    const int ctb = 1 << sps->log2_ctb_size;
    sps->ctb_width = (sps->width + ctb - 1) >> sps->log2_ctb_size;
    sps->ctb_height = (sps->height + ctb - 1) >> sps->log2_ctb_size;
    sps->ctb_size = sps->ctb_width * sps->ctb_height;
    sps->min_cb_width = sps->width >> sps->log2_min_cb_size;
    sps->min_cb_height = sps->height >> sps->log2_min_cb_size;
    sps->min_tb_width = sps->width >> sps->log2_min_tb_size;
    sps->min_tb_height = sps->height >> sps->log2_min_tb_size;
    sps->min_pu_width = sps->width >> sps->log2_min_pu_size;
    sps->min_pu_height = sps->height >> sps->log2_min_pu_size;
    // Gives the position of a smallest transform block inside its CTB when applied to a block
    // coordinate. A 64-sample CTB with 4-sample blocks has 16 per side, so the mask is (1 << 4) -
    // 1 = 15.
    sps->tb_mask = (1 << (sps->log2_ctb_size - sps->log2_min_tb_size)) - 1;
    // Each bit of depth above 8 adds 6 to the QP range: 10-bit video gives 12. hevc_decode_pps
    // uses this to lower the minimum initial QP.
    sps->qp_bd_offset = ClampToInt(6 * (int64_t{sps->bit_depth} - 8));
    const int min_cb_mask = (1 << sps->log2_min_cb_size) - 1;
    if ((sps->width & min_cb_mask) != 0 || (sps->height & min_cb_mask) != 0) {
        printf("Invalid coded frame dimensions.\n");
        return -40;
    }

    // The depth is how many times a CTB can be halved before reaching the smallest transform
    // block: 64 down to 4 samples allows 4. The raw codes are compared, not the clamped copies
    // kept in the struct.
    const unsigned depth_limit = sps->log2_ctb_size - sps->log2_min_tb_size;
    if (depth_inter > depth_limit) {
        printf("max_transform_hierarchy_depth_inter out of range: %d\n",
               sps->max_transform_hierarchy_depth_inter);
        return -41;
    }
    if (depth_intra > depth_limit) {
        printf("max_transform_hierarchy_depth_intra out of range: %d\n",
               sps->max_transform_hierarchy_depth_intra);
        return -42;
    }
    // A transform may be at most 32x32 and never larger than the CTB, so a 16-sample CTB lowers
    // the limit to 4.
    if (sps->log2_max_trafo_size > std::min(sps->log2_ctb_size, 5u)) {
        printf("max transform block size out of range: %d\n",
               static_cast<int>(sps->log2_max_trafo_size));
        return -43;
    }

    // Most reads above do not check the remaining length. The count goes negative after reading
    // past the end, so this one test refuses a truncated SPS before it is stored.
    if (get_bits_left(&gb) < 0) {
        printf("Overread SPS by %d bits\n", -get_bits_left(&gb));
        return -44;
    }
    ps->sps_list[static_cast<int>(sps_id)] = *sps;
    return 0;
}

// Parses a PPS against the SPS it names and stores a copy in ps->pps_list. Tile sizes and value
// limits come from the SPS stored at that moment. The struct is reset by assignment, not memset,
// because it owns vectors for the tile sizes.
int hevc_decode_pps(HEVCPPS* pps, const uint8_t* data, int length, HEVCParamSets* ps) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp;
    if (pps != nullptr && ps != nullptr) {
        rbsp = RemoveNalEscapeAndInitBitContext(&gb, data, length, false);
    }
    if (!rbsp) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    *pps = HEVCPPS{};

    const uint32_t pps_id = get_ue_golomb_long(&gb);
    if (pps_id >= 64) {
        printf("PPS id out of range: %d\n", static_cast<int>(pps_id));
        return -45;
    }
    const uint32_t sps_id = get_ue_golomb_long(&gb);
    if (sps_id >= 16) {
        printf("SPS id out of range: %d\n", static_cast<int>(sps_id));
        return -46;
    }
    const auto found = ps->sps_list.find(static_cast<int>(sps_id));
    if (found == ps->sps_list.end()) {
        printf("SPS %u does not exist.\n", sps_id);
        return -47;
    }
    // A reference is enough here, since nothing in this function changes sps_list and the entry
    // stays in place until the return.
    const HEVCSPS& sps = found->second;
    pps->sps_id = sps_id;

    pps->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->output_flag_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->num_extra_slice_header_bits = static_cast<int>(get_bits(&gb, 3));
    pps->sign_data_hiding_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->cabac_init_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->num_ref_idx_l0_default_active_minus1 = get_ue_golomb_long(&gb);
    pps->num_ref_idx_l1_default_active_minus1 = get_ue_golomb_long(&gb);

    const int init_qp_minus26 = get_se_golomb_long(&gb);
    // The value is an offset from 26, so the upper limit of 25 means QP 51. The lower limit falls
    // with bit depth: -26 at 8 bits, and -38 at 10 bits, where qp_bd_offset is 12.
    if (init_qp_minus26 < -(26 + sps.qp_bd_offset) || init_qp_minus26 > 25) {
        printf("init_qp_minus26 out of range: %d\n", init_qp_minus26);
        return -48;
    }
    pps->init_qp_minus26 = init_qp_minus26;
    pps->constrained_intra_pred_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->transform_skip_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->cu_qp_delta_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (pps->cu_qp_delta_enabled_flag) {
        const uint32_t depth = get_ue_golomb_long(&gb);
        if (depth > sps.log2_diff_max_min_coding_block_size) {
            printf("diff_cu_qp_delta_depth %d is invalid\n", static_cast<int>(depth));
            return -49;
        }
        pps->diff_cu_qp_delta_depth = static_cast<int>(depth);
    }
    const int cb_qp_offset = get_se_golomb_long(&gb);
    if (cb_qp_offset < -12 || cb_qp_offset > 12) {
        printf("pps_cb_qp_offset out of range: %d\n", cb_qp_offset);
        return -50;
    }
    pps->cb_qp_offset = cb_qp_offset;
    const int cr_qp_offset = get_se_golomb_long(&gb);
    if (cr_qp_offset < -12 || cr_qp_offset > 12) {
        printf("pps_cr_qp_offset out of range: %d\n", cr_qp_offset);
        return -51;
    }
    pps->cr_qp_offset = cr_qp_offset;
    pps->slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->weighted_pred_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->weighted_bipred_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->transquant_bypass_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->tiles_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    pps->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));

    // Set before the tile syntax so that a picture without tiles takes the uniform path. The
    // counts are then 0 + 1, and TileSizes returns one tile covering the whole picture without
    // reading any bits.
    pps->uniform_spacing_flag = 1;
    if (pps->tiles_enabled_flag) {
        const uint32_t columns_minus1 = get_ue_golomb_long(&gb);
        // Fewer than ctb_width for the coded value means at most one tile per CTB column, so every
        // tile gets at least one CTB. The same holds for rows, and it also bounds the vectors that
        // TileSizes allocates.
        if (columns_minus1 >= static_cast<uint32_t>(sps.ctb_width)) {
            printf("num_tile_columns_minus1 out of range: %d\n", static_cast<int>(columns_minus1));
            return -52;
        }
        const uint32_t rows_minus1 = get_ue_golomb_long(&gb);
        if (rows_minus1 >= static_cast<uint32_t>(sps.ctb_height)) {
            printf("num_tile_rows_minus1 out of range: %d\n", static_cast<int>(rows_minus1));
            return -53;
        }
        pps->num_tile_columns_minus1 = static_cast<int>(columns_minus1);
        pps->num_tile_rows_minus1 = static_cast<int>(rows_minus1);
        pps->uniform_spacing_flag = static_cast<uint8_t>(get_bits1(&gb));
    }
    const bool uniform = pps->uniform_spacing_flag != 0;
    // Columns must be read before rows, because with explicit spacing both calls take their sizes
    // from the same bit reader.
    if (!TileSizes(&gb, pps->num_tile_columns_minus1 + 1, sps.ctb_width, uniform,
                   &pps->column_width)) {
        printf("Invalid tile column widths.\n");
        return -54;
    }
    if (!TileSizes(&gb, pps->num_tile_rows_minus1 + 1, sps.ctb_height, uniform, &pps->row_height)) {
        printf("Invalid tile row heights.\n");
        return -55;
    }
    if (pps->tiles_enabled_flag) {
        pps->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
    }
    pps->loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));

    pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (pps->deblocking_filter_control_present_flag) {
        pps->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(get_bits1(&gb));
        pps->deblocking_filter_disabled_flag = static_cast<uint8_t>(get_bits1(&gb));
        // The two offsets are coded only while the filter is enabled; otherwise they keep the 0
        // from the reset. Both are checked before either is stored.
        if (!pps->deblocking_filter_disabled_flag) {
            const int beta = get_se_golomb_long(&gb);
            if (beta < -6 || beta > 6) {
                printf("pps_beta_offset_div2 out of range: %d\n", beta);
                return -56;
            }
            const int tc = get_se_golomb_long(&gb);
            if (tc < -6 || tc > 6) {
                printf("pps_tc_offset_div2 out of range: %d\n", tc);
                return -57;
            }
            pps->beta_offset_div2 = beta;
            pps->tc_offset_div2 = tc;
        }
    }

    pps->scaling_list_data_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (pps->scaling_list_data_present_flag) {
        // As in the SPS, the defaults must be in place before the coded lists are read. The SPS is
        // passed along because its chroma format decides whether the 32x32 chroma matrices are
        // filled in.
        set_default_scaling_list_data(&pps->scaling_list);
        const int ret = scaling_list_data(&gb, &pps->scaling_list, &sps);
        if (ret < 0) return ret;
    }
    pps->lists_modification_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    const uint32_t merge_level_minus2 = get_ue_golomb_long(&gb);
    // The merge level may not exceed the CTB size: with 64-sample CTBs, log2 6, the highest
    // accepted code is 4. The sum is 64-bit so that a huge code cannot wrap to 0 or 1 and pass.
    if (uint64_t{merge_level_minus2} + 2 > sps.log2_ctb_size) {
        printf("log2_parallel_merge_level_minus2 out of range: %d\n",
               static_cast<int>(merge_level_minus2));
        return -58;
    }
    pps->log2_parallel_merge_level_minus2 = static_cast<int>(merge_level_minus2);
    pps->slice_segment_header_extension_present_flag = static_cast<uint8_t>(get_bits1(&gb));

    pps->pps_extension_present_flag = static_cast<uint8_t>(get_bits1(&gb));
    if (pps->pps_extension_present_flag) {
        pps->pps_range_extension_flag = static_cast<uint8_t>(get_bits1(&gb));
        // The multilayer, 3D and screen-content extensions and the spare bits follow; none
        // of them is read, and the range extension comes first in the RBSP.
        skip_bits(&gb, 7);
        if (pps->pps_range_extension_flag) {
            const int ret = pps_range_extensions(&gb, pps, &sps);
            if (ret < 0) return ret;
        }
    }

    // As with the SPS, reads past the end are caught here in one place, before the PPS replaces
    // any earlier one with the same id.
    if (get_bits_left(&gb) < 0) {
        printf("Overread PPS by %d bits\n", -get_bits_left(&gb));
        return -66;
    }
    ps->pps_list[static_cast<int>(pps_id)] = *pps;
    return 0;
}

}  // namespace kelvo
