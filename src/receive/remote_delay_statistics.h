#pragma once

// Per-frame end-to-end delay accounting of a subscribed video stream.

#include <cstdint>
#include <list>

#include "osal/osal.h"

namespace vexqorm {

class EngineServiceContext;

// End-to-end delay breakdown of one played video frame, all in ms.
struct RemoteFrameDelay {
    RemoteFrameDelay();
    explicit RemoteFrameDelay(uint64_t pts);

    void SetTransDelay(int32_t td, int32_t jd, int32_t ud);
    // t1 and t2 are the player's decode and render times on the engine clock, as 32-bit values.
    void SetPlayerDelayInfo(int32_t t1, int32_t t2);
    uint64_t GetFramePts() const { return mPts; }
    void PrintInfo() const;

    int32_t mTotalDelay;
    int32_t mTransDelay;
    int32_t mJitterBufferDelay;
    int32_t mUserQueueDelay;
    int32_t mDecodeDelay;
    int32_t mRenderDelay;
    int64_t mCompletionTime;
    uint64_t mPts;
    int64_t mHandOverTime;

private:
    void UpdateTotal();
};

// Joins the engine-side delays of each frame handed to the host with the player's decode and
// render times, and reports the latest joined frame as engine message 154.
class RemoteDelayStatistics {
public:
    RemoteDelayStatistics(EngineServiceContext* ctx, uint32_t uid);
    RemoteDelayStatistics(const RemoteDelayStatistics&) = delete;
    RemoteDelayStatistics& operator=(const RemoteDelayStatistics&) = delete;

    void AddNetDelayInfo(uint64_t pts, int32_t td, int32_t jd, int32_t ud);
    void AddPlayerDelayInfo(uint64_t pts, uint64_t t1, uint64_t t2);

private:
    void Report() VEX_REQUIRES(mLock);

    EngineServiceContext* mCtx;
    uint32_t mUid;
    std::list<RemoteFrameDelay> mPending VEX_GUARDED_BY(mLock);
    RemoteFrameDelay mCurrent VEX_GUARDED_BY(mLock);
    osal::mutex mLock;
    int64_t mLastReportTime VEX_GUARDED_BY(mLock);
};

}  // namespace vexqorm
