/*
 * Checks that an H.264 SPS survives decoding and encoding, and tests the escaping and the bit
 * writer on their own. Real units come from x264 streams: FirstSps cuts the SPS out of the first
 * picture, the tests step over its header byte, and sps_dec turns the rest into an SPS record.
 * That record is encoded as it is or edited first, then RoundTrip encodes and decodes it and
 * ExpectSameRecord compares the raw bytes. Failure cases also compare the text printed to stdout,
 * so a capture must start before the call and be read before the next capture starts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "media/bitstream/bit_reader.h"
#include "media/bitstream/bit_writer.h"
#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h264_sps.h"
#include "media/x264_stream.h"

namespace kelvo {
namespace {

// The SPS unit of the stream's first picture, header byte included.
std::vector<uint8_t> FirstSps(const X264Stream& stream) {
    // An empty result means no picture or no SPS. Callers check the size before they use data() +
    // 1 and size - 1, which would be wrong for an empty vector.
    if (stream.pictures.empty()) return {};
    const std::vector<uint8_t>& annexb = stream.pictures[0].annexb;
    NALPacket packet;
    packet.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH264, kStreamAnnexB,
                 false);
    for (const NalUnit& unit : packet.get()) {
        // Type 7 is the SPS in H.264. The bytes are copied, because callers pass a temporary
        // stream that is gone once the call's statement ends.
        if (unit.nal_type == 7) return {unit.data, unit.data + unit.size};
    }
    return {};
}

// Each entry changes the defaults only where its name says so. Streams whose SPS carries scaling
// matrices or an HRD do not belong here, since sps_enc refuses both; UnwritableRecordsFail covers
// them.
std::vector<X264Config> WritableConfigs() {
    std::vector<X264Config> c(8);
    c[0].name = "baseline";
    c[0].profile = "baseline";
    c[0].bframes = 0;
    c[1].name = "main";
    c[1].profile = "main";
    c[2].name = "high with b-pyramid";
    c[2].b_pyramid = X264_B_PYRAMID_NORMAL;
    c[2].refs = 5;
    c[3].name = "high interlaced";
    c[3].interlaced = true;
    c[4].name = "high with JVT matrices in the PPS";
    c[4].jvt_matrices = true;
    c[5].name = "table SAR and full range PAL colours";
    // 4:3 has an entry in the standard's aspect ratio table and is coded as an index. The 64:45 of
    // the next entry has none, so it takes the escape value and two explicit 16-bit numbers.
    c[5].sar[0] = 4;
    c[5].sar[1] = 3;
    c[5].video_format = 1;
    c[5].full_range = 1;
    c[5].colour[0] = 5;
    c[5].colour[1] = 4;
    c[5].colour[2] = 5;
    c[6].name = "free SAR, overscan and chroma location";
    c[6].sar[0] = 64;
    c[6].sar[1] = 45;
    c[6].overscan = 2;
    c[6].chroma_loc = 1;
    c[7].name = "no SAR";
    c[7].sar[0] = 0;
    c[7].sar[1] = 0;
    return c;
}

// Equal records, reporting the first differing byte.
void ExpectSameRecord(const SPS& a, const SPS& b, const char* name) {
    // Comparing raw bytes also covers fields that no test names. An expected record must therefore
    // match the decoder's output in full, unused and derived fields included.
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    // After the loop i is sizeof(SPS) for equal records, otherwise the offset of the first
    // difference, which can be matched against the layout of SPS to find the field.
    size_t i = 0;
    while (i < sizeof(SPS) && pa[i] == pb[i]) ++i;
    EXPECT_EQ(i, sizeof(SPS)) << name << ": records differ from byte " << i;
}

// sps_dec(sps_enc(record)); fails the test when either side fails.
SPS RoundTrip(const SPS& record, std::vector<uint8_t>* escaped = nullptr) {
    std::unique_ptr<uint8_t[]> buffer;
    int length = 0;
    SPS decoded;
    // If encoding fails the caller gets this cleared record and not indeterminate bytes. The
    // checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
    // that returns a value.
    std::memset(&decoded, 0, sizeof(decoded));
    EXPECT_EQ(sps_enc(&buffer, &length, &record), 0);
    if (!buffer) return decoded;
    if (escaped != nullptr) escaped->assign(buffer.get(), buffer.get() + length);
    // The last argument asks for strict decoding, so an encoder that wrote too few bits fails here
    // and is not hidden by reads past the end.
    EXPECT_EQ(sps_dec(&decoded, buffer.get(), length, 1), 0);
    return decoded;
}

// Decoding and encoding again must give x264's own bytes. This is stricter than comparing records,
// as a field that both sps_dec and sps_enc got wrong in the same way would still show up in the
// bytes.
TEST(BitstreamH264SpsEncTest, EncoderSpsBytesComeBack) {
    for (const X264Config& config : WritableConfigs()) {
        SCOPED_TRACE(config.name);
        const std::vector<uint8_t> nal = FirstSps(EncodeX264(config));
        // The header, profile, constraint and level bytes make 4, so a longer unit has at least
        // one byte of further fields.
        ASSERT_GT(nal.size(), 4u);
        SPS sps;
        ASSERT_EQ(sps_dec(&sps, nal.data() + 1, static_cast<int>(nal.size()) - 1, 1), 0);
        std::unique_ptr<uint8_t[]> buffer;
        int length = 0;
        ASSERT_EQ(sps_enc(&buffer, &length, &sps), 0);
        // sps_enc writes no NAL header byte, hence the comparison from the second byte of the
        // unit.
        EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + length),
                  std::vector<uint8_t>(nal.begin() + 1, nal.end()));
        ExpectSameRecord(RoundTrip(sps), sps, config.name.c_str());
    }
}

// Starts from a main profile SPS and sets values that the encoder streams may not reach. Each edit
// has to leave the record exactly as sps_dec would return it, so fields that are no longer coded
// are cleared and derived ones such as width are recomputed.
TEST(BitstreamH264SpsEncTest, EditedRecordsRoundTrip) {
    X264Config config;
    config.name = "main";
    config.profile = "main";
    const std::vector<uint8_t> nal = FirstSps(EncodeX264(config));
    ASSERT_GT(nal.size(), 4u);
    SPS base;
    ASSERT_EQ(sps_dec(&base, nal.data() + 1, static_cast<int>(nal.size()) - 1, 1), 0);
    struct Case {
        const char* name;
        void (*edit)(SPS&);
    } cases[] = {
        {"POC type 1",
         [](SPS& s) {
             s.poc_type = 1;
             // Only POC type 0 codes this field. A value left over from the base would not be
             // written and would come back as 0.
             s.log2_max_poc_lsb = 0;
             s.offset_for_non_ref_pic = -5;
             s.offset_for_top_to_bottom_field = 3;
             s.poc_cycle_length = 3;
             s.offset_for_ref_frame[0] = 7;
             s.offset_for_ref_frame[1] = -2;
             s.offset_for_ref_frame[2] = 300;
         }},
        {"POC type 2",
         [](SPS& s) {
             s.poc_type = 2;
             s.log2_max_poc_lsb = 0;
         }},
        {"cropping on four sides",
         [](SPS& s) {
             s.crop = 1;
             s.crop_left = 2;
             s.crop_right = 4;
             s.crop_top = 2;
             s.crop_bottom = 6;
             // The crop fields count luma samples: 2 + 4 = 6 columns and 2 + 6 = 8 lines go. A
             // 4:2:0 frame codes them in units of 2 samples, so the offsets written are 1, 2, 1
             // and 3, and an odd value could not come back.
             s.width = 16 * s.mb_width - 6;
             s.height = 16 * s.mb_height - 8;
         }},
        {"field coding with cropping",
         [](SPS& s) {
             s.frame_mbs_only_flag = 0;
             s.mb_aff = 1;
             s.crop = 1;
             s.crop_bottom = 8;
             // With field coding a vertical crop unit is 4 lines, so 8 is written as 2. Rows are
             // coded in pairs here, which needs an even mb_height.
             s.height = 16 * s.mb_height - 8;
         }},
        {"limits of the ids and counts",
         [](SPS& s) {
             s.sps_id = 31;
             s.level_idc = 51;
             s.constraint_set_flags[1] = 0;
             s.constraint_set_flags[3] = 1;
             s.constraint_set_flags[5] = 1;
             s.ref_frame_count = 16;
             s.gaps_in_frame_num_allowed_flag = 1;
             // Both log2 fields are coded minus 4, so their upper limit of 16 is written as 12.
             s.log2_max_frame_num = 16;
             s.log2_max_poc_lsb = 16;
             s.mb_width = 4000;
             // The width follows from the macroblocks: 4000 * 16 = 64000.
             s.width = 64000;
         }},
        {"4:2:2 10-bit",
         [](SPS& s) {
             // Chroma format and bit depths are coded only for the high profiles, so the profile
             // has to change with them. A depth of 10 is written as 2.
             s.profile_idc = 122;
             s.chroma_format_idc = 2;
             s.bit_depth_luma = 10;
             s.bit_depth_chroma = 10;
         }},
        {"4:4:4 with transform bypass",
         [](SPS& s) {
             s.profile_idc = 244;
             s.chroma_format_idc = 3;
             s.transform_bypass = 1;
         }},
        {"no timing or bitstream restriction",
         [](SPS& s) {
             s.timing_info_present_flag = 0;
             // Fields behind a flag that is 0 are not coded and decode as 0, so the values from
             // the base are cleared along with the flag.
             s.num_units_in_tick = 0;
             s.time_scale = 0;
             s.fixed_frame_rate_flag = 0;
             s.bitstream_restriction_flag = 0;
             s.motion_vectors_over_pic_boundaries_flag = 0;
             s.max_bytes_per_pic_denom = 0;
             s.max_bits_per_mb_denom = 0;
             s.log2_max_mv_length_horizontal = 0;
             s.log2_max_mv_length_vertical = 0;
             s.num_reorder_frames = 0;
             s.max_dec_frame_buffering = 0;
         }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        SPS record = base;
        c.edit(record);
        ExpectSameRecord(RoundTrip(record), record, c.name);
    }

    // Without VUI every VUI field keeps the decoder's default.
    SPS plain;
    std::memset(&plain, 0, sizeof(plain));
    // Depends on the field order in SPS: what is declared before the flag comes from the base, the
    // flag and what follows it stay 0 unless set below. Moving a field across this border changes
    // the expected record.
    std::memcpy(&plain, &base, offsetof(SPS, vui_parameters_present_flag));
    std::memcpy(plain.offset_for_ref_frame, base.offset_for_ref_frame,
                sizeof(plain.offset_for_ref_frame));
    plain.sar_den = 1;
    // A coded range flag is 0 or 1, so -1 marks a range that the stream did not give.
    plain.full_range = -1;
    plain.colorspace = 2;
    plain.time_offset_length = 24;
    std::memset(plain.scaling_matrix4, 16, sizeof(plain.scaling_matrix4));
    std::memset(plain.scaling_matrix8, 16, sizeof(plain.scaling_matrix8));
    plain.bit_depth_luma = 8;
    plain.bit_depth_chroma = 8;
    ExpectSameRecord(RoundTrip(plain), plain, "no VUI");

    // Offsets of 16384 code as 15 zero bits, a one and 15 zero bits: the RBSP holds
    // 00 00 0x runs that must leave escaped, so many that the escaped unit outgrows the
    // bit buffer by more than 32 bytes.
    SPS zeros = base;
    zeros.poc_type = 1;
    zeros.log2_max_poc_lsb = 0;
    zeros.poc_cycle_length = 56;
    // Each offset takes 31 bits, so 56 of them fill 217 bytes and still fit the bit buffer. Each
    // run of 30 zero bits needs about one inserted byte, giving some 273, and the other fields
    // bring the unit past 288 = 256 + 32.
    for (int i = 0; i < 56; ++i) zeros.offset_for_ref_frame[i] = 16384;
    std::vector<uint8_t> escaped;
    ExpectSameRecord(RoundTrip(zeros, &escaped), zeros, "escaped offsets");
    int runs = 0;
    for (size_t i = 0; i + 2 < escaped.size(); ++i) {
        // Two zeros followed by 0, 1 or 2 must not appear in an escaped unit, where they could
        // pass for a start code. A following 3 is the inserted byte and is counted.
        EXPECT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << i;
        runs += escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] == 3;
    }
    // Shows that the input did need escaping; otherwise the loop above would prove nothing.
    EXPECT_GT(runs, 0);
    EXPECT_GT(escaped.size(), 288u);
}

TEST(BitstreamH264SpsEncTest, UnwritableRecordsFail) {
    X264Config config;
    config.name = "main";
    config.profile = "main";
    const std::vector<uint8_t> nal = FirstSps(EncodeX264(config));
    ASSERT_GT(nal.size(), 4u);
    SPS base;
    ASSERT_EQ(sps_dec(&base, nal.data() + 1, static_cast<int>(nal.size()) - 1, 1), 0);
    std::unique_ptr<uint8_t[]> buffer;
    int length = 0;

    SPS matrices = base;
    // The matrix flag is coded only for high profiles, so the record leaves main for profile 100.
    matrices.profile_idc = 100;
    matrices.scaling_matrix_present = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sps_enc(&buffer, &length, &matrices), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sps_enc not support scaling_matrix_present != 0.\nx264_sps_write failed.\n");

    // A real HRD from the encoder's VBV settings.
    X264Config vbv;
    vbv.name = "vbv";
    vbv.vbv = true;
    const std::vector<uint8_t> hrd_nal = FirstSps(EncodeX264(vbv));
    ASSERT_GT(hrd_nal.size(), 4u);
    SPS hrd;
    ASSERT_EQ(sps_dec(&hrd, hrd_nal.data() + 1, static_cast<int>(hrd_nal.size()) - 1, 1), 0);
    // Makes sure the encoder did write an HRD, so that the refusal below has that cause.
    ASSERT_EQ(hrd.nal_hrd_parameters_present_flag, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sps_enc(&buffer, &length, &hrd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not support hrd.\nx264_sps_write failed.\n");

    // 255 offsets of 33 bits each do not fit the 256-byte bit buffer.
    SPS long_cycle = base;
    long_cycle.poc_type = 1;
    long_cycle.poc_cycle_length = 255;
    // -32768 maps to code number 65536, and 65537 has 17 bits, so 16 zeros come before it: 33
    // bits. All 255 take 8415 bits, about 1052 bytes.
    for (int i = 0; i < 255; ++i) long_cycle.offset_for_ref_frame[i] = -32768;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sps_enc(&buffer, &length, &long_cycle), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x264_sps_write failed.\n");

    SPS negative = base;
    // Coded minus 4, this would be -1, which an unsigned Exp-Golomb code cannot hold. A null
    // record ends with the same code and message.
    negative.log2_max_frame_num = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sps_enc(&buffer, &length, &negative), -1);
    EXPECT_EQ(sps_enc(&buffer, &length, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "x264_sps_write failed.\nx264_sps_write failed.\n");

    // An unknown profile writes no high-profile fields and still succeeds.
    SPS unknown = base;
    unknown.profile_idc = 99;
    testing::internal::CaptureStdout();
    // The capture spans both encoding and decoding, so the single expected line also shows that
    // sps_dec accepts profile 99 without a message. Nothing is lost, as the main profile base uses
    // the values the decoder assumes.
    SPS decoded = RoundTrip(unknown);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown sps->profile_idc 99\n");
    ExpectSameRecord(decoded, unknown, "unknown profile");
}

TEST(BitstreamH264SpsEncTest, EscapeBeforeLowBytesAfterTwoZeros) {
    // A 00 00 pair at every position of a 6-byte unit, followed by each value 0 to 4.
    for (size_t pos = 0; pos + 2 < 6; ++pos) {
        for (uint8_t v = 0; v <= 4; ++v) {
            std::vector<uint8_t> src = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
            src[pos] = 0;
            src[pos + 1] = 0;
            src[pos + 2] = v;
            std::vector<uint8_t> expected = src;
            // A 3 goes between the zeros and a byte of 0 to 3. For pos 1 and v 2, 11 00 00 02 55
            // 66 becomes 11 00 00 03 02 55 66; with v 4 the unit stays as it is.
            if (v <= 3) expected.insert(expected.begin() + static_cast<long>(pos) + 2, 3);
            // At worst one byte is added for every two source bytes, so 6 bytes need room for at
            // most 9. The returned count gives the real length.
            std::vector<uint8_t> dst(src.size() * 3 / 2);
            const int n = nal_add_escape(dst.data(), src.data(), static_cast<int>(src.size()));
            dst.resize(static_cast<size_t>(n));
            EXPECT_EQ(dst, expected) << "pos " << pos << " value " << int{v};
            // The reader's escape removal gives the unit back.
            std::vector<uint8_t> back(dst.size());
            int back_length = 0;
            // Only keeps output of nal_remove_escape out of the test log; the text is not
            // compared.
            testing::internal::CaptureStdout();
            nal_remove_escape(back.data(), &back_length, dst.data(), n);
            testing::internal::GetCapturedStdout();
            back.resize(static_cast<size_t>(back_length));
            EXPECT_EQ(back, src) << "pos " << pos << " value " << int{v};
        }
    }
    struct Case {
        std::vector<uint8_t> src;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},  // the inserted byte restarts the count
        {{0, 0, 3, 0, 0, 3}, {0, 0, 3, 3, 0, 0, 3, 3}}, {{0, 0}, {0, 0}},
        {{0, 1, 0, 0, 4, 0, 0}, {0, 1, 0, 0, 4, 0, 0}}, {{}, {}},
    };
    for (const Case& c : cases) {
        // The extra byte gives the empty source a buffer of one byte rather than none.
        std::vector<uint8_t> dst(c.src.size() * 3 / 2 + 1);
        const int n = nal_add_escape(dst.data(), c.src.data(), static_cast<int>(c.src.size()));
        dst.resize(static_cast<size_t>(n));
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(BitstreamH264SpsEncTest, BitWriterReadsBack) {
    // 4294967294 is the largest value whose successor, the number actually coded, fits 32 bits.
    // INT32_MIN + 1 below maps to the same code number, and INT32_MIN would exceed it.
    const uint32_t ue_values[] = {0, 1, 2, 3, 7, 8, 254, 255, 65535, 1u << 31, 4294967294u};
    const int32_t se_values[] = {0, 1, -1, 2, -2, 32767, -32768, INT32_MAX, INT32_MIN + 1};
    uint8_t buffer[128];
    bs_s s;
    bs_init(&s, buffer, sizeof(buffer));
    for (uint32_t v : ue_values) {
        // The one bit ahead of each code shows on reading that the code before it was consumed to
        // its exact length.
        bs_write1(&s, 1);
        bs_write_ue(&s, v);
    }
    for (int32_t v : se_values) bs_write_se(&s, v);
    bs_write(&s, 3, 5);
    bs_write32(&s, 0xDEADBEEF);
    bs_write(&s, 32, 0x01234567);
    // A width of 0 must write nothing although the value is 1. The reader has no matching call, so
    // a stray bit would show in the final count of bits left.
    bs_write(&s, 0, 1);
    bs_rbsp_trailing(&s);
    EXPECT_EQ(bs_pos(&s) % 8, 0);
    // Bits still held by the writer reach the buffer here, so the flush comes before anything
    // reads it.
    bs_flush(&s);
    ASSERT_FALSE(s.overflow);

    GetBitContext gb;
    auto copy = RemoveNalEscapeAndInitBitContext(&gb, buffer, bs_pos(&s) / 8, false);
    ASSERT_TRUE(copy);
    for (uint32_t v : ue_values) {
        EXPECT_EQ(get_bits1(&gb), 1u);
        EXPECT_EQ(get_ue_golomb_long(&gb), v);
    }
    for (int32_t v : se_values) EXPECT_EQ(get_se_golomb_long(&gb), v);
    EXPECT_EQ(get_bits(&gb, 3), 5u);
    EXPECT_EQ(get_bits_long(&gb, 32), 0xDEADBEEFu);
    EXPECT_EQ(get_bits_long(&gb, 32), 0x01234567u);
    // The stop bit and its padding do not count as bits left.
    EXPECT_EQ(get_bits_left(&gb), 0);

    // A buffer that ends exactly with the data, and one a word too short.
    for (int size : {8, 4}) {
        // Allocated at exactly the tested size, so that a memory checker can notice a write past
        // the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(size)]);
        bs_init(&s, exact.get(), size);
        bs_write32(&s, 0x11223344);
        bs_write32(&s, 0x55667788);
        bs_flush(&s);
        EXPECT_EQ(s.overflow, size < 8) << size;
        // Words are stored high byte first. With 8 bytes the last one is 0x88; with 4 the second
        // word must set overflow and leave the 0x44 of the first untouched.
        EXPECT_EQ(exact[size - 1], size == 8 ? 0x88 : 0x44);
    }
}

}  // namespace
}  // namespace kelvo
