#pragma once

// H.264 slice-header parsing and the picture order count it yields.

#include <cstdint>

#include "media/bitstream/bit_reader.h"
#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h2645_parse.h"
#include "media/bitstream/h264_sps.h"

namespace kelvo {

constexpr int PICT_TOP_FIELD = 1;
constexpr int PICT_BOTTOM_FIELD = 2;
constexpr int PICT_FRAME = 3;

// The slice-header fields read, through dec_ref_pic_marking(), and the picture's POC.
struct H264SliceContext {
    int nal_unit_type;
    int nal_ref_idc;
    unsigned first_mb_addr;
    int slice_type;        // 0 to 4 (P, B, I, SP, SI)
    int slice_type_fixed;  // slice_type was 5 to 9
    unsigned pps_id;
    int frame_num;
    int picture_structure;  // PICT_FRAME, PICT_TOP_FIELD or PICT_BOTTOM_FIELD
    unsigned idr_pic_id;
    int poc_lsb;
    int delta_poc_bottom;
    int delta_poc[2];
    int redundant_pic_count;
    int direct_spatial_mv_pred;
    unsigned ref_count[2];  // active references of lists 0 and 1
    int mmco_reset;         // memory_management_control_operation 5 was present
    int field_poc[2];       // TopFieldOrderCnt, BottomFieldOrderCnt
    int poc;                // PicOrderCnt as clause 8.2.1 gives it, before operation 5
};

// Computes the POC of the current slice from the inputs and state in `pc` (clause 8.2.1).
// Fills `pic_field_poc` (the field that the picture does not hold is left alone) and
// `pic_poc`. 0 success, -1 unknown POC type.
int ff_h264_init_poc(int pic_field_poc[2], int* pic_poc, const SPS* sps, H264POCContext* pc,
                     int picture_structure, int nal_ref_idc);

// Parses the header of a slice NAL unit (type 1 or 5, header byte included) with the parameter
// sets of `h` and computes its POC. The POC state of `h` advances when a picture begins
// (first_mb_in_slice 0). 0 success; -1 no reader; -2 not a slice unit; -3 slice_type above 9;
// -4 unknown PPS; -5 unknown SPS; -6 too many active references; -7 bad
// ref_pic_list_modification(); -8 bad pred_weight_table(); -9 bad dec_ref_pic_marking(); -10
// the fields run past the unit.
int h264_slice_header_parse(H2645Parse* pkt, H264SliceContext* sl, H264Context* h,
                            const NalUnit& nal);

}  // namespace kelvo
