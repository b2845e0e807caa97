#include "osal/wake_event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace osal {

namespace {

constexpr int kNoPipePollMs = 10;

// Milliseconds from `now` to `deadline_ms`, 0 once it has passed. Saturated: a plain
// difference overflows for a deadline near either end of the range.
int64_t MsLeft(int64_t deadline_ms, int64_t now) {
    if (deadline_ms <= now) {
        return 0;
    }
    return now >= 0 || deadline_ms <= INT64_MAX + now ? deadline_ms - now : INT64_MAX;
}

// Every live event, so that a test's move of the engine clock reaches the sleepers. The
// registry is touched only when an event is made or destroyed and when a test moves the clock.
mutex& RegistryLock() {
    static mutex* lock = new mutex();
    return *lock;
}
WakeEvent* gRegistry VEX_GUARDED_BY(RegistryLock()) = nullptr;

}  // namespace

WakeEvent::WakeEvent(bool pollable) {
    if (pollable && pipe(mPipe) == 0) {
        // Both ends non-blocking: a full pipe already holds a wake-up, an empty one reads nothing.
        for (int end : mPipe) {
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
            fcntl(end, F_SETFD, FD_CLOEXEC);
        }
    } else {
        mPipe[0] = mPipe[1] = -1;
    }
    lock_guard<mutex> hold(RegistryLock());
    mNext = gRegistry;
    if (mNext != nullptr) {
        mNext->mPrev = this;
    }
    gRegistry = this;
}

WakeEvent::~WakeEvent() {
    lock_guard<mutex> hold(RegistryLock());
    if (mPrev != nullptr) {
        mPrev->mNext = mNext;
    } else {
        gRegistry = mNext;
    }
    if (mNext != nullptr) {
        mNext->mPrev = mPrev;
    }
    for (int end : mPipe) {
        if (end != -1) {
            close(end);
        }
    }
}

void WakeEvent::PokePipe() {
    if (mPipe[1] != -1) {
        const char one = 1;
        // A failed write means the pipe is full, which already wakes the reader.
        (void)!write(mPipe[1], &one, 1);
    }
}

bool WakeEvent::TakeNotification() {
    lock_guard<mutex> hold(mLock);
    const bool notified = mNotified;
    mNotified = false;
    return notified;
}

void WakeEvent::Notify() {
    {
        lock_guard<mutex> hold(mLock);
        mNotified = true;
    }
    mCond.notify_all();
    PokePipe();
}

bool WakeEvent::WaitUntil(int64_t deadline_ms) {
    unique_lock<mutex> hold(mLock);
    for (;;) {
        if (mNotified) {
            mNotified = false;
            return true;
        }
        if (deadline_ms == kNoDeadline) {
            mCond.wait(hold);
            continue;
        }
        const int64_t left = MsLeft(deadline_ms, OS_GetTickCount());
        if (left == 0) {
            return false;
        }
        // Any wake-up (notification, time-out, clock move, spurious) goes round the checks again.
        const auto start = std::chrono::steady_clock::now();
        const int64_t room = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::time_point::max() - start)
                                 .count();
        if (left >= room) {
            // Further than the steady clock reaches: no time-out could express it, so the
            // wait is for a notification (or a clock move) alone.
            mCond.wait(hold);
            continue;
        }
        mCond.wait_until(hold, start + std::chrono::milliseconds(left));
    }
}

WakeEvent::Woken WakeEvent::WaitReadableUntil(int fd, int64_t deadline_ms) {
    for (;;) {
        int timeout = -1;
        if (deadline_ms != kNoDeadline) {
            const int64_t left = MsLeft(deadline_ms, OS_GetTickCount());
            if (left == 0) {
                return Woken::kDeadline;
            }
            timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        if (mPipe[0] == -1) {
            // No pipe could be made: notifications are looked for every few milliseconds.
            if (TakeNotification()) {
                return Woken::kNotified;
            }
            timeout = timeout < 0 ? kNoPipePollMs : std::min(timeout, kNoPipePollMs);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {mPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            return Woken::kDeadline;
        }
        if (ready > 0 && fds[0].revents != 0) {
            return Woken::kReadable;
        }
        if (ready > 0 && fds[1].revents != 0) {
            char drain[64];
            while (read(mPipe[0], drain, sizeof(drain)) > 0) {
            }
            // Notify sets the flag before it writes, so a pipe byte without the flag is a clock
            // move: measure the deadline again.
            if (TakeNotification()) {
                return Woken::kNotified;
            }
        }
    }
}

bool WakeEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    unique_lock<mutex> hold(mLock);
    for (;;) {
        if (mNotified) {
            mNotified = false;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        mCond.wait_until(hold, deadline);
    }
}

void WakeEvent::ClockMoved() {
    lock_guard<mutex> hold(RegistryLock());
    for (WakeEvent* e = gRegistry; e != nullptr; e = e->mNext) {
        // Taking the event's lock means a waiter either measures again with the moved clock or
        // is already waiting and gets the notification.
        { lock_guard<mutex> wake(e->mLock); }
        e->mCond.notify_all();
        e->PokePipe();
    }
}

}  // namespace osal
