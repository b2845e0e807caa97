#pragma once

// Base of every RTCP packet built or parsed here, and the header reader of a compound datagram.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netsdk {
namespace webrtc {
namespace rtcp {

class RtcpPacket {
public:
    // Receives the bytes built so far when the next packet no longer fits behind them.
    class PacketReadyCallback {
    public:
        virtual void OnPacketReady(uint8_t* data, size_t length) = 0;

    protected:
        ~PacketReadyCallback() = default;
    };

    virtual ~RtcpPacket() = default;
    // Bytes the packet occupies, its common header included; a multiple of 4.
    virtual size_t BlockLength() const = 0;
    // Writes the packet at packet + *index and advances *index past it; false when it does not
    // fit, with the buffer and the index unchanged.
    virtual bool Create(uint8_t* packet, size_t* index, size_t max_length,
                        PacketReadyCallback* callback) const = 0;

    std::vector<uint8_t> Build() const;
    bool BuildExternalBuffer(uint8_t* buffer, size_t max_length,
                             PacketReadyCallback* callback) const;

    static constexpr size_t kHeaderLength = 4;

    static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                             uint8_t* buffer, size_t* pos);
    // The common header's length field: the packet in 32-bit words minus one.
    size_t HeaderLength() const;

protected:
    RtcpPacket() = default;
    bool OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback* callback) const;
};

// One packet's header inside a received compound datagram.
class CommonHeader {
public:
    static constexpr size_t kHeaderSizeBytes = 4;

    bool Parse(const uint8_t* buffer, size_t size_bytes);

    uint8_t type() const { return packet_type_; }
    uint8_t fmt() const { return count_or_format_; }
    uint8_t count() const { return count_or_format_; }
    size_t payload_size_bytes() const { return payload_size_; }
    const uint8_t* payload() const { return payload_; }
    const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

private:
    uint8_t packet_type_ = 0;
    uint8_t count_or_format_ = 0;
    uint8_t padding_size_ = 0;
    uint32_t payload_size_ = 0;
    const uint8_t* payload_ = nullptr;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace netsdk
