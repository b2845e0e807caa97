/*
 * Checks H.264 picture parameter set decoding and the picture order count (POC) that slice headers
 * yield. One half encodes real streams with x264 and compares the decoded fields and the display
 * order with the encoder's own parameters and timestamps. The other half writes SPS, PPS and slice
 * bits by hand, to reach fall-back rules, POC types and error codes one at a time. In both, an
 * H264Context holds the parameter sets and the POC state between pictures, so an SPS must be
 * stored before the PPS that names it, and slices must be parsed in decoding order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h264_slice.h"
#include "media/bitstream/h264_sps.h"
#include "media/x264_stream.h"
#include "support/bitstream_fixtures.h"

namespace kelvo {
namespace {

using vextest::BitWriter;

// Built once and returned by reference, so the tests walk the same list. Entries without B-frames
// matter as much as the others: x264 writes POC type 2 for them and type 0 when B-frames are on,
// and PocFollowsDisplayOrder expects to have met both.
const std::vector<X264Config>& StreamConfigs() {
    static const std::vector<X264Config> configs = [] {
        std::vector<X264Config> c(7);
        c[0].name = "baseline";
        c[0].profile = "baseline";
        c[0].bframes = 0;
        c[1].name = "main without B-frames";
        c[1].profile = "main";
        c[1].bframes = 0;
        c[1].keyint = 7;
        c[2].name = "main with B-frames";
        c[2].profile = "main";
        c[2].bframes = 2;
        c[3].name = "high with b-pyramid";
        c[3].bframes = 3;
        c[3].b_pyramid = X264_B_PYRAMID_NORMAL;
        c[3].keyint = 16;
        c[3].frames = 50;
        c[4].name = "high with strict b-pyramid and two slices";
        c[4].bframes = 3;
        c[4].b_pyramid = X264_B_PYRAMID_STRICT;
        c[4].slices = 2;
        c[5].name = "high interlaced";
        c[5].interlaced = true;
        c[6].name = "high with JVT matrices";
        c[6].jvt_matrices = true;
        c[6].bframes = 1;
        return c;
    }();
    return configs;
}

// Feeds the parameter sets of `annexb` into `h`; returns the slices in order.
std::vector<NalUnit> LoadUnits(const std::vector<uint8_t>& annexb, H264Context* h) {
    NALPacket packet;
    EXPECT_EQ(packet.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH264,
                           kStreamAnnexB, false),
              0);
    std::vector<NalUnit> slices;
    // Units are taken in stream order because pps_dec looks up the SPS in h. Types other than 7,
    // 8, 1 and 5 are skipped. A set with an id already in use replaces the earlier one, and sets
    // from earlier pictures stay in h for later calls.
    for (const NalUnit& unit : packet.get()) {
        if (unit.nal_type == 7) {
            auto sps = std::make_unique<SPS>();
            EXPECT_EQ(sps_dec(sps.get(), unit.payload, unit.payload_size, 1), 0);
            // Reading sps_id in the same statement as the move is fine: std::move is just a cast,
            // and the pointer changes hands inside the assignment, after the index has been
            // evaluated.
            h->sps_list[static_cast<size_t>(sps->sps_id)] = std::move(sps);
        } else if (unit.nal_type == 8) {
            auto pps = std::make_unique<PPS>();
            EXPECT_EQ(pps_dec(pps.get(), h, unit.payload, unit.payload_size, 1), 0);
            h->pps_list[pps->pps_id] = std::move(pps);
        } else if (unit.nal_type == 1 || unit.nal_type == 5) {
            slices.push_back(unit);
        }
    }
    return slices;
}

TEST(BitstreamH264PpsTest, EncoderPpsFields) {
    for (const X264Config& config : StreamConfigs()) {
        SCOPED_TRACE(config.name);
        const X264Stream stream = EncodeX264(config);
        ASSERT_FALSE(stream.pictures.empty());
        // Most expected values come from the parameters returned with the stream, so a changed
        // encoder setting carries over by itself; the scaling matrix checks go by the config
        // instead.
        const x264_param_t& p = stream.param;
        H264Context h;
        LoadUnits(stream.pictures[0].annexb, &h);
        ASSERT_TRUE(h.sps_list[0] && h.pps_list[0]);
        const PPS& pps = *h.pps_list[0];
        EXPECT_EQ(pps.sps_id, 0u);
        EXPECT_EQ(pps.cabac, p.b_cabac);
        EXPECT_EQ(pps.pic_order_present, p.b_interlaced);
        EXPECT_EQ(pps.slice_group_count, 1);
        EXPECT_EQ(pps.ref_count[0], static_cast<unsigned>(p.i_frame_reference));
        EXPECT_EQ(pps.ref_count[1], 1u);
        EXPECT_EQ(pps.weighted_pred, p.analyse.i_weighted_pred > 0 ? 1 : 0);
        // Weighted bi-prediction is a switch in x264 but a two-bit mode in the PPS, where 2 means
        // implicit weights.
        EXPECT_EQ(pps.weighted_bipred_idc, p.analyse.b_weighted_bipred ? 2 : 0);
        EXPECT_EQ(pps.chroma_qp_index_offset[0], p.analyse.i_chroma_qp_offset);
        EXPECT_EQ(pps.chroma_qp_index_offset[1], p.analyse.i_chroma_qp_offset);
        EXPECT_EQ(pps.deblocking_filter_parameters_present, 1);
        EXPECT_EQ(pps.constrained_intra_pred, p.b_constrained_intra);
        EXPECT_EQ(pps.redundant_pic_cnt_present, 0);
        EXPECT_EQ(pps.transform_8x8_mode, p.analyse.b_transform_8x8);
        EXPECT_EQ(pps.pic_scaling_matrix_present, config.jvt_matrices ? 1 : 0);

        // The JVT matrices are the standard's defaults: the table entry of the intra luma
        // DC position is 6 x 10 at QP' 0 and doubles every 6 steps.
        const int weight = config.jvt_matrices ? 6 : 16;
        // The second index is the QP: QP % 6 picks the base factor and QP / 6 the shift. At 51
        // that is 14 shifted by 8, so flat lists of 16 give 224 << 8 = 57344.
        EXPECT_EQ(pps.dequant4_coeff[0][0][0], weight * 10u);
        EXPECT_EQ(pps.dequant4_coeff[0][6][0], weight * 20u);
        EXPECT_EQ(pps.dequant4_coeff[0][51][0], (weight * 14u) << 8);
        // x264 codes its matrices in the PPS only; without them the SPS's flat lists hold.
        EXPECT_EQ(h.sps_list[0]->scaling_matrix_present, 0);
        // The comparison must come out equal exactly when no JVT matrices were coded, so both
        // directions are tested in one check.
        EXPECT_EQ(std::memcmp(pps.scaling_matrix4, h.sps_list[0]->scaling_matrix4,
                              sizeof(pps.scaling_matrix4)) == 0,
                  !config.jvt_matrices);
    }
}

// A 4:2:0 8-bit SPS of the given profile with the given scaling-matrix bits.
std::unique_ptr<SPS> MakeSps(int profile, void (*scaling)(BitWriter&), int poc_type = 0) {
    BitWriter w;
    w.Put(static_cast<uint64_t>(profile), 8);
    w.Put(0, 8);
    w.Put(30, 8);
    w.Ue(0);
    // These fields exist in the SPS syntax of the high profiles. Writing them for profile 66 or 77
    // would shift each later field, so for those the scaling argument has no effect.
    if (profile == 100) {
        w.Ue(1);
        w.Ue(0);
        w.Ue(0);
        w.Put(0, 1);
        w.Put(scaling != nullptr ? 1 : 0, 1);
        if (scaling != nullptr) scaling(w);
    }
    w.Ue(0);  // log2_max_frame_num 4
    w.Ue(static_cast<uint64_t>(poc_type));
    if (poc_type == 0) w.Ue(0);  // log2_max_poc_lsb 4
    w.Ue(1);
    w.Put(0, 1);
    // Sizes are coded less one, in macroblocks: 9 and 5 make a picture of 10 x 6, or 160 x 96
    // pixels.
    w.Ue(9);
    w.Ue(5);
    w.Put(1, 1);
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(0, 1);
    w.Trailing();
    const std::vector<uint8_t> bytes = w.Escaped();
    auto sps = std::make_unique<SPS>();
    EXPECT_GE(sps_dec(sps.get(), bytes.data(), static_cast<int>(bytes.size()), 1), 0);
    return sps;
}

// The defaults describe a valid PPS 0 that refers to SPS 0, so a test sets just the fields it is
// about. The two 8x8, scaling and second offset fields reach the bits only when extension is set.
struct PpsFields {
    uint64_t pps_id = 0;
    uint64_t sps_id = 0;
    uint64_t slice_groups_minus1 = 0;
    uint64_t refs_minus1 = 0;
    int64_t qp_minus26 = 0;
    int64_t chroma_offset = 0;
    bool extension = false;
    bool transform_8x8 = false;
    void (*scaling)(BitWriter&) = nullptr;
    int64_t second_chroma_offset = 0;
    bool trailing = true;
};

std::vector<uint8_t> MakePps(const PpsFields& f) {
    BitWriter w;
    w.Ue(f.pps_id);
    w.Ue(f.sps_id);
    // The fixed bits shape what a slice header must hold: CABAC on, no bottom-field POC delta,
    // weighted prediction off and no redundant picture count. MakeSlice writes headers to match,
    // so a change here needs one there too.
    w.Put(1, 1);
    w.Put(0, 1);
    w.Ue(f.slice_groups_minus1);
    if (f.slice_groups_minus1 != 0) w.Ue(0);  // slice_group_map_type, never reached
    w.Ue(f.refs_minus1);
    w.Ue(0);
    w.Put(0, 1);
    w.Put(0, 2);
    w.Se(f.qp_minus26);
    w.Se(0);
    w.Se(f.chroma_offset);
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(0, 1);
    if (f.extension) {
        w.Put(f.transform_8x8 ? 1 : 0, 1);
        w.Put(f.scaling != nullptr ? 1 : 0, 1);
        if (f.scaling != nullptr) f.scaling(w);
        w.Se(f.second_chroma_offset);
    }
    // Without the stop bit the decoder takes the last 1 bit of the data for it, which
    // FailuresReportTheirCode uses to force an overread.
    if (f.trailing) w.Trailing();
    return w.Escaped();
}

int DecodePps(const PpsFields& f, const H264Context& h, PPS* pps, int strict = 1) {
    const std::vector<uint8_t> bytes = MakePps(f);
    return pps_dec(pps, &h, bytes.data(), static_cast<int>(bytes.size()), strict);
}

// Intra Y 4x4 coded explicitly as all 20s (one delta of 12, then repeats); the rest absent.
void SpsWithIntraY20(BitWriter& w) {
    // A list starts from 8, so the delta 12 gives 20, and the delta -20 then makes the next value
    // 0. The loop marks the other seven lists as absent.
    w.Put(1, 1);
    w.Se(12);
    w.Se(-20);  // next 0: the last value repeats
    for (int i = 1; i < 8; ++i) w.Put(0, 1);
}

// Every list flag of a PPS (6 4x4 and 2 8x8) absent: each list takes its fall-back.
void AllListsAbsent(BitWriter& w) {
    // Eight flags fit a PPS with the 8x8 transform on. With it off just six are read, and the two
    // spare zeros would be taken for the start of the second chroma offset.
    for (int i = 0; i < 8; ++i) w.Put(0, 1);
}

TEST(BitstreamH264PpsTest, ScalingFallBackFollowsTheSps) {
    H264Context with_matrices;
    with_matrices.sps_list[0] = MakeSps(100, SpsWithIntraY20);
    H264Context without_matrices;
    without_matrices.sps_list[0] = MakeSps(100, nullptr);
    PpsFields fields;
    fields.extension = true;
    fields.transform_8x8 = true;
    // The same PPS bits are decoded against both contexts, so a difference in the matrices can
    // come only from the SPS. The one pps object is also reused, so a value left over from the
    // previous decode would show up.
    fields.scaling = AllListsAbsent;

    // Rule B: Intra Y comes from the SPS, Intra Cb and Cr from the list before them.
    auto pps = std::make_unique<PPS>();
    ASSERT_EQ(DecodePps(fields, with_matrices, pps.get()), 0);
    EXPECT_EQ(pps->pic_scaling_matrix_present, 1);
    for (int list = 0; list < 3; ++list) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(pps->scaling_matrix4[list][i], 20) << list;
    }
    EXPECT_EQ(pps->dequant4_coeff[1][0][5], 20u * 16);  // position (1,1) has normAdjust 16
    // Rule A: the defaults of Table 7-3, whose first intra entry is 6 and inter entry 10.
    ASSERT_EQ(DecodePps(fields, without_matrices, pps.get()), 0);
    // Lists 2 and 5 are the ends of the intra and inter chains: each takes the list before it,
    // back to the default of list 0 or 3.
    EXPECT_EQ(pps->scaling_matrix4[2][0], 6);
    EXPECT_EQ(pps->scaling_matrix4[5][0], 10);
    EXPECT_EQ(pps->scaling_matrix8[0][0], 6);
    // QP 12 has remainder 0, whose 8x8 factor for this position is 20, and 12 / 6 gives the shift
    // of 2: 6 * 20 * 4 = 480.
    EXPECT_EQ(pps->dequant8_coeff[0][12][0], (6u * 20) << 2);

    // Without the PPS flag the SPS matrices stay in force.
    fields.scaling = nullptr;
    ASSERT_EQ(DecodePps(fields, with_matrices, pps.get()), 0);
    EXPECT_EQ(pps->pic_scaling_matrix_present, 0);
    EXPECT_EQ(pps->scaling_matrix4[0][15], 20);
    EXPECT_EQ(pps->scaling_matrix4[3][15], 34);  // the SPS's own default inter list
}

TEST(BitstreamH264PpsTest, SecondChromaOffsetNeedsMoreDataAndAHighProfile) {
    H264Context high;
    high.sps_list[0] = MakeSps(100, nullptr);
    H264Context main;
    main.sps_list[0] = MakeSps(77, nullptr);
    PpsFields fields;
    fields.chroma_offset = -2;
    fields.extension = true;
    fields.transform_8x8 = true;
    fields.second_chroma_offset = 3;
    auto pps = std::make_unique<PPS>();
    ASSERT_EQ(DecodePps(fields, high, pps.get()), 0);
    EXPECT_EQ(pps->transform_8x8_mode, 1);
    EXPECT_EQ(pps->chroma_qp_index_offset[0], -2);
    EXPECT_EQ(pps->chroma_qp_index_offset[1], 3);
    EXPECT_EQ(pps->chroma_qp_diff, 1);
    // Table 8-15 at QP 40: Cb reads qPI 38 (QPc 35), Cr qPI 43 (QPc 37).
    EXPECT_EQ(pps->chroma_qp_table[0][40], 35);
    EXPECT_EQ(pps->chroma_qp_table[1][40], 37);
    EXPECT_EQ(pps->chroma_qp_table[0][1], 0);  // clipped at the bottom
    // 51 + 3 is clipped to 51, whose chroma QP is 39.
    EXPECT_EQ(pps->chroma_qp_table[1][51], 39);

    // A main-profile SPS has no such fields: the extra bits are left unread.
    ASSERT_EQ(DecodePps(fields, main, pps.get()), 0);
    EXPECT_EQ(pps->transform_8x8_mode, 0);
    EXPECT_EQ(pps->chroma_qp_index_offset[1], -2);
    EXPECT_EQ(pps->chroma_qp_diff, 0);

    // Without more RBSP data the second offset is the first one.
    fields.extension = false;
    // The 8x8 flag and the offset of 3 are still set in fields, but MakePps no longer writes them.
    // The decoder must fall back to 0 and -2 instead of keeping what an earlier decode put into
    // pps.
    ASSERT_EQ(DecodePps(fields, high, pps.get()), 0);
    EXPECT_EQ(pps->transform_8x8_mode, 0);
    EXPECT_EQ(pps->chroma_qp_index_offset[1], -2);
    // Trailing zero bytes behind the stop bit are no more data.
    std::vector<uint8_t> bytes = MakePps(fields);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(pps_dec(pps.get(), &high, bytes.data(), static_cast<int>(bytes.size()), 1), 0);
    EXPECT_EQ(pps->chroma_qp_index_offset[1], -2);
}

TEST(BitstreamH264PpsTest, FailuresReportTheirCode) {
    H264Context h;
    h.sps_list[0] = MakeSps(100, nullptr);
    // Each case spoils one field of a valid PPS and expects both the code and the exact text.
    // Coded values differ from the reported ones where the syntax has an offset: 32 gives 33
    // references and 26 gives QP 52. The SPS id 40 is reported as 32, the value get_ue_golomb_31
    // gives for larger codes.
    struct Case {
        const char* name;
        void (*edit)(PpsFields&);
        int expected;
        const char* message;
    } cases[] = {
        {"pps id 256", [](PpsFields& f) { f.pps_id = 256; }, -2, "pps_id 256 out of range.\n"},
        {"unknown sps", [](PpsFields& f) { f.sps_id = 1; }, -3, "sps_id 1 out of range.\n"},
        {"sps id 32", [](PpsFields& f) { f.sps_id = 40; }, -3, "sps_id 32 out of range.\n"},
        {"slice groups", [](PpsFields& f) { f.slice_groups_minus1 = 1; }, -4,
         "FMO not supported.\n"},
        {"33 references", [](PpsFields& f) { f.refs_minus1 = 32; }, -5,
         "reference overflow (pps)\n"},
        {"qp 52", [](PpsFields& f) { f.qp_minus26 = 26; }, -6,
         "pic_init_qp 52 or pic_init_qs 26 out of range\n"},
        {"chroma offset 13", [](PpsFields& f) { f.chroma_offset = 13; }, -7,
         "chroma_qp_index_offset 13 out of range\n"},
        {"second chroma offset -13",
         [](PpsFields& f) {
             f.extension = true;
             f.second_chroma_offset = -13;
         },
         -7, "chroma_qp_index_offset -13 out of range\n"},
        {"bad scaling list",
         [](PpsFields& f) {
             f.extension = true;
             f.scaling = [](BitWriter& w) {
                 // The 1 marks the first list as coded, so its delta is read; 200 lies outside the
                 // permitted range of -128 to 127.
                 w.Put(1, 1);
                 w.Se(200);
             };
         },
         -8, "delta scale 200 is invalid\ndecode_scaling_matrices failed. ret -1\n"},
    };
    for (const Case& c : cases) {
        // Fresh fields for each case keep one edit from leaking into the next.
        PpsFields fields;
        c.edit(fields);
        auto pps = std::make_unique<PPS>();
        testing::internal::CaptureStdout();
        EXPECT_EQ(DecodePps(fields, h, pps.get()), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
    }
    // Without the stop bit the last 1 bit is taken for it and the last flags overread:
    // only strict mode refuses that.
    PpsFields cut;
    // The last 1 bit is now the deblocking flag. Taking it for the stop bit puts that flag and the
    // two zero flags behind it past the end, three bits too far.
    cut.trailing = false;
    auto pps = std::make_unique<PPS>();
    EXPECT_EQ(DecodePps(cut, h, pps.get(), 1), -9);
    EXPECT_EQ(DecodePps(cut, h, pps.get(), 0), 0);
    const uint8_t byte = 0x80;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pps_dec(nullptr, &h, &byte, 1, 0), -1);
    EXPECT_EQ(pps_dec(pps.get(), nullptr, &byte, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "create GetBitContext failed.\ncreate GetBitContext failed.\n");
}

TEST(BitstreamH264PpsTest, PocFollowsDisplayOrder) {
    std::set<int> poc_types;
    for (const X264Config& config : StreamConfigs()) {
        SCOPED_TRACE(config.name);
        const X264Stream stream = EncodeX264(config);
        ASSERT_EQ(stream.pictures.size(), static_cast<size_t>(config.frames));
        // These two live for the whole stream, because the POC of a picture is derived from the
        // state left by earlier ones. Only the slice context is new for each slice.
        H264Context h;
        H2645Parse parse;
        // Pictures by IDR period: POC to pts.
        std::vector<std::map<int, int64_t>> periods;
        int idr_count = 0;
        for (const X264Picture& picture : stream.pictures) {
            const std::vector<NalUnit> slices = LoadUnits(picture.annexb, &h);
            ASSERT_EQ(slices.size(), static_cast<size_t>(config.slices));
            int picture_poc = 0;
            for (size_t i = 0; i < slices.size(); ++i) {
                H264SliceContext sl;
                ASSERT_EQ(h264_slice_header_parse(&parse, &sl, &h, slices[i]), 0);
                EXPECT_EQ(sl.first_mb_addr == 0, i == 0);
                // The first slice sets the reference value, so the check below is trivial for it
                // and binds the later slices.
                if (i == 0) picture_poc = sl.poc;
                EXPECT_EQ(sl.poc, picture_poc) << "every slice of a picture has its POC";
                EXPECT_EQ(sl.nal_unit_type == 5, picture.idr);
            }
            if (picture.idr) {
                ++idr_count;
                EXPECT_EQ(picture.pts % config.keyint, 0);
                EXPECT_EQ(picture_poc, 0);
                // POC starts again from 0 at an IDR picture, so the same value may return in
                // another period but not within one. emplace reports a repeat through its second
                // member.
                periods.emplace_back();
            }
            ASSERT_FALSE(periods.empty());
            EXPECT_TRUE(periods.back().emplace(picture_poc, picture.pts).second)
                << "POC " << picture_poc << " twice";
        }
        poc_types.insert(h.sps_list[0]->poc_type);
        // Rounds up, since the last period may be short: 50 frames with a key interval of 16 give
        // (50 + 15) / 16 = 4 IDR pictures, at 0, 16, 32 and 48.
        EXPECT_EQ(idr_count, (config.frames + config.keyint - 1) / config.keyint);
        // Ordered by POC, each period shows its pictures in pts order without a gap.
        int64_t next_pts = 0;
        // The map iterates in rising POC order, which is display order. next_pts runs on across
        // periods and restarts from the pts found, so one gap is reported once and not for each
        // picture after it.
        for (const auto& period : periods) {
            for (const auto& [poc, pts] : period) {
                EXPECT_EQ(pts, next_pts) << "POC " << poc;
                next_pts = pts + 1;
            }
        }
        EXPECT_EQ(next_pts, config.frames);
    }
    EXPECT_EQ(poc_types, (std::set<int>{0, 2}));
}

// One hand-made slice: its header up to dec_ref_pic_marking() and the POC it must get.
struct SliceFields {
    int nal_type;  // 5 IDR, 1 other
    int ref_idc;
    int slice_type;  // 0 P, 1 B, 2 I
    int frame_num;
    int structure;
    int poc_lsb;
    int delta_bottom;
    bool mmco5;
    int expected_poc;
};

std::vector<uint8_t> MakeSlice(const SliceFields& s, const SPS& sps, const PPS& pps) {
    BitWriter w;
    w.Ue(0);  // first_mb_in_slice
    w.Ue(static_cast<uint64_t>(s.slice_type));
    w.Ue(0);
    // The widths come from the same SPS the parser will use; any mismatch would put each later
    // field out of step.
    w.Put(static_cast<uint64_t>(s.frame_num), sps.log2_max_frame_num);
    if (!sps.frame_mbs_only_flag) {
        w.Put(s.structure != PICT_FRAME ? 1 : 0, 1);
        if (s.structure != PICT_FRAME) w.Put(s.structure == PICT_BOTTOM_FIELD ? 1 : 0, 1);
    }
    // An IDR slice carries idr_pic_id here, a field other slices do not have.
    if (s.nal_type == 5) w.Ue(0);
    if (sps.poc_type == 0) {
        w.Put(static_cast<uint64_t>(s.poc_lsb), sps.log2_max_poc_lsb);
        if (pps.pic_order_present && s.structure == PICT_FRAME) w.Se(s.delta_bottom);
    }
    if (s.slice_type == 1) w.Put(1, 1);  // direct_spatial_mv_pred_flag
    if (s.slice_type != 2) {
        w.Put(0, 1);  // num_ref_idx_active_override_flag
        w.Put(0, 1);  // ref_pic_list_modification_flag_l0
        if (s.slice_type == 1) w.Put(0, 1);
    }
    if (s.ref_idc != 0) {
        if (s.nal_type == 5) {
            // An IDR picture has two plain flags here in place of a list of marking operations.
            w.Put(0, 2);
        } else if (s.mmco5) {
            w.Put(1, 1);
            // Operation 1 takes one argument, the 0 after it; then come operation 5, which has
            // none, and the 0 that ends the list. A parser that misjudged the argument would miss
            // the reset.
            w.Ue(1);  // an operation before it, to walk the list
            w.Ue(0);
            w.Ue(5);
            w.Ue(0);
        } else {
            w.Put(0, 1);
        }
    }
    w.Se(0);  // slice_qp_delta, past the fields read
    w.Trailing();
    // The header byte holds the reference idc in bits 5 and 6 and the type below: 3 and 5 give
    // 0x65. Start code and header stay outside the escaping, which applies to the payload alone.
    std::vector<uint8_t> unit = {0, 0, 0, 1, static_cast<uint8_t>(s.ref_idc << 5 | s.nal_type)};
    const std::vector<uint8_t> payload = w.Escaped();
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
}

TEST(BitstreamH264PpsTest, PocTypesAndTheirCarriedState) {
    constexpr int F = PICT_FRAME;
    constexpr int T = PICT_TOP_FIELD;
    constexpr int B = PICT_BOTTOM_FIELD;
    // The slices of a case share one context, so each expected POC depends on the ones before it
    // and the rows cannot be reordered or dropped singly.
    struct Case {
        const char* name;
        void (*edit)(SPS&, PPS&);
        std::vector<SliceFields> slices;
    };
    // With 16 POC lsb values a step of 8 or more down means a wrap, of more than 8 up a
    // step back.
    const Case cases[] = {
        {"type 0: non-reference pictures and operation 5",
         [](SPS&, PPS&) {},
         {{5, 3, 2, 0, F, 0, 0, false, 0},
          {1, 2, 0, 1, F, 6, 0, false, 6},
          {1, 2, 0, 2, F, 12, 0, true, 12},
          {1, 2, 0, 1, F, 2, 0, false, 2},  // from 0: without the reset 18
          {1, 0, 1, 2, F, 15, 0, false, -1},
          {1, 2, 0, 2, F, 10, 0, false, 10},  // from 2, not from the B picture's 15
          {1, 2, 0, 3, F, 14, 0, false, 14},
          {1, 2, 0, 4, F, 2, 0, false, 18}}},
        {"type 0: operation 5 keeps the top field's distance",
         [](SPS&, PPS& pps) { pps.pic_order_present = 1; },
         {{5, 3, 2, 0, F, 0, 0, false, 0},
          {1, 2, 0, 1, F, 6, 0, false, 6},
          {1, 2, 0, 2, F, 12, -2, true, 10},
          {1, 2, 0, 1, F, 10, 0, false, 10}}},  // from lsb 2: 0 would give -6
        {"type 0: field pictures",
         [](SPS& sps, PPS&) {
             // With this flag at 0, MakeSlice writes the field flag and, for a field, which one it
             // is. Coded height units then span two macroblock rows, hence the doubled mb_height.
             sps.frame_mbs_only_flag = 0;
             sps.mb_height *= 2;
         },
         {{5, 3, 2, 0, T, 0, 0, false, 0},
          {1, 3, 0, 0, B, 1, 0, false, 1},
          {1, 2, 0, 1, T, 4, 0, false, 4},
          {1, 2, 0, 1, B, 5, 0, false, 5}}},
        {"type 1: expected POC per cycle",
         [](SPS& sps, PPS&) {
             sps.poc_type = 1;
             // MakeSlice writes no POC deltas for type 1. With this flag at 0 the parser would
             // expect them and read the following bits as such.
             sps.delta_pic_order_always_zero_flag = 1;
             sps.offset_for_non_ref_pic = -3;
             sps.poc_cycle_length = 2;
             // One cycle adds 4 + 2 = 6. Reference frame 3 is the first of the second cycle: 6 + 4
             // = 10. Non-reference frame 3 counts one frame less and adds the -3: 6 - 3 = 3.
             sps.offset_for_ref_frame[0] = 4;
             sps.offset_for_ref_frame[1] = 2;
         },
         {{5, 3, 2, 0, F, 0, 0, false, 0},
          {1, 2, 0, 1, F, 0, 0, false, 4},
          {1, 0, 1, 2, F, 0, 0, false, 1},
          {1, 2, 0, 2, F, 0, 0, false, 6},
          {1, 0, 1, 3, F, 0, 0, false, 3},
          {1, 2, 0, 3, F, 0, 0, false, 10},
          {1, 2, 0, 4, F, 0, 0, false, 12}}},
        {"type 2: frame_num wrap and operation 5",
         [](SPS& sps, PPS&) { sps.poc_type = 2; },
         {{5, 3, 2, 0, F, 0, 0, false, 0},
          {1, 2, 0, 14, F, 0, 0, false, 28},
          {1, 2, 0, 15, F, 0, 0, false, 30},
          {1, 2, 0, 0, F, 0, 0, false, 32},
          {1, 0, 0, 1, F, 0, 0, false, 33},
          {1, 2, 0, 1, F, 0, 0, true, 34},
          {1, 2, 0, 1, F, 0, 0, false, 2},  // without the reset 34 + 2
          {5, 3, 2, 0, F, 0, 0, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264Context h;
        h.sps_list[0] = MakeSps(66, nullptr);
        auto pps = std::make_unique<PPS>();
        ASSERT_EQ(DecodePps(PpsFields(), h, pps.get()), 0);
        h.pps_list[0] = std::move(pps);
        // The edit changes the decoded structures and must run before MakeSlice, so that the
        // writer and the parser work from the same settings.
        c.edit(*h.sps_list[0], *h.pps_list[0]);
        H2645Parse parse;
        for (size_t i = 0; i < c.slices.size(); ++i) {
            const SliceFields& slice = c.slices[i];
            const std::vector<uint8_t> unit = MakeSlice(slice, *h.sps_list[0], *h.pps_list[0]);
            NALPacket packet;
            ASSERT_EQ(packet.Parse(unit.data(), static_cast<int32_t>(unit.size()), kVideoCodecH264,
                                   kStreamAnnexB, false),
                      0);
            ASSERT_EQ(packet.get().size(), 1u);
            H264SliceContext sl;
            ASSERT_EQ(h264_slice_header_parse(&parse, &sl, &h, packet.get()[0]), 0) << i;
            EXPECT_EQ(sl.poc, slice.expected_poc) << "slice " << i;
            EXPECT_EQ(sl.picture_structure, slice.structure);
            // A picture with operation 5 keeps its own POC, and the reset shows in the slice after
            // it. With lsb 12 and a bottom delta of -2 the fields are 12 and 10, so the POC is 10,
            // and the top field carries on as 12 - 10 = 2.
            EXPECT_EQ(sl.mmco_reset, slice.mmco5 ? 1 : 0);
            // Index 0 is the top field and 1 the bottom; a single field's POC is also the POC of
            // its picture.
            if (slice.structure != F) {
                EXPECT_EQ(sl.field_poc[slice.structure == B ? 1 : 0], slice.expected_poc) << i;
            }
        }
    }
}

TEST(BitstreamH264PpsTest, SliceHeaderFailures) {
    H264Context h;
    h.sps_list[0] = MakeSps(66, nullptr);
    auto pps = std::make_unique<PPS>();
    ASSERT_EQ(DecodePps(PpsFields(), h, pps.get()), 0);
    h.pps_list[0] = std::move(pps);
    // Bits behind the NAL header of a P slice (reference, type 1): first_mb 0, the slice
    // type, PPS 0, frame_num 1 in 4 bits, POC lsb 2 in 4 bits, then the case's own bits.
    struct Case {
        const char* name;
        // 0x41 is reference idc 2 with type 1, so no idr_pic_id belongs in the bits, while 0x67 is
        // type 7, an SPS.
        uint8_t header;
        uint64_t slice_type;
        uint64_t pps_id;
        void (*rest)(BitWriter&);
        bool trailing;
        int expected;
        const char* message;
    } cases[] = {
        {"not a slice", 0x67, 0, 0, [](BitWriter&) {}, true, -2,
         "nal unit type 7 is not a slice\n"},
        {"slice type 10", 0x41, 10, 0, [](BitWriter&) {}, true, -3, "slice type 10 too large\n"},
        {"unknown PPS", 0x41, 0, 3, [](BitWriter&) {}, true, -4, "non-existing PPS 3 referenced\n"},
        {"17 references on a frame", 0x41, 0, 0,
         [](BitWriter& w) {
             w.Put(1, 1);
             w.Ue(16);
         },
         true, -6, "reference overflow 17 0 > 16\n"},
        {"modification idc 4", 0x41, 0, 0,
         [](BitWriter& w) {
             w.Put(0, 1);
             w.Put(1, 1);
             w.Ue(4);
         },
         true, -7, "illegal modification_of_pic_nums_idc 4\n"},
        {"operation 7", 0x41, 0, 0,
         [](BitWriter& w) {
             w.Put(0, 2);
             w.Put(1, 1);
             w.Ue(7);
         },
         true, -9, "illegal memory management control operation 7\n"},
        {"cut before the marking", 0x41, 0, 0, [](BitWriter& w) { w.Put(0, 1); }, false, -10,
         "slice header overread\n"},
    };
    // The context is shared by the cases. This works because none of them parses to the end, which
    // the last check in the loop confirms each time.
    for (const Case& c : cases) {
        BitWriter w;
        w.Ue(0);
        w.Ue(c.slice_type);
        w.Ue(c.pps_id);
        w.Put(1, 4);
        // The lsb bits are 0010. In the cut case a single 0 follows and there is no stop bit, so
        // the 1 in here is taken for it and the data ends inside this field.
        w.Put(2, 4);
        c.rest(w);
        if (c.trailing) w.Trailing();
        std::vector<uint8_t> unit = {0, 0, 0, 1, c.header};
        const std::vector<uint8_t> payload = w.Escaped();
        unit.insert(unit.end(), payload.begin(), payload.end());
        NALPacket packet;
        ASSERT_EQ(packet.Parse(unit.data(), static_cast<int32_t>(unit.size()), kVideoCodecH264,
                               kStreamAnnexB, false),
                  0);
        ASSERT_EQ(packet.get().size(), 1u);
        H2645Parse parse;
        H264SliceContext sl;
        // Capturing starts after the packet is split, so the text compared is what the slice
        // parser itself prints.
        testing::internal::CaptureStdout();
        EXPECT_EQ(h264_slice_header_parse(&parse, &sl, &h, packet.get()[0]), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
        EXPECT_FALSE(h.last_pic.valid) << c.name << ": a failed slice leaves the POC state";
    }
}

}  // namespace
}  // namespace kelvo
