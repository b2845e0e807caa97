/*
 * Builds RTP packets from known H.264 and HEVC frames, feeds them to VideoRtpFrame and checks the
 * Annex B bytes, flags and counters that come back. Fixtures make an access unit or a single
 * payload, the helpers below wrap it as a received packet, and InsertOneRtpPacket stores it.
 * IsDataComplete then tells whether conversion may start, and ConvertFrame joins the payloads.
 * Completeness and conversion are judged apart: some payloads give a complete frame whose
 * conversion still yields null, so the tests check both.
 */
#include "receive/video_rtp_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bitstream_fixtures.h"
#include "support/rtp_packet_builders.h"

namespace {

using Plexa::StreamFrameVideo;
using Plexa::VideoRtpFrame;
using vextest::Bytes;
using vextest::MakeReceivedPacket;
using vextest::PacketiseFrame;
using vextest::PacketiseOptions;
using vextest::PacketList;
using vextest::RtpFields;
using vextest::VideoCodec;

// Lies above 32 bits on purpose. An RTP header has room for the low 32 bits only, here 90000, so
// the full value has to travel beside the packet bytes.
constexpr uint64_t kTs = (1ull << 32) + 90000;

// ConvertFrame returns a raw pointer that the caller owns. Wrapping it at once frees it on each
// path out of a test, and a null result becomes an empty pointer the tests can compare with
// nullptr.
std::unique_ptr<StreamFrameVideo> Convert(VideoRtpFrame& frame) {
    return std::unique_ptr<StreamFrameVideo>(frame.ConvertFrame());
}

Bytes Bits(const StreamFrameVideo& frame) {
    return Bytes(frame.Bits(), frame.Bits() + frame.mSize);
}

// Packets of one frame share one timestamp, so kTs is fixed here and a test varies only the
// sequence number and the marker, which ends the frame.
RtpFields At(uint64_t seq, bool marker = false) {
    RtpFields f;
    f.seq = seq;
    f.ts = kTs;
    f.marker = marker;
    return f;
}

// Sequence number and timestamp are passed a second time next to the bytes because the header can
// hold just 16 and 32 bits of them.
std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> H264(const RtpFields& f, const Bytes& payload) {
    return MakeReceivedPacket(VideoCodec::kH264, vextest::BuildRtp(f, payload), f.seq, f.ts);
}

std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> Hevc(const RtpFields& f, const Bytes& payload) {
    return MakeReceivedPacket(VideoCodec::kHevc, vextest::BuildRtp(f, payload), f.seq, f.ts);
}

// Handing a packet over gives up its ownership, but the round trip inserts each packet twice and
// reads the originals again for the byte count, so it hands over copies. The format picks the
// concrete class to create; whatever is not H.264 is copied as HEVC.
std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> Clone(const Plexa::StreamFrameVideoRtpPacket& p) {
    std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> copy;
    if (p.GetFormat() == Plexa::kStreamFormatH264RtpPacket) {
        copy = std::make_unique<Plexa::StreamFrameH264RtpPacket>();
    } else {
        copy = std::make_unique<Plexa::StreamFrameHEVCRtpPacket>();
    }
    copy->CopyFrame(&p);
    return copy;
}

// One row of the round trip. The sizes are chosen against maxPayload: a slice larger than it has
// to be split into fragments, a smaller one can travel whole. flags is the value the converted
// frame must report.
struct RoundTripCase {
    const char* name;
    VideoCodec codec;
    bool key;
    size_t sliceBytes;
    PacketiseOptions options;
    int padding;
    uint32_t flags;
};

PacketiseOptions Options(size_t maxPayload, bool aggregate, bool red) {
    PacketiseOptions o;
    o.maxPayload = maxPayload;
    o.aggregateParamSets = aggregate;
    o.redWrapper = red;
    return o;
}

// Every payload structure the receiver handles, packetised from whole access units, fed in a
// shuffled order with duplicates, copied or handed over: the frame must come back byte for byte.
TEST(AssemblyVideoRtpFrameTest, ShuffledDuplicatedPacketsGiveTheInputFrame) {
    // Key frames expect flag value 5 and delta frames 0. The conversion table further down shows
    // the parts: an IDR slice alone gives 1, and an SPS in front of it makes 5.
    const RoundTripCase cases[] = {
        {"h264 stap-a and fu-a", VideoCodec::kH264, true, 9000, Options(1200, true, false), 0, 5},
        {"h264 single nal units", VideoCodec::kH264, true, 900, Options(1400, false, false), 0, 5},
        {"h264 pt98 wrapper", VideoCodec::kH264, true, 5000, Options(1000, true, true), 0, 5},
        {"h264 padding", VideoCodec::kH264, true, 4000, Options(1100, true, false), 9, 5},
        {"h264 delta", VideoCodec::kH264, false, 3000, Options(1200, true, false), 0, 0},
        {"hevc fu", VideoCodec::kHevc, true, 7000, Options(1200, true, false), 0, 5},
        {"hevc single nal units", VideoCodec::kHevc, true, 800, Options(1400, true, false), 0, 5},
        {"hevc delta fu", VideoCodec::kHevc, false, 3000, Options(1200, true, false), 0, 0},
    };
    // One generator with a fixed seed runs through both passes, so a failing order comes back on
    // the next run of the same build while the cases still get different orders.
    std::mt19937 rng(7);
    for (const bool handOver : {false, true}) {
        for (const RoundTripCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (handOver ? ", handed over" : ", copied"));
            const Bytes input = c.codec == VideoCodec::kH264
                                    ? vextest::MakeH264AccessUnit(c.key, c.sliceBytes, 11)
                                    : vextest::MakeHevcAccessUnit(c.key, c.sliceBytes, 12);
            RtpFields base = At(100);
            base.padding = c.padding;
            PacketList packets = PacketiseFrame(c.codec, input, base, c.options);
            ASSERT_GT(packets.size(), 1u);
            std::vector<size_t> order;
            // Each index goes in twice before the shuffle, so a duplicate may arrive right after
            // its twin or much later.
            for (size_t i = 0; i < packets.size(); ++i) {
                order.push_back(i);
                order.push_back(i);
            }
            std::shuffle(order.begin(), order.end(), rng);
            VideoRtpFrame frame;
            for (size_t i = 0; i < order.size(); ++i) {
                if (handOver) {
                    frame.InsertOneRtpPacket(Clone(*packets[order[i]]));
                } else {
                    // The raw pointer leaves the packet with the list, so the frame has to keep
                    // its own copy; the other branch gives ownership away.
                    frame.InsertOneRtpPacket(packets[order[i]].get());
                }
            }
            EXPECT_TRUE(frame.IsDataComplete());
            // Twice as many packets were inserted, yet each sequence number counts once. Numbering
            // starts at 100, so five packets would end at 104.
            EXPECT_EQ(frame.GetRtpCount(), static_cast<int>(packets.size()));
            EXPECT_EQ(frame.GetMaxSeqNumber(), 100 + packets.size() - 1);
            int bytes = 0;
            for (const auto& p : packets) {
                // The buffered size is compared with the padded lengths, so the padding case
                // counts its 9 extra bytes although they must not show up in the converted frame.
                bytes += p->GetPaddedLength();
            }
            EXPECT_EQ(frame.GetBufferedBytes(), bytes);
            std::unique_ptr<StreamFrameVideo> out = Convert(frame);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(Bits(*out), input);
            EXPECT_EQ(out->GetFlag(), c.flags);
            EXPECT_EQ(out->GetFormat(), c.codec == VideoCodec::kH264 ? Plexa::kStreamFormatH264
                                                                     : Plexa::kStreamFormatHEVC);
        }
    }
}

