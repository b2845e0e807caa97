#pragma once

// A worker thread's wake-up: it sleeps until work is posted for it (Notify) or the engine
// clock reaches the next time it has something due, instead of polling on a fixed period.

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "osal/osal.h"

namespace osal {

class WakeEvent {
public:
    // A deadline that never comes: the wait ends only on a notification.
    static constexpr int64_t kNoDeadline = INT64_MAX;

    // What WaitReadableUntil woke for.
    enum class Woken { kNotified, kReadable, kDeadline };

    // A pollable event also keeps a pipe, so that a thread can wait on it and a descriptor at
    // once (WaitReadableUntil).
    explicit WakeEvent(bool pollable = false);
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Wakes the waiter; a notification given while nobody waits is kept for the next wait.
    void Notify();
    // Returns true when notified (the notification is consumed), false once OS_GetTickCount()
    // has reached deadline_ms. A deadline already passed returns at once; one further ahead
    // than the steady clock reaches is no deadline.
    bool WaitUntil(int64_t deadline_ms);
    // Waits until fd is readable, a notification comes (consumed) or the engine clock reaches
    // deadline_ms. A readable descriptor wins over a notification given at the same time; the
    // notification then stays for the next wait. An event without its pipe (not pollable, or
    // the pipe could not be made) sees notifications within 10 ms.
    Woken WaitReadableUntil(int fd, int64_t deadline_ms);
    // The same on the monotonic clock, for schedules that must not follow the engine clock's
    // test moves: a move wakes the waiter, which then goes back to sleep until `deadline`.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

    // Wakes every waiter so that it measures its deadline again: the test hooks that move the
    // engine clock call it.
    static void ClockMoved();

private:
    bool TakeNotification();
    void PokePipe();

    mutex mLock;
    std::condition_variable_any mCond;
    bool mNotified VEX_GUARDED_BY(mLock) = false;
    // Read end, write end; -1 when not pollable.
    int mPipe[2] = {-1, -1};
    WakeEvent* mPrev = nullptr;
    WakeEvent* mNext = nullptr;
};

}  // namespace osal
