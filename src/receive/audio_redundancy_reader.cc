#include "receive/audio_redundancy_reader.h"

namespace Plexa {

namespace {

constexpr int kFixedHeaderSize = 12;
constexpr int kBlockHeaderSize = 5;
constexpr int kOneByteProfile = 0xBEDE;

}  // namespace

bool FindAudioRedPayload(const uint8_t* rtp, int length, int* begin, int* end) {
    if (rtp == nullptr || length <= kFixedHeaderSize) {
        return false;
    }
    int start = kFixedHeaderSize + 4 * (rtp[0] & 0x0F);
    if (start >= length) {
        return false;
    }
    if ((rtp[0] & 0x10) != 0) {
        if (start + 4 > length) {
            return false;
        }
        const int profile = (rtp[start] << 8) | rtp[start + 1];
        const int words = (rtp[start + 2] << 8) | rtp[start + 3];
        start += 4 + 4 * words;
        if (profile != kOneByteProfile || start >= length) {
            return false;
        }
    }
    int stop = length;
    if ((rtp[0] & 0x20) != 0) {
        const int padding = rtp[length - 1];
        if (padding > length - start) {
            return false;
        }
        stop -= padding;
    }
    *begin = start;
    *end = stop;
    return true;
}

// The block area starts at the first byte after the RTP header and its extension. Each redundant
// block is a 5-byte header with F=1, its payload directly behind it:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |F|   block PT  |      timestamp offset     |    block length   |   seq offset  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The first byte with F=0 is the final header; the primary payload fills the rest:
//
//  0
//  0 1 2 3 4 5 6 7
// +-+-+-+-+-+-+-+-+
// |F|      PT     |
// +-+-+-+-+-+-+-+-+
void ReadAudioRedPayload(const uint8_t* data, int length, AudioRedPayload* payload) {
    AudioRedPayload& out = *payload;
    out.redundant.clear();
    out.complete = false;
    out.primaryPayloadType = 0;
    out.primary = nullptr;
    out.primaryLength = 0;
    if (data == nullptr) {
        return;
    }
    int pos = 0;
    while (pos < length && (data[pos] & 0x80) != 0) {
        if (length - pos < kBlockHeaderSize) {
            return;
        }
        const uint8_t* header = data + pos;
        AudioRedBlock block;
        block.payloadType = header[0] & 0x7F;
        block.timestampOffset = (static_cast<uint32_t>(header[1]) << 6) | (header[2] >> 2);
        block.length = ((header[2] & 0x03) << 8) | header[3];
        block.sequenceOffset = header[4];
        pos += kBlockHeaderSize;
        if (block.length > length - pos) {
            return;
        }
        block.data = data + pos;
        pos += block.length;
        out.redundant.push_back(block);
    }
    if (pos >= length) {
        return;
    }
    out.complete = true;
    out.primaryPayloadType = data[pos] & 0x7F;
    ++pos;
    out.primary = data + pos;
    out.primaryLength = length - pos;
}

AudioRedPayload ReadAudioRedPayload(const uint8_t* data, int length) {
    AudioRedPayload out;
    ReadAudioRedPayload(data, length, &out);
    return out;
}

}  // namespace Plexa
