#pragma once

// RTCP APP packets (packet type 204) that carry one signalling message each: the 5-bit subtype
// names the operation, the 4-byte name spells it, the data is the TLV message padded with 0xFF.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "signalling/wire/brix_buffer.h"

namespace brix {

enum BrixRtcpAppSubType : uint32_t {
    kBrixRtcpAppConnect = 0,
    kBrixRtcpAppPublish = 1,
    kBrixRtcpAppSubscribe = 2,
    kBrixRtcpAppPublishUpdate = 3,
    kBrixRtcpAppSubscribeUpdate = 4,
    kBrixRtcpAppStop = 5,
    kBrixRtcpAppDisconnect = 6,
    kBrixRtcpAppHeartbeat = 7,
    kBrixRtcpAppMtuDetect = 8,
    kBrixRtcpAppMtuEnd = 9,
    kBrixRtcpAppMediaControl = 10,
    kBrixRtcpAppNotification = 11,
    kBrixRtcpAppMobility = 13,
};

}  // namespace brix

namespace tiny_lur {
namespace webrtc {
namespace rtcp {

class CommonHeader {
public:
    static constexpr size_t kHeaderSizeBytes = 4;

    bool Parse(const uint8_t* buffer, size_t size_bytes);

    uint8_t type() const { return mPacketType; }
    uint8_t fmt() const { return mCountOrFormat; }
    size_t payload_size_bytes() const { return mPayloadSize; }
    const uint8_t* payload() const { return mPayload; }

private:
    uint8_t mPacketType = 0;
    uint8_t mCountOrFormat = 0;
    uint8_t mPaddingSize = 0;
    uint32_t mPayloadSize = 0;
    const uint8_t* mPayload = nullptr;
};

class RtcpPacket {
public:
    // Packets here are always built whole, so no callback is ever supplied.
    class PacketReadyCallback;

    virtual ~RtcpPacket() = default;
    virtual size_t BlockLength() const = 0;
    // Writes the packet at *index; false when it does not fit below max_length.
    virtual bool Create(uint8_t* packet, size_t* index, size_t max_length,
                        PacketReadyCallback* callback) const = 0;

    std::vector<uint8_t> Build() const;
    size_t HeaderLength() const;

protected:
    static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                             uint8_t* buffer, size_t* pos);
};

class App : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = 204;
    // The 16-bit length field counts 32-bit words minus one.
    static constexpr size_t kMaxDataSize = (0xFFFF + 1) * 4 - 12;

    void SetSubType(uint8_t subtype) { mSubType = subtype; }
    void SetSsrc(uint32_t ssrc) { mSsrc = ssrc; }
    void SetName(uint32_t name) { mName = name; }
    void SetData(const uint8_t* data, size_t length);

    uint8_t sub_type() const { return mSubType; }
    uint32_t ssrc() const { return mSsrc; }
    uint32_t name() const { return mName; }
    const uint8_t* data() const { return mData.data(); }
    size_t data_size() const { return mData.size(); }

    bool Parse(const CommonHeader& packet);

    size_t BlockLength() const override;
    bool Create(uint8_t* packet, size_t* index, size_t max_length,
                PacketReadyCallback* callback) const override;

private:
    uint8_t mSubType = 0;
    uint32_t mSsrc = 0;
    uint32_t mName = 0;
    std::vector<uint8_t> mData;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace tiny_lur

namespace brix {

class BrixRtcpAppWriter {
public:
    explicit BrixRtcpAppWriter(uint32_t ssrc);
    virtual ~BrixRtcpAppWriter() = default;

    // The view stays valid until the next Write; an empty view when the message is too long.
    ByteView Write(uint8_t subtype, ByteView message);
    std::vector<uint8_t> WriteSafe(uint8_t subtype, ByteView message) const;
    static uint32_t GetNameFromType(uint8_t subtype);

private:
    std::vector<uint8_t> Build(uint8_t subtype, ByteView message) const;

    uint32_t mSsrc;
    std::vector<uint8_t> mOutput;
};

class BrixRtcpAppReader {
public:
    virtual ~BrixRtcpAppReader() = default;

    // Reads the first RTCP packet of the datagram; false unless it is a well-formed APP packet.
    bool Read(const uint8_t* data, size_t length);

    uint8_t SubType() const { return mApp.sub_type(); }
    uint32_t Ssrc() const { return mApp.ssrc(); }
    ByteView Data() const { return ByteView{mApp.data(), mApp.data_size()}; }

private:
    tiny_lur::webrtc::rtcp::App mApp;
};

}  // namespace brix
