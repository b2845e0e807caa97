#pragma once

// What the local and the remote participant share: the received datagrams and the bounded
// queues their network callbacks feed, the worker thread that drains them and the reaction to
// the connection state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "osal/wake_event.h"
#include "session/qorm_transport.h"

namespace vexqorm {

// A queued copy of one received datagram and the tick it arrived at (0 where the receiver does
// not keep it).
struct ReceivedDatagram {
    ReceivedDatagram(const unsigned char* data, int len, int64_t rxTick = 0)
        : mBytes(data, data + (len > 0 ? len : 0)), mRxTick(rxTick) {}

    const unsigned char* Data() const { return mBytes.data(); }
    int Length() const { return static_cast<int>(mBytes.size()); }

    const std::vector<unsigned char> mBytes;
    const int64_t mRxTick;
};

// Appends `item`; a queue already holding `capacity` entries first gives up its oldest one,
// which is returned (null when nothing was dropped).
template <typename T>
std::unique_ptr<T> PushDroppingOldest(std::list<std::unique_ptr<T>>& queue, std::unique_ptr<T> item,
                                      size_t capacity) {
    std::unique_ptr<T> dropped;
    if (queue.size() >= capacity) {
        dropped = std::move(queue.front());
        queue.pop_front();
    }
    queue.push_back(std::move(item));
    return dropped;
}

// Takes the oldest entry out of the queue; null when it is empty.
template <typename T>
std::unique_ptr<T> TakeOldest(std::list<std::unique_ptr<T>>& queue) {
    if (queue.empty()) {
        return nullptr;
    }
    std::unique_ptr<T> oldest = std::move(queue.front());
    queue.pop_front();
    return oldest;
}

// A participant's worker thread, the flag that asks it to leave its loop, the mark it leaves
// when a run has ended, and the participant's close: a session break restarts the worker, but
// not once the participant is closed, and a close never waits for a restart under way (its join
// may wait for a host callback that waits for the closer).
class ParticipantWorker {
public:
    ParticipantWorker() : mStop(false), mLeft(true) {}
    ParticipantWorker(const ParticipantWorker&) = delete;
    ParticipantWorker& operator=(const ParticipantWorker&) = delete;

    void Start(osal::thread::entry_t entry, void* arg) {
        mStop = false;
        mLeft = false;
        mThread = osal::thread(entry, arg);
    }

    // A restart's start, which a close that came first leaves undone.
    void StartUnlessClosed(osal::thread::entry_t entry, void* arg) VEX_EXCLUDES(mLifeLock) {
        osal::lock_guard<osal::mutex> g(mLifeLock);
        if (!mClosed) {
            Start(entry, arg);
        }
    }

    // True for the first call only: the close that acts.
    bool MarkClosed() VEX_EXCLUDES(mLifeLock) {
        osal::lock_guard<osal::mutex> g(mLifeLock);
        const bool first = !mClosed;
        mClosed = true;
        return first;
    }
    bool Closed() VEX_EXCLUDES(mLifeLock) {
        osal::lock_guard<osal::mutex> g(mLifeLock);
        return mClosed;
    }
    // After a close, true for the first call only, once it has joined the thread.
    bool Reap() VEX_EXCLUDES(mLifeLock) {
        {
            osal::lock_guard<osal::mutex> g(mLifeLock);
            if (mReaped) {
                return false;
            }
            mReaped = true;
        }
        Join();
        return true;
    }

    // Asks the loop to stop and waits for the thread; nothing when none runs.
    void Stop() {
        RequestStop();
        Join();
    }

    // Asks the loop to stop without waiting: what a close does, as it may run on this thread or
    // inside a host callback that this thread waits for.
    void RequestStop() {
        mStop = true;
        mWake.Notify();
    }

    void Join() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    bool StopRequested() const { return mStop.load(); }
    // The run's last step: from here on a join does not wait for a host callback.
    void MarkLeft() { mLeft = true; }
    bool Left() const { return mLeft.load(); }

    // The loop sleeps here until work is posted (Wake), Stop is asked, or deadline_ms.
    void WaitUntil(int64_t deadline_ms) { mWake.WaitUntil(deadline_ms); }
    void Wake() { mWake.Notify(); }

private:
    osal::WakeEvent mWake;
    osal::thread mThread;
    std::atomic<bool> mStop;
    std::atomic<bool> mLeft;
    osal::mutex mLifeLock;
    bool mClosed VEX_GUARDED_BY(mLifeLock) = false;
    bool mReaped VEX_GUARDED_BY(mLifeLock) = false;
};

// Moves `conn_state` to `state`: reaching connected starts the participant's session, reaching
// disconnecting breaks it; the state it already has changes nothing.
template <typename Participant>
void SwitchConnState(Participant& participant, std::atomic<uint32_t>& conn_state, uint32_t state) {
    if (state == conn_state.load()) {
        return;
    }
    if (state == QormTransport::kConnConnected) {
        participant.OnSessionStarted();
    } else if (state == QormTransport::kConnDisconnecting) {
        participant.OnSessionBroken();
    }
    conn_state = state;
}

}  // namespace vexqorm
