/*
 * Collects the fields of an HEVC decoder configuration record (the hvcC box of MP4) from VPS, SPS
 * and PPS payloads. Each parser unescapes its payload into a temporary copy, walks the syntax in
 * bitstream order and merges what it finds into the caller's record, so several sets can be fed
 * one after another. Much of the code just steps over elements: none has a stored length, so each
 * must be decoded correctly for the next to be found. A separate entry point reads the cropped
 * picture size from an SPS without needing a record.
 */
#include "media/bitstream/hvcc.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "media/bitstream/bit_reader.h"

namespace kelvo {

namespace {

// The largest number of short-term reference picture sets H.265 lets an SPS hold; it also sizes
// the table of picture counts.
constexpr int kMaxShortTermRps = 64;

// The returned buffer owns the bytes `gb` reads, so the caller must keep it alive as long as the
// reader is in use. A null result means there is nothing to read.
std::unique_ptr<uint8_t[]> OpenReader(GetBitContext* gb, const uint8_t* data, int length) {
    std::unique_ptr<uint8_t[]> rbsp = RemoveNalEscapeAndInitBitContext(gb, data, length, false);
    if (!rbsp) printf("create GetBitContext failed.\n");
    return rbsp;
}

// Merges one profile into the record so that it covers all sets seen so far: the highest tier and
// profile are kept, while compatibility and constraint flags survive only if every set has them.
// The profile space is simply taken from the latest set.
void hvcc_update_ptl(HEVCDecoderConfigurationRecord* hvcc, const HVCCProfileTierLevel& ptl) {
    hvcc->general_profile_space = ptl.profile_space;
    // Levels of different tiers do not compare directly, so a higher tier brings its own level
    // along. This has to run before the tier itself is raised below, or the comparison would no
    // longer see the change.
    if (hvcc->general_tier_flag < ptl.tier_flag) {
        hvcc->general_level_idc = ptl.level_idc;
    } else {
        hvcc->general_level_idc = std::max(hvcc->general_level_idc, ptl.level_idc);
    }
    hvcc->general_tier_flag = std::max(hvcc->general_tier_flag, ptl.tier_flag);
    hvcc->general_profile_idc = std::max(hvcc->general_profile_idc, ptl.profile_idc);
    hvcc->general_profile_compatibility_flags &= ptl.profile_compatibility_flags;
    hvcc->general_constraint_indicator_flags &= ptl.constraint_indicator_flags;
}

// Reads the general profile, tier and level, merges them, then steps over the sub-layer entries so
// that the reader ends at the element after the structure. `max_sub_layers_minus1` comes from a
// 3-bit field, so it is at most 7 and fits the 8-entry arrays.
void hvcc_parse_ptl(GetBitContext* gb, HEVCDecoderConfigurationRecord* hvcc,
                    unsigned max_sub_layers_minus1) {
    HVCCProfileTierLevel ptl;
    ptl.profile_space = static_cast<uint8_t>(get_bits(gb, 2));
    ptl.tier_flag = static_cast<uint8_t>(get_bits1(gb));
    ptl.profile_idc = static_cast<uint8_t>(get_bits(gb, 5));
    ptl.profile_compatibility_flags = get_bits_long(gb, 32);
    // The 48 constraint bits are read in two parts, the upper 32 first and the lower 16 after
    // them.
    ptl.constraint_indicator_flags = uint64_t{get_bits_long(gb, 32)} << 16;
    ptl.constraint_indicator_flags |= get_bits(gb, 16);
    ptl.level_idc = static_cast<uint8_t>(get_bits(gb, 8));
    hvcc_update_ptl(hvcc, ptl);

    uint8_t profile_present[8] = {};
    uint8_t level_present[8] = {};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = static_cast<uint8_t>(get_bits1(gb));
        level_present[i] = static_cast<uint8_t>(get_bits1(gb));
    }
    // With any sub-layers present, the flag pairs are padded to 8 entries: for 2 sub-layers, 6
    // pairs of alignment bits follow. Without sub-layers there is no padding at all.
    if (max_sub_layers_minus1 > 0) {
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) skip_bits(gb, 2);
    }
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile has the same layout as the general one without its level: 2 + 1 + 5
        // + 32 + 48 = 88 bits.
        if (profile_present[i]) skip_bits_long(gb, 88);
        if (level_present[i]) skip_bits(gb, 8);
    }
}