TEST(AssemblyVideoRtpFrameTest, ReverseOrderCompletesWhenTheLastGapCloses) {
    PacketList packets =
        PacketiseFrame(VideoCodec::kH264, vextest::MakeH264AccessUnit(false, 5000, 3), At(50));
    ASSERT_EQ(packets.size(), 5u);
    VideoRtpFrame frame;
    // The decrement sits in the condition: with five packets i runs 4, 3, 2, 1 and stops before 0.
    // Sequence numbers 54 down to 51 go in here, and 50, which holds the start of the slice,
    // follows after the loop.
    for (size_t i = packets.size(); i-- > 1;) {
        frame.InsertOneRtpPacket(packets[i].get());
        EXPECT_FALSE(frame.IsDataComplete());
    }
    frame.InsertOneRtpPacket(packets[0].get());
    EXPECT_TRUE(frame.IsDataComplete());
    EXPECT_EQ(frame.GetCurrentMaxSeq(), 54u);
}

// The packets carry 211 to 214. With 214 alone there is no gap inside the frame, so the data
// counts as complete, but the minimum of 210 calls for 211 next and sequence completeness fails.
// Once 211 and 212 are in, the missing 213 shows as a gap and both checks fail until it arrives. A
// caller that needs a whole frame must therefore ask for sequence completeness too.
TEST(AssemblyVideoRtpFrameTest, MarkerPacketFirstIsIncompleteOnceAGapShows) {
    PacketList packets =
        PacketiseFrame(VideoCodec::kHevc, vextest::MakeHevcAccessUnit(false, 3600, 31), At(211));
    ASSERT_EQ(packets.size(), 4u);
    VideoRtpFrame frame;
    frame.SetMinSeqNumber(210);
    frame.InsertOneRtpPacket(packets[3].get());
    EXPECT_TRUE(frame.IsDataComplete());
    EXPECT_FALSE(frame.IsSeqNumberComplete());
    frame.InsertOneRtpPacket(packets[0].get());
    frame.InsertOneRtpPacket(packets[1].get());
    EXPECT_FALSE(frame.IsDataComplete());
    EXPECT_FALSE(frame.IsSeqNumberComplete());
    frame.InsertOneRtpPacket(packets[2].get());
    EXPECT_TRUE(frame.IsDataComplete());
    EXPECT_TRUE(frame.IsSeqNumberComplete());
}

