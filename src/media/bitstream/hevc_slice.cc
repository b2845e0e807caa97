/*
 * Reads the start of an H.265 slice segment header, up to the picture order count, and derives the
 * full count (POC) from its coded low bits. The parser follows the PPS id to the SPS and VPS in
 * the caller's parameter sets, so those must be stored before a slice arrives. The NAL type
 * predicates decide which fields are present and which pictures may serve as the POC reference.
 * That reference lives in the parameter sets and carries over from call to call, so slices must be
 * parsed in decoding order.
 */
#include "media/bitstream/hevc_slice.h"

#include <cstdio>

namespace kelvo {

namespace {

// Values are the nal_unit_type codes of H.265. The predicates below test numeric ranges, so the
// entries serve as range ends and their order matters.
enum HEVCNalType : int {
    kNalRadlN = 6,
    kNalRaslR = 9,
    kNalBlaWLp = 16,
    kNalBlaNLp = 18,
    kNalIdrWRadl = 19,
    kNalIdrNLp = 20,
    kNalCra = 21,
    kNalRsvIrap23 = 23,
};

bool IsIrap(int type) { return type >= kNalBlaWLp && type <= kNalRsvIrap23; }
bool IsIdr(int type) { return type == kNalIdrWRadl || type == kNalIdrNLp; }
bool IsBla(int type) { return type >= kNalBlaWLp && type <= kNalBlaNLp; }
// TRAIL_N to RASL_R and BLA_W_LP to CRA_NUT; the reserved types carry no slice we know.
bool IsSlice(int type) {
    // Refuses 10 to 15 as well as 22 and 23, although IsIrap counts the last two as IRAP.
    return (type >= 0 && type <= kNalRaslR) || (type >= kNalBlaWLp && type <= kNalCra);
}
// The even types below 16 are sub-layer non-reference pictures.
bool IsSubLayerNonReference(int type) { return type < kNalBlaWLp && type % 2 == 0; }
// Covers RADL and RASL, both excluded from becoming the POC reference.
bool IsLeading(int type) { return type >= kNalRadlN && type <= kNalRaslR; }

// Bits of slice_segment_address: Ceil(Log2(PicSizeInCtbsY)), 0 for a one-CTB picture.
int AddressBits(int ctb_count) {
    // Counts up to the first power of two that reaches ctb_count: 510 CTBs need 9 bits, since 256
    // is too small and 512 is enough.
    int bits = 0;
    while (bits < 31 && (int64_t{1} << bits) < ctb_count) ++bits;
    return bits;
}

}  // namespace

unsigned av_mod_uintp2(unsigned a, unsigned p) {
    // Shifting a 32-bit value by 32 or more is undefined, and the modulus would exceed every
    // unsigned value anyway.
    if (p >= 32) return a;
    return a & ((1u << p) - 1);
}

// Picks the most significant part that puts the new POC closest to the reference. With 4 low bits
// (modulus 16) and a reference of 14, a coded 1 is 13 behind, so it has wrapped forward and gives
// 16 + 1 = 17. With a reference of 17, a coded 15 is 14 ahead of low part 1, so it belongs to the
// previous cycle and gives 15.
int ff_hevc_compute_poc(const HEVCSPS* sps, const HEVCPOCContext* ctx, int poc_lsb,
                        int nal_unit_type) {
    const int64_t max_poc_lsb = int64_t{1} << sps->log2_max_poc_lsb;
    int64_t poc_msb = 0;
    const bool no_rasl_output =
        IsIrap(nal_unit_type) &&
        (IsIdr(nal_unit_type) || IsBla(nal_unit_type) || !ctx->prev_tid0_valid);
    if (!no_rasl_output) {
        // The unsigned cast makes this work for negative references too: -3 with 4 low bits gives
        // low part 13 and most significant part -16.
        const int64_t prev_poc_lsb =
            av_mod_uintp2(static_cast<unsigned>(ctx->prev_poc_tid0), sps->log2_max_poc_lsb);
        const int64_t prev_poc_msb = int64_t{ctx->prev_poc_tid0} - prev_poc_lsb;
        // A distance of exactly half the modulus counts as a forward wrap here but not as a
        // backward one below, so the tie resolves forward both ways: reference 12 with coded 4
        // gives 20, reference 4 with coded 12 gives 12.
        if (poc_lsb < prev_poc_lsb && prev_poc_lsb - poc_lsb >= max_poc_lsb / 2) {
            poc_msb = prev_poc_msb + max_poc_lsb;
        } else if (poc_lsb > prev_poc_lsb && poc_lsb - prev_poc_lsb > max_poc_lsb / 2) {
            poc_msb = prev_poc_msb - max_poc_lsb;
        } else {
            poc_msb = prev_poc_msb;
        }
    }
    // A conforming stream keeps PicOrderCntVal within 32 bits; a hostile one wraps rather
    // than overflowing.
    return static_cast<int>(static_cast<uint32_t>(poc_msb + poc_lsb));
}

int hevc_parse_slice_header(H2645Parse* h, SliceHeader* sh, HEVCParamSets* ps, const NalUnit& nal) {
    if (h == nullptr || sh == nullptr || ps == nullptr) {
        printf("create GetBitContext failed.\n");
        return -1;
    }
    if (nal.codec != kVideoCodecH265 || !IsSlice(nal.nal_type) || nal.temporal_id < 0) {
        printf("NAL unit %d is not a slice\n", nal.nal_type);
        return -67;
    }
    // The reader walks over the unescaped copy, so `h` holds both and they must be replaced
    // together.
    h->rbsp = RemoveNalEscapeAndInitBitContext(&h->gb, nal.payload, nal.payload_size, false);
    if (!h->rbsp) {
        h->gb = GetBitContext{};  // never left over the copy just released
        printf("create GetBitContext failed.\n");
        return -1;
    }
    GetBitContext* gb = &h->gb;

    sh->nal_unit_type = nal.nal_type;
    sh->temporal_id = nal.temporal_id;
    sh->first_slice_in_pic_flag = static_cast<uint8_t>(get_bits1(gb));
    sh->no_output_of_prior_pics_flag = 0;
    if (IsIrap(nal.nal_type))
        sh->no_output_of_prior_pics_flag = static_cast<uint8_t>(get_bits1(gb));

    const uint32_t pps_id = get_ue_golomb_long(gb);
    // Checked while still unsigned, before the value is narrowed to int for the lookup.
    if (pps_id >= 64) {
        printf("PPS id out of range: %d\n", static_cast<int>(pps_id));
        return -68;
    }
    const auto pps_it = ps->pps_list.find(static_cast<int>(pps_id));
    if (pps_it == ps->pps_list.end()) {
        printf("PPS %u does not exist.\n", pps_id);
        return -69;
    }
    const HEVCPPS& pps = pps_it->second;
    const auto sps_it = ps->sps_list.find(static_cast<int>(pps.sps_id));
    if (sps_it == ps->sps_list.end()) {
        printf("SPS %u does not exist.\n", pps.sps_id);
        return -70;
    }
    const HEVCSPS& sps = sps_it->second;
    if (ps->vps_list.find(static_cast<int>(sps.vps_id)) == ps->vps_list.end()) {
        printf("VPS %d does not exist\n", static_cast<int>(sps.vps_id));
        return -71;
    }
    // Stored once all three lookups have succeeded, so an unknown set leaves the earlier ids in
    // the record.
    sh->pps_id = pps_id;
    sh->sps_id = pps.sps_id;
    sh->vps_id = sps.vps_id;

    sh->dependent_slice_segment_flag = 0;
    sh->slice_segment_addr = 0;
    if (!sh->first_slice_in_pic_flag) {
        if (pps.dependent_slice_segments_enabled_flag) {
            sh->dependent_slice_segment_flag = static_cast<uint8_t>(get_bits1(gb));
        }
        // The bit count can express more than the picture holds: 5 CTBs take 3 bits, so codes 5 to
        // 7 must be rejected. Here `ctb_size` is used as the number of CTBs in the picture.
        const uint32_t address = get_bitsz(gb, AddressBits(sps.ctb_size));
        if (address >= static_cast<uint32_t>(sps.ctb_size)) {
            printf("Invalid slice segment address: %u.\n", address);
            return -72;
        }
        sh->slice_segment_addr = address;
    }
    // A dependent segment ends here with the slice type and POC of the preceding segment still in
    // `sh`, and the POC context untouched.
    if (sh->dependent_slice_segment_flag) {
        if (get_bits_left(gb) < 0) {
            printf("Overread slice header by %d bits\n", -get_bits_left(gb));
            return -74;
        }
        return 0;
    }

    skip_bits(gb, pps.num_extra_slice_header_bits);
    const uint32_t slice_type = get_ue_golomb_long(gb);
    if (slice_type > kHevcSliceI) {
        printf("Unknown slice type: %d\n", static_cast<int>(slice_type));
        return -73;
    }
    sh->slice_type = static_cast<int>(slice_type);
    sh->pic_output_flag = 1;
    if (pps.output_flag_present_flag) sh->pic_output_flag = static_cast<uint8_t>(get_bits1(gb));
    sh->colour_plane_id = 0;
    if (sps.separate_colour_plane_flag) sh->colour_plane_id = static_cast<int>(get_bits(gb, 2));

    sh->pic_order_cnt_lsb = 0;
    // IDR slices carry no low POC bits, so the 0 set above stands.
    if (!IsIdr(nal.nal_type)) {
        sh->pic_order_cnt_lsb = get_bits(gb, static_cast<int>(sps.log2_max_poc_lsb));
    }
    // Must come before the POC step, so that a truncated header cannot alter the context used by
    // later pictures.
    if (get_bits_left(gb) < 0) {
        printf("Overread slice header by %d bits\n", -get_bits_left(gb));
        return -74;
    }
    sh->poc = ff_hevc_compute_poc(&sps, &ps->poc_context, static_cast<int>(sh->pic_order_cnt_lsb),
                                  nal.nal_type);
    // Runs after the POC is computed, since that needs the previous reference. Further segments of
    // the same picture then measure against their own POC, find equal low bits and get the same
    // result.
    if (nal.temporal_id == 0 && !IsLeading(nal.nal_type) && !IsSubLayerNonReference(nal.nal_type)) {
        ps->poc_context.prev_poc_tid0 = sh->poc;
        ps->poc_context.prev_tid0_valid = 1;
    }
    return 0;
}

}  // namespace kelvo
