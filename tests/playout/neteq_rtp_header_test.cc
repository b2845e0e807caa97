/*
 * Feeds hand-built bytes to RtpHeaderParser and to test::Packet, and checks which fields come out
 * and which inputs are refused. FixedHeader supplies the 12 fixed bytes, and a test appends CSRCs,
 * an extension block, payload or padding to match the bits set in the first byte. Registered
 * extension ids are kept in the parser, so the same bytes can parse differently after a
 * registration changes.
 */
#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "playout/neteq/rtp_header_parser.h"
#include "playout/neteq/rtp_packet.h"

namespace webrtc {
namespace {

// first_byte holds the version, the padding and extension bits and the CSRC count. The second byte
// becomes 0xEF, the marker bit plus payload type 0x6F.
std::vector<uint8_t> FixedHeader(uint8_t first_byte) {
    return {first_byte, 0xE0 | 0x6F, 0x12, 0x34, 0x00, 0x01, 0x02, 0x03, 0xDE, 0xAD, 0xBE, 0xEF};
}

// parser_ and header_ live for a whole test, so registrations last and a later Parse writes over
// earlier results.
class RtpHeaderParserTest : public ::testing::Test {
protected:
    bool Parse(const std::vector<uint8_t>& bytes) {
        return parser_->Parse(bytes.data(), bytes.size(), &header_);
    }

    std::unique_ptr<RtpHeaderParser> parser_{RtpHeaderParser::Create()};
    RTPHeader header_;
};

TEST_F(RtpHeaderParserTest, FixedHeaderFields) {
    std::vector<uint8_t> p = FixedHeader(0x80);
    p.push_back(0xAA);
    ASSERT_TRUE(Parse(p));
    EXPECT_TRUE(header_.marker);
    EXPECT_EQ(0x6F, header_.payload_type);
    EXPECT_EQ(0x1234, header_.sequence_number);
    EXPECT_EQ(0x00010203u, header_.timestamp);
    EXPECT_EQ(0xDEADBEEFu, header_.ssrc);
    EXPECT_EQ(12u, header_.header_length);
    EXPECT_EQ(0u, header_.padding_length);
    EXPECT_EQ(-1, header_.extension.playout_delay.min_ms);
    EXPECT_FALSE(header_.extension.has_audio_level);
}

TEST_F(RtpHeaderParserTest, ShortOrWrongVersionIsInvalid) {
    std::vector<uint8_t> p = FixedHeader(0x80);
    // One byte less than the fixed header. The top two bits of 0x40 and 0xC0 below mean versions 1
    // and 3, and just version 2 is accepted.
    EXPECT_FALSE(parser_->Parse(p.data(), 11, &header_));
    EXPECT_FALSE(Parse(FixedHeader(0x40)));
    EXPECT_FALSE(Parse(FixedHeader(0xC0)));
    EXPECT_FALSE(parser_->Parse(nullptr, 0, &header_));
}

TEST_F(RtpHeaderParserTest, CsrcsAreReadInOrderAndMustFit) {
    // A CSRC count of 2 requires 8 more bytes. Without them the packet is refused; with them the
    // header is 12 + 8 = 20 bytes long.
    std::vector<uint8_t> p = FixedHeader(0x82);
    EXPECT_FALSE(Parse(p));
    const uint8_t csrcs[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
    p.insert(p.end(), csrcs, csrcs + sizeof(csrcs));
    ASSERT_TRUE(Parse(p));
    EXPECT_EQ(20u, header_.header_length);
    EXPECT_EQ(2, header_.num_csrcs);
    EXPECT_EQ(1u, header_.csrcs[0]);
    EXPECT_EQ(0xFFFFFFFEu, header_.csrcs[1]);
}

TEST_F(RtpHeaderParserTest, ExtensionBlockLengthWhateverTheProfileAndElements) {
    for (uint16_t profile : {0xBEDE, 0x1000}) {
        std::vector<uint8_t> p = FixedHeader(0x90);
        const uint8_t ext[] = {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile),
                               0x00, 0x02,
                               // audio level (unregistered), padding, id 15 end marker
                               0x10, 0x85, 0x00, 0xF0, 0x22, 0x33, 0x44, 0x55};
        p.insert(p.end(), ext, ext + sizeof(ext));
        p.push_back(0x01);
        ASSERT_TRUE(Parse(p)) << profile;
        // 12 fixed bytes, 4 of extension header and two words of 4 make 24. The length comes from
        // the word count, so neither the id 15 marker, which ends the elements early, nor the
        // profile changes it.
        EXPECT_EQ(24u, header_.header_length);
        EXPECT_FALSE(header_.extension.has_audio_level);
    }
}

TEST_F(RtpHeaderParserTest, ExtensionPastThePacketIsInvalid) {
    std::vector<uint8_t> p = FixedHeader(0x90);
    EXPECT_FALSE(Parse(p));  // no room for the extension header
    // Announces three words, 12 bytes, but 4 follow. The block below announces 0xFFFF words, or
    // 262140 bytes.
    const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x03, 0x10, 0x01, 0x02, 0x03};
    p.insert(p.end(), ext, ext + sizeof(ext));
    EXPECT_FALSE(Parse(p));
    const uint8_t huge[] = {0xBE, 0xDE, 0xFF, 0xFF};
    // Cuts back to the fixed header, so the next block does not land behind the first one.
    p.resize(12);
    p.insert(p.end(), huge, huge + sizeof(huge));
    EXPECT_FALSE(Parse(p));
}

TEST_F(RtpHeaderParserTest, RegisteredElementsFillTheirFields) {
    ASSERT_TRUE(parser_->RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, 1));
    ASSERT_TRUE(parser_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 2));
    // Id 1 is already taken and 15 is reserved, so both are refused, and id 1 still belongs to the
    // audio level.
    EXPECT_FALSE(parser_->RegisterRtpHeaderExtension(kRtpExtensionVideoRotation, 1));
    EXPECT_FALSE(parser_->RegisterRtpHeaderExtension(kRtpExtensionVideoRotation, 15));
    EXPECT_EQ(1, parser_->GetRtpHeaderExtensionId(kRtpExtensionAudioLevel));
    std::vector<uint8_t> p = FixedHeader(0x90);
    // 0x10 is id 1 with one data byte: 0x85 is the voice bit plus level 5. 0x22 is id 2 with three
    // bytes, as the length field holds one less than the count, and FF FF FE is -2 in signed 24
    // bits. Two zero bytes pad the elements to two words.
    const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x02, 0x10, 0x85, 0x22, 0xFF, 0xFF, 0xFE, 0x00, 0x00};
    p.insert(p.end(), ext, ext + sizeof(ext));
    ASSERT_TRUE(Parse(p));
    EXPECT_TRUE(header_.extension.has_audio_level);
    EXPECT_TRUE(header_.extension.voice_activity);
    EXPECT_EQ(5, header_.extension.audio_level);
    EXPECT_TRUE(header_.extension.has_transmission_time_offset);
    EXPECT_EQ(-2, header_.extension.transmission_time_offset);

    EXPECT_TRUE(parser_->DeregisterRtpHeaderExtension(kRtpExtensionAudioLevel));
    ASSERT_TRUE(Parse(p));
    // header_ still held true from the parse before, so Parse must clear fields that the packet no
    // longer fills.
    EXPECT_FALSE(header_.extension.has_audio_level);
}

