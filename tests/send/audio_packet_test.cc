/*
 * Checks the exact bytes WriteAudioRtpPacket produces, the payloads it refuses and the AAC lookup
 * helpers. Packet tests fill an AudioPacketFormat, pass it through Write and compare the returned
 * bytes or their count. Two of them also parse the packet with Plexa::RTPHeader, which holds
 * writer and parser to one layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/rtp/rtp_header.h"
#include "send/aac_helpers.h"
#include "send/audio_sender.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {
namespace {

// An empty result stands for a refused packet, since a return of zero or less becomes size 0;
// otherwise the size is the byte count written.
std::vector<uint8_t> Write(const AudioPacketFormat& f, const std::vector<uint8_t>& payload,
                           int capacity = kAudioPacketCapacity) {
    std::vector<uint8_t> out(capacity);
    const int n = WriteAudioRtpPacket(f, 0x1234, 0xA0B0C0D0, payload.data(),
                                      static_cast<int>(payload.size()), out.data(), capacity);
    out.resize(n > 0 ? n : 0);
    return out;
}

TEST(AudioPacketTest, OpusHeaderWithoutExtensionIsExact) {
    AudioPacketFormat f;
    f.codec = brix::kRtcpAppAudioCodecOpus;
    f.payloadType = 99;
    f.ssrc = 0x12345678;
    const auto p = Write(f, {1, 2, 3});
    const std::vector<uint8_t> expect = {0x80, 99,   0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0,
                                         0x12, 0x34, 0x56, 0x78, 1,    2,    3};
    EXPECT_EQ(p, expect);
    Plexa::RTPHeader h;
    ASSERT_EQ(h.ParseHeader(p.data(), static_cast<int>(p.size())), 0);
    EXPECT_EQ(h.mPayloadType, 99);
    EXPECT_FALSE(h.mMarkerBit);
    EXPECT_EQ(h.mSequenceNumber, 0x1234);
    EXPECT_EQ(h.mOriginTs, 0xA0B0C0D0u);
    EXPECT_EQ(h.mSsrc, 0x12345678u);
    EXPECT_EQ(h.mNormalHeaderLength, 12);
}

TEST(AudioPacketTest, TransportSequenceExtensionIsOneWordAtByte12) {
    AudioPacketFormat f;
    f.codec = brix::kRtcpAppAudioCodecG722;
    f.payloadType = 9;
    f.withTransportSequence = true;
    auto p = Write(f, {0xAA});
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(p[0], 0x90);
    // 0xBEDE announces one-byte extension elements and 0x0001 a length of one 32-bit word. 0x51 is
    // ID 5 with length field 1, which means two data bytes; the last byte pads the word.
    const std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 20), ext);
    EXPECT_EQ(p[20], 0xAA);
    // The number goes in as zero, so it can be filled in place afterwards without moving the
    // payload.
    p[kAudioTsnFieldPos] = 0x01;
    p[kAudioTsnFieldPos + 1] = 0x02;
    Plexa::RTPHeader h;
    ASSERT_EQ(h.ParseHeader(p.data(), static_cast<int>(p.size())), 0);
    EXPECT_EQ(h.mExtensionHeaderType, 1);
    EXPECT_TRUE(h.mHaveTransportSequence);
    EXPECT_EQ(h.mTransportSequenceNumber, 0x0102);
}

TEST(AudioPacketTest, AacGetsAnExactAdtsHeader) {
    AudioPacketFormat f;
    f.codec = brix::kRtcpAppAudioCodecAAC;
    f.aacProfile = 1;
    f.sampleRate = 44100;
    f.channels = 2;
    const std::vector<uint8_t> payload(200, 0x11);
    const auto p = Write(f, payload);
    ASSERT_EQ(p.size(), 12u + 7 + 200);
    const int len = 207;
    // The length includes the 7 header bytes: 207 turns bytes 3 to 5 into 0x80, 0x19 and 0xFF, and
    // byte 2 comes to 0x50.
    const std::vector<uint8_t> adts = {0xFF,
                                       0xF1,
                                       static_cast<uint8_t>(1 * 64 + 4 * 4 + 2 / 4),
                                       static_cast<uint8_t>((2 % 4) * 64 + len / 2048),
                                       static_cast<uint8_t>((len % 2048) / 8),
                                       static_cast<uint8_t>((len % 8) * 32 + 0x1F),
                                       0xFC};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 19), adts);
    EXPECT_EQ(p[19], 0x11);
}

TEST(AudioPacketTest, AacWithSyncWordOrOneByteGetsNoAdts) {
    AudioPacketFormat f;
    f.codec = brix::kRtcpAppAudioCodecAAC;
    EXPECT_EQ(Write(f, {0xFF, 0xF1, 0x50, 0x80}).size(), 12u + 4);
    EXPECT_EQ(Write(f, {0x42}).size(), 12u + 1);
    // 0xFF 0xEF misses the 12-bit sync word by one bit, so this payload counts as raw AAC and
    // gains the 7 bytes.
    EXPECT_EQ(Write(f, {0xFF, 0xEF, 0x00}).size(), 12u + 7 + 3);
}

TEST(AudioPacketTest, PayloadThatDoesNotFitIsRefused) {
    AudioPacketFormat f;
    f.codec = brix::kRtcpAppAudioCodecOpus;
    // 12 + 88 fills the buffer exactly; one byte more yields nothing, not a cut packet.
    EXPECT_TRUE(Write(f, std::vector<uint8_t>(88, 1), 100).size() == 100u);
    EXPECT_TRUE(Write(f, std::vector<uint8_t>(89, 1), 100).empty());
    f.codec = brix::kRtcpAppAudioCodecAAC;
    // The 13-bit ADTS frame length cannot hold it even with room in the buffer.
    EXPECT_TRUE(Write(f, std::vector<uint8_t>(8190, 1), 9000).empty());
}

TEST(AudioPacketTest, AacHelpers) {
    EXPECT_EQ(aac_profile_to_object_type(1), 2);
    // A rate outside the table, such as 44000, gives 15 and is not rounded to a neighbour.
    const struct {
        int rate;
        int index;
    } rates[] = {{96000, 0}, {48000, 3}, {44100, 4}, {16000, 8}, {7350, 12}, {44000, 15}};
    for (const auto& r : rates) {
        EXPECT_EQ(aac_sample_rate_to_freq_index(r.rate), r.index) << r.rate;
    }
    // Eight channels map to configuration 7, while counts of 7 and 9 have none and give 0.
    const int configs[][2] = {{0, 0}, {1, 1}, {6, 6}, {7, 0}, {8, 7}, {9, 0}};
    for (const auto& c : configs) {
        EXPECT_EQ(aac_channels_to_config(c[0]), c[1]) << c[0];
    }
}

}  // namespace
}  // namespace vexqorm
