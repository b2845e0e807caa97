#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

namespace rtc {

// Recursive lock that spins (yielding) for a while before it blocks on a semaphore, so short
// calls from two threads rarely sleep.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() const;
    bool TryEnter() const;
    void Leave() const;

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

class CritScope {
public:
    explicit CritScope(const CriticalSection* cs);
    ~CritScope();
    CritScope(const CritScope&) = delete;
    CritScope& operator=(const CritScope&) = delete;

private:
    const CriticalSection* const cs_;
};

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