// The minimum is the last sequence number before the frame. The single packet has number 20, so 18
// leaves 19 missing and 19 makes it complete. The minimum only moves up: setting 5 afterwards
// leaves 19 in place.
TEST(AssemblyVideoRtpFrameTest, SequenceCompletenessFollowsTheMinimum) {
    PacketList packets =
        PacketiseFrame(VideoCodec::kH264, vextest::MakeH264AccessUnit(false, 100, 3), At(20));
    VideoRtpFrame frame;
    frame.InsertOneRtpPacket(packets[0].get());
    EXPECT_TRUE(frame.IsDataComplete());
    // Nothing known before it: never sequence complete.
    EXPECT_FALSE(frame.IsSeqNumberComplete());
    frame.SetMinSeqNumber(18);
    EXPECT_FALSE(frame.IsSeqNumberComplete());
    frame.SetMinSeqNumber(19);
    EXPECT_TRUE(frame.IsSeqNumberComplete());
    frame.SetMinSeqNumber(5);
    EXPECT_EQ(frame.GetMinSeqNumber(), 19u);
}

TEST(AssemblyVideoRtpFrameTest, FuAStartAndEndBitsDecideCompleteness) {
    // The unit is copied out by value, since the vector it sits in is a temporary that is gone
    // after this statement.
    const Bytes nal = vextest::SplitAnnexB(vextest::MakeH264AccessUnit(false, 3000, 4))[0];
    std::vector<Bytes> fu = vextest::H264FuA(nal, 1000);
    ASSERT_EQ(fu.size(), 4u);
    {
        // Marker packet without the end bit.
        VideoRtpFrame frame;
        Bytes last = fu[3];
        // The second byte of an FU-A payload is its fragment header, and 0x40 is the end bit in
        // it. Sequence numbers 10 to 13 have no gap here, so the missing bit alone keeps the frame
        // incomplete.
        last[1] &= static_cast<uint8_t>(~0x40);
        for (int i = 0; i < 3; ++i) {
            frame.InsertOneRtpPacket(H264(At(10 + i), fu[i]).get());
        }
        frame.InsertOneRtpPacket(H264(At(13, true), last).get());
        EXPECT_FALSE(frame.IsDataComplete());
        // Stays 0 although the marker packet carries 13: without an accepted end the frame has no
        // known last number. GetCurrentMaxSeq is the one that follows the highest packet stored so
        // far.
        EXPECT_EQ(frame.GetMaxSeqNumber(), 0u);
    }
    {
        // A middle fragment first: the start was lost with an earlier sequence number.
        VideoRtpFrame frame;
        // Numbers 11 to 13 are consecutive and end with a proper end bit, so only the missing
        // start bit reveals that packet 10 was lost.
        for (int i = 1; i < 3; ++i) {
            frame.InsertOneRtpPacket(H264(At(10 + i), fu[i]).get());
        }
        frame.InsertOneRtpPacket(H264(At(13, true), fu[3]).get());
        EXPECT_FALSE(frame.IsDataComplete());
    }
}

