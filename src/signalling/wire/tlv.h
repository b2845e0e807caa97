#pragma once

// Tag-length-value message format: a 4-byte message header (version, flags and kind, message
// id) followed by elements of a one-byte tag, a big-endian u16 length and the value.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "signalling/wire/brix_buffer.h"

namespace brix {

enum BrixRtcpAppMsgType : uint32_t {
    kBrixRtcpAppRequest = 0,
    kBrixRtcpAppFinalRsp = 1,
    kBrixRtcpAppTempRsp = 2,
    kBrixRtcpAppFinalRspAck = 3,
    kBrixRtcpAppNotify = 4,
};

class TLVHeader {
public:
    TLVHeader() = default;
    TLVHeader(uint8_t kind, uint16_t msg_id) : mType(kind), mMsgId(msg_id) {}
    virtual ~TLVHeader() = default;

    void WriteHeader(std::vector<uint8_t>& out) const;
    void ParseHeader(const uint8_t* header);
    static constexpr size_t TlvHeadLen() { return 4; }
    static void UpdateMsgId(uint8_t* header, uint16_t msg_id);

    uint8_t version() const { return mVersion; }
    uint8_t flags() const { return mFlags; }

protected:
    uint8_t mVersion = 2;
    uint8_t mFlags = 0;
    uint8_t mType = 0;
    uint16_t mMsgId = 0;
};

class TLVWriter : public TLVHeader {
public:
    // A message: the header is written at once.
    TLVWriter(uint8_t kind, uint16_t msg_id);
    // A nested element sequence: no header.
    TLVWriter();

    template <typename T, typename = std::enable_if_t<std::is_unsigned<T>::value>>
    bool Write(uint8_t tag, T value);
    bool Write(uint8_t tag, const BrixBuffer& value);
    bool Write(uint8_t tag, ByteView value);
    bool Write(uint8_t tag, const uint8_t* bytes, unsigned count);
    // Writes a nested sequence as one byte-string element; refusals inside it carry over.
    bool Write(uint8_t tag, const TLVWriter& nested);

    ByteView GetData() const { return ByteView{mBuffer.data(), mBuffer.size()}; }
    bool empty() const { return mBuffer.empty(); }
    // False once a value too long for the 16-bit length field was refused.
    bool ok() const { return mOk; }

private:
    void WriteElementHeader(uint8_t tag, uint16_t length);

    std::vector<uint8_t> mBuffer;
    bool mOk = true;
};

class TLVReader : public TLVHeader {
public:
    enum TLVRet { kFound = 0, kNotFound = 1 };

    TLVReader(ByteView bytes, bool with_header);

    uint16_t TLVMsgId() const { return mMsgId; }
    uint8_t TLVMsgType() const { return mType; }

    template <typename T, typename = std::enable_if_t<std::is_unsigned<T>::value>>
    TLVRet Read(uint8_t tag, T& out, int index = 0) const;
    TLVRet Read(uint8_t tag, BrixBuffer& out, int index = 0) const;
    TLVRet Read(uint8_t tag, std::vector<uint8_t>& out, int index = 0) const;
    int TagNum(uint8_t tag) const;

private:
    bool Find(uint8_t tag, int index, ByteView& value) const;

    ByteView mBody;
};

extern template bool TLVWriter::Write<uint8_t>(uint8_t, uint8_t);
extern template bool TLVWriter::Write<uint16_t>(uint8_t, uint16_t);
extern template bool TLVWriter::Write<uint32_t>(uint8_t, uint32_t);
extern template TLVReader::TLVRet TLVReader::Read<uint8_t>(uint8_t, uint8_t&, int) const;
extern template TLVReader::TLVRet TLVReader::Read<uint16_t>(uint8_t, uint16_t&, int) const;
extern template TLVReader::TLVRet TLVReader::Read<uint32_t>(uint8_t, uint32_t&, int) const;

}  // namespace brix
