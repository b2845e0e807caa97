/*
 * Checks the HEVC PPS decoder, the slice header parser and the POC derivation from two sides:
 * streams encoded by x265 and bit strings written field by field. Encoder output is cut into NAL
 * units whose pointers refer to byte stores the test keeps alive, then decoded in stream order.
 * The hand-built side fills a field struct, turns it into bytes and captures what the decoder
 * prints, so return code and message can both be compared. Parameter sets collect in an
 * HEVCParamSets, which also holds the POC context: a PPS needs its SPS stored first, and a slice
 * needs its PPS, SPS and VPS.
 */
#include <gtest/gtest.h>
#include <x265.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/hevc_ps.h"
#include "media/bitstream/hevc_slice.h"
#include "support/bitstream_fixtures.h"

// x265 keeps some of its encoder allocations until the process ends.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer finds this hook by its symbol name at run time, so it needs C linkage and default
// visibility, and the attribute keeps it although no code here calls it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace kelvo {
namespace {

using vextest::BitWriter;

// NAL unit type numbers of H.265. Among these, types below 16 are reference pictures when odd and
// sub-layer non-reference pictures when even; 16 to 23 is the range for random access pictures.
constexpr int kTrailN = 0;
constexpr int kTrailR = 1;
constexpr int kTsaR = 3;
constexpr int kRadlR = 7;
constexpr int kRaslN = 8;
constexpr int kRaslR = 9;
constexpr int kBlaWLp = 16;
constexpr int kBlaNLp = 18;
constexpr int kIdrWRadl = 19;
constexpr int kIdrNLp = 20;
constexpr int kCra = 21;
constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;

// ---- x265 streams -------------------------------------------------------------------------

struct ParamFree {
    // unique_ptr calls a deleter only for a non-null pointer, so a failed allocation or open does
    // not reach the x265 release functions.
    void operator()(x265_param* p) const { x265_param_free(p); }
};
struct EncoderClose {
    void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};
struct PictureFree {
    void operator()(x265_picture* p) const { x265_picture_free(p); }
};
using ParamEdit = std::function<void(x265_param*)>;

// Luma width and height. With a CTU of 16 this makes a picture of 64 / 16 = 4 by 4 CTBs, which the
// tile size checks count on.
constexpr int kSide = 64;

// Tiny, quiet and fast; the CTU stays 16 in every encoder of the process, as x265 asks.
std::unique_ptr<x265_param, ParamFree> TinyParams(const ParamEdit& edit) {
    std::unique_ptr<x265_param, ParamFree> p(x265_param_alloc());
    // The preset fills the whole structure, so it has to come before the single settings; called
    // later it would overwrite them.
    x265_param_default_preset(p.get(), "ultrafast", nullptr);
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = kSide;
    p->sourceHeight = kSide;
    p->fpsNum = 25;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->maxCUSize = 16;
    p->frameNumThreads = 1;
    // A pool of two worker threads. x265 switches wavefront off when it has no pool, and the
    // default case expects wavefront on.
    p->numaPools = "2";
    // No scene cut detection, so key frames fall only where the GOP settings put them and the
    // picture type counts stay predictable.
    p->scenecutThreshold = 0;
    // Runs last so that a case can override any value above. Calling an empty std::function would
    // throw, hence the test.
    if (edit) edit(p.get());
    return p;
}

// Gives null when x265 refuses the parameters, so callers check it before use. They declare it
// after the parameter object, which makes the encoder close first.
std::unique_ptr<x265_encoder, EncoderClose> OpenEncoder(x265_param* p) {
    return std::unique_ptr<x265_encoder, EncoderClose>(x265_encoder_open(p));
}

// The units of x265 NALs, split by the Annex-B splitter; `store` keeps their bytes.
std::vector<NalUnit> SplitNals(const x265_nal* nals, uint32_t count,
                               std::vector<std::vector<uint8_t>>* store) {
    std::vector<NalUnit> units;
    for (uint32_t i = 0; i < count; ++i) {
        // The bytes are copied because x265 owns the payload and may reuse it at the next encoder
        // call. Growth of the outer vector moves the inner ones, and a moved vector keeps its heap
        // block, so pointers from earlier rounds still hold.
        store->emplace_back(nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        NALPacket packet;
        const std::vector<uint8_t>& bytes = store->back();
        EXPECT_EQ(packet.Parse(bytes.data(), static_cast<int32_t>(bytes.size()), kVideoCodecH265,
                               kStreamAnnexB, false),
                  0);
        // The packet ends with this round, so its units are copied out; the bytes they point at
        // live on in the store.
        for (const NalUnit& u : packet.get()) units.push_back(u);
    }
    return units;
}

// The units point into the bytes next to them, so the two must stay together. Moving the struct
// keeps these pointers good, while a copy would have units that still refer to the bytes of the
// source.
struct AccessUnit {
    int64_t pts;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<NalUnit> units;
};

// Feeds `frames` pictures with pts 0, 1, ... and returns the access units in decode order.
std::vector<AccessUnit> Encode(const ParamEdit& edit, int frames) {
    auto param = TinyParams(edit);
    auto encoder = OpenEncoder(param.get());
    // ASSERT macros return without a value and cannot be used in a function with a result, so the
    // failure is recorded here and an empty stream returned.
    EXPECT_TRUE(encoder);
    if (!encoder) return {};
    std::unique_ptr<x265_picture, PictureFree> in(x265_picture_alloc());
    // Sets format and depth from the parameters but allocates no planes, so the plane pointers and
    // strides are filled in by hand below.
    x265_picture_init(param.get(), in.get());
    // One set of planes is refilled for each picture, which relies on x265 having copied the input
    // before its encode call returns. In I420 each chroma plane has a quarter of the luma samples.
    std::vector<uint8_t> y(kSide * kSide);
    std::vector<uint8_t> u(kSide * kSide / 4);
    std::vector<uint8_t> v(kSide * kSide / 4);
    in->planes[0] = y.data();
    in->planes[1] = u.data();
    in->planes[2] = v.data();
    in->stride[0] = kSide;
    in->stride[1] = in->stride[2] = kSide / 2;
    x265_picture out;
    x265_picture_init(param.get(), &out);

    std::vector<AccessUnit> units;
    // The first passes feed pictures, later ones pass null to drain those still held for lookahead
    // and reordering. With 40 frames, f runs from 0 to 39 while feeding, and draining goes on from
    // 40 until the encoder returns 0.
    for (int f = 0;; ++f) {
        const bool feeding = f < frames;
        if (feeding) {
            for (int i = 0; i < kSide * kSide; ++i) {
                // A texture that drifts sideways by 3 a picture, so there is motion to code. At x
                // 10, y 2, picture 1 the value is (10 + 3) ^ 10 = 7. The row term reaches 63 * 5 =
                // 315, and the cast keeps its low 8 bits.
                y[i] = static_cast<uint8_t>(((i % kSide) + 3 * f) ^ ((i / kSide) * 5));
            }
            // Flat chroma that changes with each picture. The longest stream has 80 pictures,
            // which leaves these values at 49 and 179, within a byte.
            std::memset(u.data(), 128 - f, u.size());
            std::memset(v.data(), 100 + f, v.size());
            in->pts = f;
        }
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        const int ret =
            x265_encoder_encode(encoder.get(), &nals, &count, feeding ? in.get() : nullptr, &out);
        EXPECT_GE(ret, 0);
        // Zero ends the loop only while draining. During feeding it just means that the picture is
        // being held back.
        if (ret < 0 || (!feeding && ret == 0)) break;
        // Nothing was output in this pass, so there is no pts and no unit to record.
        if (count == 0) continue;
        AccessUnit au;
        // The pts belongs to the picture that came out, which with B-frames is often not the one
        // just fed.
        au.pts = out.pts;
        au.units = SplitNals(nals, count, &au.bytes);
        units.push_back(std::move(au));
    }
    return units;
}

// ---- hand-built parameter sets ------------------------------------------------------------

// x265's 1280x720 SPS: 20 x 12 CTBs of 64, min CB 8, max TB 32, 8 bits, 8-bit POC lsb.
void LoadFixtureSets(HEVCParamSets* ps) {
    using namespace vextest;
    // These two records only serve the calls; the decoded sets are kept in *ps, where the PPS and
    // slice decoders look them up by id.
    HEVCVPS vps;
    HEVCSPS sps;
    testing::internal::CaptureStdout();
    // The decoders take a unit without its two-byte NAL header, hence the offset of 2 and the size
    // reduced by 2. The VPS goes in before the SPS that refers to it.
    ASSERT_EQ(hevc_decode_vps(&vps, kH265Vps1280x720Main + 2,
                              static_cast<int>(kH265Vps1280x720MainSize) - 2, ps),
              0);
    ASSERT_EQ(hevc_decode_sps(&sps, kH265Sps1280x720Main + 2,
                              static_cast<int>(kH265Sps1280x720MainSize) - 2, ps, 1),
              0);
    testing::internal::GetCapturedStdout();
    // The limits and bit widths in the tests below are worked out from these values, so a changed
    // fixture stops here instead of failing in odd places. 1280 / 64 = 20, and 720 / 64 = 11.25
    // rounds up to 12.
    ASSERT_EQ(sps.ctb_width, 20);
    ASSERT_EQ(sps.ctb_height, 12);
    ASSERT_EQ(sps.log2_ctb_size, 6u);
    ASSERT_EQ(sps.log2_diff_max_min_coding_block_size, 3u);
    ASSERT_EQ(sps.log2_max_trafo_size, 5u);
    ASSERT_EQ(sps.bit_depth, 8);
    ASSERT_EQ(sps.log2_max_poc_lsb, 8u);
}

// Values for the PPS range extension, written only when PpsFields::range is set. Nothing is
// checked, so a case can put in values outside the legal range.
struct RangeFields {
    uint64_t transform_skip_size_minus2 = 0;
    int cross_component = 0;
    int offset_list = 0;
    uint64_t chroma_depth = 0;
    uint64_t list_len_minus1 = 0;
    // Pairs of a cb and a cr offset. As many are written as the vector holds, whatever
    // list_len_minus1 says, so the two must be set to agree; the default pair fits a length minus
    // 1 of 0.
    std::vector<std::pair<int64_t, int64_t>> offsets = {{0, 0}};
    uint64_t sao_luma = 0;
    uint64_t sao_chroma = 0;
};

// The values as they are coded, including the minus1 and div2 forms. The defaults make a valid PPS
// 0 that refers to SPS 0, so a test changes only what it is about.
struct PpsFields {
    uint64_t pps_id = 0;
    uint64_t sps_id = 0;
    int dependent_slices = 0;
    int output_flag = 0;
    int extra_bits = 0;
    int sign_hiding = 0;
    int cabac_init = 0;
    uint64_t l0_minus1 = 0;
    uint64_t l1_minus1 = 0;
    int64_t init_qp_minus26 = 0;
    int constrained_intra = 0;
    int transform_skip = 0;
    int cu_qp_delta = 0;
    // Written only when cu_qp_delta is set; without the flag a value here has no effect.
    uint64_t cu_qp_delta_depth = 0;
    int64_t cb = 0;
    int64_t cr = 0;
    int slice_chroma_offsets = 0;
    int weighted_pred = 0;
    int weighted_bipred = 0;
    int transquant_bypass = 0;
    int tiles = 0;
    int wavefront = 0;
    uint64_t columns_minus1 = 0;
    uint64_t rows_minus1 = 0;
    int uniform = 1;
    // One entry fewer than there are columns, since the last column takes what is left; the
    // heights work the same way for rows. Both are written only when uniform is 0.
    std::vector<uint64_t> widths_minus1;
    std::vector<uint64_t> heights_minus1;
    int loop_filter_tiles = 1;
    int loop_filter_slices = 1;
    int deblocking_control = 0;
    int deblocking_override = 0;
    int deblocking_disabled = 0;
    int64_t beta_div2 = 0;
    int64_t tc_div2 = 0;
    // When set, the presence flag is written as 1 and this function adds the list data; when
    // empty, the flag is 0.
    std::function<void(BitWriter&)> scaling;
    int lists_modification = 0;
    uint64_t merge_level_minus2 = 0;
    int header_extension = 0;
    bool range = false;
    RangeFields range_fields;
    // Ends the RBSP right after log2_parallel_merge_level_minus2.
    bool truncate = false;
};

// Writes the fields in the order of the PPS syntax. Each condition has to match the one in the
// decoder: a field too many or too few would shift every later field. The result has no NAL
// header, as hevc_decode_pps expects.
std::vector<uint8_t> MakePps(const PpsFields& s) {
    BitWriter w;
    w.Ue(s.pps_id);
    w.Ue(s.sps_id);
    w.Put(static_cast<uint64_t>(s.dependent_slices), 1);
    w.Put(static_cast<uint64_t>(s.output_flag), 1);
    w.Put(static_cast<uint64_t>(s.extra_bits), 3);
    w.Put(static_cast<uint64_t>(s.sign_hiding), 1);
    w.Put(static_cast<uint64_t>(s.cabac_init), 1);
    w.Ue(s.l0_minus1);
    w.Ue(s.l1_minus1);
    w.Se(s.init_qp_minus26);
    w.Put(static_cast<uint64_t>(s.constrained_intra), 1);
    w.Put(static_cast<uint64_t>(s.transform_skip), 1);
    w.Put(static_cast<uint64_t>(s.cu_qp_delta), 1);
    if (s.cu_qp_delta) w.Ue(s.cu_qp_delta_depth);
    w.Se(s.cb);
    w.Se(s.cr);
    w.Put(static_cast<uint64_t>(s.slice_chroma_offsets), 1);
    w.Put(static_cast<uint64_t>(s.weighted_pred), 1);
    w.Put(static_cast<uint64_t>(s.weighted_bipred), 1);
    w.Put(static_cast<uint64_t>(s.transquant_bypass), 1);
    w.Put(static_cast<uint64_t>(s.tiles), 1);
    w.Put(static_cast<uint64_t>(s.wavefront), 1);
    if (s.tiles) {
        w.Ue(s.columns_minus1);
        w.Ue(s.rows_minus1);
        w.Put(static_cast<uint64_t>(s.uniform), 1);
        if (!s.uniform) {
            for (uint64_t v : s.widths_minus1) w.Ue(v);
            for (uint64_t v : s.heights_minus1) w.Ue(v);
        }
        w.Put(static_cast<uint64_t>(s.loop_filter_tiles), 1);
    }
    w.Put(static_cast<uint64_t>(s.loop_filter_slices), 1);
    w.Put(static_cast<uint64_t>(s.deblocking_control), 1);
    if (s.deblocking_control) {
        w.Put(static_cast<uint64_t>(s.deblocking_override), 1);
        w.Put(static_cast<uint64_t>(s.deblocking_disabled), 1);
        // The offsets exist only while the filter is on, so a case that tests them must leave
        // deblocking_disabled at 0.
        if (!s.deblocking_disabled) {
            w.Se(s.beta_div2);
            w.Se(s.tc_div2);
        }
    }
    if (s.scaling) {
        w.Put(1, 1);
        s.scaling(w);
    } else {
        w.Put(0, 1);
    }
    w.Put(static_cast<uint64_t>(s.lists_modification), 1);
    w.Ue(s.merge_level_minus2);
    // With the default fields 28 bits precede this point. A decoder still reads the header
    // extension and PPS extension flags, two bits past the end, which is the overread of 2 the
    // truncated case expects.
    if (!s.truncate) {
        w.Put(static_cast<uint64_t>(s.header_extension), 1);
        w.Put(s.range ? 1 : 0, 1);
        if (s.range) {
            const RangeFields& r = s.range_fields;
            w.Put(0x80, 8);  // pps_range_extension_flag only
            // Present only together with transform skip, so the case for this size has to set
            // both.
            if (s.transform_skip) w.Ue(r.transform_skip_size_minus2);
            w.Put(static_cast<uint64_t>(r.cross_component), 1);
            w.Put(static_cast<uint64_t>(r.offset_list), 1);
            if (r.offset_list) {
                w.Ue(r.chroma_depth);
                w.Ue(r.list_len_minus1);
                for (const auto& offset : r.offsets) {
                    w.Se(offset.first);
                    w.Se(offset.second);
                }
            }
            w.Ue(r.sao_luma);
            w.Ue(r.sao_chroma);
        }
    }
    w.Trailing();
    return w.Escaped();
}

// Builds the PPS, decodes it and gives back the return code together with what was printed. An
// accepted PPS ends up in ps->pps_list under its id, and the tests read it there.
int DecodePps(const PpsFields& fields, HEVCPPS* pps, HEVCParamSets* ps, std::string* printed) {
    const std::vector<uint8_t> bytes = MakePps(fields);
    testing::internal::CaptureStdout();
    const int ret = hevc_decode_pps(pps, bytes.data(), static_cast<int>(bytes.size()), ps);
    *printed = testing::internal::GetCapturedStdout();
    return ret;
}

// Every size and matrix predicted from the defaults, except the first 4x4 list, coded
// explicitly as 9, 10, ... 24 along the diagonal scan.
void ScalingLists(BitWriter& w) {
    for (int size = 0; size < 4; ++size) {
        // The 32x32 size has only matrices 0 and 3, so the step is 3 there and 1 for the smaller
        // sizes.
        for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            if (size == 0 && matrix == 0) {
                // Explicit mode: each coefficient is coded as the difference from the one before.
                // The prediction starts at 8, so sixteen steps of 1 give 9 up to 24.
                w.Put(1, 1);
                for (int i = 0; i < 16; ++i) w.Se(1);
            } else {
                // Prediction mode with a matrix delta of 0, which selects the default list instead
                // of a copy of an earlier one.
                w.Put(0, 1);
                w.Ue(0);
            }
        }
    }
}

// ---- hand-built slices --------------------------------------------------------------------

struct SliceFields {
    // The defaults make a first slice segment of a P picture that fits a default PPS and the
    // fixture SPS.
    int nal_type = kTrailR;
    int temporal_id = 0;
    int first = 1;
    uint64_t pps_id = 0;
    // Has to repeat the flag of the PPS in use, since it decides which bits the header has. The
    // same goes for extra_bits and output_flag_present.
    int dependent_enabled = 0;
    int dependent = 0;
    uint64_t address = 0;
    // The address width follows from the CTB count: 20 * 12 = 240 lies between 128 and 256, so 8
    // bits are needed.
    int address_bits = 8;
    int extra_bits = 0;
    // Slice types are 0 for B, 1 for P and 2 for I.
    uint64_t slice_type = 1;
    int output_flag_present = 0;
    int pic_output = 1;
    uint64_t poc_lsb = 0;
    int lsb_bits = 8;
    // Ends the RBSP before slice_pic_order_cnt_lsb.
    bool truncate = false;
};

// One slice NAL unit in Annex B; the unit's pointers refer into *bytes.
NalUnit MakeSlice(const SliceFields& s, std::vector<uint8_t>* bytes) {
    // Writes just the header fields the parser reads, in syntax order and under the same
    // conditions, then wraps them as an Annex-B unit.
    BitWriter w;
    w.Put(static_cast<uint64_t>(s.first), 1);
    // Types 16 to 23 carry no_output_of_prior_pics_flag right after the first bit; leaving it out
    // would shift the PPS id.
    if (s.nal_type >= kBlaWLp && s.nal_type <= 23) w.Put(0, 1);
    w.Ue(s.pps_id);
    if (!s.first) {
        if (s.dependent_enabled) w.Put(static_cast<uint64_t>(s.dependent), 1);
        w.Put(s.address, s.address_bits);
    }
    // A dependent segment takes the rest of its header from the segment before it, so nothing
    // follows its address.
    if (!s.dependent) {
        w.Put(0, s.extra_bits);
        w.Ue(s.slice_type);
        if (s.output_flag_present) w.Put(static_cast<uint64_t>(s.pic_output), 1);
        // When the data ends here, a default first slice has 1 + 1 + 3 = 5 header bits. The parser
        // still asks for 8 bits of lsb, which gives the overread of 8 in the failure test.
        if (!s.truncate) {
            // IDR pictures have no lsb in the stream; their POC is 0.
            if (s.nal_type != kIdrWRadl && s.nal_type != kIdrNLp) w.Put(s.poc_lsb, s.lsb_bits);
            w.Put(0x5, 3);  // the rest of the header is not read
        }
    }
    w.Trailing();
    *bytes = {
        0, 0, 0, 1, static_cast<uint8_t>(s.nal_type << 1), static_cast<uint8_t>(s.temporal_id + 1)};
    // The two header bytes just stored hold the type shifted left by one, with layer id 0, and the
    // temporal id plus 1. A CRA in the lowest layer gives 42 and 1. Only what follows them is
    // escaped.
    const std::vector<uint8_t> payload = w.Escaped();
    bytes->insert(bytes->end(), payload.begin(), payload.end());
    NALPacket packet;
    EXPECT_EQ(packet.Parse(bytes->data(), static_cast<int32_t>(bytes->size()), kVideoCodecH265,
                           kStreamAnnexB, false),
              0);
    EXPECT_EQ(packet.get().size(), 1u);
    // On a failed split the expectations above have recorded it, and an empty unit keeps the index
    // from running past the end.
    return packet.get().empty() ? NalUnit() : packet.get()[0];
}

// Parses one hand-built slice with a new H2645Parse each time. What carries over between calls is
// therefore only what the caller keeps: the slice header, for dependent segments, and the POC
// context inside *ps.
int ParseSlice(const SliceFields& fields, SliceHeader* sh, HEVCParamSets* ps,
               std::string* printed = nullptr) {
    std::vector<uint8_t> bytes;
    const NalUnit unit = MakeSlice(fields, &bytes);
    H2645Parse parse;
    testing::internal::CaptureStdout();
    const int ret = hevc_parse_slice_header(&parse, sh, ps, unit);
    const std::string out = testing::internal::GetCapturedStdout();
    // The text is optional, since the POC tests look only at the result and the header.
    if (printed) *printed = out;
    return ret;
}

// ---- tests --------------------------------------------------------------------------------

TEST(BitstreamHevcPpsTest, EncoderPpsFieldsFollowItsParameters) {
    // What the PPS holds when TinyParams is used without changes. A case alters only the fields
    // that its encoder setting moves.
    struct Expected {
        int sign_hiding = 0;
        int constrained_intra = 0;
        int weighted_pred = 0;
        int weighted_bipred = 0;
        int transquant_bypass = 0;
        int cu_qp_delta = 1;
        int wavefront = 1;
        int deblocking_control = 0;
        int deblocking_disabled = 0;
        int beta_div2 = 0;
        int tc_div2 = 0;
        int cb = 0;
        int cr = 0;
    };
    // Each case sets the encoder parameters and what they must give in the PPS.
    struct Case {
        const char* name;
        std::function<void(x265_param*, Expected&)> edit;
    };
    const std::vector<Case> cases = {
        {"defaults", [](x265_param*, Expected&) {}},
        {"sign hiding",
         [](x265_param* p, Expected& e) { p->bEnableSignHiding = e.sign_hiding = 1; }},
        {"constrained intra",
         [](x265_param* p, Expected& e) { p->bEnableConstrainedIntra = e.constrained_intra = 1; }},
        {"weighted prediction",
         [](x265_param* p, Expected& e) {
             // The chained assignments give the encoder parameter and the expected value the same
             // number, so the two cannot drift apart.
             p->bEnableWeightedPred = e.weighted_pred = 1;
             p->bEnableWeightedBiPred = e.weighted_bipred = 1;
         }},
        {"lossless",
         [](x265_param* p, Expected& e) {
             p->bLossless = e.transquant_bypass = 1;
             // Lossless coding has no QP to vary, so the delta flag goes off together with the
             // bypass flag going on.
             e.cu_qp_delta = 0;
         }},
        {"constant QP",
         [](x265_param* p, Expected& e) {
             p->rc.rateControlMode = X265_RC_CQP;
             e.cu_qp_delta = 0;
         }},
        {"no wavefront", [](x265_param* p, Expected& e) { p->bEnableWavefront = e.wavefront = 0; }},
        {"no deblocking",
         [](x265_param* p, Expected& e) {
             p->bEnableLoopFilter = 0;
             // Filtering is on by default, so turning it off takes the control block with its
             // disabled flag set.
             e.deblocking_control = e.deblocking_disabled = 1;
         }},
        {"deblocking offsets",
         [](x265_param* p, Expected& e) {
             p->deblockingFilterBetaOffset = e.beta_div2 = -3;
             p->deblockingFilterTCOffset = e.tc_div2 = 4;
             // Offsets other than zero also need the control block, this time with the filter
             // still enabled. The two offsets differ in sign and size, so a swap would show.
             e.deblocking_control = 1;
         }},
        {"chroma QP offsets",
         [](x265_param* p, Expected& e) {
             p->cbQpOffset = e.cb = -5;
             p->crQpOffset = e.cr = 7;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expected e;
        // The edit runs inside TinyParams and also fills in e, so e is complete before anything is
        // compared.
        auto param = TinyParams([&](x265_param* p) { c.edit(p, e); });
        auto encoder = OpenEncoder(param.get());
        ASSERT_TRUE(encoder);
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        ASSERT_GT(x265_encoder_headers(encoder.get(), &nals, &count), 0);
        std::vector<std::vector<uint8_t>> store;
        const std::vector<NalUnit> units = SplitNals(nals, count, &store);

        HEVCParamSets ps;
        HEVCVPS vps;
        HEVCSPS sps;
        HEVCPPS pps;
        // Starts as a failure value, so a header set without a PPS fails the assertion after the
        // loop.
        int pps_result = 1;
        testing::internal::CaptureStdout();
        // Units are taken in stream order, which brings the VPS and SPS into ps before the PPS
        // that needs them.
        for (const NalUnit& u : units) {
            if (u.nal_type == kNalVps) {
                EXPECT_EQ(hevc_decode_vps(&vps, u.payload, u.payload_size, &ps), 0);
            }
            if (u.nal_type == kNalSps) {
                EXPECT_EQ(hevc_decode_sps(&sps, u.payload, u.payload_size, &ps, 1), 0);
            }
            if (u.nal_type == kNalPps) {
                pps_result = hevc_decode_pps(&pps, u.payload, u.payload_size, &ps);
            }
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(pps_result, 0);
        ASSERT_EQ(ps.pps_list.size(), 1u);
        // Read from the stored sets rather than from the record passed in, because slices use the
        // stored one.
        const HEVCPPS& stored = ps.pps_list.begin()->second;
        EXPECT_EQ(stored.sps_id, 0u);
        EXPECT_EQ(stored.sign_data_hiding_flag, e.sign_hiding);
        EXPECT_EQ(stored.constrained_intra_pred_flag, e.constrained_intra);
        EXPECT_EQ(stored.weighted_pred_flag, e.weighted_pred);
        EXPECT_EQ(stored.weighted_bipred_flag, e.weighted_bipred);
        EXPECT_EQ(stored.transquant_bypass_enabled_flag, e.transquant_bypass);
        EXPECT_EQ(stored.cu_qp_delta_enabled_flag, e.cu_qp_delta);
        EXPECT_EQ(stored.entropy_coding_sync_enabled_flag, e.wavefront);
        EXPECT_EQ(stored.deblocking_filter_control_present_flag, e.deblocking_control);
        EXPECT_EQ(stored.deblocking_filter_disabled_flag, e.deblocking_disabled);
        EXPECT_EQ(stored.beta_offset_div2, e.beta_div2);
        EXPECT_EQ(stored.tc_offset_div2, e.tc_div2);
        EXPECT_EQ(stored.cb_qp_offset, e.cb);
        EXPECT_EQ(stored.cr_qp_offset, e.cr);
        // x265 codes no tiles: one tile of the whole 4 x 4 CTB picture.
        EXPECT_EQ(stored.tiles_enabled_flag, 0);
        EXPECT_EQ(stored.column_width, std::vector<int>{4});
        EXPECT_EQ(stored.row_height, std::vector<int>{4});
        EXPECT_EQ(stored.pps_extension_present_flag, 0);
    }
}

TEST(BitstreamHevcPpsTest, PocOfEncodedStreamsIsTheDisplayOrder) {
    // The flags at the end say what a stream must contain, so that a case cannot pass on a stream
    // without the feature it is named for.
    struct Case {
        const char* name;
        ParamEdit edit;
        int frames;
        bool open_gop;
        bool sub_layers;
        bool slices;
        bool wraps;
    } cases[] = {
        {"closed GOP",
         [](x265_param* p) {
             p->bOpenGOP = 0;
             // Equal minimum and maximum fix the distance between key frames at 12 pictures.
             p->keyframeMax = p->keyframeMin = 12;
             p->bframes = 3;
         },
         40, false, false, false, false},
        {"open GOP",
         [](x265_param* p) {
             p->bOpenGOP = 1;
             p->keyframeMax = p->keyframeMin = 12;
             p->bframes = 3;
             // Asks for a short lsb so that the POC passes its range. Only the first picture is an
             // IDR here, so over 80 pictures the POC climbs to 79.
             p->log2MaxPocLsb = 4;
         },
         80, true, false, false, true},
        {"open GOP, temporal sub-layers, two slices",
         [](x265_param* p) {
             p->bOpenGOP = 1;
             p->keyframeMax = p->keyframeMin = 12;
             p->bframes = 3;
             p->bEnableTemporalSubLayers = 1;
             p->maxSlices = 2;
         },
         40, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<AccessUnit> stream = Encode(
            [&c](x265_param* p) {
                c.edit(p);
                // The headers are not fetched separately in this test, so the parameter sets have
                // to come within the stream itself.
                p->bRepeatHeaders = 1;
            },
            c.frames);
        // One access unit for each picture fed in; fewer would mean that draining stopped early.
        ASSERT_EQ(stream.size(), static_cast<size_t>(c.frames));

        // Kept for the whole stream, as the POC context in it carries the count from one picture
        // to the next.
        HEVCParamSets ps;
        H2645Parse parse;
        int64_t idr_pts = 0;
        int idr_count = 0;
        int cra_count = 0;
        int rasl_count = 0;
        int upper_layer = 0;
        int later_slices = 0;
        int max_poc = 0;
        std::vector<int64_t> pts_seen;
        testing::internal::CaptureStdout();
        for (const AccessUnit& au : stream) {
            // Cleared for each picture, so later slices can inherit only from a slice of the same
            // picture.
            SliceHeader sh{};
            int slices = 0;
            for (const NalUnit& u : au.units) {
                if (u.nal_type == kNalVps) {
                    HEVCVPS vps;
                    ASSERT_EQ(hevc_decode_vps(&vps, u.payload, u.payload_size, &ps), 0);
                } else if (u.nal_type == kNalSps) {
                    HEVCSPS sps;
                    ASSERT_EQ(hevc_decode_sps(&sps, u.payload, u.payload_size, &ps, 1), 0);
                } else if (u.nal_type == kNalPps) {
                    HEVCPPS pps;
                    ASSERT_EQ(hevc_decode_pps(&pps, u.payload, u.payload_size, &ps), 0);
                } else if (u.nal_type < kNalVps) {
                    // Saved first because parsing writes over sh, and later slices are compared
                    // with the one before.
                    const int previous_poc = sh.poc;
                    const unsigned previous_address = sh.slice_segment_addr;
                    ASSERT_EQ(hevc_parse_slice_header(&parse, &sh, &ps, u), 0) << au.pts;
                    if (u.nal_type == kIdrWRadl || u.nal_type == kIdrNLp) {
                        // Counted on the first slice only, so a picture in two slices counts once.
                        if (slices == 0) ++idr_count;
                        // An IDR restarts the POC at 0, so the expected POC is the distance in pts
                        // from it. After an IDR with pts 12, the picture with pts 15 has POC 3.
                        idr_pts = au.pts;
                    }
                    if (u.nal_type == kCra && slices == 0) ++cra_count;
                    if ((u.nal_type == kRaslN || u.nal_type == kRaslR) && slices == 0) ++rasl_count;
                    if (u.temporal_id > 0) ++upper_layer;
                    EXPECT_EQ(sh.first_slice_in_pic_flag, slices == 0 ? 1 : 0);
                    if (slices > 0) {
                        ++later_slices;
                        EXPECT_EQ(sh.poc, previous_poc);
                        // Slices of a picture come in CTB order, so the address has to grow.
                        EXPECT_GT(sh.slice_segment_addr, previous_address);
                    }
                    EXPECT_EQ(sh.pps_id, 0u);
                    ++slices;
                }
            }
            // An access unit without a slice would leave sh at zero and make the POC check
            // meaningless.
            ASSERT_GT(slices, 0);
            EXPECT_EQ(sh.poc, au.pts - idr_pts) << "pts " << au.pts;
            max_poc = std::max(max_poc, sh.poc);
            pts_seen.push_back(au.pts);
        }
        testing::internal::GetCapturedStdout();

        // The streams hold what each case is about.
        ASSERT_EQ(ps.sps_list.size(), 1u);
        const HEVCSPS& sps = ps.sps_list.begin()->second;
        // Key frames every 12 pictures in a stream of 40 fall on 0, 12, 24 and 36: four IDRs with
        // closed GOPs, or one IDR and three CRAs with open ones.
        EXPECT_GT(idr_count, c.open_gop ? 0 : 2);
        if (c.open_gop) {
            EXPECT_EQ(idr_count, 1);
            EXPECT_GT(cra_count, 2);
            EXPECT_GT(rasl_count, 2);
        }
        // x265 widens the lsb it is asked for to what its GOP needs.
        if (c.wraps) {
            // A POC of at least one full lsb range shows that the lsb started over and the upper
            // part had to be derived.
            EXPECT_GE(max_poc, 1 << sps.log2_max_poc_lsb);
        }
        EXPECT_EQ(upper_layer > 0, c.sub_layers);
        EXPECT_EQ(later_slices > 0, c.slices);
        EXPECT_EQ(ps.poc_context.prev_tid0_valid, 1);
        // Decode order is not display order, and every picture came out once.
        EXPECT_FALSE(std::is_sorted(pts_seen.begin(), pts_seen.end()));
        std::sort(pts_seen.begin(), pts_seen.end());
        // After sorting, entry i must be pts i, which rules out both lost and repeated pictures.
        for (int i = 0; i < c.frames; ++i) EXPECT_EQ(pts_seen[i], i);
    }
}

TEST(BitstreamHevcPpsTest, HandBuiltPpsFields) {
    HEVCParamSets ps;
    LoadFixtureSets(&ps);
    std::string printed;

    PpsFields all;
    // The highest id allowed. Many values below also sit on a limit of their range, so that a
    // bound set too tight would show.
    all.pps_id = 63;
    all.dependent_slices = 1;
    all.output_flag = 1;
    all.extra_bits = 5;
    all.sign_hiding = 1;
    all.cabac_init = 1;
    all.l0_minus1 = 3;
    all.l1_minus1 = 2;
    // The lowest value at 8 bits; a deeper bit depth would allow lower ones.
    all.init_qp_minus26 = -26;
    all.constrained_intra = 1;
    all.transform_skip = 1;
    all.cu_qp_delta = 1;
    // The deepest split the fixture allows, from a CTB of 64 to a coding block of 8 in three
    // halvings.
    all.cu_qp_delta_depth = 3;
    all.cb = -12;
    all.cr = 12;
    all.slice_chroma_offsets = 1;
    all.weighted_pred = 1;
    all.transquant_bypass = 1;
    all.wavefront = 1;
    all.tiles = 1;
    all.columns_minus1 = 2;
    all.rows_minus1 = 1;
    all.uniform = 0;
    // Coded widths for two of the three columns; the third is left to be derived, as is the second
    // row height.
    all.widths_minus1 = {5, 7};
    all.heights_minus1 = {4};
    all.loop_filter_tiles = 0;
    all.loop_filter_slices = 0;
    all.deblocking_control = 1;
    all.deblocking_override = 1;
    all.beta_div2 = -6;
    all.tc_div2 = 6;
    all.scaling = ScalingLists;
    all.lists_modification = 1;
    // Gives a merge level of 64, the size of a CTB, which is the upper limit.
    all.merge_level_minus2 = 4;
    all.header_extension = 1;
    all.range = true;
    // 2 + 3 = 5, the log2 of the largest transform.
    all.range_fields.transform_skip_size_minus2 = 3;
    all.range_fields.cross_component = 1;
    all.range_fields.offset_list = 1;
    all.range_fields.chroma_depth = 3;
    all.range_fields.list_len_minus1 = 5;
    all.range_fields.offsets = {{-12, 12}, {-3, 4}, {5, -6}, {0, 1}, {2, 0}, {12, -12}};

    HEVCPPS pps;
    ASSERT_EQ(DecodePps(all, &pps, &ps, &printed), 0) << printed;
    // A valid PPS must not print anything, since the text is how the failure tests tell one
    // rejection from another.
    EXPECT_EQ(printed, "");
    ASSERT_EQ(ps.pps_list.count(63), 1u);
    const HEVCPPS& p = ps.pps_list[63];
    EXPECT_EQ(p.dependent_slice_segments_enabled_flag, 1);
    EXPECT_EQ(p.output_flag_present_flag, 1);
    EXPECT_EQ(p.num_extra_slice_header_bits, 5);
    EXPECT_EQ(p.sign_data_hiding_flag, 1);
    EXPECT_EQ(p.cabac_init_present_flag, 1);
    EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, 3u);
    EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, 2u);
    EXPECT_EQ(p.init_qp_minus26, -26);
    EXPECT_EQ(p.constrained_intra_pred_flag, 1);
    EXPECT_EQ(p.transform_skip_enabled_flag, 1);
    EXPECT_EQ(p.cu_qp_delta_enabled_flag, 1);
    EXPECT_EQ(p.diff_cu_qp_delta_depth, 3);
    EXPECT_EQ(p.cb_qp_offset, -12);
    EXPECT_EQ(p.cr_qp_offset, 12);
    EXPECT_EQ(p.slice_chroma_qp_offsets_present_flag, 1);
    EXPECT_EQ(p.weighted_pred_flag, 1);
    // Left at 0 while weighted_pred is 1, so reading the two neighbouring flags in the wrong order
    // would show.
    EXPECT_EQ(p.weighted_bipred_flag, 0);
    EXPECT_EQ(p.transquant_bypass_enabled_flag, 1);
    EXPECT_EQ(p.tiles_enabled_flag, 1);
    EXPECT_EQ(p.entropy_coding_sync_enabled_flag, 1);
    EXPECT_EQ(p.num_tile_columns_minus1, 2);
    EXPECT_EQ(p.num_tile_rows_minus1, 1);
    EXPECT_EQ(p.uniform_spacing_flag, 0);
    // 5 + 1 = 6 and 7 + 1 = 8, which leaves 20 - 14 = 6 CTBs for the last column. For rows it is 4
    // + 1 = 5 and 12 - 5 = 7.
    EXPECT_EQ(p.column_width, (std::vector<int>{6, 8, 6}));
    EXPECT_EQ(p.row_height, (std::vector<int>{5, 7}));
    EXPECT_EQ(p.loop_filter_across_tiles_enabled_flag, 0);
    EXPECT_EQ(p.loop_filter_across_slices_enabled_flag, 0);
    EXPECT_EQ(p.deblocking_filter_control_present_flag, 1);
    EXPECT_EQ(p.deblocking_filter_override_enabled_flag, 1);
    EXPECT_EQ(p.deblocking_filter_disabled_flag, 0);
    EXPECT_EQ(p.beta_offset_div2, -6);
    EXPECT_EQ(p.tc_offset_div2, 6);
    EXPECT_EQ(p.scaling_list_data_present_flag, 1);
    // The first and last positions are the same in diagonal and raster order, so these two checks
    // do not depend on how the list is stored.
    EXPECT_EQ(p.scaling_list.sl[0][0][0], 9);
    EXPECT_EQ(p.scaling_list.sl[0][0][15], 24);
    EXPECT_EQ(p.scaling_list.sl[1][0][63], 115);  // default intra 8x8
    EXPECT_EQ(p.scaling_list.sl[1][3][63], 91);   // default inter 8x8
    EXPECT_EQ(p.scaling_list.sl_dc[0][0], 16);
    EXPECT_EQ(p.lists_modification_present_flag, 1);
    EXPECT_EQ(p.log2_parallel_merge_level_minus2, 4);
    EXPECT_EQ(p.slice_segment_header_extension_present_flag, 1);
    EXPECT_EQ(p.pps_extension_present_flag, 1);
    EXPECT_EQ(p.pps_range_extension_flag, 1);
    EXPECT_EQ(p.log2_max_transform_skip_block_size_minus2, 3);
    EXPECT_EQ(p.cross_component_prediction_enabled_flag, 1);
    EXPECT_EQ(p.chroma_qp_offset_list_enabled_flag, 1);
    EXPECT_EQ(p.diff_cu_chroma_qp_offset_depth, 3);
    EXPECT_EQ(p.chroma_qp_offset_list_len_minus1, 5);
    const int cb_list[6] = {-12, -3, 5, 0, 2, 12};
    const int cr_list[6] = {12, 4, -6, 1, 0, -12};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p.cb_qp_offset_list[i], cb_list[i]) << i;
        EXPECT_EQ(p.cr_qp_offset_list[i], cr_list[i]) << i;
    }

    // Uniform spacing splits the CTBs as clause 6.5.1 does; no tiles is one tile.
    PpsFields uniform;
    uniform.pps_id = 1;
    uniform.tiles = 1;
    uniform.columns_minus1 = 2;
    uniform.rows_minus1 = 4;
    ASSERT_EQ(DecodePps(uniform, &pps, &ps, &printed), 0) << printed;
    // Tile borders lie at i * 20 / 3 rounded down: 0, 6, 13 and 20, so the widths are 6, 7 and 7.
    // For rows, i * 12 / 5 gives 0, 2, 4, 7, 9 and 12.
    EXPECT_EQ(ps.pps_list[1].column_width, (std::vector<int>{6, 7, 7}));
    EXPECT_EQ(ps.pps_list[1].row_height, (std::vector<int>{2, 2, 3, 2, 3}));
    PpsFields plain;
    plain.pps_id = 2;
    ASSERT_EQ(DecodePps(plain, &pps, &ps, &printed), 0) << printed;
    EXPECT_EQ(ps.pps_list[2].column_width, std::vector<int>{20});
    EXPECT_EQ(ps.pps_list[2].row_height, std::vector<int>{12});
    EXPECT_EQ(ps.pps_list[2].pps_range_extension_flag, 0);
    PpsFields most_tiles = uniform;
    most_tiles.pps_id = 3;
    // As many tiles as there are CTBs in each direction, so each tile is a single CTB. One more of
    // either is refused in the next test.
    most_tiles.columns_minus1 = 19;
    most_tiles.rows_minus1 = 11;
    ASSERT_EQ(DecodePps(most_tiles, &pps, &ps, &printed), 0) << printed;
    EXPECT_EQ(ps.pps_list[3].column_width, std::vector<int>(20, 1));
    EXPECT_EQ(ps.pps_list[3].row_height, std::vector<int>(12, 1));

    // A PPS with a known id replaces the stored one.
    plain.pps_id = 63;
    // The highest value allowed, and unlike the -26 stored under this id before.
    plain.init_qp_minus26 = 25;
    ASSERT_EQ(DecodePps(plain, &pps, &ps, &printed), 0) << printed;
    EXPECT_EQ(ps.pps_list[63].init_qp_minus26, 25);
    EXPECT_EQ(ps.pps_list[63].tiles_enabled_flag, 0);
    // Ids 63, 1, 2 and 3: the second PPS 63 took the place of the first and added no entry.
    EXPECT_EQ(ps.pps_list.size(), 4u);
}

TEST(BitstreamHevcPpsTest, OutOfRangePpsFieldIsRejectedAndNotStored) {
    // An edit breaks one limit of an otherwise valid PPS. Each case names its return code and the
    // exact text, so being rejected by a different check also fails.
    struct Case {
        const char* name;
        std::function<void(PpsFields&)> edit;
        int expected;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"pps id 64", [](PpsFields& s) { s.pps_id = 64; }, -45, "PPS id out of range: 64\n"},
        {"sps id 16", [](PpsFields& s) { s.sps_id = 16; }, -46, "SPS id out of range: 16\n"},
        {"unknown sps", [](PpsFields& s) { s.sps_id = 3; }, -47, "SPS 3 does not exist.\n"},
        {"init qp 26", [](PpsFields& s) { s.init_qp_minus26 = 26; }, -48,
         "init_qp_minus26 out of range: 26\n"},
        {"init qp -27", [](PpsFields& s) { s.init_qp_minus26 = -27; }, -48,
         "init_qp_minus26 out of range: -27\n"},
        {"cu qp delta depth",
         [](PpsFields& s) {
             s.cu_qp_delta = 1;
             // One more than the three halvings between CTB and smallest coding block.
             s.cu_qp_delta_depth = 4;
         },
         -49, "diff_cu_qp_delta_depth 4 is invalid\n"},
        {"cb 13", [](PpsFields& s) { s.cb = 13; }, -50, "pps_cb_qp_offset out of range: 13\n"},
        {"cb -13", [](PpsFields& s) { s.cb = -13; }, -50, "pps_cb_qp_offset out of range: -13\n"},
        {"cb near 2^31", [](PpsFields& s) { s.cb = 2147483647; }, -50,
         "pps_cb_qp_offset out of range: 2147483647\n"},
        {"cr 13", [](PpsFields& s) { s.cr = 13; }, -51, "pps_cr_qp_offset out of range: 13\n"},
        {"tile columns",
         [](PpsFields& s) {
             s.tiles = 1;
             // 20 means 21 columns, but the picture is only 20 CTBs wide.
             s.columns_minus1 = 20;
         },
         -52, "num_tile_columns_minus1 out of range: 20\n"},
        {"tile rows",
         [](PpsFields& s) {
             s.tiles = 1;
             s.rows_minus1 = 12;
         },
         -53, "num_tile_rows_minus1 out of range: 12\n"},
        {"tile widths fill the picture",
         [](PpsFields& s) {
             s.tiles = 1;
             s.uniform = 0;
             s.columns_minus1 = 2;
             // The two coded columns take 10 + 10 = 20 CTBs, so nothing is left for the third.
             s.widths_minus1 = {9, 9};
         },
         -54, "Invalid tile column widths.\n"},
        {"tile heights fill the picture",
         [](PpsFields& s) {
             s.tiles = 1;
             s.uniform = 0;
             s.rows_minus1 = 1;
             // A first row of 12 CTBs fills the height and leaves the second row empty.
             s.heights_minus1 = {11};
         },
         -55, "Invalid tile row heights.\n"},
        {"beta 7",
         [](PpsFields& s) {
             s.deblocking_control = 1;
             s.beta_div2 = 7;
         },
         -56, "pps_beta_offset_div2 out of range: 7\n"},
        {"tc -7",
         [](PpsFields& s) {
             s.deblocking_control = 1;
             s.tc_div2 = -7;
         },
         -57, "pps_tc_offset_div2 out of range: -7\n"},
        {"scaling list delta",
         [](PpsFields& s) {
             s.scaling = [](BitWriter& w) {
                 w.Put(0, 1);
                 // The first matrix has none before it to copy from, so a delta of 1 is invalid.
                 // Decoding stops here, and the other lists need not be written.
                 w.Ue(1);
             };
         },
         -21, "Invalid delta in scaling list data: 1.\n"},
        {"merge level", [](PpsFields& s) { s.merge_level_minus2 = 5; }, -58,
         "log2_parallel_merge_level_minus2 out of range: 5\n"},
        {"transform skip size",
         [](PpsFields& s) {
             s.range = true;
             s.transform_skip = 1;
             // 2 + 4 = 6 is above 5, the log2 of the largest transform.
             s.range_fields.transform_skip_size_minus2 = 4;
         },
         -59, "log2_max_transform_skip_block_size_minus2 out of range: 4\n"},
        {"chroma qp offset depth",
         [](PpsFields& s) {
             s.range = true;
             s.range_fields.offset_list = 1;
             s.range_fields.chroma_depth = 4;
         },
         -60, "diff_cu_chroma_qp_offset_depth out of range: 4\n"},
        {"chroma qp offset list length",
         [](PpsFields& s) {
             s.range = true;
             s.range_fields.offset_list = 1;
             s.range_fields.list_len_minus1 = 6;
         },
         -61, "chroma_qp_offset_list_len_minus1 shall be in the range [0, 5].\n"},
        {"cb list offset",
         [](PpsFields& s) {
             s.range = true;
             s.range_fields.offset_list = 1;
             s.range_fields.offsets = {{13, 0}};
         },
         -62, "cb_qp_offset_list out of range: 13\n"},
        {"cr list offset",
         [](PpsFields& s) {
             s.range = true;
             s.range_fields.offset_list = 1;
             // Two entries with the bad value in the second, so checking only the first entry
             // would not be enough.
             s.range_fields.list_len_minus1 = 1;
             s.range_fields.offsets = {{0, 0}, {0, -13}};
         },
         -63, "cr_qp_offset_list out of range: -13\n"},
        {"sao scale luma",
         [](PpsFields& s) {
             s.range = true;
             // The SAO scale may be at most the bit depth minus 10 and not below 0. With 8 bits
             // that leaves only 0, for luma and for chroma.
             s.range_fields.sao_luma = 1;
         },
         -64, "log2_sao_offset_scale_luma out of range: 1\n"},
        {"sao scale chroma",
         [](PpsFields& s) {
             s.range = true;
             s.range_fields.sao_chroma = 1;
         },
         -65, "log2_sao_offset_scale_chroma out of range: 1\n"},
        {"truncated", [](PpsFields& s) { s.truncate = true; }, -66, "Overread PPS by 2 bits\n"},
    };

