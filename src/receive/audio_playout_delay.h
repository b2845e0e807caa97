#pragma once

// The narrow view of an audio jitter buffer that video uses for lip sync, so video
// never depends on the audio buffer's class.

#include <cstdint>

namespace Plexa {

// What the video side needs of the audio jitter buffer of the same subscription: keeping the
// audio playout delay in step with the video target.
class AudioPlayoutDelay {
public:
    virtual void SetMinimumPlayoutDelay(int32_t ms) = 0;
    // The playout engine's current delay; 0 or less when unknown.
    virtual int32_t GetTargetDelayMs() = 0;

protected:
    // Never deleted through this interface.
    ~AudioPlayoutDelay() = default;
};

}  // namespace Plexa
