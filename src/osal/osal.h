#pragma once

// OS layer: threads, locks, conditions, clock, sleep, memory and random numbers.
// The osal_* functions have unmangled names; the classes in namespace osal are what
// engine components hold as members.

#include <pthread.h>

#include <cstdint>

#include "osal/thread_annotations.h"

extern "C" {

// Opaque lock record; a null pointer stands for "no lock" and every lock operation ignores it.
struct osal_lock_tag;

// Absolute wall-clock deadline for osal_cond_timedwait.
struct osal_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

typedef void* (*osal_thread_func)(void* arg);

osal_lock_tag* osal_create_lock(int recursive);
void osal_delete_lock(osal_lock_tag* lock);
void osal_lock(osal_lock_tag* lock);
void osal_unlock(osal_lock_tag* lock);
// 0 when taken; -1 for a null lock.
int osal_trylock(osal_lock_tag* lock);
// Creates a lock into *cell only while *cell is still null, under one process-wide lock.
void osal_create_lock_threadsafe(int recursive, osal_lock_tag** cell);
void delete_lock_threadsafe(osal_lock_tag** cell);

// Conditions are handled through untyped pointers. A null condition or lock gives EINVAL.
void* osal_cond_create(const pthread_condattr_t* attr);
int osal_cond_destroy(void* cond);
int osal_cond_signal(void* cond);
int osal_cond_broadcast(void* cond);
int osal_cond_wait(void* cond, osal_lock_tag* lock);
int osal_cond_timedwait(void* cond, osal_lock_tag* lock, const osal_timespec* deadline);
// Waits at most ms milliseconds of monotonic time; ETIMEDOUT when the deadline passed.
int osal_cond_timedwait_interval(void* cond, osal_lock_tag* lock, int ms);

// A safe condition remembers a signal given while nobody waited.
void* osal_cond_safe_create(const pthread_condattr_t* attr);
int osal_cond_safe_destroy(void* safe);
int osal_cond_safe_signal(void* safe);
int osal_cond_safe_timedwait_interval(void* safe, osal_lock_tag* lock, int ms);

// Thread handles are heap cells behind untyped pointers. Returns 0 and the handle in *out,
// or -1 (and a null handle) when out or entry is null or the thread cannot start.
int osal_thread_create(void** out, osal_thread_func entry, void* arg);
// Joins and frees the handle; returns the join result.
int osal_thread_join(void* handle, void** result);
// Detaches and frees the handle; returns the detach result.
int osal_thread_detach(void* handle);
// Names the calling thread (cut to the 15 characters Linux allows); returns 0.
int osal_thread_set_name(const char* name);

// Wall-clock milliseconds since the epoch (plus the test step below); steps when the system
// clock is set.
int64_t osal_get_time_ms();
int64_t osal_get_relative_time_ms();
// Sleeps the whole span, resuming after signal interruptions.
void osal_sleep_ms(int ms);
void* osal_malloc(int size);
void osal_free(void* p);
void osal_srand(unsigned int seed);
// 0 to 32767.
int osal_rand();
// 0 to 2^47 - 1.
int64_t osal_rand64();

}  // extern "C"

// The engine clock: monotonic milliseconds anchored once to the wall clock at first use, so
// they read as epoch milliseconds, plus the test offset. Later steps of the system clock do
// not move it.
int64_t OS_GetTickCount();
// Sleeps ms milliseconds; not resumed after a signal.
void OS_Sleep(int ms);
// Names the calling thread, cut to 15 characters.
void SetCurrentThreadName(const char* name);

// Test-only: moves the engine clock forward (or back, for negative values) by ms. Adds to the
// offset OS_GetTickCount applies; a process that never calls these pays one relaxed load.
// This is how tests inject time: every reader of the engine clock goes through
// OS_GetTickCount, so one call moves them all and no clock object needs passing around.
void OS_AdvanceTickCountForTest(int64_t ms);
void OS_ResetTickCountForTest();

