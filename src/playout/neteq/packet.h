#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <optional>

#include "playout/base/tick_timer.h"
#include "playout/codecs/audio_decoder.h"
#include "playout/codecs/buffer.h"

namespace webrtc {

// One encoded audio payload in the engine. Movable, not copyable.
struct Packet {
    struct Priority {
        Priority() = default;
        Priority(int codec_level, int red_level) : codec_level(codec_level), red_level(red_level) {}

        // Lower values mean higher priority; codec level first, then RED level.
        bool operator==(const Priority& b) const {
            return codec_level == b.codec_level && red_level == b.red_level;
        }
        bool operator!=(const Priority& b) const { return !(*this == b); }
        bool operator<(const Priority& b) const {
            return codec_level < b.codec_level ||
                   (codec_level == b.codec_level && red_level < b.red_level);
        }

        int codec_level = 0;
        int red_level = 0;
    };

    Packet();
    Packet(Packet&& b);
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    Packet& operator=(Packet&& b);

    // Same header fields and payload bytes; no waiting time and no frame. Cloning a
    // parsed packet is a fatal check.
    Packet Clone() const;

    // Ordering used by the packet buffer: oldest timestamp first (with wrap-around), then
    // oldest sequence number, then higher priority.
    bool operator<(const Packet& rhs) const;
    bool operator==(const Packet& rhs) const;
    bool operator!=(const Packet& rhs) const { return !(*this == rhs); }

    bool Empty() const { return !frame && payload.empty(); }

    uint32_t timestamp = 0;
    uint16_t sequence_number = 0;
    uint8_t payload_type = 0;
    rtc::Buffer payload;
    Priority priority;
    std::optional<TickTimer::Stopwatch> waiting_time;
    std::unique_ptr<AudioDecoder::EncodedAudioFrame> frame;
};

using PacketList = std::list<Packet>;

}  // namespace webrtc
