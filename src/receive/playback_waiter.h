#pragma once

namespace Plexa {

// Told by the audio jitter buffer's render thread, right after the block that reaches the
// playback position it asked for (AudioJitterBuffer::NotifyAtPlayback). It runs on that thread
// between two blocks, so it must not wait for long.
class PlaybackWaiter {
public:
    virtual void OnPlaybackReached() = 0;

protected:
    ~PlaybackWaiter() = default;
};

}  // namespace Plexa