TEST(AssemblyVideoRtpFrameTest, HevcFragmentWithoutStartIsCompleteButHeaderless) {
    const Bytes nal = vextest::SplitAnnexB(vextest::MakeHevcAccessUnit(false, 2500, 5))[0];
    std::vector<Bytes> fu = vextest::HevcFu(nal, 1000);
    ASSERT_EQ(fu.size(), 3u);
    // HEVC puts a two-byte payload header before the fragment header, so the start bit 0x80 is in
    // the third byte, not the second as in H.264.
    fu[0][2] &= static_cast<uint8_t>(~0x80);
    VideoRtpFrame frame;
    for (int i = 0; i < 3; ++i) {
        frame.InsertOneRtpPacket(Hevc(At(30 + i, i == 2), fu[i]).get());
    }
    EXPECT_TRUE(frame.IsDataComplete());
    std::unique_ptr<StreamFrameVideo> out = Convert(frame);
    ASSERT_NE(out, nullptr);
    // The start bit is what makes conversion write the start code and rebuild the two-byte unit
    // header. Without it the output is the bare unit from its third byte on, and H.264 differs by
    // refusing such a frame earlier.
    EXPECT_EQ(Bits(*out), Bytes(nal.begin() + 2, nal.end()));
}

TEST(AssemblyVideoRtpFrameTest, DuplicatesFecAndForeignFormatsStoreNothing) {
    const Bytes slice = {0x41, 1, 2, 3, 4, 5, 6};
    VideoRtpFrame frame;
    auto first = H264(At(7), slice);
    frame.InsertOneRtpPacket(first.get());
    const int bytes = frame.GetBufferedBytes();
    frame.InsertOneRtpPacket(first.get());
    EXPECT_EQ(frame.GetRtpCount(), 1);
    EXPECT_EQ(frame.GetBufferedBytes(), bytes);

    // A payload-type-98 block of type 101 is FEC: it only moves the FEC mark.
    RtpFields fec = At(9);
    fec.payloadType = 98;
    auto fecPacket = H264(fec, {101, 0x41, 9, 9, 9});
    ASSERT_TRUE(fecPacket->IsFecPkt());
    frame.InsertOneRtpPacket(fecPacket.get());
    EXPECT_EQ(frame.GetRtpCount(), 1);
    EXPECT_EQ(frame.GetMaxFecSeqNumber(), 9u);
    EXPECT_EQ(frame.GetCurrentMaxSeq(), 7u);

    frame.InsertOneRtpPacket(Hevc(At(8, true), {0x02, 0x01, 5, 5}).get());
    EXPECT_EQ(frame.GetRtpCount(), 1);
    EXPECT_EQ(frame.GetFormat(), Plexa::kStreamFormatH264RtpPacket);

    frame.InsertOneRtpPacket(H264(At(8, true), slice).get());
    EXPECT_TRUE(frame.IsDataComplete());
    std::unique_ptr<StreamFrameVideo> out = Convert(frame);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bits(*out), vextest::JoinAnnexB({slice, slice}));
}