// Test-only: steps what the library reads as the system's wall clock (osal_get_time_ms) by
// ms, as setting the system clock would; the real clock cannot be stepped in a test.
void OS_StepWallClockForTest(int64_t ms);
void OS_ResetWallClockForTest();

class initiate_once {
public:
    initiate_once();
    ~initiate_once();
    initiate_once(const initiate_once&) = delete;
    initiate_once& operator=(const initiate_once&) = delete;

    static initiate_once& instance();
    void create_lock_threadsafe(int recursive, osal_lock_tag** cell);
    void delete_lock_threadsafe(osal_lock_tag** cell);

private:
    osal_lock_tag* mLock;
};

namespace osal {

class VEX_CAPABILITY("mutex") mutex {
public:
    mutex();
    ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    void lock() VEX_ACQUIRE();
    void unlock() VEX_RELEASE();

private:
    osal_lock_tag* mLock;
};

class VEX_CAPABILITY("mutex") recursive_mutex {
public:
    recursive_mutex();
    ~recursive_mutex();
    recursive_mutex(const recursive_mutex&) = delete;
    recursive_mutex& operator=(const recursive_mutex&) = delete;
    void lock() VEX_ACQUIRE();
    // True when the lock was free or is already this thread's; never waits.
    bool try_lock() VEX_TRY_ACQUIRE(true);
    void unlock() VEX_RELEASE();

private:
    osal_lock_tag* mLock;
};

// Scoped holder of an osal lock that the thread-safety analysis understands (the standard
// library's guards carry no annotations).
template <typename Lock>
class VEX_SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(Lock& lock) VEX_ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
    ~lock_guard() VEX_RELEASE() { mLock.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Lock& mLock;
};

// A scoped holder that can be released and taken again inside its scope, as a condition wait
// does (std::condition_variable_any waits on it); the analysis follows both.
template <typename Lock>
class VEX_SCOPED_CAPABILITY unique_lock {
public:
    explicit unique_lock(Lock& lock) VEX_ACQUIRE(lock) : mLock(lock), mOwns(true) { mLock.lock(); }
    ~unique_lock() VEX_RELEASE() {
        if (mOwns) {
            mLock.unlock();
        }
    }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;
    void lock() VEX_ACQUIRE() {
        mLock.lock();
        mOwns = true;
    }
    void unlock() VEX_RELEASE() {
        mOwns = false;
        mLock.unlock();
    }

private:
    Lock& mLock;
    bool mOwns;
};

// The osal locks the calling thread holds; each take of a recursive lock counts.
int LocksHeld();
// Runs fn on the calling thread once it holds no osal lock: at once when it holds none, else
// right after it releases the last one. One fn waits per thread; a later call replaces it.
// What the engine hands the host from under a lock waits for this.
void RunWhenUnlocked(void (*fn)());
// Stops the process, naming `site`, when the calling thread holds an osal lock; a no-op
// in builds with NDEBUG. Placed before every join and every call into the host.
#ifdef NDEBUG
inline void AssertNoLockHeld(const char*) {}
#else
void AssertNoLockHeld(const char* site);
#endif

// Gives the calling thread an alternate signal stack for the rest of its life, unless it has
// one already (its own, the host's or a sanitizer's), so that a handler installed with
// SA_ONSTACK still runs when the thread has overflowed its stack. Every thread object starts
// its thread with one.
void EnsureSignalStack();

// Movable thread object. The destructor never joins: an attached thread goes on running and
// "~thread" is reported. Move-assigning into an attached object joins its thread first. A join
// of the calling thread itself stops the process in builds without NDEBUG.
// The thread runs with an alternate signal stack (EnsureSignalStack).
class thread {
public:
    typedef void* (*entry_t)(void* arg);

    thread();
    thread(entry_t entry, void* arg);
    thread(thread&& other) noexcept;
    thread& operator=(thread&& other) noexcept;
    ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    bool joinable() const;
    void join();
    void detach();

    static void* callback_wrapper(void* pair);

private:
    struct ControlBlock;
    void* TakeHandle();

    ControlBlock* mBlock;
};

}  // namespace osal
