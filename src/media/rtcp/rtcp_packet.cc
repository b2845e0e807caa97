/*
 * Provides the steps shared by RTCP packets: building into a buffer, handing full buffers to a
 * callback, and writing or reading the common header. Build and BuildExternalBuffer rely on the
 * derived class for BlockLength and Create, and Create in turn uses CreateHeader, HeaderLength and
 * OnBufferFull. The index passed between them is the number of bytes already written.
 * CommonHeader::Parse keeps pointers into the received buffer, so that buffer must outlive the
 * header.
 */
#include "media/rtcp/rtcp_packet.h"

#include <iostream>

#include "media/rtcp/byte_io.h"

namespace netsdk {
namespace webrtc {
namespace rtcp {

// Every RTCP packet starts with the common header (RFC 3550 6.4); length counts 32-bit words
// after the first one, so a compound datagram is walked packet by packet.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  count  |  packet type  |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

namespace {

constexpr int kVersion = 2;

}  // namespace

// The vector is sized for exactly this packet and no callback is given, so a failing Create yields
// an empty vector.
std::vector<uint8_t> RtcpPacket::Build() const {
    std::vector<uint8_t> packet(BlockLength());
    size_t length = 0;
    if (!Create(packet.data(), &length, packet.size(), nullptr)) {
        length = 0;
    }
    packet.resize(length);
    return packet;
}

// Create may already flush through the callback; the final call hands over what is left. With a
// null callback the result is false even though the packet was written.
bool RtcpPacket::BuildExternalBuffer(uint8_t* buffer, size_t max_length,
                                     PacketReadyCallback* callback) const {
    size_t index = 0;
    if (!Create(buffer, &index, max_length, callback)) {
        return false;
    }
    return OnBufferFull(buffer, &index, callback);
}

bool RtcpPacket::OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback* callback) const {
    // An index of 0 means there is nothing to hand over. This false also ends the retry loop of a
    // Create whose packet is larger than the whole buffer.
    if (*index == 0 || callback == nullptr) {
        return false;
    }
    callback->OnPacketReady(packet, *index);
    *index = 0;
    return true;
}

// A packet of 52 bytes gives (52 - 4) / 4 = 12.
size_t RtcpPacket::HeaderLength() const { return (BlockLength() - kHeaderLength) / 4; }

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                              uint8_t* buffer, size_t* pos) {
    // 0x80 is version 2 in the top two bits with the padding bit clear. The mask keeps a count
    // above 31 from spilling into those bits.
    buffer[*pos] = static_cast<uint8_t>(0x80 | (count_or_format & 0x1F));
    buffer[*pos + 1] = packet_type;
    ByteWriter<uint16_t>::WriteBigEndian(buffer + *pos + 2, static_cast<uint16_t>(length));
    *pos += kHeaderLength;
}

bool CommonHeader::Parse(const uint8_t* buffer, size_t size_bytes) {
    if (buffer == nullptr || size_bytes < kHeaderSizeBytes) {
        std::cout << "Too little data (" << size_bytes << " byte" << (size_bytes != 1 ? "s" : "")
                  << ") remaining in buffer to parse RTCP header (4 bytes).";
        return false;
    }
    const int version = buffer[0] >> 6;
    if (version != kVersion) {
        std::cout << "Invalid RTCP header: Version must be " << kVersion << " but was " << version;
        return false;
    }
    const bool has_padding = (buffer[0] & 0x20) != 0;
    count_or_format_ = buffer[0] & 0x1F;
    packet_type_ = buffer[1];
    // Widened before the multiplication, since 65535 * 4 = 262140 needs more than 16 bits.
    payload_size_ = uint32_t{ByteReader<uint16_t>::ReadBigEndian(buffer + 2)} * 4;
    payload_ = buffer + kHeaderSizeBytes;
    padding_size_ = 0;
    // Must come before the padding is read, because that byte lies at the very end of the payload.
    if (size_bytes < kHeaderSizeBytes + payload_size_) {
        std::cout << "Buffer too small (" << size_bytes
                  << " bytes) to fit an RtcpPacket with a header and " << payload_size_
                  << " bytes.";
        return false;
    }
    if (has_padding) {
        if (payload_size_ == 0) {
            std::cout << "Invalid RTCP header: Padding bit set but 0 payload size specified.";
            return false;
        }
        // The last byte counts the padding bytes, itself included, so 0 cannot be valid. With 12
        // payload bytes and a last byte of 4, the payload shrinks to 8, and NextPacket adds the 4
        // back to reach the next header.
        padding_size_ = payload_[payload_size_ - 1];
        if (padding_size_ == 0) {
            std::cout << "Invalid RTCP header: Padding bit set but 0 padding size specified.";
            return false;
        }
        if (padding_size_ > payload_size_) {
            std::cout << "Invalid RTCP header: Too many padding bytes ("
                      << static_cast<int>(padding_size_) << ") for a packet payload size of "
                      << payload_size_ << " bytes.";
            return false;
        }
        payload_size_ -= padding_size_;
    }
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