TEST(AssemblyVideoRtpFrameTest, HeaderExtensionsAreKept) {
    RtpFields f = At(3, true);
    f.keyIndex = 4;
    f.cts = 80;
    f.globalDelay = 1234;
    VideoRtpFrame frame;
    EXPECT_EQ(frame.GetKeyIndex(), -1);
    EXPECT_EQ(frame.GetTransmissionDelay(), -1);
    frame.InsertOneRtpPacket(H264(f, {0x41, 1, 2, 3, 4}).get());
    EXPECT_EQ(frame.GetKeyIndex(), 4);
    EXPECT_EQ(frame.GetCompositionOffset(), 80);
    EXPECT_EQ(frame.GetTransmissionDelay(), 1234);
    std::unique_ptr<StreamFrameVideo> out = Convert(frame);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetTransmissionDelay(), 1234);

    // The private profile needs a non-zero NAL index on the first packet.
    for (int index : {0, 1}) {
        RtpFields p = At(3, true);
        p.nalIndex = index;
        VideoRtpFrame privateFrame;
        privateFrame.InsertOneRtpPacket(H264(p, {0x41, 1, 2, 3, 4}).get());
        EXPECT_EQ(privateFrame.IsDataComplete(), index != 0) << index;
    }
}

// One frame given as raw payloads, one per packet. An empty expected value means that conversion
// must return null, and flags is then not looked at.
struct ConvertCase {
    const char* name;
    VideoCodec codec;
    std::vector<Bytes> payloads;
    Bytes expected;
    uint32_t flags;
};

TEST(AssemblyVideoRtpFrameTest, PayloadStructuresConvert) {
    const Bytes sps(vextest::kH264Sps640x360High,
                    vextest::kH264Sps640x360High + vextest::kH264Sps640x360HighSize);
    const Bytes idr = {0x65, 0x88, 0x84, 0x21};
    const Bytes hevcSlice = {0x02, 0x01, 0xaa, 0xbb};
    const Bytes hevcIdr = {0x26, 0x01, 0xcc};
    // One-byte units grow most: three payload bytes each become five.
    Bytes tinyUnits = {24};
    for (int i = 0; i < 400; ++i) {
        tinyUnits.insert(tinyUnits.end(), {0, 1, 0x41});
    }
    // Damage is handled differently per codec. A bad size in an H.264 aggregate stops reading
    // there and keeps the units before it: in the overlong case 9 is announced with two bytes
    // left, so only 0x41, 1 comes out. An HEVC type that is not handled drops the whole frame,
    // even after a good IDR. In the last case the second header byte 0x09 means layer 1, the low
    // bit of 0x03 means layer 32, and 0x00 has no valid temporal id; those units are left out and
    // the rest stays.
    const ConvertCase cases[] = {
        {"stap-a of one-byte units",
         VideoCodec::kH264,
         {tinyUnits},
         vextest::JoinAnnexB(std::vector<Bytes>(400, Bytes{0x41})),
         0},
        {"stap-a sps and idr",
         VideoCodec::kH264,
         {vextest::H264StapA({sps, idr})},
         vextest::JoinAnnexB({sps, idr}),
         5},
        // A zero size ends the aggregate; what came before it stays.
        {"stap-a zero size",
         VideoCodec::kH264,
         {{24, 0, 4, 0x65, 1, 2, 3, 0, 0, 0x41}},
         vextest::JoinAnnexB({{0x65, 1, 2, 3}}),
         1},
        {"stap-a overlong size",
         VideoCodec::kH264,
         {{24, 0, 2, 0x41, 1, 0, 9, 0x41, 1}},
         vextest::JoinAnnexB({{0x41, 1}}),
         0},
        {"fu-b skipped",
         VideoCodec::kH264,
         {{29, 0x81, 0, 1, 2, 3}, idr},
         vextest::JoinAnnexB({idr}),
         1},
        {"hevc ap ends the frame",
         VideoCodec::kHevc,
         {hevcIdr, vextest::HevcAp({hevcSlice, hevcSlice})},
         {},
         0},
        {"hevc paci ends the frame",
         VideoCodec::kHevc,
         {hevcSlice, vextest::HevcPaci(hevcSlice)},
         {},
         0},
        {"hevc reserved type ends the frame",
         VideoCodec::kHevc,
         {hevcSlice, {51 << 1, 1, 1, 2}},
         {},
         0},
        {"hevc layer and temporal id skipped",
         VideoCodec::kHevc,
         {{0x02, 0x09, 1, 1, 1, 1},
          {0x03, 0x01, 2, 2, 2, 2},
          {0x02, 0x00, 3, 3, 3, 3},
          hevcIdr,
          hevcSlice},
         vextest::JoinAnnexB({hevcIdr, hevcSlice}),
         1},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRtpFrame frame;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            RtpFields f = At(40 + i, i + 1 == c.payloads.size());
            // The packet is a temporary, but it lives until the end of the full expression, so the
            // pointer is valid during the call. It is destroyed right after, and conversion below
            // works from the frame's own copy.
            frame.InsertOneRtpPacket(c.codec == VideoCodec::kH264 ? H264(f, c.payloads[i]).get()
                                                                  : Hevc(f, c.payloads[i]).get());
        }
        // Holds for the rejected payloads as well, so a complete frame does not promise a non-null
        // conversion.
        ASSERT_TRUE(frame.IsDataComplete());
        std::unique_ptr<StreamFrameVideo> out = Convert(frame);
        if (c.expected.empty()) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Bits(*out), c.expected);
        EXPECT_EQ(out->GetFlag(), c.flags);
    }
}

