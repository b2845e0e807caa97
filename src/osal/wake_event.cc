#include "osal/wake_event.h"

#include <chrono>

namespace osal {

namespace {

// Every live event, so that a test's move of the engine clock reaches the sleepers. The
// registry is touched only when an event is made or destroyed and when a test moves the clock.
mutex& RegistryLock() {
    static mutex* lock = new mutex();
    return *lock;
}
WakeEvent* gRegistry VEX_GUARDED_BY(RegistryLock()) = nullptr;

}  // namespace

WakeEvent::WakeEvent() {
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
}

void WakeEvent::Notify() {
    {
        lock_guard<mutex> hold(mLock);
        mNotified = true;
    }
    mCond.notify_all();
}

bool WakeEvent::WaitUntil(int64_t deadline_ms) {
    unique_lock<mutex> hold(mLock);
    for (;;) {
        if (mNotified) {
            mNotified = false;
            return true;
        }
        const int64_t left = deadline_ms - OS_GetTickCount();
        if (left <= 0) {
            return false;
        }
        // Any wake-up (notification, time-out, clock move, spurious) goes round the checks again.
        mCond.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(left));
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
    }
}

}  // namespace osal
