/*
 * Checks HEVC parameter set parsing by writing VPS, SPS and PPS payloads bit by bit, with every
 * syntax element under the test's control, and comparing return codes, decoded fields and printed
 * messages. Field structs describe a stream that decodes by default, so a test changes just what
 * it is about; optional sections are callbacks that write their own bits. The same builders feed
 * two parsers: the hevc_decode functions, where an SPS needs its VPS already stored in an
 * HEVCParamSets, and the hvcc functions, which merge all three sets into one configuration record.
 * Encoder-made fixtures run through both as a cross-check on the hand-written streams.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/bitstream/hevc_ps.h"
#include "media/bitstream/hvcc.h"
#include "support/bitstream_fixtures.h"

namespace kelvo {
namespace {

using vextest::BitWriter;

// Writes the profile, tier and level block shared by VPS and SPS. The general part is
// 2+1+5+32+4+44+8 = 96 bits, and everything after it depends on max_sub_layers, so the caller must
// pass the same count it wrote in its own header or all later fields shift.
void WritePtl(BitWriter& w, int profile, int tier, int level, int max_sub_layers) {
    w.Put(0, 2);
    w.Put(static_cast<uint64_t>(tier), 1);
    w.Put(static_cast<uint64_t>(profile), 5);
    // Compatibility flags count from the top bit: profile 1 sets bit 30 and profile 4 sets bit 27.
    // The hvcC fixture test reads them back with the same 31 - profile shift.
    w.Put(uint64_t{1} << (31 - profile), 32);
    w.Put(0x9, 4);  // progressive, frame only
    w.Put(0, 44);
    w.Put(static_cast<uint64_t>(level), 8);
    for (int i = 0; i < max_sub_layers - 1; ++i) w.Put(0x1, 2);  // level present only
    // Flag pairs are padded to eight slots as soon as there is more than one sub-layer. With three
    // layers, two pairs are written above and 2 * (8 - 2) = 12 zero bits here, 16 bits in total.
    if (max_sub_layers > 1) w.Put(0, 2 * (8 - (max_sub_layers - 1)));
    for (int i = 0; i < max_sub_layers - 1; ++i) w.Put(static_cast<uint64_t>(level), 8);
}

// Inputs for MakeVps; the defaults give a VPS that decodes with 0. An empty timing callback writes
// the timing flag as 0, while a set one must write everything that follows the flag.
struct VpsFields {
    int reserved_three = 3;
    int max_sub_layers = 1;
    int profile = 1;
    int level = 93;
    std::function<void(BitWriter&)> timing;
    bool truncate = false;
};

// Writes the VPS payload without the two-byte NAL header, which is what the decoders are handed;
// the fixture tests skip those two bytes themselves.
std::vector<uint8_t> MakeVps(const VpsFields& s) {
    BitWriter w;
    w.Put(0, 4);
    w.Put(static_cast<uint64_t>(s.reserved_three), 2);
    w.Put(0, 6);
    w.Put(static_cast<uint64_t>(s.max_sub_layers - 1), 3);
    w.Put(1, 1);
    w.Put(0xFFFF, 16);
    WritePtl(w, s.profile, 0, s.level, s.max_sub_layers);
    // Ordering info is flagged as present for each sub-layer, so the loop must write one triple
    // per layer. The first value is coded minus one: 4 here is read back as 5.
    w.Put(1, 1);
    for (int i = 0; i < s.max_sub_layers; ++i) {
        w.Ue(4);
        w.Ue(0);
        w.Ue(0);
    }
    w.Put(0, 6);
    w.Ue(0);
    if (s.timing) {
        w.Put(1, 1);
        s.timing(w);
    } else {
        w.Put(0, 1);
    }
    // Truncated: vps_extension_flag 1 is the last bit, so it reads as the stop bit.
    if (s.truncate) {
        w.Put(1, 1);
    } else {
        w.Put(0, 1);
        w.Trailing();
    }
    return w.Escaped();
}

// Inputs for MakeSps. The defaults describe a 1920x1080 4:2:0 8-bit picture that decodes with 0,
// so a test that edits one field can blame the result on that field.
struct SpsFields {
    int max_sub_layers = 1;
    int profile = 1;
    int tier = 0;
    int level = 120;
    uint64_t sps_id = 0;
    uint64_t chroma_format = 1;
    int separate_planes = 0;
    // Width and height must be multiples of the minimum coding block, 8 with the defaults: 1080 /
    // 8 = 135.
    uint64_t width = 1920;
    uint64_t height = 1080;
    bool conformance = false;
    // Left, right, top, bottom, in chroma units: with 4:2:0 each step is two luma samples. Written
    // when conformance is true and ignored otherwise.
    uint64_t conf[4] = {0, 0, 0, 0};
    uint64_t bit_depth_luma_minus8 = 0;
    uint64_t bit_depth_chroma_minus8 = 0;
    uint64_t log2_max_poc_lsb_minus4 = 4;
    uint64_t max_dec_pic_buffering_minus1 = 4;
    // The minimum coding block is 2^(3 + this) and the CTB is larger by cb_diff: 3 + 0 + 1 = 4
    // gives 16x16 CTBs by default.
    uint64_t log2_min_cb_minus3 = 0;
    uint64_t cb_diff = 1;
    std::function<void(BitWriter&)> scaling;
    // Unlike the other callbacks this one may not be empty, since MakeSps calls it
    // unconditionally. It must write the set count first; the default writes a count of zero.
    std::function<void(BitWriter&)> rps = [](BitWriter& w) { w.Ue(0); };
    std::function<void(BitWriter&)> long_term;
    std::function<void(BitWriter&)> vui;
};

// Writes the SPS payload in syntax order, again without a NAL header. Values are taken as 64-bit
// and not range-checked here, so tests can encode numbers the decoder has to refuse.
std::vector<uint8_t> MakeSps(const SpsFields& s) {
    BitWriter w;
    w.Put(0, 4);
    w.Put(static_cast<uint64_t>(s.max_sub_layers - 1), 3);
    w.Put(1, 1);
    WritePtl(w, s.profile, s.tier, s.level, s.max_sub_layers);
    w.Ue(s.sps_id);
    w.Ue(s.chroma_format);
    // The plane flag exists in the syntax just for chroma format 3; writing it for another format
    // would shift every later field by one bit.
    if (s.chroma_format == 3) w.Put(static_cast<uint64_t>(s.separate_planes), 1);
    w.Ue(s.width);
    w.Ue(s.height);
    w.Put(s.conformance ? 1 : 0, 1);
    if (s.conformance) {
        for (uint64_t v : s.conf) w.Ue(v);
    }
    w.Ue(s.bit_depth_luma_minus8);
    w.Ue(s.bit_depth_chroma_minus8);
    w.Ue(s.log2_max_poc_lsb_minus4);
    // As in the VPS, one triple per sub-layer has to follow this flag.
    w.Put(1, 1);
    for (int i = 0; i < s.max_sub_layers; ++i) {
        w.Ue(s.max_dec_pic_buffering_minus1);
        w.Ue(0);
        w.Ue(0);
    }
    w.Ue(s.log2_min_cb_minus3);
    w.Ue(s.cb_diff);
    w.Ue(0);  // log2 min TB 4x4
    w.Ue(2);  // log2 max TB 16x16
    w.Ue(1);
    w.Ue(1);
    // Two flags are set, scaling lists enabled and list data present, because without the second
    // the decoder would not read the bits the callback writes.
    if (s.scaling) {
        w.Put(0x3, 2);
        s.scaling(w);
    } else {
        w.Put(0, 1);
    }
    w.Put(0, 3);  // AMP, SAO, PCM
    s.rps(w);
    if (s.long_term) {
        w.Put(1, 1);
        s.long_term(w);
    } else {
        w.Put(0, 1);
    }
    // Temporal motion vector prediction and strong intra smoothing, the last two flags before the
    // VUI flag.
    w.Put(0x3, 2);
    if (s.vui) {
        w.Put(1, 1);
        s.vui(w);
    } else {
        w.Put(0, 1);
    }
    w.Put(0, 1);
    w.Trailing();
    return w.Escaped();
}

// Leaves stdout alone, so callers that check messages start the capture themselves. On success the
// VPS is stored in ps, where a following SPS looks it up.
int DecodeVps(const VpsFields& fields, HEVCParamSets* ps) {
    const std::vector<uint8_t> bytes = MakeVps(fields);
    HEVCVPS vps;
    return hevc_decode_vps(&vps, bytes.data(), static_cast<int>(bytes.size()), ps);
}

// Decodes an SPS against a fresh parameter set store holding a default VPS, since an SPS whose VPS
// is absent fails with -23. Printed text goes to output, replacing its former content, if output
// is given. googletest allows one stdout capture at a time, so this must not be called while the
// caller has one open.
int DecodeSps(const SpsFields& fields, HEVCSPS* sps, int apply_defdispwin = 1,
              std::string* output = nullptr) {
    HEVCParamSets ps;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecodeVps(VpsFields(), &ps), 0);
    const std::vector<uint8_t> bytes = MakeSps(fields);
    const int ret =
        hevc_decode_sps(sps, bytes.data(), static_cast<int>(bytes.size()), &ps, apply_defdispwin);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (output) *output = printed;
    if (ret == 0) {
        // A successful decode must also have stored the SPS under its own id; after a failure the
        // store is not examined.
        EXPECT_EQ(ps.sps_list.count(static_cast<int>(fields.sps_id)), 1u);
    }
    return ret;
}

// One encoder-made VPS and SPS pair with the values expected from it. width and height are the
// cropped output size, while coded_width is the size before cropping.
struct FixtureCase {
    const uint8_t* vps;
    size_t vps_size;
    const uint8_t* sps;
    size_t sps_size;
    int width;
    int height;
    int coded_width;
    int profile;
    int level;
    int chroma_format;
    int bit_depth;
};

// The 426x240 stream shows coded and output size differing: 426 is not a multiple of 8, so the
// picture is coded 432 wide and the conformance window removes 6 columns.
TEST(BitstreamHevcPsTest, EncoderParameterSets) {
    using namespace vextest;
    const FixtureCase cases[] = {
        {kH265Vps1280x720Main, kH265Vps1280x720MainSize, kH265Sps1280x720Main,
         kH265Sps1280x720MainSize, 1280, 720, 1280, 1, 93, 1, 8},
        {kH265Vps426x240Main, kH265Vps426x240MainSize, kH265Sps426x240Main, kH265Sps426x240MainSize,
         426, 240, 432, 1, 63, 1, 8},
        {kH265Vps416x240Main10, kH265Vps416x240Main10Size, kH265Sps416x240Main10,
         kH265Sps416x240Main10Size, 416, 240, 416, 2, 60, 1, 10},
        {kH265Vps352x288Main444, kH265Vps352x288Main444Size, kH265Sps352x288Main444,
         kH265Sps352x288Main444Size, 352, 288, 352, 4, 90, 3, 8},
    };
    for (const FixtureCase& c : cases) {
        HEVCParamSets ps;
        HEVCVPS vps;
        HEVCSPS sps;
        testing::internal::CaptureStdout();
        // The two bytes skipped are the NAL unit header. The VPS has to be decoded first because
        // the SPS refers to it through ps.
        ASSERT_EQ(hevc_decode_vps(&vps, c.vps + 2, static_cast<int>(c.vps_size) - 2, &ps), 0);
        ASSERT_EQ(hevc_decode_sps(&sps, c.sps + 2, static_cast<int>(c.sps_size) - 2, &ps, 1), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(sps.output_width, c.width);
        EXPECT_EQ(sps.output_height, c.height);
        EXPECT_EQ(sps.width, c.coded_width);
        EXPECT_EQ(vps.ptl.general_ptl.profile_idc, c.profile);
        EXPECT_EQ(sps.ptl.general_ptl.profile_idc, c.profile);
        EXPECT_EQ(sps.ptl.general_ptl.level_idc, c.level);
        EXPECT_EQ(sps.chroma_format_idc, c.chroma_format);
        EXPECT_EQ(sps.bit_depth, c.bit_depth);
        // Samples deeper than 8 bits take two bytes, hence a shift of 1 for the 10-bit stream.
        EXPECT_EQ(sps.pixel_shift, c.bit_depth > 8 ? 1 : 0);
        EXPECT_EQ(sps.vui.vui_time_scale, 25u);
        EXPECT_EQ(ps.vps_list.size(), 1u);
        EXPECT_EQ(ps.sps_list.size(), 1u);
    }
}

// The same bottom offset of 4 crops a different number of rows per chroma format. For 4:2:0 a unit
// is two rows, so 1088 - 8 = 1080; monochrome, 4:2:2 and separately coded planes have one-row
// units, so 1088 - 4 = 1084.
TEST(BitstreamHevcPsTest, ConformanceWindowFollowsChromaFormat) {
    struct Case {
        uint64_t chroma_format;
        int separate_planes;
        int expected_height;
    } cases[] = {{1, 0, 1080}, {0, 0, 1084}, {2, 0, 1084}, {3, 1, 1084}};
    for (const Case& c : cases) {
        SpsFields fields;
        fields.chroma_format = c.chroma_format;
        fields.separate_planes = c.separate_planes;
        fields.height = 1088;
        fields.conformance = true;
        fields.conf[3] = 4;
        HEVCSPS sps;
        ASSERT_EQ(DecodeSps(fields, &sps), 0) << c.chroma_format;
        EXPECT_EQ(sps.output_height, c.expected_height) << c.chroma_format;
        EXPECT_EQ(sps.output_width, 1920);
        EXPECT_EQ(sps.height, 1088);
        // CTB counts come from the coded height, not the cropped one: 1088 / 16 = 68 rows and 1920
        // / 16 = 120 columns.
        EXPECT_EQ(sps.ctb_height, 68);
        EXPECT_EQ(sps.ctb_size, 120 * 68);
    }
    SpsFields planes;
    planes.chroma_format = 3;
    planes.separate_planes = 1;
    HEVCSPS sps;
    ASSERT_EQ(DecodeSps(planes, &sps), 0);
    // Three separately coded planes are each decoded like monochrome, so the decoder reports
    // format 0 and keeps the original choice in the flag.
    EXPECT_EQ(sps.chroma_format_idc, 0);
    EXPECT_EQ(sps.separate_colour_plane_flag, 1);
}

// Covers VPS errors, how a truncated VPS is treated with and without one already stored, and a
// valid VPS with HRD data. The first two parts share ps, so their order matters: the store must
// still be empty when the truncated VPS is first tried.
TEST(BitstreamHevcPsTest, VpsFailures) {
    HEVCParamSets ps;
    VpsFields reserved;
    reserved.reserved_three = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecodeVps(reserved, &ps), -13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vps_reserved_three_2bits is not three\n");

    VpsFields truncated;
    truncated.truncate = true;
    testing::internal::CaptureStdout();
    // With nothing stored, overreading is an error and the store stays empty, which is why the SPS
    // decoded next cannot find VPS 0.
    EXPECT_EQ(DecodeVps(truncated, &ps), -20);
    EXPECT_TRUE(ps.vps_list.empty());
    const std::vector<uint8_t> sps_bytes = MakeSps(SpsFields());
    HEVCSPS sps;
    EXPECT_EQ(hevc_decode_sps(&sps, sps_bytes.data(), static_cast<int>(sps_bytes.size()), &ps, 1),
              -23);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout().find("VPS 0 does not exist\n") != std::string::npos,
        true);

    // With a stored VPS the truncated one is reported and replaces it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecodeVps(VpsFields(), &ps), 0);
    EXPECT_EQ(DecodeVps(truncated, &ps), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Overread VPS by 1 bits\n"),
              std::string::npos);

    VpsFields sub_layers;
    sub_layers.max_sub_layers = 3;
    // HRD data for three sub-layers. Each layer has two CPBs, described once for NAL and once for
    // VCL, so the inner loop writes 2 * 2 = 4 entries of bit rate, size and CBR flag. A miscount
    // would leave the parser misaligned for the next layer.
    sub_layers.timing = [](BitWriter& w) {
        w.Put(1001, 32);
        w.Put(60000, 32);
        w.Put(0, 1);
        w.Ue(1);  // one HRD
        w.Ue(0);
        w.Put(0x3, 2);  // NAL and VCL parameters
        w.Put(0, 1);
        w.Put(0, 8);
        w.Put(0, 15);
        for (int i = 0; i < 3; ++i) {
            w.Put(1, 1);  // fixed rate
            w.Ue(0);
            w.Ue(1);  // two CPBs
            for (int j = 0; j < 4; ++j) {
                w.Ue(100);
                w.Ue(100);
                w.Put(0, 1);
            }
        }
    };
    // A separate store keeps this decode independent of the VPS left in ps.
    HEVCParamSets with_hrd;
    HEVCVPS vps;
    const std::vector<uint8_t> bytes = MakeVps(sub_layers);
    testing::internal::CaptureStdout();
    ASSERT_EQ(hevc_decode_vps(&vps, bytes.data(), static_cast<int>(bytes.size()), &with_hrd), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vps.vps_max_sub_layers, 3);
    EXPECT_EQ(vps.vps_time_scale, 60000u);
    EXPECT_EQ(vps.vps_num_hrd_parameters, 1);
    // Index 1 is the second of the two sub-layer entries WritePtl adds for three layers; each
    // repeats the general level.
    EXPECT_EQ(vps.ptl.sub_layer_ptl[1].level_idc, 93);
    EXPECT_EQ(vps.vps_max_dec_pic_buffering[2], 5u);
}

// Each case makes one edit to a valid SPS and expects the code of the check it trips. Values near
// 2^32 guard against checks made after narrowing or adding: 0xFFFFFFFE + 4 wraps to 2 in 32 bits,
// which would look like a small, legal POC length.
TEST(BitstreamHevcPsTest, SpsFailuresAndOversizedValues) {
    struct Case {
        const char* name;
        std::function<void(SpsFields&)> edit;
        int expected;
    } cases[] = {
        {"sps id 32", [](SpsFields& s) { s.sps_id = 32; }, -25},
        {"sps id near 2^32", [](SpsFields& s) { s.sps_id = 0xFFFFFFFE; }, -25},
        {"chroma 4", [](SpsFields& s) { s.chroma_format = 4; }, -26},
        {"depths differ", [](SpsFields& s) { s.bit_depth_chroma_minus8 = 2; }, -27},
        {"poc lsb", [](SpsFields& s) { s.log2_max_poc_lsb_minus4 = 13; }, -28},
        {"poc lsb near 2^32", [](SpsFields& s) { s.log2_max_poc_lsb_minus4 = 0xFFFFFFFE; }, -28},
        {"buffering", [](SpsFields& s) { s.max_dec_pic_buffering_minus1 = 16; }, -29},
        {"buffering near 2^32", [](SpsFields& s) { s.max_dec_pic_buffering_minus1 = 0xFFFFFFFE; },
         -29},
        {"min cb", [](SpsFields& s) { s.log2_min_cb_minus3 = 28; }, -31},
        {"cb diff", [](SpsFields& s) { s.cb_diff = 31; }, -32},
        {"ctb 128", [](SpsFields& s) { s.cb_diff = 4; }, -38},
        {"ctb 8", [](SpsFields& s) { s.cb_diff = 0; }, -39},
        {"width 1001", [](SpsFields& s) { s.width = 1001; }, -40},
        {"width near 2^32", [](SpsFields& s) { s.width = 0xFFFFFFF0; }, -40},
        {"height 65536", [](SpsFields& s) { s.height = 65536; }, -40},
        {"65 short-term sets", [](SpsFields& s) { s.rps = [](BitWriter& w) { w.Ue(65); }; }, -36},
        {"16 negative refs",
         [](SpsFields& s) {
             s.rps = [](BitWriter& w) {
                 w.Ue(1);
                 w.Ue(16);
                 w.Ue(0);
             };
         },
         -4},
        {"delta poc 32769",
         [](SpsFields& s) {
             s.rps = [](BitWriter& w) {
                 w.Ue(1);
                 w.Ue(1);
                 w.Ue(0);
                 w.Ue(32768);
                 w.Put(1, 1);
             };
         },
         -5},
        {"256 long-term pictures",
         [](SpsFields& s) { s.long_term = [](BitWriter& w) { w.Ue(256); }; }, -37},
        {"scaling delta past the matrix",
         [](SpsFields& s) {
             s.scaling = [](BitWriter& w) {
                 w.Put(0, 1);
                 w.Ue(1);
             };
         },
         -21},
    };
    for (const Case& c : cases) {
        SpsFields fields;
        c.edit(fields);
        HEVCSPS sps;
        EXPECT_EQ(DecodeSps(fields, &sps), c.expected) << c.name;
    }
    // The accepted neighbour of the 1001 case: 1000 / 8 = 125 minimum blocks exactly, while 1000 /
    // 16 = 62.5 CTBs is rounded up to 63, as a partly covered CTB still counts.
    SpsFields width_1000;
    width_1000.width = 1000;
    HEVCSPS sps;
    EXPECT_EQ(DecodeSps(width_1000, &sps), 0);
    EXPECT_EQ(sps.min_cb_width, 125);
    EXPECT_EQ(sps.ctb_width, 63);
}

// Checks explicit and predicted reference picture sets, including a long prediction chain. In
// delta_poc the negative entries come first, nearest picture first, followed by the positive ones.
TEST(BitstreamHevcPsTest, ShortTermReferenceSets) {
    SpsFields fields;
    fields.rps = [](BitWriter& w) {
        w.Ue(2);
        w.Ue(2);  // set 0: -1, -3 and +2
        w.Ue(1);
        // Distances are coded minus one and relative to the previous entry: 0 gives -1, then 1
        // gives -1 - 2 = -3. The positive side starts again from zero, so 1 gives +2. The bit
        // after each distance is its used flag. Set 0 has no prediction flag, having no earlier
        // set.
        w.Ue(0);
        w.Put(1, 1);
        w.Ue(1);
        w.Put(0, 1);
        w.Ue(1);
        w.Put(1, 1);
        w.Put(1, 1);  // set 1 predicted from set 0 with deltaRps -1
        w.Put(1, 1);
        w.Ue(0);
        // Four flags for three reference entries, because the reference set's own picture is a
        // candidate too.
        w.Put(0xF, 4);  // every entry used
    };
    HEVCSPS sps;
    ASSERT_EQ(DecodeSps(fields, &sps), 0);
    ASSERT_EQ(sps.nb_st_rps, 2u);
    EXPECT_EQ(sps.st_rps[0].num_negative_pics, 2u);
    EXPECT_EQ(sps.st_rps[0].delta_poc[1], -3);
    EXPECT_EQ(sps.st_rps[0].used[1], 0);
    const ShortTermRPS& predicted = sps.st_rps[1];
    ASSERT_EQ(predicted.num_delta_pocs, 4);
    EXPECT_EQ(predicted.num_negative_pics, 3u);
    EXPECT_EQ(predicted.rps_idx_num_delta_pocs, 3);
    // Adding -1 to set 0 turns -1, -3, +2 into -2, -4, +1, and the reference picture itself adds
    // -1. Sorted, that makes three negative entries and one positive.
    const int expected[] = {-1, -2, -4, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(predicted.delta_poc[i], expected[i]) << i;

    // 64 sets, each predicted from the one before.
    fields.rps = [](BitWriter& w) {
        w.Ue(64);
        w.Ue(1);
        w.Ue(0);
        w.Ue(0);
        w.Put(1, 1);
        // Each round moves the single entry one picture further back and adds nothing, so the
        // count stays 1 and set i holds -(i + 1), ending at -64 for set 63.
        for (int i = 1; i < 64; ++i) {
            w.Put(1, 1);
            w.Put(1, 1);
            w.Ue(0);
            w.Put(1, 1);    // the previous picture, one further back
            // Two bits are needed to drop an entry: a used flag of 0 is followed by a second flag
            // saying whether to keep the entry unused.
            w.Put(0x0, 2);  // not the previous set's own picture
        }
    };
    ASSERT_EQ(DecodeSps(fields, &sps), 0);
    EXPECT_EQ(sps.st_rps[63].num_delta_pocs, 1);
    EXPECT_EQ(sps.st_rps[63].delta_poc[0], -64);
}

// Checks how the conformance and default display windows combine, and that a crop leaving no
// picture is discarded rather than failing the decode.
TEST(BitstreamHevcPsTest, DefaultDisplayWindowAndCropping) {
    // Returns a VUI writer with the given left and top offsets, right and bottom being 0. Valid
    // timing follows the window so that the parser has no cause to doubt the window flag, as it
    // does in the heuristics test.
    auto vui_with_window = [](uint64_t left, uint64_t top) {
        return [left, top](BitWriter& w) {
            w.Put(0, 1 + 1 + 1 + 1 + 3);  // aspect, overscan, signal, chroma loc, 3 flags
            w.Put(1, 1);
            w.Ue(left);
            w.Ue(0);
            w.Ue(top);
            w.Ue(0);
            w.Put(1, 1);  // timing
            w.Put(1, 32);
            w.Put(30, 32);
            w.Put(0, 2);
            w.Put(0, 1);
        };
    };
    SpsFields fields;
    fields.vui = vui_with_window(8, 4);
    HEVCSPS sps;
    ASSERT_EQ(DecodeSps(fields, &sps, 1), 0);
    EXPECT_EQ(sps.vui.default_display_window_flag, 1);
    // Offsets are in 4:2:0 chroma units, so 8 and 4 become 16 and 8 luma samples. The output size
    // is expected to remain that of the full picture.
    EXPECT_EQ(sps.output_window.left_offset, 16u);
    EXPECT_EQ(sps.output_window.top_offset, 8u);
    EXPECT_EQ(sps.output_width, 1920);
    EXPECT_EQ(sps.output_height, 1080);
    EXPECT_EQ(sps.vui.vui_time_scale, 30u);
    // With apply_defdispwin at 0 the same window has no effect on the output window.
    ASSERT_EQ(DecodeSps(fields, &sps, 0), 0);
    EXPECT_EQ(sps.output_window.left_offset, 0u);

    // A window larger than the picture, also one whose scaled offsets would wrap in
    // 32 bits, is dropped and the whole picture shown.
    const uint64_t oversized[][4] = {
        {0, 0, 0, 600}, {480, 480, 0, 0}, {0x80000001, 0, 0, 0}, {0x7FFFFFFF, 0x7FFFFFFF, 0, 0}};
    for (const auto& conf : oversized) {
        SpsFields big;
        big.conformance = true;
        for (int i = 0; i < 4; ++i) big.conf[i] = conf[i];
        std::string printed;
        ASSERT_EQ(DecodeSps(big, &sps, 1, &printed), 0);
        EXPECT_NE(printed.find("Invalid cropping offsets: "), std::string::npos);
        EXPECT_NE(printed.find("Displaying the whole video surface."), std::string::npos);
        EXPECT_EQ(sps.output_width, 1920);
        EXPECT_EQ(sps.output_height, 1080);
        EXPECT_EQ(sps.pic_conf_win.left_offset, 0u);
    }
    // A default display window that overflows the picture only when added.
    fields.conformance = true;
    // 400 * 2 = 800 and 600 * 2 = 1200 columns each fit in 1920, but together they make 2000.
    fields.conf[0] = 400;
    fields.vui = vui_with_window(600, 0);
    std::string printed;
    ASSERT_EQ(DecodeSps(fields, &sps, 1, &printed), 0);
    EXPECT_NE(printed.find("Invalid cropping offsets: "), std::string::npos);
    EXPECT_EQ(sps.output_width, 1920);
}

// Covers two recoveries for streams whose VUI does not hold a believable display window. In both,
// the parser goes back and treats the window as absent, which the cleared window flag shows.
TEST(BitstreamHevcPsTest, VuiDisplayWindowHeuristics) {
    // 1 followed by twenty 0s where the window flag should be: taken as absent.
    SpsFields fields;
    fields.vui = [](BitWriter& w) {
        w.Put(0, 7);
        w.Put(1, 1);   // read as timing_info_present_flag
        w.Put(0, 20);  // num_units_in_tick starts with twenty zeros
        // Together with the twenty zeros this completes one 32-bit field, 1001. Reading the right
        // tick count and time scale proves that the parser resumed at the correct bit.
        w.Put(1001, 12);
        w.Put(60000, 32);
        w.Put(0, 3);
        w.Put(0xFFFF, 16);  // room for the more-than-67-bits test
    };
    HEVCSPS sps;
    std::string printed;
    DecodeSps(fields, &sps, 1, &printed);
    EXPECT_NE(printed.find("Invalid default display window\n"), std::string::npos);
    EXPECT_EQ(sps.vui.default_display_window_flag, 0);
    EXPECT_EQ(sps.vui.vui_timing_info_present_flag, 1);
    EXPECT_EQ(sps.vui.vui_num_units_in_tick, 1001u);
    EXPECT_EQ(sps.vui.vui_time_scale, 60000u);

    // Timing present with too few bits left: retried with the window taken as absent.
    fields.vui = [](BitWriter& w) {
        w.Put(0, 7);
        w.Put(0x1, 1);  // window flag
        // Four zero offsets are coded as four 1 bits, so the twenty-zeros pattern is not met and
        // the second recovery is the one exercised.
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Put(1, 1);  // timing with nothing behind it
    };
    DecodeSps(fields, &sps, 1, &printed);
    EXPECT_NE(printed.find("Strange VUI timing information, retrying...\n"), std::string::npos);
    EXPECT_EQ(sps.vui.default_display_window_flag, 0);
}

// Covers the three ways a scaling list can be coded: explicit values, a copy of an earlier list,
// and the defaults. Chroma format 3 is needed for the 32x32 chroma lists checked at the end.
TEST(BitstreamHevcPsTest, ScalingListsPredictAndCopy) {
    SpsFields fields;
    fields.chroma_format = 3;
    fields.scaling = [](BitWriter& w) {
        for (int size_id = 0; size_id < 4; ++size_id) {
            // The largest size codes just matrices 0 and 3, hence the step of 3; the other sizes
            // code all six.
            for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
                if (size_id == 2 && matrix_id == 1) {
                    w.Put(1, 1);  // explicit: DC 20, then +1 per coefficient
                    // The DC value is coded minus 8, so 12 means 20. It also seeds the running
                    // coefficient: 20 - 19 = 1 for the first entry, then 2, 3 and so on up to 64.
                    w.Se(12);
                    for (int i = 0; i < 64; ++i) w.Se(i == 0 ? -19 : 1);
                } else if (size_id == 2 && matrix_id == 2) {
                    w.Put(0, 1);  // copy of matrix 1
                    // The number is a distance backwards: matrix 2 - 1 = matrix 1. A distance of
                    // 0, as below, selects the default list instead.
                    w.Ue(1);
                } else {
                    w.Put(0, 1);  // defaults
                    w.Ue(0);
                }
            }
        }
    };
    HEVCSPS sps;
    ASSERT_EQ(DecodeSps(fields, &sps), 0);
    const ScalingList& sl = sps.scaling_list;
    // DC values exist for the two largest sizes, so the first index of sl_dc is size_id - 2.
    EXPECT_EQ(sl.sl_dc[0][1], 20);
    EXPECT_EQ(sl.sl[2][1][0], 1);  // first diagonal position
    EXPECT_EQ(sl.sl[2][1][8], 2);  // second: row 1, column 0
    EXPECT_EQ(sl.sl[2][1][63], 64);
    EXPECT_EQ(sl.sl[2][2][63], 64);
    // Copying a list must bring its DC value along with the coefficients.
    EXPECT_EQ(sl.sl_dc[0][2], 20);
    EXPECT_EQ(sl.sl[3][1][63], 64);  // 4:4:4 copies the 16x16 chroma lists to 32x32
    EXPECT_EQ(sl.sl_dc[1][2], 20);
    EXPECT_EQ(sl.sl[1][0][63], 115);  // default intra list, raster order
    EXPECT_EQ(sl.sl[1][3][63], 91);
    EXPECT_EQ(sl.sl[0][4][5], 16);
}

// Writes a PPS in which just the tiles and entropy sync flags vary, the two that decide
// parallelismType in the hvcC record.
std::vector<uint8_t> MakePps(bool tiles, bool entropy_sync) {
    BitWriter w;
    w.Ue(0);
    w.Ue(0);
    w.Put(0, 7);
    w.Ue(0);
    w.Ue(0);
    w.Se(-3);
    w.Put(0, 2);
    // Setting this flag makes the depth code on the next line part of the syntax, so the parser
    // has to handle an optional field before it reaches the tiles flag.
    w.Put(1, 1);  // cu_qp_delta_enabled_flag
    w.Ue(1);
    w.Se(2);
    w.Se(-2);
    w.Put(0, 4);
    w.Put(tiles ? 1 : 0, 1);
    w.Put(entropy_sync ? 1 : 0, 1);
    w.Put(0, 8);
    w.Trailing();
    return w.Escaped();
}

// Feeds one VPS, SPS and PPS into the same record and returns the SPS result. The VPS and PPS must
// parse in every case, and the PPS is still parsed after an SPS failure.
int ParseHvcc(HEVCDecoderConfigurationRecord* hvcc, const VpsFields& vps, const SpsFields& sps,
              bool tiles = false, bool entropy_sync = false) {
    const std::vector<uint8_t> v = MakeVps(vps);
    const std::vector<uint8_t> s = MakeSps(sps);
    const std::vector<uint8_t> p = MakePps(tiles, entropy_sync);
    EXPECT_EQ(hvcc_parse_vps(hvcc, v.data(), static_cast<int>(v.size())), 0);
    const int ret = hvcc_parse_sps(hvcc, s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(hvcc_parse_pps(hvcc, p.data(), static_cast<int>(p.size())), 0);
    return ret;
}

// Runs the encoder fixtures through the hvcC parsers. Unlike the decoder test it needs no
// HEVCParamSets; the record itself gathers the values from all three sets.
TEST(BitstreamHvccTest, EncoderParameterSets) {
    using namespace vextest;
    struct Case {
        const uint8_t* vps;
        size_t vps_size;
        const uint8_t* sps;
        size_t sps_size;
        const uint8_t* pps;
        size_t pps_size;
        int profile;
        int level;
        int chroma_format;
        int bit_depth_minus8;
        int width;
        int height;
    } cases[] = {
        {kH265Vps1280x720Main, kH265Vps1280x720MainSize, kH265Sps1280x720Main,
         kH265Sps1280x720MainSize, kH265Pps1280x720Main, kH265Pps1280x720MainSize, 1, 93, 1, 0,
         1280, 720},
        {kH265Vps426x240Main, kH265Vps426x240MainSize, kH265Sps426x240Main, kH265Sps426x240MainSize,
         kH265Pps426x240Main, kH265Pps426x240MainSize, 1, 63, 1, 0, 426, 240},
        {kH265Vps416x240Main10, kH265Vps416x240Main10Size, kH265Sps416x240Main10,
         kH265Sps416x240Main10Size, kH265Pps416x240Main10, kH265Pps416x240Main10Size, 2, 60, 1, 2,
         416, 240},
        {kH265Vps352x288Main444, kH265Vps352x288Main444Size, kH265Sps352x288Main444,
         kH265Sps352x288Main444Size, kH265Pps352x288Main444, kH265Pps352x288Main444Size, 4, 90, 3,
         0, 352, 288},
    };
    for (const Case& c : cases) {
        HEVCDecoderConfigurationRecord hvcc;
        ASSERT_EQ(hvcc_parse_vps(&hvcc, c.vps + 2, static_cast<int>(c.vps_size) - 2), 0);
        ASSERT_EQ(hvcc_parse_sps(&hvcc, c.sps + 2, static_cast<int>(c.sps_size) - 2), 0);
        ASSERT_EQ(hvcc_parse_pps(&hvcc, c.pps + 2, static_cast<int>(c.pps_size) - 2), 0);
        EXPECT_EQ(hvcc.general_profile_idc, c.profile);
        EXPECT_EQ(hvcc.general_level_idc, c.level);
        EXPECT_EQ(hvcc.general_tier_flag, 0);
        EXPECT_EQ(hvcc.chromaFormat, c.chroma_format);
        EXPECT_EQ(hvcc.bitDepthLumaMinus8, c.bit_depth_minus8);
        EXPECT_EQ(hvcc.bitDepthChromaMinus8, c.bit_depth_minus8);
        EXPECT_EQ(hvcc.numTemporalLayers, 1);
        EXPECT_EQ(hvcc.temporalIdNested, 1);
        EXPECT_EQ(hvcc.general_profile_compatibility_flags >> (31 - c.profile) & 1, 1u);
        EXPECT_EQ(hvcc.parallelismType, 3);  // the encoder's default wavefront coding
        int width = 0;
        int height = 0;
        // This entry point takes an SPS alone and must report the cropped size, 426 rather than
        // the coded 432 for the second fixture.
        ASSERT_EQ(hvcc_parse_sps_width_height(c.sps + 2, static_cast<int>(c.sps_size) - 2, &width,
                                              &height),
                  0);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// Checks the starting values of a record and the rules for merging several profile, tier and level
// blocks into it.
TEST(BitstreamHvccTest, ProfileTierLevelMerge) {
    HEVCDecoderConfigurationRecord hvcc;
    EXPECT_EQ(hvcc.configurationVersion, 1);
    // The flag fields start with all bits set because merging keeps the bits that every parameter
    // set has in common; starting from zero would lose them all.
    EXPECT_EQ(hvcc.general_profile_compatibility_flags, 0xFFFFFFFFu);
    EXPECT_EQ(hvcc.general_constraint_indicator_flags, 0xFFFFFFFFFFFFu);
    EXPECT_EQ(hvcc.lengthSizeMinusOne, 3);
    VpsFields vps;
    vps.level = 93;
    SpsFields sps;
    sps.level = 120;
    ASSERT_EQ(ParseHvcc(&hvcc, vps, sps), 0);
    EXPECT_EQ(hvcc.general_profile_idc, 1);
    // Within one tier the higher level wins, here 120 from the SPS over 93 from the VPS.
    EXPECT_EQ(hvcc.general_level_idc, 120);
    // The SPS has no VUI, so no segmentation value was supplied; compare the 100 in the VUI test
    // below.
    EXPECT_EQ(hvcc.min_spatial_segmentation_idc, 4097);
    EXPECT_EQ(hvcc.parallelismType, 1);
    // The four bits 0x9 from WritePtl sit at the top of a 48-bit field: 0x9 << 44.
    EXPECT_EQ(hvcc.general_constraint_indicator_flags, 0x900000000000u);

    HEVCDecoderConfigurationRecord tiered;
    vps.level = 120;
    sps.tier = 1;
    sps.level = 90;
    ASSERT_EQ(ParseHvcc(&tiered, vps, sps, true, true), 0);
    // A higher tier takes its level with it: the tier 1 SPS replaces level 120 by 90, although 90
    // is the smaller number.
    EXPECT_EQ(tiered.general_level_idc, 90);
    EXPECT_EQ(tiered.general_tier_flag, 1);
    // Tiles and wavefronts together give 0, mixed; tiles alone give 2, and neither gives 1,
    // slices.
    EXPECT_EQ(tiered.parallelismType, 0);

    HEVCDecoderConfigurationRecord tiles;
    ASSERT_EQ(ParseHvcc(&tiles, VpsFields(), SpsFields(), true, false), 0);
    EXPECT_EQ(tiles.parallelismType, 2);
    vps.max_sub_layers = 3;
    sps.max_sub_layers = 3;
    HEVCDecoderConfigurationRecord layers;
    ASSERT_EQ(ParseHvcc(&layers, vps, sps), 0);
    EXPECT_EQ(layers.numTemporalLayers, 3);
}

// The segmentation value lies behind the HRD data, so a parser that miscounts a single HRD bit
// will not read 100. Both parsers are run on the same stream because each has to walk that data.
TEST(BitstreamHvccTest, VuiHrdIsWalkedToTheBitstreamRestriction) {
    SpsFields fields;
    fields.vui = [](BitWriter& w) {
        w.Put(0, 8);  // aspect, overscan, signal, chroma loc, 3 flags, display window
        w.Put(1, 1);
        w.Put(1, 32);
        w.Put(25, 32);
        w.Put(0, 1);
        w.Put(1, 1);    // HRD
        w.Put(0x2, 2);  // NAL parameters only
        w.Put(0, 1);
        w.Put(0, 8 + 15);
        w.Put(1, 1);  // fixed_pic_rate_general_flag
        w.Ue(0);      // elemental_duration_in_tc_minus1
        w.Ue(1);      // cpb_cnt_minus1
        // Two CPBs with NAL parameters alone, so two entries, against four per layer in the VPS
        // test.
        for (int i = 0; i < 2; ++i) {
            w.Ue(5000);
            w.Ue(6000);
            w.Put(1, 1);
        }
        w.Put(1, 1);  // bitstream restriction
        w.Put(0, 3);
        w.Ue(100);
        for (int i = 0; i < 4; ++i) w.Ue(2);
    };
    HEVCDecoderConfigurationRecord hvcc;
    ASSERT_EQ(ParseHvcc(&hvcc, VpsFields(), fields), 0);
    EXPECT_EQ(hvcc.min_spatial_segmentation_idc, 100);
    HEVCSPS sps;
    ASSERT_EQ(DecodeSps(fields, &sps), 0);
    EXPECT_EQ(sps.vui.min_spatial_segmentation_idc, 100);
    EXPECT_EQ(sps.vui.log2_max_mv_length_vertical, 2);
}

// The hvcC parser has its own error codes and limits: it refuses 32 long-term pictures with -70,
// while the decoder test uses 256 for its limit.
TEST(BitstreamHvccTest, SpsFailures) {
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> rps;
        std::function<void(BitWriter&)> long_term;
        int expected;
    } cases[] = {
        {"65 sets", [](BitWriter& w) { w.Ue(65); }, nullptr, -69},
        {"RPS longer than the set",
         [](BitWriter& w) {
             w.Ue(1);
             // The two counts add up to 0xFFFFFFFE, which is -2 as a signed 32-bit number, so a
             // check on a signed sum would let them pass. No entries follow, since the counts
             // alone must be refused.
             w.Ue(0x7FFFFFFF);
             w.Ue(0x7FFFFFFF);
         },
         nullptr, -68},
        {"32 long-term pictures", [](BitWriter& w) { w.Ue(0); }, [](BitWriter& w) { w.Ue(32); },
         -70},
    };
    for (const Case& c : cases) {
        SpsFields fields;
        fields.rps = c.rps;
        fields.long_term = c.long_term;
        HEVCDecoderConfigurationRecord hvcc;
        EXPECT_EQ(ParseHvcc(&hvcc, VpsFields(), fields), c.expected) << c.name;
        // The level is merged before the failing fields are reached. The VPS carries 93, so 120
        // can only have come from the SPS that was then rejected.
        EXPECT_EQ(hvcc.general_level_idc, 120) << c.name;
    }
    HEVCDecoderConfigurationRecord hvcc;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hvcc_parse_pps(&hvcc, nullptr, 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "create GetBitContext failed.\n");
    // Nonzero starting values make it visible that the failing call resets the width to 0.
    int width = 7;
    int height = 7;
    SpsFields oversized;
    oversized.conformance = true;
    // 2000 * 2 = 4000 columns cropped from a width of 1920. The decoder falls back to the full
    // picture for such a window, but this function reports failure.
    oversized.conf[1] = 2000;
    const std::vector<uint8_t> bytes = MakeSps(oversized);
    EXPECT_EQ(
        hvcc_parse_sps_width_height(bytes.data(), static_cast<int>(bytes.size()), &width, &height),
        -1);
    EXPECT_EQ(width, 0);
}

}  // namespace
}  // namespace kelvo