// Steps over one bit rate and buffer size pair per CPB, a second pair when sub-picture parameters
// are present, and the closing constant bit rate flag. The count is coded minus one, so 0 still
// means one entry.
void skip_sub_layer_hrd_parameters(GetBitContext* gb, unsigned cpb_cnt_minus1,
                                   uint32_t sub_pic_hrd_params_present) {
    for (unsigned i = 0; i <= cpb_cnt_minus1; ++i) {
        get_ue_golomb_long(gb);
        get_ue_golomb_long(gb);
        if (sub_pic_hrd_params_present) {
            get_ue_golomb_long(gb);
            get_ue_golomb_long(gb);
        }
        skip_bits1(gb);
    }
}

// Steps over the HRD parameters. The three presence flags stay 0 when the common part is absent,
// which also suppresses the per-sub-layer lists. Returns 0, or -71 for a CPB count beyond the 32
// the standard permits.
int skip_hrd_parameters(GetBitContext* gb, uint32_t common_inf_present,
                        unsigned max_sub_layers_minus1) {
    uint32_t nal_present = 0;
    uint32_t vcl_present = 0;
    uint32_t sub_pic_present = 0;
    if (common_inf_present) {
        nal_present = get_bits1(gb);
        vcl_present = get_bits1(gb);
        if (nal_present || vcl_present) {
            sub_pic_present = get_bits1(gb);
            // The 19 bits are the sub-picture clock divisor (8), removal delay length (5), SEI
            // flag (1) and output delay length (5).
            if (sub_pic_present) skip_bits(gb, 19);
            skip_bits(gb, 8);
            if (sub_pic_present) skip_bits(gb, 4);
            skip_bits(gb, 15);
        }
    }
    for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
        const uint32_t fixed_general = get_bits1(gb);
        // A rate fixed in general is also fixed within the sequence, so the second flag is
        // inferred as 1 and is not in the stream.
        const uint32_t fixed_within_cvs = fixed_general ? 1 : get_bits1(gb);
        uint32_t low_delay = 0;
        if (fixed_within_cvs) {
            get_ue_golomb_long(gb);
        } else {
            low_delay = get_bits1(gb);
        }
        uint32_t cpb_cnt_minus1 = 0;
        // Low-delay mode carries no CPB count, which leaves the single CPB implied by 0.
        if (!low_delay) {
            cpb_cnt_minus1 = get_ue_golomb_long(gb);
            if (cpb_cnt_minus1 > 31) return -71;
        }
        if (nal_present) skip_sub_layer_hrd_parameters(gb, cpb_cnt_minus1, sub_pic_present);
        if (vcl_present) skip_sub_layer_hrd_parameters(gb, cpb_cnt_minus1, sub_pic_present);
    }
    return 0;
}

// Tick units and time scale take 32 bits each; the tick count follows only if POC is proportional
// to timing.
void skip_timing_info(GetBitContext* gb) {
    skip_bits_long(gb, 32);
    skip_bits_long(gb, 32);
    if (get_bits1(gb)) get_ue_golomb_long(gb);
}

// Walks the VUI to reach the spatial segmentation value near its end, the one field the record
// takes from here.
void hvcc_parse_vui(GetBitContext* gb, HEVCDecoderConfigurationRecord* hvcc,
                    unsigned max_sub_layers_minus1) {
    // Indicator 255 means an explicit sample aspect ratio, sent as two 16-bit numbers.
    if (get_bits1(gb) && get_bits(gb, 8) == 255) skip_bits_long(gb, 32);
    if (get_bits1(gb)) skip_bits1(gb);
    if (get_bits1(gb)) {
        skip_bits(gb, 4);
        if (get_bits1(gb)) skip_bits(gb, 24);
    }
    if (get_bits1(gb)) {
        get_ue_golomb_long(gb);
        get_ue_golomb_long(gb);
    }
    skip_bits(gb, 3);
    if (get_bits1(gb)) {
        for (int i = 0; i < 4; ++i) get_ue_golomb_long(gb);
    }
    if (get_bits1(gb)) {
        skip_timing_info(gb);
        if (get_bits1(gb)) skip_hrd_parameters(gb, 1, max_sub_layers_minus1);
    }
    if (get_bits1(gb)) {
        skip_bits(gb, 3);
        const uint32_t min_spatial_segmentation_idc = get_ue_golomb_long(gb);
        // Keeps the smallest value over all sets, since the record may promise only what every one
        // of them guarantees. Any value that passes is below the stored 16-bit one, so the cast
        // loses nothing.
        if (min_spatial_segmentation_idc < hvcc->min_spatial_segmentation_idc) {
            hvcc->min_spatial_segmentation_idc =
                static_cast<uint16_t>(min_spatial_segmentation_idc);
        }
        for (int i = 0; i < 4; ++i) get_ue_golomb_long(gb);
    }
}

