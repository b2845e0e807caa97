/*
 * Checks how NALPacket splits H.264 and H.265 bytes into units and writes them back in other
 * framings, and how the start code and parameter set searches find their positions. The splitting
 * tests pass small hand-built buffers to Parse and inspect the units from get. The writer tests
 * parse the written bytes again, so units can be compared before and after conversion. Units point
 * into the buffer that was parsed, so that buffer, including one returned by a writer, has to stay
 * alive while they are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/hvcc.h"
#include "support/bitstream_fixtures.h"

namespace kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes a vector so that calls can pass a braced byte list directly. The source must not be the
// destination itself, because insert does not allow a range taken from the vector being grown.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void Append(Bytes& out, const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
}

TEST(BitstreamNalSplitTest, AnnexBStartCodesOfBothSizes) {
    const Bytes stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1E,
                          0x00, 0x00, 0x01, 0x68, 0xCE, 0x38, 0x80};
    NALPacket packet;
    ASSERT_EQ(packet.Parse(stream.data(), static_cast<int32_t>(stream.size()), kVideoCodecH264,
                           kStreamAnnexB, false),
              0);
    const std::vector<NalUnit>& units = packet.get();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].unit_start, stream.data());
    // unit_size counts the start code as well as the data, here 4 + 4, while size below counts the
    // data alone. The second unit has a three-byte start code, giving 3 + 4 = 7.
    EXPECT_EQ(units[0].unit_size, 8);
    EXPECT_EQ(units[0].data, stream.data() + 4);
    EXPECT_EQ(units[0].size, 4);
    // The H.264 header is one byte: 0x67 & 0x1F is 7 and (0x67 >> 5) & 3 is 3. The payload
    // therefore starts one byte after data.
    EXPECT_EQ(units[0].nal_type, 7);
    EXPECT_EQ(units[0].ref_idc, 3);
    EXPECT_EQ(units[0].payload, stream.data() + 5);
    EXPECT_EQ(units[0].payload_size, 3);
    EXPECT_EQ(units[1].unit_start, stream.data() + 8);
    EXPECT_EQ(units[1].unit_size, 7);
    EXPECT_EQ(units[1].data, stream.data() + 11);
    EXPECT_EQ(units[1].size, 4);
    EXPECT_EQ(units[1].nal_type, 8);
    EXPECT_EQ(units[1].codec, kVideoCodecH264);
}

TEST(BitstreamNalSplitTest, GarbageEscapesAndTrailingZeros) {
    // Garbage before the first start code is dropped; an escaped 00 00 03 01 inside a unit
    // is not a start code; zeros before the next start code stay with the unit.
    const Bytes stream = {0xDE, 0xAD, 0x00, 0xBE, 0x00, 0x00, 0x01, 0x40, 0x01, 0x00,
                          0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x01};
    NALPacket packet;
    ASSERT_EQ(packet.Parse(stream.data(), static_cast<int32_t>(stream.size()), kVideoCodecH265,
                           kStreamAnnexB, false),
              0);
    const std::vector<NalUnit>& units = packet.get();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].unit_start, stream.data() + 4);
    EXPECT_EQ(units[0].data, stream.data() + 7);
    // Four zeros stand at offsets 13 to 16 before the 0x01. The last three belong to the next
    // four-byte start code, which begins at 14, so the unit covers offsets 7 to 13 and keeps one
    // zero.
    EXPECT_EQ(units[0].size, 7);
    // H.265 keeps the type in bits 1 to 6 of the first byte, so 0x40 >> 1 is 32. The low three
    // bits of the second byte hold the temporal id plus one, so 0x01 gives 0. This two-byte header
    // puts the payload at offset 9.
    EXPECT_EQ(units[0].nal_type, 32);
    EXPECT_EQ(units[0].temporal_id, 0);
    EXPECT_EQ(units[0].payload, stream.data() + 9);
    EXPECT_EQ(units[1].data, stream.data() + 18);
    EXPECT_EQ(units[1].nal_type, 33);

    const Bytes none = {0x01, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00};
    NALPacket empty;
    // A buffer without a start code is not an error: Parse returns 0 and adds no units.
    EXPECT_EQ(empty.Parse(none.data(), static_cast<int32_t>(none.size()), kVideoCodecH264,
                          kStreamAnnexB, false),
              0);
    EXPECT_TRUE(empty.get().empty());
}

TEST(BitstreamNalSplitTest, UnitsShorterThanTheirHeader) {
    // An H.265 unit of one byte keeps its type but no temporal id; an empty unit has none.
    const Bytes stream = {0x00, 0x00, 0x01, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x42, 0x01};
    NALPacket packet;
    ASSERT_EQ(packet.Parse(stream.data(), static_cast<int32_t>(stream.size()), kVideoCodecH265,
                           kStreamAnnexB, false),
              0);
    const std::vector<NalUnit>& units = packet.get();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].size, 1);
    EXPECT_EQ(units[0].nal_type, 32);
    // The second header byte is absent here, so 0 is the default and not a decoded value. It
    // equals what a complete header ending in 0x01 gives, as in the third unit.
    EXPECT_EQ(units[0].temporal_id, 0);
    EXPECT_EQ(units[0].payload_size, 0);
    EXPECT_EQ(units[1].size, 0);
    EXPECT_EQ(units[1].nal_type, -1);
    EXPECT_EQ(units[2].nal_type, 33);
    EXPECT_EQ(units[2].temporal_id, 0);

    // The same two short forms with length prefixes: a prefix of 0 yields an empty unit that still
    // counts, then a prefix of 1 yields the lone byte 0x40.
    const Bytes prefixed = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40};
    NALPacket short_units;
    ASSERT_EQ(short_units.Parse(prefixed.data(), static_cast<int32_t>(prefixed.size()),
                                kVideoCodecH265, kStreamLengthPrefixed, false),
              0);
    ASSERT_EQ(short_units.get().size(), 2u);
    EXPECT_EQ(short_units.get()[0].nal_type, -1);
    EXPECT_EQ(short_units.get()[0].payload_size, 0);
    EXPECT_EQ(short_units.get()[1].nal_type, 32);
    EXPECT_EQ(short_units.get()[1].temporal_id, 0);
    EXPECT_EQ(short_units.get()[1].payload_size, 0);
}

TEST(BitstreamNalSplitTest, LengthPrefixedStopsAtAnOverrunningPrefix) {
    struct Case {
        uint32_t second_prefix;
        // Three bytes follow the second prefix, so 3 just fits and 4 overruns by one. The two
        // large values are -4 and -1 as signed 32-bit numbers, and 0xFFFFFFFC plus the four prefix
        // bytes wraps to 0, so a bounds check done by plain 32-bit addition would accept it.
        size_t expected_units;
    } cases[] = {{3, 2}, {4, 1}, {0xFFFFFFFC, 1}, {0xFFFFFFFF, 1}};
    for (const Case& c : cases) {
        Bytes stream = {0x00, 0x00, 0x00, 0x02, 0x65, 0x88};
        stream.push_back(static_cast<uint8_t>(c.second_prefix >> 24));
        stream.push_back(static_cast<uint8_t>(c.second_prefix >> 16));
        stream.push_back(static_cast<uint8_t>(c.second_prefix >> 8));
        stream.push_back(static_cast<uint8_t>(c.second_prefix));
        Append(stream, {0x41, 0x9A, 0x02});
        NALPacket packet;
        // An overrunning prefix ends the split without an error; the units found before it are
        // kept.
        EXPECT_EQ(packet.Parse(stream.data(), static_cast<int32_t>(stream.size()), kVideoCodecH264,
                               kStreamLengthPrefixed, false),
                  0);
        ASSERT_EQ(packet.get().size(), c.expected_units) << c.second_prefix;
        EXPECT_EQ(packet.get()[0].nal_type, 5);
        EXPECT_EQ(packet.get()[0].unit_size, 6);
        EXPECT_EQ(packet.get()[0].data, stream.data() + 4);
    }
}

// Builds an avcC record with one SPS and one PPS. The profile, compatibility and level bytes are
// copied from sps[1] to sps[3], so the SPS needs at least four bytes. The low bits of 0xFF select
// four-byte lengths and those of 0xE1 give an SPS count of 1. Set sizes are stored big-endian in
// two bytes, so each must stay below 65536.
Bytes MakeAvcc(const Bytes& sps, const Bytes& pps) {
    Bytes avcc = {0x01,
                  sps[1],
                  sps[2],
                  sps[3],
                  0xFF,
                  0xE1,
                  static_cast<uint8_t>(sps.size() >> 8),
                  static_cast<uint8_t>(sps.size())};
    Append(avcc, sps);
    Append(avcc, {0x01, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    Append(avcc, pps);
    return avcc;
}

TEST(BitstreamNalSplitTest, AvccRecords) {
    const Bytes sps(vextest::kH264Sps640x360High,
                    vextest::kH264Sps640x360High + vextest::kH264Sps640x360HighSize);
    const Bytes pps(vextest::kH264Pps640x360High,
                    vextest::kH264Pps640x360High + vextest::kH264Pps640x360HighSize);
    const Bytes avcc = MakeAvcc(sps, pps);
    NALPacket packet;
    ASSERT_EQ(packet.Parse(avcc.data(), static_cast<int32_t>(avcc.size()), kVideoCodecH264,
                           kStreamLengthPrefixed, true),
              0);
    ASSERT_EQ(packet.get().size(), 2u);
    EXPECT_EQ(packet.get()[0].nal_type, 7);
    // The SPS follows six fixed bytes and its own two-byte length, so it starts at offset 8.
    // Record entries have no start code, which is why unit_start equals data.
    EXPECT_EQ(packet.get()[0].data, avcc.data() + 8);
    EXPECT_EQ(packet.get()[0].unit_start, packet.get()[0].data);
    EXPECT_EQ(packet.get()[0].size, static_cast<int32_t>(sps.size()));
    EXPECT_EQ(packet.get()[0].payload_size, static_cast<int32_t>(sps.size()) - 1);
    EXPECT_EQ(packet.get()[1].nal_type, 8);
    EXPECT_EQ(packet.get()[1].ref_idc, 3);

    // Every truncation point either fails or keeps only whole entries.
    for (size_t cut = 5; cut < avcc.size(); ++cut) {
        NALPacket truncated;
        const int32_t ret = truncated.Parse(avcc.data(), static_cast<int32_t>(cut), kVideoCodecH264,
                                            kStreamLengthPrefixed, true);
        EXPECT_LT(ret, 0) << cut;
        // The bound is checked although the call failed, because units read before the error may
        // still be in the packet.
        for (const NalUnit& u : truncated.get()) {
            EXPECT_LE(u.data + u.size, avcc.data() + cut);
        }
    }
    struct Case {
        Bytes record;
        int32_t expected;
    } cases[] = {
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1}, -1},
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x09, 0x67, 0x64}, -2},
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x01, 0x68}, -2},
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x01, 0x67}, -3},
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x01, 0x67, 0x01, 0x00, 0x05, 0x68}, -3},
        {{0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE0, 0x01, 0x00, 0x00}, -3},
    };
    // The codes tell how far parsing got. -1 means the record ends before the first SPS length. -2
    // is a bad SPS entry, either longer than the remaining bytes (9 with 2 left) or of length 0.
    // -3 is the same for the PPS part, including a missing PPS count. The last record has 0xE0, an
    // SPS count of 0, which passes the SPS stage and then fails on its empty PPS.
    for (const Case& c : cases) {
        NALPacket bad;
        EXPECT_EQ(bad.Parse(c.record.data(), static_cast<int32_t>(c.record.size()), kVideoCodecH264,
                            kStreamLengthPrefixed, true),
                  c.expected);
    }
    // Start-code data handed over as length-prefixed extradata is still split by start codes. It
    // begins with 0x00 where an avcC record has version 1, and the unit size of 8 includes the
    // four start code bytes.
    const Bytes annexb = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1E};
    NALPacket fallback;
    EXPECT_EQ(fallback.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH264,
                             kStreamLengthPrefixed, true),
              0);
    ASSERT_EQ(fallback.get().size(), 1u);
    EXPECT_EQ(fallback.get()[0].unit_size, 8);
}

TEST(BitstreamNalSplitTest, ParamErrorsAndAppending) {
    const Bytes stream = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
    NALPacket packet;
    EXPECT_EQ(packet.Parse(nullptr, 100, kVideoCodecH264, kStreamAnnexB, false), -1);
    EXPECT_EQ(packet.Parse(stream.data(), 4, kVideoCodecH264, kStreamAnnexB, false), -1);
    EXPECT_EQ(packet.Parse(stream.data(), -7, kVideoCodecH264, kStreamAnnexB, false), -1);
    EXPECT_EQ(
        packet.Parse(stream.data(), 6, kVideoCodecH264, static_cast<KelvoStreamType>(3), false),
        -2);
    // The codec value 2 is rejected only in combination with extradata here; the last block of
    // this test splits a plain Annex B stream with the same value.
    EXPECT_EQ(
        packet.Parse(stream.data(), 6, static_cast<VideoCodecID>(2), kStreamLengthPrefixed, true),
        -4);
    EXPECT_EQ(packet.Parse(stream.data(), 6, kVideoCodecH264, kStreamAnnexB, false), 0);
    EXPECT_EQ(packet.Parse(stream.data(), 6, kVideoCodecH264, kStreamAnnexB, false), 0);
    // Parse appends to the units already held, so two good calls give two units. The count also
    // shows that the five failed calls before them added nothing.
    ASSERT_EQ(packet.get().size(), 2u);
    EXPECT_TRUE(packet.get()[0] == packet.get()[1]);

    NALPacket other;
    const Bytes other_stream = {0x00, 0x00, 0x01, 0x65, 0x88, 0x85};
    ASSERT_EQ(other.Parse(other_stream.data(), 6, kVideoCodecH264, kStreamAnnexB, false), 0);
    EXPECT_TRUE(packet.get()[0] != other.get()[0]);

    NALPacket unknown;
    ASSERT_EQ(unknown.Parse(stream.data(), 6, static_cast<VideoCodecID>(2), kStreamAnnexB, false),
              0);
    // For a codec it does not know, the splitter reports the whole first byte as the type, without
    // masking, and treats it as a one-byte header: 3 data bytes leave a payload of 2.
    EXPECT_EQ(unknown.get()[0].nal_type, 0x65);
    EXPECT_EQ(unknown.get()[0].payload_size, 2);
}

Bytes HevcAnnexB(const uint8_t* vps, size_t vps_size, const uint8_t* sps, size_t sps_size,
                 const uint8_t* pps, size_t pps_size) {
    Bytes out;
    // Only the first entry names std::pair; the element type of the list is deduced from it, and
    // the other braces convert to that type. The sets are written in the order VPS, SPS, PPS.
    for (auto [data, size] : {std::pair{vps, vps_size}, {sps, sps_size}, {pps, pps_size}}) {
        Append(out, {0x00, 0x00, 0x00, 0x01});
        Append(out, data, size);
    }
    return out;
}

TEST(BitstreamNalWriterTest, HvccRecordRoundTrip) {
    using namespace vextest;
    const Bytes annexb =
        HevcAnnexB(kH265Vps1280x720Main, kH265Vps1280x720MainSize, kH265Sps1280x720Main,
                   kH265Sps1280x720MainSize, kH265Pps1280x720Main, kH265Pps1280x720MainSize);
    NALPacket packet;
    ASSERT_EQ(packet.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH265,
                           kStreamAnnexB, false),
              0);
    ASSERT_EQ(packet.get().size(), 3u);
    // The same bytes are parsed a second time as extradata. Writing this packet as length-prefixed
    // yields an hvcC record, whereas the packet in the next test, parsed without the extradata
    // flag, yields bare prefixed units.
    NALPacket as_record;
    ASSERT_EQ(as_record.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH265,
                              kStreamLengthPrefixed, true),
              0);
    const uint8_t* out = nullptr;
    int32_t size = 0;
    auto owned = as_record.To(kStreamLengthPrefixed, out, size);
    ASSERT_TRUE(owned);
    ASSERT_EQ(out, owned.get());
    // The hvcC header takes 23 bytes. Each of the three arrays adds 5 more before its data: one
    // type byte, a two-byte unit count and a two-byte unit length.
    ASSERT_EQ(size, 23 + 3 * 5 +
                        static_cast<int32_t>(kH265Vps1280x720MainSize + kH265Sps1280x720MainSize +
                                             kH265Pps1280x720MainSize));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1] & 0x1F, 1);  // Main profile
    EXPECT_EQ(out[12], 93);       // level 3.1
    EXPECT_EQ(out[16] & 3, 1);    // 4:2:0
    EXPECT_EQ(out[21] & 3, 3);    // four-byte lengths
    EXPECT_EQ(out[22], 3);
    // 0xA0 is the array completeness bit 0x80 plus type 32, so the VPS array comes first.
    EXPECT_EQ(out[23], 0xA0);
    // The writer leaves 32 zero bytes after the reported size, which bitstream readers may run
    // into. They are readable but not counted in size.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[size + i], 0);

    NALPacket reparsed;
    ASSERT_EQ(reparsed.Parse(out, size, kVideoCodecH265, kStreamLengthPrefixed, true), 0);
    ASSERT_EQ(reparsed.get().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The two units lie in different buffers behind different prefixes, so they can be equal
        // only if the comparison uses their bytes and not their addresses.
        EXPECT_TRUE(reparsed.get()[i] == packet.get()[i]) << i;
        EXPECT_EQ(reparsed.get()[i].payload_size, packet.get()[i].size - 2);
    }

    // Truncated records never produce a unit beyond the buffer.
    for (int32_t cut = 5; cut < size; ++cut) {
        NALPacket truncated;
        truncated.Parse(out, cut, kVideoCodecH265, kStreamLengthPrefixed, true);
        for (const NalUnit& u : truncated.get()) EXPECT_LE(u.data + u.size, out + cut);
    }
}

TEST(BitstreamNalWriterTest, AnnexBAvccAndAvccRecordWriters) {
    using namespace vextest;
    Bytes annexb;
    Append(annexb, {0x00, 0x00, 0x01});
    Append(annexb, kH264Sps1920x1080Main, kH264Sps1920x1080MainSize);
    Append(annexb, {0x00, 0x00, 0x01});
    Append(annexb, kH264Pps1920x1080Main, kH264Pps1920x1080MainSize);
    NALPacket packet;
    ASSERT_EQ(packet.Parse(annexb.data(), static_cast<int32_t>(annexb.size()), kVideoCodecH264,
                           kStreamAnnexB, false),
              0);

    const uint8_t* out = nullptr;
    int32_t size = 0;
    auto four_byte = packet.ToAnnexb(out, size);
    // The input uses three-byte start codes and the writer emits four-byte ones, so two units grow
    // the stream by 2 bytes.
    ASSERT_EQ(size, static_cast<int32_t>(annexb.size()) + 2);
    EXPECT_EQ(out[3], 1);
    // out and size are overwritten by each writer call, while the returned owner keeps the bytes
    // alive. from_prefixed points into this buffer, so prefixed has to outlive the comparison
    // below.
    auto prefixed = packet.To(kStreamLengthPrefixed, out, size);
    NALPacket from_prefixed;
    ASSERT_EQ(from_prefixed.Parse(out, size, kVideoCodecH264, kStreamLengthPrefixed, false), 0);
    ASSERT_EQ(from_prefixed.get().size(), 2u);
    EXPECT_TRUE(from_prefixed.get()[1] == packet.get()[1]);

    auto record = packet.ToAvccExtradata(out, size);
    ASSERT_TRUE(record);
    // Profile 77 is Main and level 40 is 4.0; both come from the SPS, which is why the record
    // cannot be built without one.
    EXPECT_EQ(out[1], 77);
    EXPECT_EQ(out[3], 40);
    EXPECT_EQ(out[5], 0xE1);
    NALPacket from_record;
    ASSERT_EQ(from_record.Parse(out, size, kVideoCodecH264, kStreamLengthPrefixed, true), 0);
    ASSERT_EQ(from_record.get().size(), 2u);
    EXPECT_TRUE(from_record.get()[0] == packet.get()[0]);

    NALPacket no_sps;
    const Bytes pps_only = {0x00, 0x00, 0x01, 0x68, 0xEB, 0xE3};
    ASSERT_EQ(no_sps.Parse(pps_only.data(), 6, kVideoCodecH264, kStreamAnnexB, false), 0);
    EXPECT_FALSE(no_sps.ToAvccExtradata(out, size));
    // out and size still described the previous record before this call, so these checks show that
    // a failed write resets both.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(no_sps.To(static_cast<KelvoStreamType>(7), out, size));
}

TEST(BitstreamNalWriterTest, FindPpsPosition) {
    const Bytes h264 = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE,
                        0x00, 0x00, 0x01, 0x06, 0x05, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
    // Offset 17 is the first zero of the start code before the slice 0x65. The search passes the
    // SPS, the PPS and the SEI unit 0x06 at offset 15. Cutting the buffer to 17 bytes removes the
    // slice, and the result is -1.
    EXPECT_EQ(find_pps_pos(h264.data(), static_cast<int>(h264.size()), false), 17);
    EXPECT_EQ(find_pps_pos(h264.data(), 17, false), -1);
    const Bytes h265 = {0x00, 0x00, 0x00, 0x01, 0x44, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0x26};
    // 0x44 >> 1 is 34, the H.265 PPS type, and the next start code begins at offset 7.
    EXPECT_EQ(find_pps_pos(h265.data(), static_cast<int>(h265.size()), true), 7);
}

// Returns the first 00 00 01 in the range, or end if there is none. Comparing the remaining
// distance keeps q[2] inside the range and also covers ranges shorter than three bytes. A
// four-byte start code is reported at its second zero.
const uint8_t* NaiveStartCode(const uint8_t* p, const uint8_t* end) {
    for (const uint8_t* q = p; end - q > 2; ++q) {
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) return q;
    }
    return end;
}

TEST(BitstreamStartCodeTest, MatchesByteSearchAtEveryAlignment) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 3);
    for (int round = 0; round < 200; ++round) {
        Bytes buffer(64 + round % 9);
        // Two draws make zeros frequent, 1/4 + 3/4 * 1/4 = 7/16 of the bytes, so start codes and
        // near misses occur often. The fixed seed makes a failure repeatable.
        for (uint8_t& b : buffer) b = static_cast<uint8_t>(byte(rng) == 0 ? 0 : byte(rng));
        // Starts 0 to 7 cover each offset within an eight-byte word, and ends move in steps of 5
        // from an empty range, so matches also fall close to or across the end.
        for (size_t start = 0; start < 8; ++start) {
            for (size_t cut = start; cut <= buffer.size(); cut += 5) {
                const uint8_t* p = buffer.data() + start;
                const uint8_t* end = buffer.data() + cut;
                ASSERT_EQ(FindstartcodeInternal(p, end), NaiveStartCode(p, end));
            }
        }
    }
    const Bytes four = {0x00, 0x00, 0x00, 0x01, 0x09};
    int32_t sc_size = 0;
    EXPECT_EQ(FindStartcode(four.data(), four.data() + 5, sc_size), four.data());
    EXPECT_EQ(sc_size, 4);
    // Starting one byte later hides the first zero. The search does not look back before its start
    // pointer, so the same code now counts as three bytes.
    EXPECT_EQ(FindStartcode(four.data() + 1, four.data() + 5, sc_size), four.data() + 1);
    EXPECT_EQ(sc_size, 3);
}

}  // namespace
}  // namespace kelvo
