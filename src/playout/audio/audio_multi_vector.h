#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "playout/audio/audio_vector.h"

namespace webrtc {

// One AudioVector per channel; the channel count (at least 1) is fixed for the object's life.
// Operations between vectors of different channel counts leave the destination unchanged.
class AudioMultiVector {
public:
    // A request for 0 channels makes 1.
    explicit AudioMultiVector(size_t N);
    AudioMultiVector(size_t N, size_t initial_size);
    // An empty vector of N channels kept in *slot between calls, so that work space used
    // again and again keeps its room.
    static AudioMultiVector& Reuse(std::unique_ptr<AudioMultiVector>* slot, size_t N);
    virtual ~AudioMultiVector();
    AudioMultiVector(const AudioMultiVector&) = delete;
    AudioMultiVector& operator=(const AudioMultiVector&) = delete;

    virtual void Clear();
    // Every channel becomes length zeros.
    virtual void Zeros(size_t length);
    virtual void CopyTo(AudioMultiVector* copy_to) const;
    // length counts the samples of all channels; a remainder that fills no frame is ignored.
    virtual void PushBackInterleaved(const int16_t* append_this, size_t length);
    virtual void PushBack(const AudioMultiVector& append_this);
    virtual void PushBackFromIndex(const AudioMultiVector& append_this, size_t index);
    virtual void PopFront(size_t length);
    virtual void PopBack(size_t length);
    // The reads return the number of samples written, all channels together.
    virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
    virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length,
                                            int16_t* destination) const;
    virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
    virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
    virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
    virtual size_t Channels() const;
    // Samples per channel, read from channel 0.
    virtual size_t Size() const;
    // Pads every channel with zeros up to required_size.
    virtual void AssertSize(size_t required_size);
    virtual bool Empty() const;
    virtual void CopyChannel(size_t from_channel, size_t to_channel);

    const AudioVector& operator[](size_t index) const;
    AudioVector& operator[](size_t index);

protected:
    std::vector<std::unique_ptr<AudioVector>> channels_;
    const size_t num_channels_;
};

}  // namespace webrtc
