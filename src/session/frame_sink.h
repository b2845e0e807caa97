#pragma once

// Upward interface through which subscriptions hand frames to the engine context.

#include <cstdint>

#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "session/sub_result.h"

namespace vexqorm {

// What a subscription delivers to the engine context. Frames passed by reference stay the
// caller's; an implementation copies or swaps out what it keeps.
class FrameSink {
public:
    // A complete, decrypted Annex-B access unit of subscriber `uid`.
    virtual void onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame);
    // A decoded PCM frame, from the audio render thread.
    virtual void onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame);
    virtual int32_t getPcmFrameCount(uint32_t uid);
    virtual void onSubResult(uint32_t uid, AudioSubResult& audio, VideoSubResult& video);
    // kind 0 audio, 1 video; rxMs on the OS_GetTickCount clock.
    virtual void onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t rxMs);

protected:
    // Never deleted through this interface.
    ~FrameSink() = default;
};

// The sink as one subscription's threads reach it. It closes with the subscription, so nothing
// those threads still deliver while they leave reaches the engine context and brings the
// subscription's output data back; a delivery under way ends before Close returns. Closed, it
// answers as the base sink does.
class FrameSinkGate final : public FrameSink {
public:
    explicit FrameSinkGate(FrameSink* sink) : mSink(sink) {}
    FrameSinkGate(const FrameSinkGate&) = delete;
    FrameSinkGate& operator=(const FrameSinkGate&) = delete;

    void Close() VEX_EXCLUDES(mLock);

    void onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) override VEX_EXCLUDES(mLock);
    void onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) override VEX_EXCLUDES(mLock);
    int32_t getPcmFrameCount(uint32_t uid) override VEX_EXCLUDES(mLock);
    void onSubResult(uint32_t uid, AudioSubResult& audio, VideoSubResult& video) override
        VEX_EXCLUDES(mLock);
    void onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t rxMs) override
        VEX_EXCLUDES(mLock);

private:
    osal::mutex mLock;
    FrameSink* mSink VEX_GUARDED_BY(mLock);
};

}  // namespace vexqorm
