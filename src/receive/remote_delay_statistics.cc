/*
 * Matches the engine-side delays of each video frame with the decode and render times the player
 * reports later, and posts the result at intervals. AddNetDelayInfo files a record in mPending,
 * sorted by pts; AddPlayerDelayInfo consumes that list from the front up to the reported pts,
 * copies a match to mCurrent and calls Report. The hand-over time is taken when the record is
 * built, so AddNetDelayInfo has to be called as the frame is handed over. One lock guards the
 * list, the latest match and the report time.
 */
#include "receive/remote_delay_statistics.h"

#include <cstdio>
#include <iterator>
#include <limits>

#include "base/engine_messages.h"
#include "base/engine_service.h"

namespace vexqorm {
namespace {

// Frames the player never reports back (dropped, or a player that reports nothing) would
// otherwise pile up; the oldest go first.
constexpr size_t kMaxPending = 150;
constexpr int64_t kReportIntervalMs = 2000;

int32_t SaturateToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

// The player's times are 32-bit truncations of the engine clock: difference them modulo 2^32,
// which stays right across a wrap and never overflows.
int32_t Diff32(int64_t later, int64_t earlier) {
    // With later = 5 and earlier = 4294967290, just before the wrap, the unsigned difference is
    // 11. A later value that lies slightly before the earlier one comes out as a small negative
    // number.
    const uint32_t d = static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier);
    return static_cast<int32_t>(d);
}

}  // namespace

RemoteFrameDelay::RemoteFrameDelay()
    : mTotalDelay(0),
      mTransDelay(0),
      mJitterBufferDelay(0),
      mUserQueueDelay(0),
      mDecodeDelay(0),
      mRenderDelay(0),
      mCompletionTime(0),
      mPts(0),
      mHandOverTime(0) {}

RemoteFrameDelay::RemoteFrameDelay(uint64_t pts) : RemoteFrameDelay() {
    mPts = pts;
    mHandOverTime = OS_GetTickCount();
}

void RemoteFrameDelay::UpdateTotal() {
    // The first operand is widened, so the whole sum is done in 64 bits and clamped only at the
    // end.
    mTotalDelay = SaturateToInt32(int64_t{mDecodeDelay} + mTransDelay + mRenderDelay +
                                  mJitterBufferDelay + mUserQueueDelay);
}

void RemoteFrameDelay::SetTransDelay(int32_t td, int32_t jd, int32_t ud) {
    mTransDelay = td;
    mJitterBufferDelay = jd;
    mUserQueueDelay = ud;
    UpdateTotal();
}

void RemoteFrameDelay::SetPlayerDelayInfo(int32_t t1, int32_t t2) {
    // Handed over at 1000 with t1 = 1012 and t2 = 1030, decoding counts 12 ms and rendering 18 ms.
    mDecodeDelay = Diff32(t1, mHandOverTime);
    mRenderDelay = Diff32(t2, t1);
    UpdateTotal();
}

void RemoteFrameDelay::PrintInfo() const {
    printf("delay pts %lld gd:%d,td:%d,jd:%d,ud:%d,dd:%d,rd:%d,ut:%d\n",
           static_cast<long long>(mPts), mTotalDelay, mTransDelay, mJitterBufferDelay,
           mUserQueueDelay, mDecodeDelay, mRenderDelay,
           SaturateToInt32(OS_GetTickCount() - mCompletionTime));
}

RemoteDelayStatistics::RemoteDelayStatistics(EngineServiceContext* ctx, uint32_t uid)
    : mCtx(ctx), mUid(uid), mLastReportTime(0) {}

void RemoteDelayStatistics::AddNetDelayInfo(uint64_t pts, int32_t td, int32_t jd, int32_t ud) {
    RemoteFrameDelay record(pts);
    record.SetTransDelay(td, jd, ud);
    osal::lock_guard<osal::mutex> g(mLock);
    // Stamps mostly rise, so the place in the sorted list is searched from the back.
    auto it = mPending.end();
    while (it != mPending.begin()) {
        auto prev = std::prev(it);
        // Equal stamps stop the walk, so a duplicate goes behind the one already there. With 10,
        // 20 and 40 pending, 30 passes 40 and lands after 20.
        if (prev->mPts <= pts) {
            break;
        }
        it = prev;
    }
    mPending.insert(it, record);
    // The lowest pts goes first, which can be the record just inserted.
    while (mPending.size() > kMaxPending) {
        mPending.pop_front();
    }
}

void RemoteDelayStatistics::AddPlayerDelayInfo(uint64_t pts, uint64_t t1, uint64_t t2) {
    osal::lock_guard<osal::mutex> g(mLock);
    // Frames are played in stamp order: those before the reported one were never played.
    while (!mPending.empty()) {
        RemoteFrameDelay& front = mPending.front();
        if (front.mPts > pts) {
            break;
        }
        if (front.mPts == pts) {
            front.SetPlayerDelayInfo(static_cast<int32_t>(t1), static_cast<int32_t>(t2));
            front.mCompletionTime = OS_GetTickCount();
            // Copied before the pop, which destroys the node that front refers to.
            mCurrent = front;
            mPending.pop_front();
            break;
        }
        mPending.pop_front();
    }
    // Runs without a match too, so an earlier frame can be reported again with a larger ut.
    Report();
}

void RemoteDelayStatistics::Report() {
    const int64_t now = OS_GetTickCount();
    if (now - mLastReportTime <= kReportIntervalMs) {
        return;
    }
    const RemoteFrameDelay& current = mCurrent;
    // A pts of 0 means nothing has been joined yet; the interval is not restarted then.
    if (current.mPts == 0) {
        return;
    }
    char text[256];
    snprintf(text, sizeof(text), "gd:%d,td:%d,jd:%d,ud:%d,dd:%d,rd:%d,ut:%d", current.mTotalDelay,
             current.mTransDelay, current.mJitterBufferDelay, current.mUserQueueDelay,
             current.mDecodeDelay, current.mRenderDelay,
             SaturateToInt32(now - current.mCompletionTime));
    EngineService::PostEngineMessage(mCtx, kEngineMsgPlayDelay, "RemoteDelayStatistics", mUid,
                                     text);
    current.PrintInfo();
    mLastReportTime = now;
}

}  // namespace vexqorm