TEST(AssemblyVideoRtpFrameTest, OutputIsBoundedByTheConversionLimit) {
    // The slice size asked for equals the whole limit, so the start code no longer fits. The
    // result must be null and not a frame cut short.
    const Bytes big = vextest::MakeH264AccessUnit(false, VideoRtpFrame::kConvertBufferSize, 9);
    PacketList packets = PacketiseFrame(VideoCodec::kH264, big, At(1000));
    VideoRtpFrame frame;
    for (const auto& p : packets) {
        frame.InsertOneRtpPacket(p.get());
    }
    ASSERT_TRUE(frame.IsDataComplete());
    EXPECT_EQ(Convert(frame), nullptr);

    // Single-NAL packets of 1000 bytes, each a start code more, and a last one that fills the
    // conversion limit exactly or by one byte too many.
    const size_t full = static_cast<size_t>(VideoRtpFrame::kConvertBufferSize);
    // 1004 is a 1000-byte unit plus its start code. If the limit were 5000, four units would take
    // 4016 bytes and the last one 980 + 4, exactly 5000 together. A changed limit must leave a
    // remainder above 4 here, or the last unit has no byte for nal[0] and its size may wrap.
    const size_t count = full / 1004;
    for (size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra);
        VideoRtpFrame exact;
        Bytes expected;
        for (size_t i = 0; i <= count; ++i) {
            const size_t size = i < count ? 1000 : full - count * 1004 - 4 + extra;
            // Neighbouring units get different fill bytes, so swapped or repeated packets would
            // show in the comparison. The first byte is then set to 0x41 to make it a plain slice.
            Bytes nal(size, static_cast<uint8_t>(i));
            nal[0] = 0x41;
            exact.InsertOneRtpPacket(H264(At(2000 + i, i == count), nal).get());
            const Bytes annexB = vextest::JoinAnnexB({nal});
            expected.insert(expected.end(), annexB.begin(), annexB.end());
        }
        ASSERT_TRUE(exact.IsDataComplete());
        std::unique_ptr<StreamFrameVideo> out = Convert(exact);
        if (extra == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(Bits(*out), expected);
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }

    VideoRtpFrame small;
    small.InsertOneRtpPacket(H264(At(1, true), {0x41, 1, 2, 3, 4, 5, 6, 7}).get());
    uint8_t out[12] = {};
    uint32_t flags = 0;
    // Eight payload bytes and a four-byte start code need 12. One byte less gives 0 instead of a
    // partial write count, and the return value is the number of bytes written.
    EXPECT_EQ(small.ConvertH264(out, 11, &flags), 0);
    EXPECT_EQ(small.ConvertH264(out, 12, &flags), 12);
    // Four bytes or fewer make no frame.
    VideoRtpFrame empty;
    empty.InsertOneRtpPacket(H264(At(1, true), {}).get());
    EXPECT_EQ(Convert(empty), nullptr);
}

}  // namespace
