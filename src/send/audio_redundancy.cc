#include "send/audio_redundancy.h"

#include <cstddef>

#include "media/rtcp/byte_io.h"

namespace vexqorm {

bool AudioRedBlockFits(const AudioRedFrame& block, const AudioRedFrame& primary) {
    if (block.length < 0 || block.length > kAudioRedMaxBlockLength) {
        return false;
    }
    if (block.rtpTimestamp > primary.rtpTimestamp ||
        primary.rtpTimestamp - block.rtpTimestamp > kAudioRedMaxTimestampOffset) {
        return false;
    }
    return block.packetNumber < primary.packetNumber &&
           primary.packetNumber - block.packetNumber <= 0xFF;
}

std::vector<AudioRedFrame> SelectAudioRedFrames(const std::vector<AudioRedFrame>& history,
                                                const AudioRedFrame& primary, int level) {
    std::vector<AudioRedFrame> taken;
    SelectAudioRedFrames(
        history.size(), [&](size_t i) { return history[i]; }, primary, level, &taken);
    return taken;
}

int AudioRedPacketLength(const AudioRedHeader& header, const std::vector<AudioRedFrame>& blocks,
                         const AudioRedFrame& primary) {
    int length = 12 + (header.withTransportSequence ? 8 : 0) + 1 + primary.length;
    for (const AudioRedFrame& block : blocks) {
        length += 5 + block.length;
    }
    return length;
}

// One redundancy packet. The RTP header has X=1 only when the transport sequence is on, and then
// carries that single one-byte-form element; P, M and CC are always 0:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC=0 |M|    PT=127   |     primary packet number     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     primary RTP timestamp                     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                              SSRC                             |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |      0xBE     |      0xDE     |            length=1           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  ID=5 |  L=1  |       transport sequence      |       0       |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//
// Then each redundant block, newest first: its 5-byte header (F=1) followed at once by its
// payload (in RFC 2198 all headers come first):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |F|   block PT  |      timestamp offset     |    block length   |   seq offset  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// timestamp offset = primary timestamp - block timestamp; seq offset = primary packet number -
// block packet number (mod 256), the byte RFC 2198 does not have, so the receiver can restore
// each block's own sequence number. Last comes the one-byte final header (F=0) and the primary
// payload:
//
//  0
//  0 1 2 3 4 5 6 7
// +-+-+-+-+-+-+-+-+
// |F|      PT     |
// +-+-+-+-+-+-+-+-+

int WriteAudioRedPacket(const AudioRedHeader& header, const std::vector<AudioRedFrame>& blocks,
                        const AudioRedFrame& primary, uint8_t* out, int capacity) {
    if (primary.length < 0 || AudioRedPacketLength(header, blocks, primary) > capacity) {
        return -1;
    }
    for (const AudioRedFrame& block : blocks) {
        if (!AudioRedBlockFits(block, primary)) {
            return -1;
        }
    }
    const uint8_t inner = static_cast<uint8_t>(header.innerPayloadType & 0x7F);
    out[0] = header.withTransportSequence ? 0x90 : 0x80;
    out[1] = kAudioRedPayloadType;
    out[2] = static_cast<uint8_t>(primary.packetNumber >> 8);
    out[3] = static_cast<uint8_t>(primary.packetNumber);
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(
        out + 4, static_cast<uint32_t>(primary.rtpTimestamp));
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(out + 8, header.ssrc);
    int pos = 12;
    if (header.withTransportSequence) {
        const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
        for (uint8_t b : ext) {
            out[pos++] = b;
        }
    }
    for (const AudioRedFrame& block : blocks) {
        const uint32_t offset = static_cast<uint32_t>(primary.rtpTimestamp - block.rtpTimestamp);
        const uint32_t length = static_cast<uint32_t>(block.length);
        out[pos++] = static_cast<uint8_t>(0x80 | inner);
        out[pos++] = static_cast<uint8_t>(offset >> 6);
        out[pos++] = static_cast<uint8_t>(((offset & 0x3F) << 2) | (length >> 8));
        out[pos++] = static_cast<uint8_t>(length);
        out[pos++] = static_cast<uint8_t>(primary.packetNumber - block.packetNumber);
        for (int i = 0; i < block.length; ++i) {
            out[pos++] = block.data[i];
        }
    }
    out[pos++] = inner;
    for (int i = 0; i < primary.length; ++i) {
        out[pos++] = primary.data[i];
    }
    return pos;
}

}  // namespace vexqorm
