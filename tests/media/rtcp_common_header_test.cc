/*
 * Tests the layer shared by RTCP packets: parsing the common header, writing packets into a
 * bounded buffer, and the big-endian integer access beneath. Parse failures are checked through
 * both the return value and the exact text on stdout. The write tests use a PLI, a fixed 12-byte
 * packet, to show how the running index, the buffer limit and the callback for full buffers
 * interact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rtcp/byte_io.h"
#include "media/rtcp/ntp_time.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/rtcp_packet.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {
namespace {

// Runs one parse and returns what it printed, with the result going to ok when given. The header
// is dropped, so tests that look at its fields or payload pointers parse directly.
std::string ParseMessage(const std::vector<uint8_t>& data, bool* ok = nullptr) {
    CommonHeader header;
    testing::internal::CaptureStdout();
    const bool result = header.Parse(data.data(), data.size());
    if (ok != nullptr) {
        *ok = result;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(RtcpCommonHeaderTest, TooLittleData) {
    const std::vector<uint8_t> bytes = {0x80, 0xC9, 0x00};
    // Shrinks the stated size and not the vector, going from 0 to 3, one short of the four-byte
    // header. The message uses the singular for exactly one byte.
    for (size_t size = 0; size < 4; ++size) {
        CommonHeader header;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(header.Parse(bytes.data(), size));
        const std::string word = size == 1 ? "byte" : "bytes";
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Too little data (" + std::to_string(size) + " " + word +
                      ") remaining in buffer to parse RTCP header (4 bytes).");
    }
}

TEST(RtcpCommonHeaderTest, VersionAndLength) {
    bool ok = true;
    // The version sits in the top two bits of the first byte: 0xC0 starts with binary 11, which is
    // 3, and 0x40 with 01, which is 1.
    EXPECT_EQ(ParseMessage({0xC0, 0xC9, 0, 0}, &ok),
              "Invalid RTCP header: Version must be 2 but was 3");
    EXPECT_FALSE(ok);
    EXPECT_EQ(ParseMessage({0x40, 0xC9, 0, 0}, &ok),
              "Invalid RTCP header: Version must be 2 but was 1");
    // 0x9F is version 2, no padding and a count of 31. A length field of 0 is valid and describes
    // a packet that is just its header.
    EXPECT_EQ(ParseMessage({0x9F, 0xC9, 0, 0}, &ok), "");
    EXPECT_TRUE(ok);
    // 0xBF passes the version check and fails on its padding bit.
    EXPECT_EQ(ParseMessage({0xBF, 0xC9, 0, 0}, &ok),
              "Invalid RTCP header: Padding bit set but 0 payload size specified.");
    // The length field counts 32-bit words after the header, so 2 asks for 8 payload bytes and 12
    // in total, while 8 are there.
    EXPECT_EQ(ParseMessage({0x80, 0xC9, 0, 2, 1, 2, 3, 4}, &ok),
              "Buffer too small (8 bytes) to fit an RtcpPacket with a header and 8 bytes.");
    EXPECT_FALSE(ok);

    CommonHeader header;
    // One payload word makes the packet 8 bytes long. The trailing 0xEE lies beyond it, and
    // NextPacket must point exactly there.
    const std::vector<uint8_t> rr = {0x81, 0xC9, 0, 1, 1, 2, 3, 4, 0xEE};
    ASSERT_TRUE(header.Parse(rr.data(), rr.size()));
    EXPECT_EQ(header.type(), 201);
    EXPECT_EQ(header.count(), 1);
    // count and fmt read the same five low bits; which meaning applies depends on the packet type.
    EXPECT_EQ(header.fmt(), 1);
    EXPECT_EQ(header.payload_size_bytes(), 4u);
    EXPECT_EQ(header.payload(), rr.data() + 4);
    EXPECT_EQ(header.NextPacket(), rr.data() + 8);
}

TEST(RtcpCommonHeaderTest, Padding) {
    bool ok = true;
    EXPECT_EQ(ParseMessage({0xA0, 0xC9, 0, 0}, &ok),
              "Invalid RTCP header: Padding bit set but 0 payload size specified.");
    EXPECT_FALSE(ok);
    EXPECT_EQ(ParseMessage({0xA0, 0xC9, 0, 1, 1, 2, 3, 0}, &ok),
              "Invalid RTCP header: Padding bit set but 0 padding size specified.");
    EXPECT_FALSE(ok);
    // The last payload byte states the padding size and includes itself. A size of 0 is therefore
    // invalid, and so is 5 in a payload of 4.
    EXPECT_EQ(ParseMessage({0xA0, 0xC9, 0, 1, 1, 2, 3, 5}, &ok),
              "Invalid RTCP header: Too many padding bytes (5) for a packet payload size of 4 "
              "bytes.");
    EXPECT_FALSE(ok);

    // Two words give 8 payload bytes, and the final 4 removes half of them. NextPacket still skips
    // the padding: 4 + 8 = 12.
    const std::vector<uint8_t> padded = {0xA0, 0xC9, 0, 2, 1, 2, 3, 4, 0, 0, 0, 4, 0x80};
    CommonHeader header;
    ASSERT_TRUE(header.Parse(padded.data(), padded.size()));
    EXPECT_EQ(header.payload_size_bytes(), 4u);
    EXPECT_EQ(header.NextPacket(), padded.data() + 12);

    // Padding may use up the whole payload, leaving 4 - 4 = 0 bytes. Reusing the header object
    // also shows that a new parse replaces the old sizes.
    const std::vector<uint8_t> all_padding = {0xA0, 0xC9, 0, 1, 0, 0, 0, 4};
    ASSERT_TRUE(header.Parse(all_padding.data(), all_padding.size()));
    EXPECT_EQ(header.payload_size_bytes(), 0u);
    EXPECT_EQ(header.NextPacket(), all_padding.data() + 8);
}

TEST(RtcpPacketTest, CreateHeaderAndContract) {
    uint8_t buffer[8] = {};
    size_t index = 0;
    // The first byte joins version 2 with the count, giving 0x81, and the length is passed in
    // words. The index moves past the four bytes written.
    RtcpPacket::CreateHeader(1, 205, 3, buffer, &index);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x81, 0xCD, 0, 3}));

    Pli pli;
    pli.SetSenderSsrc(1);
    pli.SetMediaSsrc(2);
    uint8_t small[16];
    // A fill pattern makes a stray write visible when Create refuses.
    std::fill(std::begin(small), std::end(small), 0xAB);
    index = 0;
    // The PLI needs 12 bytes and 11 are allowed. Without a callback to empty the buffer Create
    // fails before touching the data or the index.
    EXPECT_FALSE(pli.Create(small, &index, 11, nullptr));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(small[0], 0xAB);
    // Appending behind an earlier packet advances by exactly BlockLength.
    index = 4;
    EXPECT_TRUE(pli.Create(small, &index, 16, nullptr));
    EXPECT_EQ(index, 16u);
    EXPECT_EQ(pli.Build().size(), 12u);
}

class CollectingCallback : public RtcpPacket::PacketReadyCallback {
public:
    void OnPacketReady(uint8_t* data, size_t length) override {
        // Copies the bytes, because the packet code writes into the same buffer again after the
        // callback returns.
        packets.emplace_back(data, data + length);
    }
    std::vector<std::vector<uint8_t>> packets;
};

TEST(RtcpPacketTest, BufferFullCallback) {
    Pli pli;
    CollectingCallback callback;
    uint8_t buffer[16] = {};
    size_t index = 8;
    // The 8 bytes already built are handed over, then the PLI starts the buffer again.
    EXPECT_TRUE(pli.Create(buffer, &index, 16, &callback));
    EXPECT_EQ(index, 12u);
    ASSERT_EQ(callback.packets.size(), 1u);
    EXPECT_EQ(callback.packets[0].size(), 8u);

    // The external buffer variant delivers its result through the callback, so it fails when there
    // is none, and also when the 12 bytes do not fit.
    EXPECT_TRUE(pli.BuildExternalBuffer(buffer, 16, &callback));
    ASSERT_EQ(callback.packets.size(), 2u);
    EXPECT_EQ(callback.packets[1].size(), 12u);
    EXPECT_FALSE(pli.BuildExternalBuffer(buffer, 16, nullptr));
    EXPECT_FALSE(pli.BuildExternalBuffer(buffer, 8, &callback));
}

TEST(RtcpByteIoTest, SignedAndUnsignedWidths) {
    const uint8_t bytes[] = {0x80, 0x00, 0x01, 0xFF};
    // A three-byte signed read must extend the sign itself: 0x800001 is 8388609, and subtracting
    // 2^24 gives -8388607. The unsigned read of the same bytes keeps the large value.
    EXPECT_EQ((ByteReader<int32_t, 3>::ReadBigEndian(bytes)), -8388607);
    EXPECT_EQ((ByteReader<uint32_t, 3>::ReadBigEndian(bytes)), 0x800001u);
    EXPECT_EQ((ByteReader<int16_t>::ReadBigEndian(bytes)), -32768);
    EXPECT_EQ((ByteReader<int32_t>::ReadBigEndian(bytes)), static_cast<int32_t>(0x800001FF));
    EXPECT_EQ((ByteReader<int8_t, 1>::ReadBigEndian(bytes + 3)), -1);

    uint8_t out[4] = {};
    ByteWriter<int32_t, 3>::WriteBigEndian(out, -2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFE}));
    // Three bytes hold the low 24 bits, so the leading 0x12 is dropped.
    ByteWriter<uint32_t, 3>::WriteBigEndian(out, 0x12345678);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x34, 0x56, 0x78}));
    ByteWriter<int16_t>::WriteBigEndian(out, -2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0xFF, 0xFE}));

    NtpTime ntp(0x01020304, 0xA0B0C0D0);
    EXPECT_EQ(ntp.seconds(), 0x01020304u);
    EXPECT_EQ(ntp.fractions(), 0xA0B0C0D0u);
    EXPECT_EQ(NtpTime().seconds(), 0u);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
