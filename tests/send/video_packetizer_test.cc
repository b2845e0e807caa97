/*
 * Feeds hand-built Annex B frames to VideoPacketizer and checks the RTP packets it hands to its
 * callback, both byte by byte and after putting them together again. A test takes a Harness, sets
 * codec or flags on its packetizer, calls ProcessVideoFrame with a frame made by Nal and AnnexB,
 * and then reads Harness::packets in the order sent. The callback has run for the whole frame by
 * the time ProcessVideoFrame returns, so nothing waits. Sums that use a bare 12 for the RTP header
 * hold because pts equals dts there, the delay is empty and no transport sequence is asked for.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "base/database.h"
#include "base/engine_service.h"
#include "media/rtp/rtp_header.h"
#include "osal/osal.h"
#include "receive/video_jitter_buffer.h"
#include "send/video_packetizer.h"
#include "session/av_sync.h"
#include "signalling/wire/media_params.h"
#include "support/bitstream_fixtures.h"
#include "support/rtp_packet_builders.h"
#include "support/rtp_reassembly.h"

namespace vexqorm {
namespace {

// One packet as the callback saw it, with its bytes copied out so that the checks can read them
// after the callback has returned.
struct Captured {
    std::vector<uint8_t> bytes;
    int payloadLength;
    int64_t tsnPos;
    Plexa::PusherDelay delay;
};

// The callback holds this Harness by address, so it must stay where it was made: a copy's
// packetizer would still push into the first one's packets. packets comes before packetizer, so it
// is destroyed after the object that writes to it.
struct Harness {
    std::vector<Captured> packets;
    VideoPacketizer packetizer{[this](const VideoPacketOut& p) {
        packets.push_back(
            {std::vector<uint8_t>(p.data, p.data + p.size), p.payloadLength, p.tsnPos, p.delay});
    }};
};

// Builds a unit of total bytes, header included. From index 2 on the pattern i * 7 + 1 replaces
// what resize put there, so fill shows only below index 2, after a one-byte header. A total
// smaller than the header cuts it.
std::vector<uint8_t> Nal(std::vector<uint8_t> header, int total, uint8_t fill = 0x5A) {
    header.resize(total, fill);
    for (int i = 2; i < total; ++i) {
        header[i] = static_cast<uint8_t>(i * 7 + 1);  // never forms a start code
        // At i = 73 the pattern gives 512, which is 0 in a byte. It becomes 1, so no byte from
        // index 2 on can be taken for part of a start code.
        if (header[i] == 0) {
            header[i] = 1;
        }
    }
    return header;
}

// Puts a 4-byte start code before each unit and escapes nothing, so the units passed in must not
// hold a start code of their own.
std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nals) {
    std::vector<uint8_t> out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

Plexa::RTPHeader Parse(const Captured& c) {
    Plexa::RTPHeader h;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed parse is
    // reported and the test goes on with h as it stands.
    EXPECT_EQ(h.ParseHeader(c.bytes.data(), static_cast<int>(c.bytes.size())), 0);
    return h;
}

TEST(VideoPacketizerTest, SingleUnitLimitAndFuASplit) {
    Harness h;
    // 1008 bytes is the largest unit sent whole. The temporary vector lives until the end of this
    // statement, so its pointer holds for the call; the 4 is the start code.
    h.packetizer.ProcessVideoFrame(AnnexB({Nal({0x65, 0x88}, 1008)}).data(), 4 + 1008, 10, 10, 1,
                                   {});
    ASSERT_EQ(h.packets.size(), 1u);
    EXPECT_EQ(h.packets[0].bytes.size(), 12u + 1008);
    EXPECT_EQ(h.packets[0].bytes[0], 0x80);
    // Marker bit and payload type 100: the frame's one packet is also its last.
    EXPECT_EQ(h.packets[0].bytes[1], 0x80 | 100);

    Harness f;
    // One byte more and the unit is split. Its 1-byte header is folded into the two FU-A bytes,
    // which leaves 1008 bytes, 504 for each packet.
    const auto frame = AnnexB({Nal({0x65, 0x88}, 1009)});
    f.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 10, 10, 1, {});
    ASSERT_EQ(f.packets.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto& b = f.packets[i].bytes;
        ASSERT_EQ(b.size(), 12u + 2 + 504);
        EXPECT_EQ(f.packets[i].payloadLength, 506);
        // The indicator keeps the top three bits of 0x65 and takes type 28, giving 0x7C. The byte
        // after it holds the old type 5 with the start bit, 0x85, and in the second packet with
        // the end bit, 0x45.
        EXPECT_EQ(b[12], (0x65 & 0xE0) | 28);
        EXPECT_EQ(b[13], (0x65 & 0x1F) | (i == 0 ? 0x80 : 0x40));
        EXPECT_EQ((b[1] & 0x80) != 0, i == 1);
        EXPECT_EQ((b[2] << 8) | b[3], i);
    }
    EXPECT_EQ(vextest::ReassembleAnnexB(f.packets, false), frame);
}

TEST(VideoPacketizerTest, FragmentsNeverExceedAThousandBytes) {
    // nal includes the 2-byte H.265 header, which is not part of the fragments: 3001 leaves 2999
    // bytes and fits three packets, 3003 leaves 3001 and needs a fourth.
    const struct {
        int nal;
        int fragments;
    } cases[] = {{2501, 3}, {3001, 3}, {3003, 4}, {10002, 10}};
    for (const auto& c : cases) {
        Harness h;
        h.packetizer.SetCodec(brix::kRtcpAppVideoCodecH265);
        const auto frame = AnnexB({Nal({0x26, 0x01}, c.nal)});
        h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 1, {});
        ASSERT_EQ(static_cast<int>(h.packets.size()), c.fragments) << c.nal;
        int total = 0;
        for (const auto& p : h.packets) {
            // Behind the RTP header come the 2-byte payload header and the 1-byte FU header.
            const int fragment = static_cast<int>(p.bytes.size()) - 12 - 3;
            EXPECT_LE(fragment, 1000);
            total += fragment;
            // 0x26 is type 19 shifted left by one. The payload header carries type 49 instead,
            // which makes the byte 0x62, and the real type moves to the low six bits of the FU
            // header.
            EXPECT_EQ(p.bytes[12], (0x26 & 0x81) | 0x62);
            EXPECT_EQ(p.bytes[13], 0x01);
            EXPECT_EQ(p.bytes[14] & 0x3F, 19);
        }
        EXPECT_EQ(total, c.nal - 2);
        EXPECT_EQ(vextest::ReassembleAnnexB(h.packets, true), frame);
    }
    // 2499 bytes divide evenly by three, so all fragments are 833 bytes, not two full ones and a
    // short rest.
    Harness h;
    h.packetizer.SetCodec(brix::kRtcpAppVideoCodecH265);
    const auto frame = AnnexB({Nal({0x26, 0x01}, 2501)});
    h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 1, {});
    for (const auto& p : h.packets) {
        EXPECT_EQ(p.bytes.size(), 12u + 3 + 833);
    }
}

TEST(VideoPacketizerTest, FragmentSizesKeepTheRemainderOnTheLast) {
    // Payload bytes after the NAL header -> the fragment sizes in order. Only where the
    // remainder would push the last fragment over 1000 bytes is it spread over the first ones.
    const struct {
        // 2999 bytes in three packets give 999 each with 2 left over; 1001 on the last would be
        // too many, so the first two take one more each. 3001 in four give 750 each, and the 1
        // left over still fits the last.
        int payload;
        std::vector<int> sizes;
    } cases[] = {
        {1008, {504, 504}},           {1009, {504, 505}},
        {2000, {1000, 1000}},         {2999, {1000, 1000, 999}},
        {3001, {750, 750, 750, 751}}, {100000, std::vector<int>(100, 1000)},
    };
    for (const auto& c : cases) {
        for (int codec : {brix::kRtcpAppVideoCodecH264, brix::kRtcpAppVideoCodecH265}) {
            Harness h;
            h.packetizer.SetCodec(codec);
            // The NAL header is added on top of the payload size, so one table of sizes serves
            // both codecs.
            const int nalHeader = codec == brix::kRtcpAppVideoCodecH265 ? 2 : 1;
            const auto frame = AnnexB(
                {Nal(codec == brix::kRtcpAppVideoCodecH265 ? std::vector<uint8_t>{0x26, 0x01}
                                                           : std::vector<uint8_t>{0x65, 0x88},
                     c.payload + nalHeader)});
            h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 1,
                                           {});
            std::vector<int> sizes;
            for (const auto& p : h.packets) {
                // Fragment headers take one byte more than the NAL header they replace: 2 bytes
                // for H.264, 3 for H.265.
                sizes.push_back(static_cast<int>(p.bytes.size()) - 12 - nalHeader - 1);
            }
            EXPECT_EQ(sizes, c.sizes) << "payload " << c.payload << " codec " << codec;
            EXPECT_EQ(vextest::ReassembleAnnexB(h.packets, codec == brix::kRtcpAppVideoCodecH265),
                      frame);
        }
    }
}

TEST(VideoPacketizerTest, HeaderOnlyUnitEndingAFrameCarriesTheMarker) {
    // End of sequence and end of stream (H.264 10, 11), end of sequence and end of bitstream
    // (H.265 36, 37): a unit that is only its header still goes out as a packet.
    const struct {
        int codec;
        std::vector<uint8_t> header;
    } cases[] = {
        {brix::kRtcpAppVideoCodecH264, {0x0A}},
        {brix::kRtcpAppVideoCodecH264, {0x0B}},
        {brix::kRtcpAppVideoCodecH265, {36 << 1, 0x01}},
        {brix::kRtcpAppVideoCodecH265, {37 << 1, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.header[0]));
        const bool h265 = c.codec == brix::kRtcpAppVideoCodecH265;
        Harness h;
        h.packetizer.SetCodec(c.codec);
        // 1500 bytes are split in two, so the header-only unit is the third packet.
        const auto slice = h265 ? Nal({0x26, 0x01}, 1500) : Nal({0x65, 0x88}, 1500);
        const auto frame = AnnexB({slice, c.header});
        h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 1000, 1000, 1,
                                       {});
        ASSERT_EQ(h.packets.size(), 3u);
        const Captured& last = h.packets.back();
        // The marker has to be on this packet however small it is; on the slice's last fragment it
        // would end the frame before its last unit.
        EXPECT_EQ(Parse(last).mMarkerBit, true);
        EXPECT_EQ(std::vector<uint8_t>(last.bytes.begin() + 12, last.bytes.end()), c.header);
        EXPECT_EQ(last.payloadLength, static_cast<int>(c.header.size()));

        // The receive side finds the frame complete at once, without waiting for its time-out.
        Plexa::DatabaseManager store;
        // store, ctx and sync are declared before the jitter buffer that is built on their
        // addresses, so they outlive it.
        db_create(&store, 0);
        db_create(&store, 10);
        EngineServiceContext ctx{"packetizer"};
        ctx.SetUserData(&store);
        AVSync sync{nullptr, nullptr, false};
        Plexa::VideoJitterBuffer vjb{&sync, &ctx, 10};
        vjb.Config(true, 500, "live");
        const vextest::VideoCodec codec =
            h265 ? vextest::VideoCodec::kHevc : vextest::VideoCodec::kH264;
        for (const Captured& p : h.packets) {
            // Sequence numbers start at 0 on the sending side; adding one keeps them consecutive.
            // 90000 is the presentation time of 1000 ms at 90 ticks per millisecond.
            const auto received =
                vextest::MakeReceivedPacket(codec, p.bytes, Parse(p).mSequenceNumber + 1, 90000);
            vjb.QueueOneRtpPacket(received.get(), OS_GetTickCount());
        }
        int64_t buffered = -1;
        std::unique_ptr<Plexa::StreamFrameVideo> out(vjb.Process(buffered));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->GetFlag() & Plexa::kVideoFlagIncomplete, 0u);
        std::vector<uint8_t> tail = {0, 0, 0, 1};
        tail.insert(tail.end(), c.header.begin(), c.header.end());
        // Guards the pointer arithmetic below, which would start in front of the frame's bytes if
        // the frame were shorter than tail.
        ASSERT_GE(out->mSize, static_cast<int>(tail.size()));
        EXPECT_EQ(
            std::vector<uint8_t>(out->Bits() + out->mSize - tail.size(), out->Bits() + out->mSize),
            tail);
    }
}

TEST(VideoPacketizerTest, ExtensionElementsInOrder) {
    Harness h;
    h.packetizer.SetTransportSequence(true);
    Plexa::PusherDelay delay;
    delay.stamp1 = 1000;
    delay.stamp2 = 1010;
    delay.enterTick = 1020;
    const auto frame = AnnexB({Nal({0x65, 0x88}, 50)});
    h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 140, 100, 1,
                                   delay);
    ASSERT_EQ(h.packets.size(), 1u);
    const auto& b = h.packets[0].bytes;
    // A one-byte-header extension of three 32-bit words. 0x51 is id 5 with two bytes, then one
    // byte of padding. 0xC2 is id 12 with three bytes that hold 140 - 100 = 40. 0xE1 is id 14 with
    // two bytes that hold 100, and a padding byte fills the word.
    const std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x03, 0x51, 0x00, 0x00, 0x00,
                                      0xC2, 0x00, 0x00, 40,   0xE1, 0x00, 100,  0x00};
    EXPECT_EQ(b[0], 0x90);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 28), ext);
    // 12 bytes of RTP header, 4 of extension header and the element's own first byte come before
    // the transport sequence value, which leaves the packetizer as two zeros.
    EXPECT_EQ(h.packets[0].tsnPos, 17);
    EXPECT_EQ(h.packets[0].delay.stamp1, 1000);
    const auto parsed = Parse(h.packets[0]);
    EXPECT_TRUE(parsed.mHaveCts);
    EXPECT_EQ(parsed.mCts, 40);
    EXPECT_TRUE(parsed.mHaveGlobalDelay);
    EXPECT_EQ(parsed.mGlobalDelay, 100);
    EXPECT_EQ(parsed.mOriginTs, 140u * 90);
}

// Any int64 presentation time is taken: the timestamp is the low 32 bits of pts x 90 wrapped
// modulo 2^64, and the composition offset the low bits of pts - dts wrapped the same way.
TEST(VideoPacketizerTest, ExtremePresentationTimesWrapIntoTheTimestamp) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t pts;
        int64_t dts;
        uint32_t timestamp;
        int cts;  // 0: no composition element
    };
    // In the overflow row, kMax leaves 7 when divided by 90, so the next multiple is kMax + 83 =
    // 2^63 + 82, and its low 32 bits are 82.
    const Case cases[] = {
        {140, 100, 12600, 40},
        {-1, -1, 4294967206u, 0},               // 2^32 - 90
        {47721859, 47721859, 14, 0},            // 4294967310 wraps past 2^32
        {kMax, kMax - 40, 4294967206u, 40},     // (2^63 - 1) x 90 = -90 modulo 2^64
        {kMin, kMin, 0, 0},                     // -2^63 x 90 = 0 modulo 2^64
        {kMax / 90 + 1, kMax / 90 + 1, 82, 0},  // the first pts whose product overflows
        {kMin, kMax, 0, 1},                     // pts - dts = 1 modulo 2^64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pts);
        Harness h;
        const auto frame = AnnexB({Nal({0x65, 0x88}, 50)});
        h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), c.pts, c.dts,
                                       1, {});
        ASSERT_EQ(h.packets.size(), 1u);
        const auto parsed = Parse(h.packets[0]);
        EXPECT_EQ(parsed.mOriginTs, c.timestamp);
        EXPECT_EQ(parsed.mHaveCts, c.cts != 0);
        if (c.cts != 0) {
            EXPECT_EQ(parsed.mCts, c.cts);
        }
    }
}

TEST(VideoPacketizerTest, FragmentsCarryCtsFirstAndDelayLast) {
    Harness h;
    Plexa::PusherDelay delay;
    delay.stamp1 = 5;
    const auto frame = AnnexB({Nal({0x65, 0x88}, 2100)});
    // 2099 bytes after the NAL header make three fragments, enough to have a middle one.
    h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 40, 0, 1, delay);
    ASSERT_EQ(h.packets.size(), 3u);
    const auto first = Parse(h.packets[0]);
    const auto middle = Parse(h.packets[1]);
    const auto last = Parse(h.packets[2]);
    EXPECT_TRUE(first.mHaveCts);
    EXPECT_FALSE(first.mHaveGlobalDelay);
    // With neither element to carry, the middle packet goes out without an extension header at
    // all.
    EXPECT_FALSE(middle.mHaveExtensionHeader);
    EXPECT_TRUE(last.mHaveGlobalDelay);
    EXPECT_FALSE(last.mHaveCts);
    // The delay given to the callback follows the element: the stamps come with the last packet,
    // while the first has zero.
    EXPECT_EQ(h.packets[0].delay.stamp1, 0);
    EXPECT_EQ(h.packets[2].delay.stamp1, 5);
}

TEST(VideoPacketizerTest, FixtureFramesRoundTrip) {
    const std::vector<uint8_t> sps264(
        vextest::kH264Sps1920x1080Main,
        vextest::kH264Sps1920x1080Main + vextest::kH264Sps1920x1080MainSize);
    const std::vector<uint8_t> pps264(
        vextest::kH264Pps1920x1080Main,
        vextest::kH264Pps1920x1080Main + vextest::kH264Pps1920x1080MainSize);
    const std::vector<uint8_t> vps265(
        vextest::kH265Vps1280x720Main,
        vextest::kH265Vps1280x720Main + vextest::kH265Vps1280x720MainSize);
    const std::vector<uint8_t> sps265(
        vextest::kH265Sps1280x720Main,
        vextest::kH265Sps1280x720Main + vextest::kH265Sps1280x720MainSize);
    const std::vector<uint8_t> pps265(
        vextest::kH265Pps1280x720Main,
        vextest::kH265Pps1280x720Main + vextest::kH265Pps1280x720MainSize);
    const struct {
        int codec;
        std::vector<std::vector<uint8_t>> nals;
    } cases[] = {
        {brix::kRtcpAppVideoCodecH264, {sps264, pps264, Nal({0x65, 0x88}, 4321)}},
        {brix::kRtcpAppVideoCodecH265,
         {vps265, sps265, pps265, Nal({0x26, 0x01}, 3210), Nal({0x02, 0x01}, 700)}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.packetizer.SetCodec(c.codec);
        h.packetizer.SetSsrc(0xCAFE0001);
        const auto frame = AnnexB(c.nals);
        h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 33, 33, 5, {});
        // At least one unit has to be split, or the test would pass without fragments next to
        // whole units.
        ASSERT_GT(h.packets.size(), c.nals.size());
        for (size_t i = 0; i < h.packets.size(); ++i) {
            const auto hdr = Parse(h.packets[i]);
            EXPECT_EQ(hdr.mSsrc, 0xCAFE0001u);
            // Numbers run on from unit to unit, and the marker is set once for the frame, not once
            // for each unit.
            EXPECT_EQ(hdr.mSequenceNumber, static_cast<int>(i));
            EXPECT_EQ(hdr.mMarkerBit, i + 1 == h.packets.size());
            // One bound for both kinds of packet: a whole unit may take 1008 bytes, a fragment
            // 1000 plus its 2 or 3 header bytes.
            EXPECT_LE(h.packets[i].bytes.size() - 12, 1008u);
        }
        EXPECT_EQ(vextest::ReassembleAnnexB(h.packets, c.codec == brix::kRtcpAppVideoCodecH265),
                  frame)
            << "codec " << c.codec;
    }
}

// The zero bytes in front of a start code belong to it: a unit sent keeps its own bytes only,
// whether a 3-byte or a 4-byte code or extra zero bytes follow it.
TEST(VideoPacketizerTest, UnitsLeaveWithoutTheZerosOfTheNextStartCode) {
    const auto sps = Nal({0x67, 0x42}, 20);
    const auto pps = Nal({0x68, 0xCE}, 6);
    const auto idr = Nal({0x65, 0x88}, 40);
    std::vector<uint8_t> frame = {0, 0, 0, 1};
    frame.insert(frame.end(), sps.begin(), sps.end());
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), pps.begin(), pps.end());
    // Five zeros and a 1: a 3-byte start code with three more zeros in front. Cutting the unit at
    // the 3-byte code alone would send pps with three extra bytes.
    frame.insert(frame.end(), {0, 0, 0, 0, 0, 1});
    frame.insert(frame.end(), idr.begin(), idr.end());
    Harness h;
    h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 1, {});
    ASSERT_EQ(h.packets.size(), 3u);
    const std::vector<uint8_t>* units[] = {&sps, &pps, &idr};
    for (size_t i = 0; i < 3; ++i) {
        const auto hdr = Parse(h.packets[i]);
        const std::vector<uint8_t> payload(
            h.packets[i].bytes.begin() + vextest::RtpHeaderLength(hdr), h.packets[i].bytes.end());
        EXPECT_EQ(payload, *units[i]) << "unit " << i;
    }
    // Reassembly writes 4-byte start codes, so the result is compared with a fresh AnnexB frame, 2
    // bytes shorter than the one sent.
    EXPECT_EQ(vextest::ReassembleAnnexB(h.packets, false), AnnexB({sps, pps, idr}));
}

TEST(VideoPacketizerTest, LargeTrackUsesPayloadType127AndMalformedInput) {
    Harness h;
    h.packetizer.SetLargeTrack(true);
    const auto frame = AnnexB({Nal({0x67, 0x42}, 20), Nal({0x65, 0x88}, 30)});
    h.packetizer.ProcessVideoFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 1, {});
    ASSERT_EQ(h.packets.size(), 2u);
    for (const auto& p : h.packets) {
        // The mask drops the marker bit, which is set on the second packet.
        EXPECT_EQ(p.bytes[1] & 0x7F, 127);
    }
    Harness none;
    // Without a start code there is no unit, so the callback is not called.
    const std::vector<uint8_t> noStart(100, 0x33);
    none.packetizer.ProcessVideoFrame(noStart.data(), 100, 0, 0, 1, {});
    EXPECT_TRUE(none.packets.empty());
    // Leading bytes before a late first start code are not sent.
    Harness late;
    std::vector<uint8_t> lead = {9, 9, 9, 9};
    const auto tail = AnnexB({Nal({0x65, 0x88}, 30)});
    lead.insert(lead.end(), tail.begin(), tail.end());
    late.packetizer.ProcessVideoFrame(lead.data(), static_cast<int>(lead.size()), 0, 0, 1, {});
    ASSERT_EQ(late.packets.size(), 1u);
    EXPECT_EQ(late.packets[0].bytes.size(), 12u + 30);
}

}  // namespace
}  // namespace vexqorm