TEST(RtpPacketTest, PaddingIsReportedAndKeptInThePayload) {
    std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
    std::vector<uint8_t> bytes = FixedHeader(0xA0);
    const uint8_t tail[] = {0x11, 0x22, 0x00, 0x02};
    bytes.insert(bytes.end(), tail, tail + sizeof(tail));
    std::unique_ptr<uint8_t[]> memory(new uint8_t[bytes.size()]);
    memcpy(memory.get(), bytes.data(), bytes.size());
    // The packet takes over the memory. Of its 16 bytes 12 are header, so the payload length is 4
    // and includes the 2 padding bytes announced by the last byte.
    test::Packet packet(std::move(memory), bytes.size(), bytes.size(), 12.5, *parser);
    ASSERT_TRUE(packet.valid_header());
    EXPECT_EQ(2u, packet.header().padding_length);
    EXPECT_EQ(4u, packet.payload_length_bytes());
    EXPECT_EQ(4u, packet.virtual_payload_length_bytes());
    EXPECT_EQ(0x11, packet.payload()[0]);
    EXPECT_EQ(12.5, packet.time_ms());
}

TEST(RtpPacketTest, InvalidHeaderLeavesNoPayload) {
    std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
    std::unique_ptr<uint8_t[]> memory(new uint8_t[11]());
    // The version is valid, so the length of 11 is what makes the header invalid.
    memory[0] = 0x80;
    test::Packet packet(std::move(memory), 11, 11, 0, *parser);
    EXPECT_FALSE(packet.valid_header());
    EXPECT_EQ(nullptr, packet.payload());
    EXPECT_EQ(0u, packet.payload_length_bytes());
    EXPECT_EQ(0, packet.header().payload_type);
}

// The second byte tells the two apart: 200 and 192 are RTCP packet types, 111 is not. Three bytes
// are too few to decide, even with the same start as sr.
TEST(RtpHeaderParserStaticTest, IsRtcp) {
    const uint8_t sr[] = {0x80, 200, 0, 6};
    const uint8_t rtp[] = {0x80, 111, 0, 6};
    const uint8_t fir[] = {0x80, 192, 0, 1};
    EXPECT_TRUE(RtpHeaderParser::IsRtcp(sr, sizeof(sr)));
    EXPECT_TRUE(RtpHeaderParser::IsRtcp(fir, sizeof(fir)));
    EXPECT_FALSE(RtpHeaderParser::IsRtcp(rtp, sizeof(rtp)));
    EXPECT_FALSE(RtpHeaderParser::IsRtcp(sr, 3));
}

}  // namespace
}  // namespace webrtc