    HEVCParamSets ps;
    LoadFixtureSets(&ps);
    PpsFields stored_fields;
    // Values that differ from the defaults mark this PPS 0. Most failing cases use the same id, so
    // one stored by mistake would replace the marks.
    stored_fields.init_qp_minus26 = 7;
    stored_fields.cb = 5;
    HEVCPPS pps;
    std::string printed;
    ASSERT_EQ(DecodePps(stored_fields, &pps, &ps, &printed), 0) << printed;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PpsFields fields;
        c.edit(fields);
        EXPECT_EQ(DecodePps(fields, &pps, &ps, &printed), c.expected);
        EXPECT_EQ(printed, c.message);
        // After a failure there must be no new entry and the old one must be unchanged; a slice
        // that refers to it still gets the PPS that was valid.
        ASSERT_EQ(ps.pps_list.size(), 1u);
        EXPECT_EQ(ps.pps_list[0].init_qp_minus26, 7);
        EXPECT_EQ(ps.pps_list[0].cb_qp_offset, 5);
    }

    // No record, no sets or no data: no reader.
    const std::vector<uint8_t> bytes = MakePps(PpsFields());
    testing::internal::CaptureStdout();
    EXPECT_EQ(hevc_decode_pps(nullptr, bytes.data(), static_cast<int>(bytes.size()), &ps), -1);
    EXPECT_EQ(hevc_decode_pps(&pps, bytes.data(), static_cast<int>(bytes.size()), nullptr), -1);
    // A length without data must be refused as well, before anything is read.
    EXPECT_EQ(hevc_decode_pps(&pps, nullptr, 4, &ps), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "create GetBitContext failed.\ncreate GetBitContext failed.\n"
              "create GetBitContext failed.\n");
}