void skip_sub_layer_ordering_info(GetBitContext* gb) {
    get_ue_golomb_long(gb);
    get_ue_golomb_long(gb);
    get_ue_golomb_long(gb);
}

void skip_scaling_list_data(GetBitContext* gb) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        // The 32x32 size has just two matrices, ids 0 and 3; the smaller sizes have six.
        for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
            // A cleared flag means the matrix is predicted from another one, and only the
            // reference delta follows.
            if (!get_bits1(gb)) {
                get_ue_golomb_long(gb);
                continue;
            }
            // Coefficients are capped at 64: 16 for 4x4, and 64 for 8x8 and larger, where bigger
            // matrices are upsampled. Sizes above 8x8 also send a separate DC value first.
            const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
            if (size_id > 1) get_se_golomb_long(gb);
            for (int i = 0; i < coef_num; ++i) get_se_golomb_long(gb);
        }
    }
}

// Steps over one short-term reference picture set and records how many pictures it holds, because
// a set predicted from its predecessor has a length that depends on that count. Sets must
// therefore be parsed in index order with the same table.
int parse_rps(GetBitContext* gb, unsigned rps_idx, unsigned num_rps,
              uint32_t num_delta_pocs[kMaxShortTermRps]) {
    if (rps_idx && get_bits1(gb)) {
        if (rps_idx >= num_rps) return -72;
        skip_bits1(gb);
        get_ue_golomb_long(gb);
        num_delta_pocs[rps_idx] = 0;
        // The loop runs once more than the predecessor has pictures, as the reference picture
        // itself is also a candidate. From 3 pictures, 4 candidates are read and the new set holds
        // 0 to 4.
        for (uint32_t i = 0; i <= num_delta_pocs[rps_idx - 1]; ++i) {
            const uint32_t used_by_curr_pic = get_bits1(gb);
            const uint32_t use_delta = used_by_curr_pic ? 0 : get_bits1(gb);
            if (used_by_curr_pic || use_delta) ++num_delta_pocs[rps_idx];
        }
        return 0;
    }
    const uint64_t negative = get_ue_golomb_long(gb);
    const uint64_t positive = get_ue_golomb_long(gb);
    const int64_t bits_left = std::max(get_bits_left(gb), 0);
    // Every entry takes at least 2 bits, a one-bit Exp-Golomb code and a flag, so a count the
    // remaining data cannot hold is refused before the loop. The 64-bit sum keeps two large counts
    // from wrapping.
    if (2 * (negative + positive) > static_cast<uint64_t>(bits_left)) return -68;
    num_delta_pocs[rps_idx] = static_cast<uint32_t>(negative + positive);
    for (uint64_t i = 0; i < negative + positive; ++i) {
        get_ue_golomb_long(gb);
        skip_bits1(gb);
    }
    return 0;
}

}  // namespace

// Starting values are neutral for the merging: 0 where the maximum is kept, all ones where flags
// are ANDed, and 4097, one above the largest legal value, where the minimum is kept. A length size
// of 3 stands for 4-byte NAL lengths.
HEVCDecoderConfigurationRecord::HEVCDecoderConfigurationRecord()
    : configurationVersion(1),
      general_profile_space(0),
      general_tier_flag(0),
      general_profile_idc(0),
      general_profile_compatibility_flags(0xFFFFFFFF),
      general_constraint_indicator_flags(0xFFFFFFFFFFFF),
      general_level_idc(0),
      min_spatial_segmentation_idc(4097),
      parallelismType(0),
      chromaFormat(0),
      bitDepthLumaMinus8(0),
      bitDepthChromaMinus8(0),
      avgFrameRate(0),
      constantFrameRate(0),
      numTemporalLayers(0),
      temporalIdNested(0),
      lengthSizeMinusOne(3) {}

