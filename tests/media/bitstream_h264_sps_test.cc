/*
 * Checks sps_dec on encoder-made parameter sets from the fixtures and on hand-made ones. For the
 * latter, a test edits a few SpsFields, MakeSps writes them as bits in the order of the SPS
 * syntax, and Decode hands the bytes to sps_dec. The tests then compare the return code, the
 * decoded record and, for some failures, the exact text on stdout. Fields decoded before a failure
 * can stay in the record, and several tests rely on that to tell how far decoding got.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "media/bitstream/h264_sps.h"
#include "support/bitstream_fixtures.h"

namespace kelvo {
namespace {

using vextest::BitWriter;

struct FixtureCase {
    const uint8_t* nal;
    size_t size;
    int width;
    int height;
    int profile;
    int level;
    int chroma_format;
};

TEST(BitstreamH264SpsTest, EncoderParameterSets) {
    using namespace vextest;
    // 1080 and 360 are not multiples of 16, so these two also need cropping: 68 rows give 1088
    // lines and 23 give 368, each 8 too many.
    const FixtureCase cases[] = {
        {kH264Sps640x360High, kH264Sps640x360HighSize, 640, 360, 100, 30, 1},
        {kH264Sps1920x1080Main, kH264Sps1920x1080MainSize, 1920, 1080, 77, 40, 1},
        {kH264Sps320x240Baseline, kH264Sps320x240BaselineSize, 320, 240, 66, 13, 1},
        {kH264Sps352x288High444, kH264Sps352x288High444Size, 352, 288, 244, 21, 3},
    };
    for (const FixtureCase& c : cases) {
        // These units are complete, so strict decoding has to give the same result as lenient.
        for (int strict : {0, 1}) {
            SPS sps;
            // The fixtures include the NAL header byte, which sps_dec does not take.
            ASSERT_EQ(sps_dec(&sps, c.nal + 1, static_cast<int>(c.size) - 1, strict), 0);
            EXPECT_EQ(sps.width, c.width);
            EXPECT_EQ(sps.height, c.height);
            EXPECT_EQ(sps.profile_idc, c.profile);
            EXPECT_EQ(sps.level_idc, c.level);
            EXPECT_EQ(sps.chroma_format_idc, c.chroma_format);
            EXPECT_EQ(sps.vui_parameters_present_flag, 1);
            EXPECT_EQ(sps.timing_info_present_flag, 1);
            // A frame lasts two ticks in H.264, so 50 ticks a second stand for 25 frames.
            EXPECT_EQ(sps.time_scale, 50u);
            EXPECT_EQ(sps.num_units_in_tick, 1u);
            EXPECT_EQ(sps.sar_num, 1);
            EXPECT_EQ(sps.sar_den, 1);
        }
    }
}

// Fields of a hand-made SPS; the defaults give 1920x1088 baseline without cropping.
struct SpsFields {
    int profile = 66;
    int level = 40;
    // Kept unchecked and 64 bits wide, so that a test can write ids beyond the valid range.
    uint64_t sps_id = 0;
    int chroma_format = 1;
    int separate_planes = 0;
    int bit_depth_luma = 8;
    int bit_depth_chroma = 8;
    // Writes the bits after the matrix flag. Left empty, the flag is written as 0; the vui member
    // works the same way.
    std::function<void(BitWriter&)> scaling;
    int poc_type = 2;
    // Used for poc_type 1 only; the number of entries is written ahead of them as the cycle
    // length.
    std::vector<int> poc_offsets;
    // 120 * 16 = 1920 columns and 68 * 16 = 1088 lines. With frame_mbs_only at 0 a map unit covers
    // two rows, so 34 give the same height.
    int width_mbs = 120;
    int height_map_units = 68;
    int frame_mbs_only = 1;
    bool crop = false;
    // In the order left, right, top, bottom, and in coded crop units, whose size in samples
    // depends on chroma format and field coding.
    uint64_t crop_offsets[4] = {0, 0, 0, 0};
    std::function<void(BitWriter&)> vui;
    // Leaves out the stop bit, so the data ends right after the last field.
    bool truncate = false;
};

// Profiles whose SPS carries chroma format, bit depths and matrices. The list has to agree with
// the decoder's, or the fields after the id would be read from the wrong bits.
bool HighProfile(int profile) {
    for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 144}) {
        if (p == profile) return true;
    }
    return false;
}

// Writes without checking ranges, as the failure tests need invalid values. The result has no NAL
// header byte and is already escaped, ready for sps_dec.
std::vector<uint8_t> MakeSps(const SpsFields& s) {
    BitWriter w;
    w.Put(static_cast<uint64_t>(s.profile), 8);
    w.Put(0, 8);
    w.Put(static_cast<uint64_t>(s.level), 8);
    w.Ue(s.sps_id);
    if (HighProfile(s.profile)) {
        w.Ue(static_cast<uint64_t>(s.chroma_format));
        // The flag exists only for 4:4:4; written for another format it would shift what follows
        // by a bit.
        if (s.chroma_format == 3) w.Put(static_cast<uint64_t>(s.separate_planes), 1);
        w.Ue(static_cast<uint64_t>(s.bit_depth_luma - 8));
        w.Ue(static_cast<uint64_t>(s.bit_depth_chroma - 8));
        w.Put(0, 1);
        if (s.scaling) {
            w.Put(1, 1);
            s.scaling(w);
        } else {
            w.Put(0, 1);
        }
    }
    // log2_max_frame_num is coded minus 4, so this stands for 4. The 2 written for POC type 0
    // below stands for 6 in the same way.
    w.Ue(0);
    w.Ue(static_cast<uint64_t>(s.poc_type));
    if (s.poc_type == 0) w.Ue(2);
    if (s.poc_type == 1) {
        w.Put(0, 1);
        w.Se(0);
        w.Se(0);
        w.Ue(s.poc_offsets.size());
        for (int v : s.poc_offsets) w.Se(v);
    }
    w.Ue(1);
    w.Put(0, 1);
    w.Ue(static_cast<uint64_t>(s.width_mbs - 1));
    w.Ue(static_cast<uint64_t>(s.height_map_units - 1));
    w.Put(static_cast<uint64_t>(s.frame_mbs_only), 1);
    // The flag for macroblock-adaptive coding is present only when field coding is allowed.
    if (!s.frame_mbs_only) w.Put(0, 1);
    w.Put(1, 1);
    w.Put(s.crop ? 1 : 0, 1);
    if (s.crop) {
        for (uint64_t v : s.crop_offsets) w.Ue(v);
    }
    if (s.vui) {
        w.Put(1, 1);
        s.vui(w);
    } else {
        w.Put(0, 1);
    }
    if (!s.truncate) w.Trailing();
    return w.Escaped();
}

int Decode(const SpsFields& fields, SPS* sps, int strict = 0) {
    const std::vector<uint8_t> bytes = MakeSps(fields);
    return sps_dec(sps, bytes.data(), static_cast<int>(bytes.size()), strict);
}

// The same four units at the bottom remove a different number of lines for each format. Lines per
// unit are 2 for 4:2:0 and 1 otherwise, doubled for field coding: 1088 - 4 * 2 = 1080, 1088 - 4 =
// 1084 and 1088 - 4 * 4 = 1072.
TEST(BitstreamH264SpsTest, CroppingFollowsChromaFormatAndFrameMbs) {
    struct Case {
        int profile;
        int chroma_format;
        int frame_mbs_only;
        int height_map_units;
        int expected_height;
    } cases[] = {
        {66, 1, 1, 68, 1080},   // 4 bottom crop units of 2 lines
        {100, 0, 1, 68, 1084},  // monochrome: 1 line per unit
        {100, 3, 1, 68, 1084},  // 4:4:4: 1 line per unit
        {100, 1, 0, 34, 1072},  // field coding: 4 lines per unit
    };
    for (const Case& c : cases) {
        SpsFields fields;
        fields.profile = c.profile;
        fields.chroma_format = c.chroma_format;
        fields.frame_mbs_only = c.frame_mbs_only;
        fields.height_map_units = c.height_map_units;
        fields.crop = true;
        fields.crop_offsets[3] = 4;
        SPS sps;
        ASSERT_EQ(Decode(fields, &sps), 0) << c.profile << "/" << c.chroma_format;
        EXPECT_EQ(sps.width, 1920);
        EXPECT_EQ(sps.height, c.expected_height) << c.profile << "/" << c.chroma_format;
        // Counts macroblock rows of the whole frame before cropping, so the field case doubles its
        // 34 map units.
        EXPECT_EQ(sps.mb_height, 68);
    }
}

TEST(BitstreamH264SpsTest, FailuresReportTheirCode) {
    struct Case {
        const char* name;
        std::function<void(SpsFields&)> edit;
        int expected;
    } cases[] = {
        {"sps id 33 reads as 31", [](SpsFields& s) { s.sps_id = 33; }, 0},
        {"sps id 40 reads as 32", [](SpsFields& s) { s.sps_id = 40; }, -2},
        {"chroma 4",
         [](SpsFields& s) {
             s.profile = 100;
             s.chroma_format = 4;
         },
         -3},
        {"separate planes",
         [](SpsFields& s) {
             s.profile = 100;
             s.chroma_format = 3;
             s.separate_planes = 1;
         },
         -4},
        {"different depths",
         [](SpsFields& s) {
             s.profile = 110;
             s.bit_depth_luma = 10;
         },
         -5},
        {"depth 15",
         [](SpsFields& s) {
             s.profile = 110;
             // Equal depths get past the check for different ones, so the range check is what
             // fails.
             s.bit_depth_luma = s.bit_depth_chroma = 15;
         },
         -6},
        {"poc type 3", [](SpsFields& s) { s.poc_type = 3; }, -11},
        {"256 poc offsets",
         [](SpsFields& s) {
             s.poc_type = 1;
             // One more than the 255 entries that TruncatedSpsDependsOnStrictness decodes without
             // error.
             s.poc_offsets.assign(256, 1);
         },
         -10},
    };
    for (const Case& c : cases) {
        SpsFields fields;
        c.edit(fields);
        SPS sps;
        // Swallows the messages; only the return code matters in this loop.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Decode(fields, &sps), c.expected) << c.name;
        testing::internal::GetCapturedStdout();
    }
    SpsFields id33;
    id33.sps_id = 33;
    SPS sps;
    ASSERT_EQ(Decode(id33, &sps), 0);
    // The return value of 0 alone would not show which id was stored.
    EXPECT_EQ(sps.sps_id, 31);
    const uint8_t byte = 0x42;
    testing::internal::CaptureStdout();
    // A missing record and missing data are reported alike, with one message each.
    EXPECT_EQ(sps_dec(nullptr, &byte, 1, 0), -1);
    EXPECT_EQ(sps_dec(&sps, nullptr, 4, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "create GetBitContext failed.\ncreate GetBitContext failed.\n");
}

TEST(BitstreamH264SpsTest, CropFailureLeavesZeroSize) {
    SpsFields fields;
    fields.crop = true;
    // Each unit is 2 lines, so 544 * 2 = 1088 leaves no line of the picture.
    fields.crop_offsets[3] = 544;  // 1088 lines of crop on a 1088-line picture
    SPS sps;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "crop values invalid 0 0 0 544 / 1920 1088\n");
    EXPECT_EQ(sps.width, 0);
    EXPECT_EQ(sps.height, 0);
    // The profile was read before the cropping and stays in the record, while the size is set to
    // 0.
    EXPECT_EQ(sps.profile_idc, 66);

    fields.crop_offsets[3] = 0xFFFFFFFF;  // beyond what get_ue_golomb can hold
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -14);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sps.height, 0);
}

// VUI failures return -14 just as bad cropping does. The size tells them apart: it is kept here
// and is 0 after a crop failure.
TEST(BitstreamH264SpsTest, VuiFailuresKeepTheSize) {
    SpsFields fields;
    fields.vui = [](BitWriter& w) {
        w.Put(1, 1);
        // The aspect ratio table ends at 16, and 255 announces explicit numbers, so 17 has no
        // meaning.
        w.Put(17, 8);
    };
    SPS sps;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal aspect ratio\n");
    EXPECT_EQ(sps.width, 1920);
    EXPECT_EQ(sps.height, 1088);

    // An HRD with 33 CPBs fails the VUI too (cpb_cnt_minus1 40 reads as 32).
    fields.vui = [](BitWriter& w) {
        w.Put(0, 5);  // aspect, overscan, signal type, chroma location, timing
        w.Put(1, 1);
        w.Ue(40);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cpb_count 33 invalid\n");

    // A full HRD and bitstream restriction, reorder frames clipped.
    fields.vui = [](BitWriter& w) {
        w.Put(0, 4);
        w.Put(1, 1);
        w.Put(1001, 32);
        w.Put(60000, 32);
        w.Put(1, 1);
        w.Put(1, 1);  // NAL HRD
        // The count is coded minus 1, so this announces two CPBs and the loop below must write
        // exactly two entries.
        w.Ue(1);
        w.Put(0, 8);
        for (int i = 0; i < 2; ++i) {
            w.Ue(1000);
            w.Ue(2000);
            w.Put(0, 1);
        }
        // The three delay lengths are coded minus 1 and decode as 24, 16 and 5. The time offset
        // length after them is coded as it is.
        w.Put(23, 5);
        w.Put(15, 5);
        w.Put(4, 5);
        w.Put(16, 5);
        w.Put(0, 1);  // VCL HRD
        // Present only because one of the two HRDs is; without any, this bit would not be read.
        w.Put(0, 1);  // low delay
        w.Put(1, 1);  // pic struct
        w.Put(1, 1);  // bitstream restriction
        w.Put(1, 1);
        for (int i = 0; i < 4; ++i) w.Ue(1);
        // More than the 16 frames allowed. The value is clipped to 16 and the call still returns
        // -14, but the fields on either side of it remain usable.
        w.Ue(20);
        w.Ue(4);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Clipping illegal num_reorder_frames 20\n");
    EXPECT_EQ(sps.cpb_cnt, 2);
    EXPECT_EQ(sps.initial_cpb_removal_delay_length, 24);
    EXPECT_EQ(sps.cpb_removal_delay_length, 16);
    EXPECT_EQ(sps.dpb_output_delay_length, 5);
    EXPECT_EQ(sps.time_offset_length, 16);
    EXPECT_EQ(sps.time_scale, 60000u);
    EXPECT_EQ(sps.num_reorder_frames, 16);
    EXPECT_EQ(sps.max_dec_frame_buffering, 4);
}

TEST(BitstreamH264SpsTest, TruncatedSpsDependsOnStrictness) {
    SpsFields fields;
    fields.poc_type = 1;
    // The longest cycle accepted. The check of entry 254 below shows that the last one is stored
    // too.
    fields.poc_offsets.assign(255, -3);
    // The SPS ends inside the sample aspect ratio, without its stop bit.
    fields.vui = [](BitWriter& w) {
        w.Put(1, 1);
        w.Put(255, 8);
        // Only the first half of the explicit ratio, the 4, is written; the second is missing.
        w.Put(4, 16);
    };
    fields.truncate = true;
    SPS sps;
    EXPECT_EQ(Decode(fields, &sps, 0), 0);
    EXPECT_EQ(sps.offset_for_ref_frame[254], -3);
    EXPECT_EQ(sps.sar_num, 4);
    // Lenient decoding reads 0 for the missing bits and succeeds. Strict decoding returns -15 for
    // the same bytes.
    EXPECT_EQ(sps.sar_den, 0);
    EXPECT_EQ(sps.width, 1920);
    EXPECT_EQ(Decode(fields, &sps, 1), -15);
}

TEST(BitstreamH264SpsTest, ScalingMatrices) {
    SpsFields fields;
    fields.profile = 100;
    fields.scaling = [](BitWriter& w) {
        w.Put(1, 1);  // Intra Y 4x4: 8, then 16 for the rest
        w.Se(0);
        // Each delta adds to the previous coefficient, starting from 8: 0 keeps 8, the next 8
        // gives 16, and the zeros after that repeat 16.
        for (int i = 1; i < 16; ++i) w.Se(i == 1 ? 8 : 0);
        w.Put(0, 1);  // Intra Cb falls back to Intra Y
        w.Put(0, 1);
        w.Put(1, 1);  // Inter Y: next 0 at the first coefficient selects the default
        // 8 - 8 = 0 at the first coefficient picks the default list and ends this one, so no
        // further deltas follow.
        w.Se(-8);
        // Inter Cb and Cr are not coded and take over the Inter Y list, which is the default here;
        // the check of list 5 shows this.
        w.Put(0, 1);
        w.Put(0, 1);
        w.Put(0, 1);  // Intra Y 8x8: default
        w.Put(0, 1);
    };
    SPS sps;
    ASSERT_EQ(Decode(fields, &sps), 0);
    EXPECT_EQ(sps.scaling_matrix_present, 1);
    EXPECT_EQ(sps.scaling_matrix4[0][0], 8);
    EXPECT_EQ(sps.scaling_matrix4[0][1], 16);  // second zig-zag position is raster 1
    EXPECT_EQ(sps.scaling_matrix4[0][15], 16);
    EXPECT_EQ(0, std::memcmp(sps.scaling_matrix4[1], sps.scaling_matrix4[0], 16));
    const uint8_t default_inter_raster[16] = {10, 14, 20, 24, 14, 20, 24, 27,
                                              20, 24, 27, 30, 24, 27, 30, 34};
    EXPECT_EQ(0, std::memcmp(sps.scaling_matrix4[3], default_inter_raster, 16));
    EXPECT_EQ(0, std::memcmp(sps.scaling_matrix4[5], default_inter_raster, 16));
    EXPECT_EQ(sps.scaling_matrix8[0][0], 6);
    EXPECT_EQ(sps.scaling_matrix8[0][63], 42);
    EXPECT_EQ(sps.scaling_matrix8[3][1], 13);
    EXPECT_EQ(sps.scaling_matrix8[1][0], 16);  // chroma 8x8 lists are not coded for 4:2:0

    fields.scaling = [](BitWriter& w) {
        w.Put(1, 1);
        // A delta has to lie within -128 to 127. The matrix reader's own result is the -1 in the
        // message, while sps_dec returns -7.
        w.Se(200);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(fields, &sps), -7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "delta scale 200 is invalid\ndecode_scaling_matrices failed. ret -1\n");
}

}  // namespace
}  // namespace kelvo