TEST(BitstreamHevcPpsTest, PocDerivation) {
    // Keeps the low bits of a number: 37 is 32 + 5, so four bits give 5.
    EXPECT_EQ(av_mod_uintp2(37u, 4), 5u);
    // The unsigned form of -3. Its low four bits are 13, the lsb of a negative POC, which one of
    // the cases below uses.
    EXPECT_EQ(av_mod_uintp2(0xFFFFFFFDu, 4), 13u);
    EXPECT_EQ(av_mod_uintp2(5u, 0), 0u);
    // All 32 bits. A mask made by shifting 1 by 32 would be undefined, so the full width needs
    // care.
    EXPECT_EQ(av_mod_uintp2(0xDEADBEEFu, 32), 0xDEADBEEFu);

    HEVCSPS sps{};
    sps.log2_max_poc_lsb = 4;  // lsb 0 to 15, half range 8
    struct Case {
        // The msb comes from the previous POC and moves by 16 when the lsb jumps. From 14 to lsb 1
        // the drop is 13, at least 8, so the result is 16 + 1 = 17. From 17, whose lsb is 1, to 14
        // the rise is 13, more than 8, so the msb falls back to 0.
        int32_t prev;
        // Tells whether there is a previous picture to count from. Without one, a CRA starts the
        // count, so lsb 12 stays 12; with a previous POC of 0 the same lsb gives -4.
        int32_t valid;
        int lsb;
        // IDR and BLA types ignore the previous picture and start again with an msb of 0.
        int type;
        int expected;
    } cases[] = {
        {5, 1, 6, kTrailR, 6},
        {14, 1, 1, kTrailR, 17},   // lsb wrapped forward
        {17, 1, 14, kTrailR, 14},  // and back
        {0, 1, 8, kTrailR, 8},     // half the range ahead stays in this msb
        {8, 1, 0, kTrailR, 16},    // half the range behind moves to the next
        {-3, 1, 14, kTrailR, -2},  // prev lsb 13, msb -16
        {30, 1, 13, kRaslR, 29},
        {30, 1, 0, kCra, 32},  // a CRA inside the stream continues the
                               // count
        {0, 1, 12, kCra, -4},
        {0, 0, 12, kCra, 12},  // a CRA that starts the stream
        {30, 1, 0, kIdrWRadl, 0},
        {30, 1, 3, kBlaWLp, 3},
        {30, 1, 3, kBlaNLp, 3},
        {0, 0, 3, kTrailR, 3},
    };
    for (const Case& c : cases) {
        const HEVCPOCContext ctx{c.prev, c.valid};
        EXPECT_EQ(ff_hevc_compute_poc(&sps, &ctx, c.lsb, c.type), c.expected)
            << c.prev << " " << c.lsb << " " << c.type;
    }
}

