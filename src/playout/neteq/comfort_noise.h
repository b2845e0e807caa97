#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_multi_vector.h"
#include "playout/audio/sync_buffer.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/packet.h"

namespace webrtc {

// Plays RFC 3389 comfort noise from the active comfort-noise decoder, overlap-added onto the
// sync buffer at the start of each noise period.
class ComfortNoise {
public:
    enum ReturnCodes {
        kOK = 0,
        kUnknownPayloadType,
        kInternalError,
        kMultiChannelNotSupported,
    };

    ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer);
    ComfortNoise(const ComfortNoise&) = delete;
    ComfortNoise& operator=(const ComfortNoise&) = delete;

    // The next Generate starts a new noise period.
    void Reset();
    int UpdateParameters(const Packet& packet);
    // output must have one channel; it receives requested_length samples.
    int Generate(size_t requested_length, AudioMultiVector* output);

private:
    int fs_hz_;
    bool first_call_ = true;
    size_t overlap_length_;
    DecoderDatabase* decoder_database_;
    SyncBuffer* sync_buffer_;
};

}  // namespace webrtc
