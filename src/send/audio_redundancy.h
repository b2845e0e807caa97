#pragma once

// Building of outgoing audio redundancy packets (payload type 127) from the current and
// earlier frames.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexqorm {

// One frame as the redundancy writer sees it; the bytes stay owned by the caller.
struct AudioRedFrame {
    const uint8_t* data = nullptr;
    int length = 0;
    uint64_t rtpTimestamp = 0;
    uint64_t packetNumber = 0;
};

// Fixed fields of one redundancy packet.
struct AudioRedHeader {
    int innerPayloadType = 99;
    uint32_t ssrc = 0;
    bool withTransportSequence = false;
};

constexpr int kAudioRedPayloadType = 127;
constexpr int kAudioRedMaxBlockLength = 0x3FF;
constexpr int kAudioRedMaxTimestampOffset = 0x3FFF;
constexpr int kAudioRedTakenBytesLimit = 500;

// True when `block` can be carried as a redundant block of `primary`: its timestamp offset,
// length and packet-number difference fit their header fields.
bool AudioRedBlockFits(const AudioRedFrame& block, const AudioRedFrame& primary);

// Picks the redundant frames from `history` (newest first): the newest, then every third,
// until `level` are taken or the bytes taken reach the limit. Frames that cannot be carried
// are passed over.
std::vector<AudioRedFrame> SelectAudioRedFrames(const std::vector<AudioRedFrame>& history,
                                                const AudioRedFrame& primary, int level);

// The same pick over `count` history frames, the i-th newest given by `at(i)`, into `taken`
// (emptied first, its storage kept): only the frames looked at are built.
template <typename At>
void SelectAudioRedFrames(size_t count, At at, const AudioRedFrame& primary, int level,
                          std::vector<AudioRedFrame>* taken) {
    taken->clear();
    int bytes = 0;
    for (size_t i = 0; i < count; i += 3) {
        if (static_cast<int>(taken->size()) >= level || bytes >= kAudioRedTakenBytesLimit) {
            break;
        }
        const AudioRedFrame frame = at(i);
        if (!AudioRedBlockFits(frame, primary)) {
            continue;
        }
        taken->push_back(frame);
        bytes += frame.length;
    }
}

// Length of the packet WriteAudioRedPacket would write.
int AudioRedPacketLength(const AudioRedHeader& header, const std::vector<AudioRedFrame>& blocks,
                         const AudioRedFrame& primary);

// Writes the packet into out; returns its length, or -1 when it does not fit `capacity` or a
// block does not fit its header fields. With the extension the transport sequence field sits
// at byte 17 (written as 0).
int WriteAudioRedPacket(const AudioRedHeader& header, const std::vector<AudioRedFrame>& blocks,
                        const AudioRedFrame& primary, uint8_t* out, int capacity);

}  // namespace vexqorm
