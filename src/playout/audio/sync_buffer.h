#pragma once

#include <stddef.h>
#include <stdint.h>

#include "playout/audio/audio_frame.h"
#include "playout/audio/audio_multi_vector.h"

namespace webrtc {

// The engine's playout history and future: samples before next_index() have been played.
// Its length per channel never changes.
class SyncBuffer : public AudioMultiVector {
public:
    SyncBuffer(size_t channels, size_t length);

    // Appends and drops as many samples from the front, so the length stays the same.
    void PushBack(const AudioMultiVector& append_this) override;
    void PushFrontZeros(size_t length);
    // Inserts zeros and drops as many from the back.
    virtual void InsertZerosAtIndex(size_t length, size_t position);
    virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length,
                                size_t position);
    virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);

    size_t FutureLength() const;
    // Moves up to requested_len samples per channel of the future into output, interleaved.
    // The sample rate is left for the caller.
    void GetNextAudioInterleaved(size_t requested_len, AudioFrame* output);
    void IncreaseEndTimestamp(uint32_t increment);
    // Zeros every sample and resets the positions and the timestamp.
    void Flush();

    const AudioVector& Channel(size_t n) const { return *channels_[n]; }
    AudioVector& Channel(size_t n) { return *channels_[n]; }

    size_t next_index() const { return next_index_; }
    void set_next_index(size_t value);
    uint32_t end_timestamp() const { return end_timestamp_; }
    void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
    size_t dtmf_index() const { return dtmf_index_; }
    void set_dtmf_index(size_t value);

private:
    size_t next_index_;
    uint32_t end_timestamp_;
    size_t dtmf_index_;
};

}  // namespace webrtc