// Contributes the temporal layer count and the profile. The input starts after the two-byte NAL
// header, as the first skip already covers the VPS id.
int hvcc_parse_vps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp = OpenReader(&gb, data, length);
    if (!rbsp) return -1;
    skip_bits(&gb, 12);
    const unsigned max_sub_layers_minus1 = get_bits(&gb, 3);
    hvcc->numTemporalLayers =
        std::max<uint8_t>(hvcc->numTemporalLayers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
    skip_bits(&gb, 17);
    hvcc_parse_ptl(&gb, hvcc, max_sub_layers_minus1);
    return 0;
}

// Reads the SPS through to its VUI. An error return after the profile part leaves the fields
// merged up to that point in the record.
int hvcc_parse_sps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp = OpenReader(&gb, data, length);
    if (!rbsp) return -1;
    skip_bits(&gb, 4);
    const unsigned max_sub_layers_minus1 = get_bits(&gb, 3);
    hvcc->numTemporalLayers =
        std::max<uint8_t>(hvcc->numTemporalLayers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
    hvcc->temporalIdNested = static_cast<uint8_t>(get_bits1(&gb));
    hvcc_parse_ptl(&gb, hvcc, max_sub_layers_minus1);

    get_ue_golomb_long(&gb);
    const uint32_t chroma_format_idc = get_ue_golomb_long(&gb);
    hvcc->chromaFormat = static_cast<uint8_t>(chroma_format_idc);
    if (chroma_format_idc == 3) skip_bits1(&gb);
    get_ue_golomb_long(&gb);
    get_ue_golomb_long(&gb);
    if (get_bits1(&gb)) {
        for (int i = 0; i < 4; ++i) get_ue_golomb_long(&gb);
    }
    // Bit depths stay in coded form, so 10-bit video is stored as 2.
    hvcc->bitDepthLumaMinus8 = static_cast<uint8_t>(get_ue_golomb_long(&gb));
    hvcc->bitDepthChromaMinus8 = static_cast<uint8_t>(get_ue_golomb_long(&gb));
    const uint32_t log2_max_poc_lsb_minus4 = get_ue_golomb_long(&gb);

    // With the flag set there is one triple per sub-layer, otherwise a single one for the highest:
    // a coded maximum of 2 gives three triples or one.
    const unsigned first = get_bits1(&gb) ? 0 : max_sub_layers_minus1;
    for (unsigned i = first; i <= max_sub_layers_minus1; ++i) skip_sub_layer_ordering_info(&gb);

    // Minimum size and size range of coding blocks, the same pair for transform blocks, and the
    // two transform hierarchy depths.
    for (int i = 0; i < 6; ++i) get_ue_golomb_long(&gb);
    if (get_bits1(&gb) && get_bits1(&gb)) skip_scaling_list_data(&gb);
    skip_bits1(&gb);
    skip_bits1(&gb);
    if (get_bits1(&gb)) {
        skip_bits(&gb, 4);
        skip_bits(&gb, 4);
        get_ue_golomb_long(&gb);
        get_ue_golomb_long(&gb);
        skip_bits1(&gb);
    }

    const uint32_t num_short_term_ref_pic_sets = get_ue_golomb_long(&gb);
    // Guards the fixed-size table below, which is indexed by set number.
    if (num_short_term_ref_pic_sets > kMaxShortTermRps) return -69;
    uint32_t num_delta_pocs[kMaxShortTermRps] = {};
    for (unsigned i = 0; i < num_short_term_ref_pic_sets; ++i) {
        const int ret = parse_rps(&gb, i, num_short_term_ref_pic_sets, num_delta_pocs);
        if (ret < 0) return ret;
    }

    if (get_bits1(&gb)) {
        const uint32_t num_long_term_ref_pics_sps = get_ue_golomb_long(&gb);
        if (num_long_term_ref_pics_sps > 31) return -70;
        // Each long-term entry is as wide as the POC low bits: a coded 4 means 8 bits. The sum is
        // done in 64 bits and capped at 16, the standard's maximum, so an absurd coded value
        // cannot wrap or produce a huge skip.
        const int lsb_bits =
            static_cast<int>(std::min<uint64_t>(uint64_t{log2_max_poc_lsb_minus4} + 4, 16));
        for (uint32_t i = 0; i < num_long_term_ref_pics_sps; ++i) {
            skip_bits(&gb, lsb_bits);
            skip_bits1(&gb);
        }
    }
    skip_bits1(&gb);
    skip_bits1(&gb);
    if (get_bits1(&gb)) hvcc_parse_vui(&gb, hvcc, max_sub_layers_minus1);
    return 0;
}

