/*
 * Checks how RTP packets are filled, parsed, copied and swapped for H.264, HEVC and Opus. Rtp
 * builds a packet in memory; Classify stores it with a trailer and parses it, and the getters then
 * show the packet type, NAL type and slice flags that came out. Parsing works on the last fill, so
 * each scenario fills first and a refill replaces the old classification.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/rtp/rtp_packet.h"

namespace Plexa {
namespace {

// Puts a 12-byte header (version 2, sequence number 16, timestamp 3000, SSRC 1) before the
// payload. The padding argument only sets the header bit, so the caller must end the payload with
// the padding count.
std::vector<uint8_t> Rtp(uint8_t pt, const std::vector<uint8_t>& payload, bool padding = false) {
    std::vector<uint8_t> p = {
        static_cast<uint8_t>(padding ? 0xA0 : 0x80), pt, 0x00, 0x10, 0, 0, 0x0B, 0xB8, 0, 0, 0, 1};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Stores the packet the way the receive path does: RTP bytes plus the 16-byte trailer.
template <typename Packet>
int Classify(Packet& packet, const std::vector<uint8_t>& rtp) {
    std::vector<uint8_t> stored(rtp);
    // The trailer is zero-filled, and CopyFrame gets the RTP length separately so that the trailer
    // is not counted as payload.
    stored.resize(rtp.size() + kRtpPacketTrailerSize);
    packet.CopyFrame(1, stored.data(), static_cast<int>(stored.size()),
                     static_cast<int>(rtp.size()), true);
    return packet.ParseHeader();
}

// Expected values after one parse. A nalType of -1 means none was found; packetType 1 covers
// single NAL units and also payloads that yield no type, such as padding or FEC.
struct H264Case {
    const char* name;
    std::vector<uint8_t> rtp;
    int result;
    int packetType;
    int nalType;
    bool start;
    bool end;
    bool fec;
};

TEST(RtpPacketTest, H264Classification) {
    // The low five bits of the first payload byte give the type: 0x7C is 28, and 0x85 after it
    // holds the start bit and type 5. Padding {0x68, 0xCE, 0, 2} drops two bytes and keeps type 8,
    // while a count of 9 exceeds the payload and fails. Payload type 98 adds a leading byte: 127
    // leads to media, 101 to FEC, 100 to an error.
    const std::vector<H264Case> cases = {
        {"single idr", Rtp(96, {0x65, 0x88}), 0, 1, 5, false, false, false},
        {"single slice", Rtp(96, {0x41, 0x9a}), 0, 1, 1, false, false, false},
        {"stap-a sps", Rtp(96, {0x78, 0x00, 0x05, 0x67, 0x42}), 0, 24, 7, false, false, false},
        {"fu-a start idr", Rtp(96, {0x7C, 0x85, 0xAA}), 0, 28, 5, true, false, false},
        {"fu-a end slice", Rtp(96, {0x5C, 0x41, 0xAA}), 0, 28, 1, false, true, false},
        {"padding only", Rtp(96, {0, 0, 3}, true), 0, 1, -1, false, false, false},
        {"padded single", Rtp(96, {0x68, 0xCE, 0, 2}, true), 0, 1, 8, false, false, false},
        {"padding too long", Rtp(96, {0x68, 9}, true), -1, 1, -1, false, false, false},
        {"red fec", Rtp(98, {101, 0x65}), 0, 1, -1, false, false, true},
        {"red media", Rtp(98, {127, 0x66}), 0, 1, 6, false, false, false},
        {"red unknown", Rtp(98, {100, 0x65}), -1, 1, -1, false, false, false},
        {"red empty", Rtp(98, {127}), -1, 1, -1, false, false, false},
        {"stap-b", Rtp(96, {0x79, 0, 0}), -2, 25, -1, false, false, false},
        {"fu-b", Rtp(96, {0x7D, 0x85}), -2, 29, -1, false, false, false},
        {"fu-a short", Rtp(96, {0x7C}), -1, 28, -1, false, false, false},
        {"stap-a short", Rtp(96, {0x78, 0x00, 0x05}), -1, 24, -1, false, false, false},
        {"red fu-a short", Rtp(98, {127, 0x7C}), -1, 28, -1, false, false, false},
        {"empty", Rtp(96, {}), -1, 1, -1, false, false, false},
    };
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFrameH264RtpPacket packet;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Classify(packet, c.rtp), c.result);
        // Ends the capture even though the text is dropped, because the next case starts a new
        // one.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(packet.GetRtpPacketType(), c.packetType);
        EXPECT_EQ(packet.GetNaluType(), c.nalType);
        EXPECT_EQ(packet.GetHeader().mSliceStartFlag, c.start);
        EXPECT_EQ(packet.GetHeader().mSliceEndFlag, c.end);
        EXPECT_EQ(packet.IsFecPkt(), c.fec);
        // Twelve bytes are the bare header, so cases ending in -1 or -2 still count as parsed if
        // they carry payload.
        EXPECT_EQ(packet.HadParseHeader(), c.rtp.size() > 12);
    }
}

TEST(RtpPacketTest, EmptyPayloadMessageAndTrailerCheck) {
    StreamFrameH264RtpPacket packet;
    const std::vector<uint8_t> header = Rtp(96, {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(Classify(packet, header), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "payload is empty headerSize 12 length 12\n"
              "StreamFrameH264RtpPacket failed to ParserHeader ret -1");

    // Filled without the trailer: classification still runs, after the print.
    const std::vector<uint8_t> rtp = Rtp(96, {0x65});
    // Equal lengths leave no room for the trailer.
    packet.CopyFrame(1, rtp.data(), static_cast<int>(rtp.size()), static_cast<int>(rtp.size()),
                     true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(packet.ParseHeader(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ASSERT FAIL ParseHeader:"),
              std::string::npos);
    EXPECT_EQ(packet.GetNaluType(), 5);
}

TEST(RtpPacketTest, HevcClassification) {
    struct Case {
        std::vector<uint8_t> rtp;
        int result;
        int packetType;
        int nalType;
        bool start;
        bool end;
    };
    // The type is bits 1 to 6 of the first byte: 0x62 gives 49, a fragment whose third byte 0x93
    // holds the start bit and type 19. 0x40 gives 32, a single unit reported as packet type 101. A
    // fragment lacking its third byte leaves type 1, whereas the short H.264 one reports 28.
    const std::vector<Case> cases = {
        {Rtp(97, {0x62, 0x01, 0x93, 0xAA}), 0, 49, 19, true, false},
        {Rtp(97, {0x62, 0x01, 0x53}), 0, 49, 19, false, true},
        {Rtp(97, {0x60, 0x01, 0x00}), 0, 48, -1, false, false},
        {Rtp(97, {0x64, 0x01}), 0, 50, -1, false, false},
        {Rtp(97, {0x40, 0x01, 0x0C}), 0, 101, 32, false, false},
        {Rtp(97, {0x26}), 0, 101, 19, false, false},
        {Rtp(97, {0x62, 0x01}), -1, 1, -1, false, false},
        {Rtp(97, {0x62}), -1, 1, -1, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        StreamFrameHEVCRtpPacket packet;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Classify(packet, c.rtp), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(packet.GetRtpPacketType(), c.packetType);
        EXPECT_EQ(packet.GetNaluType(), c.nalType);
        EXPECT_EQ(packet.GetHeader().mSliceStartFlag, c.start);
        EXPECT_EQ(packet.GetHeader().mSliceEndFlag, c.end);
    }
}

TEST(RtpPacketTest, FillingRules) {
    const std::vector<uint8_t> rtp = Rtp(111, {1, 2, 3});
    StreamFrameOpusRtpPacket audio;
    // A padded length of 10 cannot hold 15 bytes of RTP, so the fill is refused and the packet
    // stays empty.
    audio.CopyFrame(5, rtp.data(), 10, 15, 40, true);
    EXPECT_EQ(audio.GetBuffer(), nullptr);
    EXPECT_EQ(audio.GetLength(), 0);

    // The source holds 15 bytes while the padded length is 31, so this relies on only the first 15
    // being read.
    audio.CopyFrame(5, rtp.data(), static_cast<int>(rtp.size()) + 16, static_cast<int>(rtp.size()),
                    40, false);
    EXPECT_EQ(audio.GetLength(), 15);
    EXPECT_EQ(audio.GetPaddedLength(), 31);
    EXPECT_EQ(audio.GetUid(), 5u);
    EXPECT_EQ(audio.GetPts(), 40);
    EXPECT_EQ(std::memcmp(audio.GetBuffer(), rtp.data(), rtp.size()), 0);
    ASSERT_EQ(audio.ParseHeader(), 0);
    EXPECT_EQ(audio.GetHeader().mPayloadType, 111);

    uint8_t* const kept = audio.GetBuffer();
    // The 20 bytes fit where 31 did, so the refill must keep the same buffer.
    audio.CopyFrame(6, rtp.data(), 20, 13, 0, false);
    EXPECT_EQ(audio.GetBuffer(), kept);

    // Shorter than a header, and the top two bits of 0x40 give version 1 instead of 2.
    const std::vector<uint8_t> broken = {0x40, 0, 0};
    audio.CopyFrame(6, broken.data(), 3, 3, 0, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(audio.ParseHeader(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed to parse header ret -1\n"),
              std::string::npos);
}

TEST(RtpPacketTest, CopyAndSwapCarryClassification) {
    StreamFrameH264RtpPacket source;
    ASSERT_EQ(Classify(source, Rtp(96, {0x7C, 0x85, 0xAA})), 0);
    // 70000 needs more than 16 bits and 2^33 more than 32, so narrowing either value in the copy
    // would show.
    source.SetUnwrappedSeqnr(70000);
    source.SetUnwrappedTs(1ULL << 33);

    StreamFrameH264RtpPacket copy;
    copy.CopyFrame(&source);
    EXPECT_NE(copy.GetBuffer(), source.GetBuffer());
    EXPECT_EQ(copy.GetLength(), source.GetLength());
    EXPECT_EQ(copy.GetPaddedLength(), source.GetPaddedLength());
    EXPECT_EQ(std::memcmp(copy.GetBuffer(), source.GetBuffer(), source.GetPaddedLength()), 0);
    EXPECT_EQ(copy.GetNaluType(), 5);
    EXPECT_EQ(copy.GetRtpPacketType(), 28);
    EXPECT_TRUE(copy.HadParseHeader());
    EXPECT_TRUE(copy.GetHeader().mSliceStartFlag);
    EXPECT_EQ(copy.GetUnwrappedSeqnr(), 70000u);
    EXPECT_EQ(copy.GetUnwrappedTs(), 1ULL << 33);
    EXPECT_EQ(copy.GetUid(), 1u);

    StreamFrameH264RtpPacket fec;
    ASSERT_EQ(Classify(fec, Rtp(98, {101, 0})), 0);
    // The swap exchanges the classification too: the FU-A state must turn up in fec without
    // another parse.
    copy.SwapFrame(&fec);
    EXPECT_TRUE(copy.IsFecPkt());
    EXPECT_EQ(copy.GetNaluType(), -1);
    EXPECT_FALSE(fec.IsFecPkt());
    EXPECT_EQ(fec.GetNaluType(), 5);
    EXPECT_EQ(fec.GetRtpPacketType(), 28);

    // A refilled packet is classified afresh.
    const std::vector<uint8_t> single = Rtp(96, {0x41});
    ASSERT_EQ(Classify(copy, single), 0);
    EXPECT_FALSE(copy.IsFecPkt());
    EXPECT_EQ(copy.GetNaluType(), 1);

    copy.CopyFrame(&copy);
    EXPECT_EQ(copy.GetNaluType(), 1);
}

}  // namespace
}  // namespace Plexa
