#pragma once

#include <cstdint>

#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h2645_parse.h"
#include "media/bitstream/hevc_ps.h"

namespace kelvo {

// The slice-segment header fields up to the picture order count.
struct SliceHeader {
    int nal_unit_type;
    int temporal_id;
    uint8_t first_slice_in_pic_flag;
    uint8_t no_output_of_prior_pics_flag;
    unsigned pps_id;
    unsigned sps_id;
    unsigned vps_id;
    uint8_t dependent_slice_segment_flag;
    unsigned slice_segment_addr;
    int slice_type;
    uint8_t pic_output_flag;
    int colour_plane_id;
    unsigned pic_order_cnt_lsb;
    int poc;
};

enum HEVCSliceType : int {
    kHevcSliceB = 0,
    kHevcSliceP = 1,
    kHevcSliceI = 2,
};

// `a` modulo 2^p.
unsigned av_mod_uintp2(unsigned a, unsigned p);

// PicOrderCntVal of a picture of NAL type `nal_unit_type` whose slice codes `poc_lsb`
// (clause 8.3.1). An IDR or BLA picture, and a CRA picture with no earlier picture in
// `ctx`, starts its POC most significant part at 0.
int ff_hevc_compute_poc(const HEVCSPS* sps, const HEVCPOCContext* ctx, int poc_lsb,
                        int nal_unit_type);

// Parses a VCL NAL unit of an H.265 stream against the sets. The first fields and the
// ids are always rewritten; a dependent slice segment keeps the rest of `sh`, as the
// standard infers them from the segment before it, so pass the same record for the
// segments of one picture. 0 updates the sets' POC context as clause 8.3.1 asks; a failure
// leaves it alone. Results: 0, -1 (no reader), -67 not a slice of an H.265 stream, -68 PPS
// id, -69 unknown PPS, -70 unknown SPS, -71 unknown VPS, -72 segment address, -73 slice
// type, -74 overread.
int hevc_parse_slice_header(H2645Parse* h, SliceHeader* sh, HEVCParamSets* ps, const NalUnit& nal);

}  // namespace kelvo
