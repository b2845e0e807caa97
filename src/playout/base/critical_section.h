#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "playout/base/thread_annotations.h"

namespace rtc {

// Recursive lock that spins (yielding) for a while before it blocks on a semaphore, so short
// calls from two threads rarely sleep.
class RTC_CAPABILITY("mutex") CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() const RTC_ACQUIRE();
    bool TryEnter() const RTC_TRY_ACQUIRE(true);
    void Leave() const RTC_RELEASE();

    // Kept for callers' assertions; ownership is not tracked for them.
    bool CurrentThreadIsOwner() const { return true; }

private:
    bool OwnedBySelf() const;
    void TakeOwnership() const;

    // Entries held or waited for, every recursive entry of the owner included.
    mutable std::atomic<int> lock_queue_;
    // Written only by the holder.
    mutable int recursion_;
    mutable sem_t semaphore_;
    // Read by other threads to tell "mine" from "someone else's"; valid only when owned.
    mutable std::atomic<bool> owned_;
    mutable std::atomic<pthread_t> owning_thread_;
};

class RTC_SCOPED_CAPABILITY CritScope {
public:
    explicit CritScope(const CriticalSection* cs) RTC_ACQUIRE(cs);
    ~CritScope() RTC_RELEASE();
    CritScope(const CritScope&) = delete;
    CritScope& operator=(const CritScope&) = delete;

private:
    const CriticalSection* const cs_;
};

// Not a scoped capability: the analysis cannot follow a lock its constructor may not take, so
// guarded members stay out of reach through it.
class TryCritScope {
public:
    explicit TryCritScope(const CriticalSection* cs);
    ~TryCritScope();
    TryCritScope(const TryCritScope&) = delete;
    TryCritScope& operator=(const TryCritScope&) = delete;

    bool locked() const { return locked_; }

private:
    const CriticalSection* const cs_;
    const bool locked_;
};

}  // namespace rtc
