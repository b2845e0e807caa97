/*
 * Takes the lock by moving lock_queue_ from 0 to 1 or, once the spins run out, by joining the
 * queue and sleeping until a complete release posts the semaphore. recursion_ tells the owner's
 * last Leave from a nested one. CritScope and TryCritScope tie these calls to a scope.
 */
#include "playout/base/critical_section.h"

#include <sched.h>

#include "playout/base/checks.h"
#include "playout/base/platform_thread_types.h"

namespace rtc {

namespace {
constexpr int kSpinAttempts = 3000;
}  // namespace

CriticalSection::CriticalSection()
    : lock_queue_(0), recursion_(0), owned_(false), owning_thread_(pthread_t()) {
    RTC_CHECK_EQ(0, sem_init(&semaphore_, 0, 0));
}

CriticalSection::~CriticalSection() { sem_destroy(&semaphore_); }

bool CriticalSection::OwnedBySelf() const {
    // A true flag read here was stored after its owner id, so a stale own id cannot show up.
    return owned_.load(std::memory_order_acquire) &&
           IsThreadRefEqual(owning_thread_.load(std::memory_order_relaxed), CurrentThreadRef());
}

void CriticalSection::TakeOwnership() const {
    owning_thread_.store(CurrentThreadRef(), std::memory_order_relaxed);
    owned_.store(true, std::memory_order_release);
    ++recursion_;
}

void CriticalSection::Enter() const {
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
        if (OwnedBySelf()) {
            // A nested entry raises both counters because Leave lowers both.
            lock_queue_.fetch_add(1, std::memory_order_acq_rel);
            ++recursion_;
            return;
        }
        int expected = 0;
        // Waiters keep the count above zero, so a spinning thread cannot slip in ahead of one
        // already queued.
        if (lock_queue_.load(std::memory_order_relaxed) == 0 &&
            lock_queue_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            TakeOwnership();
            return;
        }
        sched_yield();
    }
    // A result of 1 means the lock came free after the last spin; no post is due then, and waiting
    // would hang.
    if (lock_queue_.fetch_add(1, std::memory_order_acq_rel) + 1 > 1) {
        // Each waiter is matched by exactly one post from a complete release.
        while (sem_wait(&semaphore_) != 0) {
        }
    }
    TakeOwnership();
}

bool CriticalSection::TryEnter() const {
    if (OwnedBySelf()) {
        lock_queue_.fetch_add(1, std::memory_order_acq_rel);
        ++recursion_;
        return true;
    }
    int expected = 0;
    if (!lock_queue_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        return false;
    }
    TakeOwnership();
    return true;
}

void CriticalSection::Leave() const {
    RTC_DCHECK(OwnedBySelf());
    // recursion_ must drop before lock_queue_ does, since the next owner may write it as soon as
    // the count allows.
    const bool released = --recursion_ == 0;
    if (released) {
        owned_.store(false, std::memory_order_relaxed);
    }
    // With two entries by the owner and one waiter the count is 3: the first Leave leaves 2 and
    // posts nothing, the second leaves 1 and wakes the waiter.
    if (lock_queue_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0 && released) {
        sem_post(&semaphore_);
    }
}

CritScope::CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }

CritScope::~CritScope() { cs_->Leave(); }

TryCritScope::TryCritScope(const CriticalSection* cs) : cs_(cs), locked_(cs->TryEnter()) {}

TryCritScope::~TryCritScope() {
    if (locked_) {
        cs_->Leave();
    }
}

}  // namespace rtc