// Derives the parallelism type from two PPS flags; everything before them is stepped over. The
// result replaces that of any earlier PPS.
int hvcc_parse_pps(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, int length) {
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp = OpenReader(&gb, data, length);
    if (!rbsp) return -1;
    get_ue_golomb_long(&gb);
    get_ue_golomb_long(&gb);
    skip_bits(&gb, 7);
    get_ue_golomb_long(&gb);
    get_ue_golomb_long(&gb);
    get_se_golomb_long(&gb);
    skip_bits(&gb, 2);
    if (get_bits1(&gb)) get_ue_golomb_long(&gb);
    get_se_golomb_long(&gb);
    get_se_golomb_long(&gb);
    skip_bits(&gb, 4);
    const uint32_t tiles_enabled = get_bits1(&gb);
    const uint32_t entropy_coding_sync_enabled = get_bits1(&gb);
    // Values follow the record format: 0 is mixed or unknown, 1 slices, 2 tiles and 3 wavefront.
    // Both tools together fit no single type, hence 0.
    if (tiles_enabled && entropy_coding_sync_enabled) {
        hvcc->parallelismType = 0;
    } else if (entropy_coding_sync_enabled) {
        hvcc->parallelismType = 3;
    } else if (tiles_enabled) {
        hvcc->parallelismType = 2;
    } else {
        hvcc->parallelismType = 1;
    }
    return 0;
}

// Reports the picture size after cropping by the conformance window. Both outputs are zeroed first
// and stay 0 on failure.
int hvcc_parse_sps_width_height(const uint8_t* data, int length, int* width, int* height) {
    *width = 0;
    *height = 0;
    GetBitContext gb;
    std::unique_ptr<uint8_t[]> rbsp = OpenReader(&gb, data, length);
    if (!rbsp) return -1;
    // A scratch record: the shared profile parser needs somewhere to merge into, and only its
    // reader movement matters here.
    HEVCDecoderConfigurationRecord hvcc;
    skip_bits(&gb, 4);
    const unsigned max_sub_layers_minus1 = get_bits(&gb, 3);
    skip_bits1(&gb);
    hvcc_parse_ptl(&gb, &hvcc, max_sub_layers_minus1);
    get_ue_golomb_long(&gb);
    const uint32_t chroma_format_idc = get_ue_golomb_long(&gb);
    uint32_t separate_colour_plane = 0;
    if (chroma_format_idc == 3) separate_colour_plane = get_bits1(&gb);
    const int64_t coded_width = get_ue_golomb_long(&gb);
    const int64_t coded_height = get_ue_golomb_long(&gb);
    int64_t crop_x = 0;
    int64_t crop_y = 0;
    if (get_bits1(&gb)) {
        const int64_t left = get_ue_golomb_long(&gb);
        const int64_t right = get_ue_golomb_long(&gb);
        const int64_t top = get_ue_golomb_long(&gb);
        const int64_t bottom = get_ue_golomb_long(&gb);
        // Window offsets are in chroma units, so they are scaled to luma samples. For 4:2:0 with
        // coded height 1088 and a bottom offset of 4, the crop is 8 lines and the result 1080.
        // Separately coded planes count as having no subsampling.
        const int sub_width =
            (!separate_colour_plane && (chroma_format_idc == 1 || chroma_format_idc == 2)) ? 2 : 1;
        const int sub_height = (!separate_colour_plane && chroma_format_idc == 1) ? 2 : 1;
        crop_x = (left + right) * sub_width;
        crop_y = (top + bottom) * sub_height;
    }
    const int64_t out_width = coded_width - crop_x;
    const int64_t out_height = coded_height - crop_y;
    // A window larger than the picture, or a size beyond int, has no meaningful answer.
    if (out_width < 0 || out_height < 0 || out_width > INT32_MAX || out_height > INT32_MAX) {
        return -1;
    }
    *width = static_cast<int>(out_width);
    *height = static_cast<int>(out_height);
    return 0;
}

}  // namespace kelvo
