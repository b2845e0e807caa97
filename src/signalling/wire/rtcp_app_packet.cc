/*
 * Wraps one TLV message in an RTCP APP packet and unwraps it again. On the way out,
 * BrixRtcpAppWriter pads the message to whole words and fills an App, whose Build sizes a buffer
 * from BlockLength and has Create write into it. On the way in, BrixRtcpAppReader lets
 * CommonHeader check the framing and strip RTCP padding, then App copies the payload out. Failures
 * come back as false or as an empty vector.
 */
#include "signalling/wire/rtcp_app_packet.h"

#include <algorithm>
#include <string>

#include "signalling/wire/brix_rtcp_app.h"

namespace tiny_lur {
namespace webrtc {
namespace rtcp {

namespace {

constexpr uint8_t kVersionBits = 2 << 6;
constexpr uint8_t kPaddingBit = 0x20;
// The SSRC and the name. With the 4-byte common header they make up the 12 bytes that BlockLength
// adds to the data.
constexpr size_t kAppFixedPayload = 8;

void WriteBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t ReadBigEndian32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

// Fields are filled in while the checks are still running, so after false the object must not be
// used. The payload pointer refers to the caller's buffer, which has to outlive this header.
bool CommonHeader::Parse(const uint8_t* buffer, size_t size_bytes) {
    if (buffer == nullptr || size_bytes < kHeaderSizeBytes) {
        return false;
    }
    if ((buffer[0] >> 6) != 2) {
        return false;
    }
    mCountOrFormat = buffer[0] & 0x1F;
    mPacketType = buffer[1];
    // The field counts the words after the header: a value of 3 means 12 payload bytes and a
    // 16-byte packet.
    mPayloadSize = 4u * ((static_cast<uint32_t>(buffer[2]) << 8) | buffer[3]);
    mPayload = buffer + kHeaderSizeBytes;
    mPaddingSize = 0;
    // Only a packet longer than the buffer is refused; bytes behind it are allowed and ignored.
    if (kHeaderSizeBytes + mPayloadSize > size_bytes) {
        return false;
    }
    if ((buffer[0] & kPaddingBit) == 0) {
        return true;
    }
    // The padding count sits in the last payload byte, so without a payload the index below would
    // wrap around.
    if (mPayloadSize == 0) {
        return false;
    }
    mPaddingSize = mPayload[mPayloadSize - 1];
    // The count includes its own byte, so 0 is invalid, and a count above the payload size would
    // make the subtraction wrap. With 12 payload bytes and a count of 4, 8 remain.
    if (mPaddingSize == 0 || mPaddingSize > mPayloadSize) {
        return false;
    }
    mPayloadSize -= mPaddingSize;
    return true;
}

std::vector<uint8_t> RtcpPacket::Build() const {
    std::vector<uint8_t> packet(BlockLength());
    size_t index = 0;
    if (!Create(packet.data(), &index, packet.size(), nullptr)) {
        packet.clear();
    }
    return packet;
}

// Words minus one, as the length field wants: a 16-byte block gives 3. The block length must be a
// multiple of 4, or the division drops the rest.
size_t RtcpPacket::HeaderLength() const { return (BlockLength() - 4) / 4; }

// Does no bounds check, so the caller must have made sure of 4 free bytes. A subtype above 31
// loses its upper bits.
void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                              uint8_t* buffer, size_t* pos) {
    buffer[*pos] = static_cast<uint8_t>(kVersionBits | (count_or_format & 0x1F));
    buffer[*pos + 1] = packet_type;
    buffer[*pos + 2] = static_cast<uint8_t>(length >> 8);
    buffer[*pos + 3] = static_cast<uint8_t>(length & 0xFF);
    *pos += 4;
}

void App::SetData(const uint8_t* data, size_t length) {
    if (data == nullptr) {
        mData.clear();
        return;
    }
    mData.assign(data, data + length);
}

// One signalling message per APP packet (RFC 3550 section 6.7):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| subtype |     PT=204    |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                       SSRC of the sender                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      name (4 ASCII bytes)                     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 TLV message, then 0-3 bytes 0xFF              :
// :                to the next multiple of 4 bytes                |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// length counts 32-bit words minus one, so a packet is 12 + padded message bytes. P is 0 when
// built; a received packet's RTCP padding is honoured. The subtype names the operation and
// the name spells it ("CON\0", "PUBU", ...).
size_t App::BlockLength() const { return 12 + mData.size(); }

bool App::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* /*callback*/) const {
    // The index is compared first so that the subtraction cannot wrap. The size limit keeps the
    // word count within 16 bits: 262132 data bytes make a 262144-byte packet, whose length field
    // is 65535.
    if (packet == nullptr || index == nullptr || *index > max_length ||
        max_length - *index < BlockLength() || mData.size() > kMaxDataSize ||
        mData.size() % 4 != 0) {
        return false;
    }
    // This moves *index past the header, so the SSRC and name offsets below count from there.
    CreateHeader(mSubType, kPacketType, HeaderLength(), packet, index);
    WriteBigEndian32(packet + *index, mSsrc);
    WriteBigEndian32(packet + *index + 4, mName);
    *index += kAppFixedPayload;
    if (!mData.empty()) {
        std::copy(mData.begin(), mData.end(), packet + *index);
        *index += mData.size();
    }
    return true;
}

bool App::Parse(const CommonHeader& packet) {
    const size_t size = packet.payload_size_bytes();
    // Stripped padding can leave a broken word: 12 payload bytes with a padding count of 3 leave
    // 9, which is refused. Nothing in this object has changed by then.
    if (size < kAppFixedPayload || size % 4 != 0) {
        return false;
    }
    const uint8_t* payload = packet.payload();
    mSubType = packet.fmt();
    mSsrc = ReadBigEndian32(payload);
    mName = ReadBigEndian32(payload + 4);
    mData.assign(payload + kAppFixedPayload, payload + size);
    return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace tiny_lur

namespace brix {

namespace {

// Three filler bytes read as tag 255 with length 65535, which cannot fit, and one or two are too
// short for an element header, so a TLV reader stops at the filler.
constexpr uint8_t kFiller = 0xFF;

}  // namespace

BrixRtcpAppWriter::BrixRtcpAppWriter(uint32_t ssrc) : mSsrc(ssrc) { mOutput.reserve(1350); }

uint32_t BrixRtcpAppWriter::GetNameFromType(uint8_t subtype) {
    const std::string name = BrixRtcpAppInterface::GetSubTypeName(subtype);
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Shorter names are filled with zero bytes and longer ones cut: "CON" gives 0x434F4E00.
        const uint8_t byte = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
        value = (value << 8) | byte;
    }
    return value;
}

std::vector<uint8_t> BrixRtcpAppWriter::Build(uint8_t subtype, ByteView message) const {
    if (message.size > tiny_lur::webrtc::rtcp::App::kMaxDataSize ||
        (message.data == nullptr && message.size != 0)) {
        return {};
    }
    std::vector<uint8_t> data;
    // A 13-byte message gets 3 filler bytes and becomes 16; a 16-byte message gets none.
    const size_t filler = message.size % 4 == 0 ? 0 : 4 - message.size % 4;
    if (message.size + filler > tiny_lur::webrtc::rtcp::App::kMaxDataSize) {
        return {};
    }
    data.reserve(message.size + filler);
    data.insert(data.end(), message.data, message.data + message.size);
    data.insert(data.end(), filler, kFiller);

    tiny_lur::webrtc::rtcp::App app;
    app.SetSsrc(mSsrc);
    app.SetSubType(subtype);
    app.SetName(GetNameFromType(subtype));
    app.SetData(data.data(), data.size());
    return app.Build();
}

ByteView BrixRtcpAppWriter::Write(uint8_t subtype, ByteView message) {
    // Replaces the buffer that the previous view points into. WriteSafe leaves mOutput alone and
    // gives the caller its own vector.
    mOutput = Build(subtype, message);
    return ByteView{mOutput.data(), mOutput.size()};
}

std::vector<uint8_t> BrixRtcpAppWriter::WriteSafe(uint8_t subtype, ByteView message) const {
    return Build(subtype, message);
}

bool BrixRtcpAppReader::Read(const uint8_t* data, size_t length) {
    tiny_lur::webrtc::rtcp::CommonHeader header;
    if (!header.Parse(data, length) || header.type() != tiny_lur::webrtc::rtcp::App::kPacketType) {
        return false;
    }
    // The data is copied, so the datagram may be released afterwards. If Read fails, the accessors
    // still show the last packet that was read successfully.
    return mApp.Parse(header);
}

}  // namespace brix