TEST(BitstreamHevcPpsTest, PocContextSkipsPicturesOthersDoNotReferTo) {
    // After POC 200, a picture with lsb 60 has POC 316; whether it became the previous
    // picture shows in the next one: lsb 180 is POC 180 after 200, 436 after 316.
    struct Case {
        const char* name;
        int type;
        int temporal_id;
        int next_poc;
    } cases[] = {
        {"TRAIL_R", kTrailR, 0, 436},
        {"TRAIL_N", kTrailN, 0, 180},
        {"TSA_R above layer 0", kTsaR, 1, 180},
        {"RADL_R", kRadlR, 0, 180},
        {"RASL_R", kRaslR, 0, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New sets for each case, so the POC context starts empty.
        HEVCParamSets ps;
        LoadFixtureSets(&ps);
        HEVCPPS pps;
        std::string printed;
        ASSERT_EQ(DecodePps(PpsFields(), &pps, &ps, &printed), 0);
        SliceHeader sh{};
        SliceFields idr;
        idr.nal_type = kIdrWRadl;
        idr.slice_type = 2;
        ASSERT_EQ(ParseSlice(idr, &sh, &ps), 0);
        EXPECT_EQ(sh.poc, 0);
        SliceFields f;
        // A step of less than half the range of 256. Going from 0 straight to lsb 200 would be
        // read as a step back, to -56.
        f.poc_lsb = 100;
        ASSERT_EQ(ParseSlice(f, &sh, &ps), 0);
        EXPECT_EQ(sh.poc, 100);
        f.poc_lsb = 200;
        ASSERT_EQ(ParseSlice(f, &sh, &ps), 0);
        EXPECT_EQ(sh.poc, 200);
        f.nal_type = c.type;
        f.temporal_id = c.temporal_id;
        f.poc_lsb = 60;
        ASSERT_EQ(ParseSlice(f, &sh, &ps), 0);
        // 200 - 60 = 140 is at least 128, so the msb goes up: 256 + 60 = 316. The type of the
        // picture does not change its own POC, only whether later pictures count from it.
        EXPECT_EQ(sh.poc, 316);
        // The probe is the same in each case, a reference picture in the lowest layer, so its POC
        // depends only on the context left behind.
        f.nal_type = kTrailR;
        f.temporal_id = 0;
        f.poc_lsb = 180;
        ASSERT_EQ(ParseSlice(f, &sh, &ps), 0);
        EXPECT_EQ(sh.poc, c.next_poc);
    }

    // A CRA that starts the stream keeps its lsb as POC.
    HEVCParamSets ps;
    LoadFixtureSets(&ps);
    HEVCPPS pps;
    std::string printed;
    ASSERT_EQ(DecodePps(PpsFields(), &pps, &ps, &printed), 0);
    // Loading parameter sets must not count as a picture.
    EXPECT_EQ(ps.poc_context.prev_poc_tid0, 0);
    EXPECT_EQ(ps.poc_context.prev_tid0_valid, 0);
    SliceHeader sh{};
    SliceFields cra;
    cra.nal_type = kCra;
    cra.slice_type = 2;
    cra.poc_lsb = 200;
    ASSERT_EQ(ParseSlice(cra, &sh, &ps), 0);
    // Counted from a valid POC of 0, lsb 200 would give -56, so 200 shows that the empty context
    // was respected.
    EXPECT_EQ(sh.poc, 200);
    EXPECT_EQ(ps.poc_context.prev_poc_tid0, 200);
    EXPECT_EQ(ps.poc_context.prev_tid0_valid, 1);
}

TEST(BitstreamHevcPpsTest, SliceHeaderFields) {
    HEVCParamSets ps;
    LoadFixtureSets(&ps);
    // These three settings add bits to the slice header. The slice fields below have to repeat
    // them, or the parser would read the later fields from the wrong place.
    PpsFields pps_fields;
    pps_fields.pps_id = 7;
    pps_fields.dependent_slices = 1;
    pps_fields.output_flag = 1;
    pps_fields.extra_bits = 2;
    HEVCPPS pps;
    std::string printed;
    ASSERT_EQ(DecodePps(pps_fields, &pps, &ps, &printed), 0) << printed;

    SliceHeader sh{};
    SliceFields first;
    first.nal_type = kCra;
    first.pps_id = 7;
    first.dependent_enabled = 1;
    first.extra_bits = 2;
    first.slice_type = 2;
    first.output_flag_present = 1;
    // An absent flag counts as 1, so 0 proves that the bit was read.
    first.pic_output = 0;
    first.poc_lsb = 77;
    ASSERT_EQ(ParseSlice(first, &sh, &ps, &printed), 0) << printed;
    EXPECT_EQ(sh.nal_unit_type, kCra);
    EXPECT_EQ(sh.first_slice_in_pic_flag, 1);
    EXPECT_EQ(sh.pps_id, 7u);
    EXPECT_EQ(sh.sps_id, 0u);
    // The slice names only its PPS; the SPS and VPS ids are found by following the stored sets.
    EXPECT_EQ(sh.vps_id, 0u);
    EXPECT_EQ(sh.slice_type, static_cast<int>(kHevcSliceI));
    EXPECT_EQ(sh.pic_output_flag, 0);
    EXPECT_EQ(sh.pic_order_cnt_lsb, 77u);
    EXPECT_EQ(sh.poc, 77);

    // A dependent segment reads its address and keeps what the segment before it gave.
    SliceFields dependent = first;
    dependent.first = 0;
    dependent.dependent = 1;
    // The last CTB of the picture, 20 * 12 - 1.
    dependent.address = 239;
    // The same sh is passed on purpose, because the type, lsb and POC of a dependent segment come
    // from what it already holds.
    ASSERT_EQ(ParseSlice(dependent, &sh, &ps, &printed), 0) << printed;
    EXPECT_EQ(sh.first_slice_in_pic_flag, 0);
    EXPECT_EQ(sh.dependent_slice_segment_flag, 1);
    EXPECT_EQ(sh.slice_segment_addr, 239u);
    EXPECT_EQ(sh.slice_type, static_cast<int>(kHevcSliceI));
    EXPECT_EQ(sh.pic_order_cnt_lsb, 77u);
    EXPECT_EQ(sh.poc, 77);

    // An independent later segment of the same picture.
    SliceFields later = first;
    later.first = 0;
    later.address = 120;
    later.slice_type = 2;
    ASSERT_EQ(ParseSlice(later, &sh, &ps, &printed), 0) << printed;
    EXPECT_EQ(sh.dependent_slice_segment_flag, 0);
    EXPECT_EQ(sh.slice_segment_addr, 120u);
    // The context now holds 77 from the first segment, and the same lsb counted from it gives 77
    // again.
    EXPECT_EQ(sh.poc, 77);
}

TEST(BitstreamHevcPpsTest, SliceHeaderFailuresLeaveThePocContext) {
    struct Case {
        const char* name;
        std::function<void(SliceFields&)> edit;
        // Changes the stored sets instead of the slice, for failures in which a PPS points at
        // something that is gone. Either function may be empty.
        std::function<void(HEVCParamSets&)> sets;
        int expected;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"reserved NAL type", [](SliceFields& s) { s.nal_type = 22; }, nullptr, -67,
         "NAL unit 22 is not a slice\n"},
        {"parameter set unit", [](SliceFields& s) { s.nal_type = kNalPps; }, nullptr, -67,
         "NAL unit 34 is not a slice\n"},
        {"pps id 64", [](SliceFields& s) { s.pps_id = 64; }, nullptr, -68,
         "PPS id out of range: 64\n"},
        {"unknown pps", [](SliceFields& s) { s.pps_id = 5; }, nullptr, -69,
         "PPS 5 does not exist.\n"},
        {"sps gone", nullptr, [](HEVCParamSets& ps) { ps.sps_list.clear(); }, -70,
         "SPS 0 does not exist.\n"},
        {"vps gone", nullptr, [](HEVCParamSets& ps) { ps.vps_list.clear(); }, -71,
         "VPS 0 does not exist\n"},
        {"address past the picture",
         [](SliceFields& s) {
             s.first = 0;
             // Addresses end at 239. The segment must not be the first one, as a first segment
             // carries no address.
             s.address = 240;
         },
         nullptr, -72, "Invalid slice segment address: 240.\n"},
        {"slice type 3", [](SliceFields& s) { s.slice_type = 3; }, nullptr, -73,
         "Unknown slice type: 3\n"},
        {"truncated", [](SliceFields& s) { s.truncate = true; }, nullptr, -74,
         "Overread slice header by 8 bits\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEVCParamSets ps;
        LoadFixtureSets(&ps);
        HEVCPPS pps;
        std::string printed;
        ASSERT_EQ(DecodePps(PpsFields(), &pps, &ps, &printed), 0);
        // Runs after the PPS is stored, since decoding it needs the SPS that one case takes away.
        if (c.sets) c.sets(ps);
        // A mark that an empty context would not show. A slice that got through would have POC 40
        // and move it.
        ps.poc_context = HEVCPOCContext{37, 1};
        SliceFields fields;
        fields.poc_lsb = 40;
        if (c.edit) c.edit(fields);
        SliceHeader sh{};
        EXPECT_EQ(ParseSlice(fields, &sh, &ps, &printed), c.expected);
        EXPECT_EQ(printed, c.message);
        // The context may change only once the whole header is accepted; otherwise a broken slice
        // would shift the POC of the pictures after it.
        EXPECT_EQ(ps.poc_context.prev_poc_tid0, 37);
        EXPECT_EQ(ps.poc_context.prev_tid0_valid, 1);
    }

    HEVCParamSets ps;
    H2645Parse parse;
    SliceHeader sh{};
    NalUnit unit;
    testing::internal::CaptureStdout();
    // One missing argument at a time, each refused before the empty unit matters.
    EXPECT_EQ(hevc_parse_slice_header(nullptr, &sh, &ps, unit), -1);
    EXPECT_EQ(hevc_parse_slice_header(&parse, nullptr, &ps, unit), -1);
    EXPECT_EQ(hevc_parse_slice_header(&parse, &sh, nullptr, unit), -1);
    testing::internal::GetCapturedStdout();

    // A slice without bytes leaves no reader over the copy of the slice before it.
    LoadFixtureSets(&ps);
    HEVCPPS pps;
    std::string printed;
    ASSERT_EQ(DecodePps(PpsFields(), &pps, &ps, &printed), 0);
    std::vector<uint8_t> bytes;
    SliceFields fields;
    fields.nal_type = kIdrNLp;
    fields.slice_type = 2;
    unit = MakeSlice(fields, &bytes);
    testing::internal::CaptureStdout();
    // Called directly rather than through ParseSlice, because the same parse object has to survive
    // into the next call to show what that call leaves in it.
    ASSERT_EQ(hevc_parse_slice_header(&parse, &sh, &ps, unit), 0);
    ASSERT_NE(parse.gb.data_start, nullptr);
    // Only the pointer is cleared; the size in the unit stays as it was.
    unit.payload = nullptr;
    EXPECT_EQ(hevc_parse_slice_header(&parse, &sh, &ps, unit), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "create GetBitContext failed.\n");
    // The reader from the successful call must be gone, or later reads would go on in the bytes of
    // the earlier slice.
    EXPECT_EQ(parse.gb.data_start, nullptr);
    EXPECT_EQ(parse.rbsp, nullptr);
}

}  // namespace
}  // namespace kelvo
