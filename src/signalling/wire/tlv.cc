/*
 * Writes and searches messages made of tag, length and value elements. TLVWriter only ever appends
 * to its buffer, and a refused value adds nothing but turns ok() false for good, so check ok()
 * once after the last write. TLVReader keeps a view of the caller's bytes and walks the elements
 * from the start for each lookup, so those bytes must outlive it. Nested sequences are written by
 * a writer without a header and read back by a second reader over the element's value.
 */
#include "signalling/wire/tlv.h"

#include <limits>
#include <type_traits>

namespace brix {

namespace {

constexpr size_t kElementHeaderLen = 3;
// Only a starting reservation; the buffer grows beyond it when needed.
constexpr size_t kInitialCapacity = 1200;

}  // namespace

// Message header, at the start of a message only (nested sequences have none):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   version=2   | flags |  kind |           message id          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Then elements back to back until the end, each a tag, the value's length in bytes and the
// value; a nested sequence is one element whose value is further elements:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      tag      |             length            |     value     :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+               :
// :                 (length bytes, not padded)                    :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Integers are big-endian; a u8, u16 or u32 is written as exactly 1, 2 or 4 bytes. Tag 255 is
// never assigned, so the 0xFF filler behind a message in its APP packet never reads as an
// element.

void TLVHeader::WriteHeader(std::vector<uint8_t>& out) const {
    // Appends, so the output must still be empty for the header to stand at the start. Kind 1 with
    // message id 42 and no flags gives 02 01 00 2A.
    out.push_back(mVersion);
    out.push_back(static_cast<uint8_t>((mFlags << 4) | (mType & 0x0F)));
    out.push_back(static_cast<uint8_t>(mMsgId >> 8));
    out.push_back(static_cast<uint8_t>(mMsgId & 0xFF));
}

// Reads four bytes without a length check; the caller must have made sure they are there.
void TLVHeader::ParseHeader(const uint8_t* header) {
    mVersion = header[0];
    mFlags = static_cast<uint8_t>(header[1] >> 4);
    mType = static_cast<uint8_t>(header[1] & 0x0F);
    mMsgId = static_cast<uint16_t>((header[2] << 8) | header[3]);
}

// Changes the id in bytes that are already written; no length depends on it. The pointer must be
// at the message header, which in an APP packet lies 12 bytes after the packet's start.
void TLVHeader::UpdateMsgId(uint8_t* header, uint16_t msg_id) {
    if (header == nullptr) {
        return;
    }
    header[2] = static_cast<uint8_t>(msg_id >> 8);
    header[3] = static_cast<uint8_t>(msg_id & 0xFF);
}

TLVWriter::TLVWriter(uint8_t kind, uint16_t msg_id) : TLVHeader(kind, msg_id) {
    mBuffer.reserve(kInitialCapacity);
    WriteHeader(mBuffer);
}

TLVWriter::TLVWriter() { mBuffer.reserve(kInitialCapacity); }

void TLVWriter::WriteElementHeader(uint8_t tag, uint16_t length) {
    mBuffer.push_back(tag);
    mBuffer.push_back(static_cast<uint8_t>(length >> 8));
    mBuffer.push_back(static_cast<uint8_t>(length & 0xFF));
}

template <typename T, typename>
bool TLVWriter::Write(uint8_t tag, T value) {
    // Integers are written even when zero, unlike empty byte strings, which leave no element.
    WriteElementHeader(tag, sizeof(T));
    // Highest byte first: for a uint16_t of 0x0102 the shifts are 8 and then 0, giving 01 02.
    for (size_t i = sizeof(T); i > 0; --i) {
        mBuffer.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
    }
    return true;
}

// The template body is visible only here, so other sources can link just these three widths; a new
// one needs a line here and an extern declaration in the header.
template bool TLVWriter::Write<uint8_t>(uint8_t, uint8_t);
template bool TLVWriter::Write<uint16_t>(uint8_t, uint16_t);
template bool TLVWriter::Write<uint32_t>(uint8_t, uint32_t);

bool TLVWriter::Write(uint8_t tag, const uint8_t* bytes, unsigned count) {
    // Comes before the null check because an empty value may have a null pointer. It counts as
    // success, and the reader will find the tag absent.
    if (count == 0) {
        return true;
    }
    if (bytes == nullptr || count > std::numeric_limits<uint16_t>::max()) {
        mOk = false;
        return false;
    }
    WriteElementHeader(tag, static_cast<uint16_t>(count));
    mBuffer.insert(mBuffer.end(), bytes, bytes + count);
    return true;
}

bool TLVWriter::Write(uint8_t tag, ByteView value) {
    // Checked before the cast, which could otherwise shorten a huge size to a small, acceptable
    // one.
    if (value.size > std::numeric_limits<uint16_t>::max()) {
        mOk = false;
        return false;
    }
    return Write(tag, value.data, static_cast<unsigned>(value.size));
}

bool TLVWriter::Write(uint8_t tag, const BrixBuffer& value) { return Write(tag, value.view()); }

bool TLVWriter::Write(uint8_t tag, const TLVWriter& nested) {
    // The nested bytes lack whatever was refused, so they are not sent as if complete; the failure
    // moves up to this writer.
    if (!nested.ok()) {
        mOk = false;
        return false;
    }
    return Write(tag, nested.GetData());
}

TLVReader::TLVReader(ByteView bytes, bool with_header) : mBody(bytes) {
    if (bytes.data == nullptr) {
        // With the size at zero the walks below end before touching the null pointer.
        mBody.size = 0;
    }
    if (with_header && mBody.size >= TlvHeadLen()) {
        ParseHeader(mBody.data);
        mBody.data += TlvHeadLen();
        mBody.size -= TlvHeadLen();
    }
}

bool TLVReader::Find(uint8_t tag, int index, ByteView& value) const {
    if (index < 0) {
        return false;
    }
    int seen = 0;
    size_t pos = 0;
    // pos never passes the end, because each step is checked against the remaining bytes first;
    // the unsigned subtraction therefore cannot wrap.
    while (mBody.size - pos >= kElementHeaderLen) {
        const uint8_t* element = mBody.data + pos;
        const size_t length = static_cast<size_t>((element[1] << 8) | element[2]);
        const size_t remaining = mBody.size - pos - kElementHeaderLen;
        // A value running past the end stops the search, since no later element could be located.
        // Matches before it are still found.
        if (length > remaining) {
            return false;
        }
        if (element[0] == tag) {
            if (seen == index) {
                // Points into the message itself; nothing is copied here.
                value = ByteView{element + kElementHeaderLen, length};
                return true;
            }
            ++seen;
        }
        pos += kElementHeaderLen + length;
    }
    return false;
}

int TLVReader::TagNum(uint8_t tag) const {
    int count = 0;
    size_t pos = 0;
    while (mBody.size - pos >= kElementHeaderLen) {
        const uint8_t* element = mBody.data + pos;
        const size_t length = static_cast<size_t>((element[1] << 8) | element[2]);
        // Counted before the length check, so a matching element with a cut-off value is included
        // although Find would refuse it.
        if (element[0] == tag) {
            ++count;
        }
        if (length > mBody.size - pos - kElementHeaderLen) {
            break;
        }
        pos += kElementHeaderLen + length;
    }
    return count;
}

template <typename T, typename>
TLVReader::TLVRet TLVReader::Read(uint8_t tag, T& out, int index) const {
    ByteView value;
    // An element shorter than the integer is treated as absent rather than read past.
    if (!Find(tag, index, value) || value.size < sizeof(T)) {
        return kNotFound;
    }
    T result = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The bytes 01 F4 read as uint16_t give 1, then 256 + 244 = 500. From a longer value only
        // the leading bytes are used.
        result = static_cast<T>((result << 8) | value.data[i]);
    }
    out = result;
    return kFound;
}

template TLVReader::TLVRet TLVReader::Read<uint8_t>(uint8_t, uint8_t&, int) const;
template TLVReader::TLVRet TLVReader::Read<uint16_t>(uint8_t, uint16_t&, int) const;
template TLVReader::TLVRet TLVReader::Read<uint32_t>(uint8_t, uint32_t&, int) const;

TLVReader::TLVRet TLVReader::Read(uint8_t tag, BrixBuffer& out, int index) const {
    ByteView value;
    if (!Find(tag, index, value)) {
        return kNotFound;
    }
    // The buffer is not cleared first, so callers pass an empty one. An element of length 0 still
    // returns kFound.
    out.append_data(value.data, value.size);
    return kFound;
}

TLVReader::TLVRet TLVReader::Read(uint8_t tag, std::vector<uint8_t>& out, int index) const {
    ByteView value;
    if (!Find(tag, index, value)) {
        return kNotFound;
    }
    // Adds to the end and keeps what the vector already holds.
    out.insert(out.end(), value.data, value.data + value.size);
    return kFound;
}

}  // namespace brix
