/*
 * Wraps POSIX mutexes, condition variables, threads, clocks and sleeps behind C functions, and
 * builds the C++ lock and thread classes on those same functions. Locking and unlocking through
 * them also moves a per-thread count, which lets a join stop the process when a lock is held in
 * builds without NDEBUG, and lets a callback wait until the thread holds none. A started thread is
 * known by a heap-allocated handle that one join or detach uses up. Interval waits and the engine
 * clock run on monotonic time, wall time is read separately, and tests can shift either reading.
 */
#include "osal/osal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osal/wake_event.h"

// Only prints: execution goes on after it, so each use needs its own return or fallback.
#define OSAL_ASSERT_FAIL(what) printf("ASSERT FAIL %s:%d\n", what, __LINE__)

struct osal_lock_tag {
    pthread_mutex_t mutex;
    int recursive;
};

namespace {

// Pairs a condition variable with a flag that remembers a signal sent while nobody was waiting.
// The flag is a plain int, so signalling and waiting must happen under the same lock.
struct SafeCond {
    void* cond;
    int signalled;
};

// Linux allows 15 characters plus the terminator.
constexpr size_t kMaxThreadName = 15;

void SetThreadName(const char* name) {
    if (name == nullptr) {
        return;
    }
    char cut[kMaxThreadName + 1];
    // Cut here because pthread_setname_np rejects a longer name outright instead of shortening it:
    // "media-receive-worker" becomes "media-receive-w".
    snprintf(cut, sizeof(cut), "%s", name);
    pthread_setname_np(pthread_self(), cut);
}

std::atomic<int64_t> g_tick_offset_ms{0};
// Test-only step of what the library reads as the system's wall clock.
std::atomic<int64_t> g_wall_offset_ms{0};

int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The engine clock counts monotonic time from the wall-clock reading of its first use, so
// its values still read as epoch milliseconds on the wire and in reports while a later step
// of the system clock moves no interval or deadline.
struct TickAnchor {
    int64_t wall_ms;
    int64_t monotonic_ms;
};

const TickAnchor& Anchor() {
    // Built once, on the first call from whichever thread gets there first. Both clocks are read
    // back to back so that they describe the same moment.
    static const TickAnchor anchor{osal_get_time_ms(), MonotonicMs()};
    return anchor;
}

// Every lock and unlock touches these, so they live in static TLS: a fixed offset from the
// thread pointer instead of a call into the dynamic linker per access. The library is loaded at
// start-up or by dlopen, and these few bytes fit the static TLS room the loader keeps for that.
__attribute__((tls_model("initial-exec"))) thread_local int t_locks_held = 0;
// One pending callback per thread, set by RunWhenUnlocked and run by Released.
__attribute__((tls_model("initial-exec"))) thread_local void (*t_on_unlocked)() = nullptr;

// Counts acquisitions, not distinct locks: a recursive lock taken twice counts as two and needs
// two releases to get back to zero.
void Taken() { ++t_locks_held; }

void Released() {
    if (--t_locks_held == 0 && t_on_unlocked != nullptr) {
        void (*fn)() = t_on_unlocked;
        // Cleared before the call, because the callback may itself lock and unlock. With the slot
        // still set, its own last unlock would run it again without end.
        t_on_unlocked = nullptr;
        fn();
    }
}

// A thread that joins itself would get EDEADLK and go on as if the thread had ended, so its
// owner frees what the thread still runs on: in builds without NDEBUG that stops the process.
#ifdef NDEBUG
void AssertNotSelf(const char*, const pthread_t&) {}
#else
void AssertNotSelf(const char* site, const pthread_t& thread) {
    if (pthread_equal(thread, pthread_self()) == 0) {
        return;
    }
    std::fprintf(stderr, "%s of the calling thread itself\n", site);
    std::fflush(stderr);
    std::abort();
}
#endif

}  // namespace

extern "C" {

// Returns null if any step fails, with nothing left allocated. The attribute object is only needed
// during pthread_mutex_init, so it is destroyed on success and failure alike.
osal_lock_tag* osal_create_lock(int recursive) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return nullptr;
    }
    osal_lock_tag* lock = nullptr;
    int type = recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT;
    if (pthread_mutexattr_settype(&attr, type) == 0) {
        lock = static_cast<osal_lock_tag*>(malloc(sizeof(osal_lock_tag)));
        if (lock != nullptr) {
            if (pthread_mutex_init(&lock->mutex, &attr) == 0) {
                lock->recursive = recursive;
            } else {
                free(lock);
                lock = nullptr;
            }
        }
    }
    pthread_mutexattr_destroy(&attr);
    return lock;
}

void osal_delete_lock(osal_lock_tag* lock) {
    if (lock == nullptr) {
        return;
    }
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}

void osal_lock(osal_lock_tag* lock) {
    // A null lock is skipped and not counted, here and in osal_unlock, so a pair of calls on a
    // failed creation keeps the count balanced but excludes nobody.
    if (lock != nullptr) {
        pthread_mutex_lock(&lock->mutex);
        Taken();
    }
}

void osal_unlock(osal_lock_tag* lock) {
    if (lock != nullptr) {
        pthread_mutex_unlock(&lock->mutex);
        // Comes after the mutex is released, so a callback that runs here does not execute under
        // this lock.
        Released();
    }
}

int osal_trylock(osal_lock_tag* lock) {
    if (lock == nullptr) {
        return -1;
    }
    // Passes on the pthread result: 0 when taken, EBUSY when the lock is held elsewhere. Only a
    // success is counted, so the caller must unlock only after 0.
    const int ret = pthread_mutex_trylock(&lock->mutex);
    if (ret == 0) {
        Taken();
    }
    return ret;
}

void osal_create_lock_threadsafe(int recursive, osal_lock_tag** cell) {
    initiate_once::instance().create_lock_threadsafe(recursive, cell);
}

void delete_lock_threadsafe(osal_lock_tag** cell) {
    initiate_once::instance().delete_lock_threadsafe(cell);
}

void* osal_cond_create(const pthread_condattr_t* attr) {
    pthread_cond_t* cond = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    if (cond == nullptr) {
        return nullptr;
    }
    if (pthread_cond_init(cond, attr) != 0) {
        free(cond);
        return nullptr;
    }
    return cond;
}

int osal_cond_destroy(void* cond) {
    if (cond == nullptr) {
        return EINVAL;
    }
    int ret = pthread_cond_destroy(static_cast<pthread_cond_t*>(cond));
    free(cond);
    return ret;
}

int osal_cond_signal(void* cond) {
    if (cond == nullptr) {
        return EINVAL;
    }
    return pthread_cond_signal(static_cast<pthread_cond_t*>(cond));
}

int osal_cond_broadcast(void* cond) {
    if (cond == nullptr) {
        return EINVAL;
    }
    return pthread_cond_broadcast(static_cast<pthread_cond_t*>(cond));
}

int osal_cond_wait(void* cond, osal_lock_tag* lock) {
    if (cond == nullptr || lock == nullptr) {
        return EINVAL;
    }
    // The wait gives up the mutex and holds it again on return. The per-thread count is left
    // alone, so it still includes this lock while the thread sleeps. Wake-ups can be spurious, so
    // callers recheck their condition.
    return pthread_cond_wait(static_cast<pthread_cond_t*>(cond), &lock->mutex);
}

// The deadline is an absolute time on the clock the condition was created with, which is the wall
// clock unless the attributes chose another.
int osal_cond_timedwait(void* cond, osal_lock_tag* lock, const osal_timespec* deadline) {
    if (cond == nullptr || lock == nullptr || deadline == nullptr) {
        return EINVAL;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline->tv_sec);
    ts.tv_nsec = static_cast<long>(deadline->tv_nsec);
    return pthread_cond_timedwait(static_cast<pthread_cond_t*>(cond), &lock->mutex, &ts);
}

int osal_cond_timedwait_interval(void* cond, osal_lock_tag* lock, int ms) {
    if (cond == nullptr || lock == nullptr) {
        return EINVAL;
    }
    // A deadline on the monotonic clock: a step of the wall clock neither ends the wait
    // early nor stretches it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Summed in 64-bit nanoseconds so the carry into seconds needs no special case: 10.7 s now
    // plus 1500 ms gives 12200000000, which splits into 12 s and 200000000 ns. The cast on ms
    // matters, since from 2148 ms on the product no longer fits in 32 bits.
    const int64_t deadline_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                                static_cast<int64_t>(ms) * 1000000;
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    return pthread_cond_clockwait(static_cast<pthread_cond_t*>(cond), &lock->mutex, CLOCK_MONOTONIC,
                                  &ts);
}

void* osal_cond_safe_create(const pthread_condattr_t* attr) {
    SafeCond* safe = static_cast<SafeCond*>(malloc(sizeof(SafeCond)));
    if (safe == nullptr) {
        return nullptr;
    }
    safe->cond = osal_cond_create(attr);
    if (safe->cond == nullptr) {
        free(safe);
        return nullptr;
    }
    safe->signalled = 0;
    return safe;
}

int osal_cond_safe_destroy(void* safe) {
    if (safe == nullptr) {
        return EINVAL;
    }
    int ret = osal_cond_destroy(static_cast<SafeCond*>(safe)->cond);
    free(safe);
    return ret;
}

int osal_cond_safe_signal(void* safe) {
    if (safe == nullptr) {
        return EINVAL;
    }
    SafeCond* s = static_cast<SafeCond*>(safe);
    // Set before the signal so that a waiter arriving later finds it and does not block. Several
    // signals before one wait collapse into one.
    s->signalled = 1;
    return osal_cond_signal(s->cond);
}

int osal_cond_safe_timedwait_interval(void* safe, osal_lock_tag* lock, int ms) {
    if (safe == nullptr) {
        return EINVAL;
    }
    SafeCond* s = static_cast<SafeCond*>(safe);
    int ret = 0;
    // A signal that came before this call is consumed at once, with result 0 and without sleeping.
    // Otherwise the result is that of the timed wait, ETIMEDOUT included.
    if (!s->signalled) {
        ret = osal_cond_timedwait_interval(s->cond, lock, ms);
    }
    // Cleared on every path, also after a real wake-up, because the signal that ended the wait set
    // the flag too and would let the next wait through.
    s->signalled = 0;
    return ret;
}

int osal_thread_create(void** out, osal_thread_func entry, void* arg) {
    if (out == nullptr) {
        OSAL_ASSERT_FAIL("osal_thread_create");
        return -1;
    }
    *out = nullptr;
    if (entry == nullptr) {
        OSAL_ASSERT_FAIL("osal_thread_create");
        return -1;
    }
    // The handle is this heap cell holding the pthread_t. osal_thread_join or osal_thread_detach
    // frees it, so exactly one of them may be called, once. The new thread can already be running
    // before the handle reaches the caller.
    pthread_t* cell = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
    if (cell == nullptr) {
        return -1;
    }
    if (pthread_create(cell, nullptr, entry, arg) != 0) {
        free(cell);
        return -1;
    }
    *out = cell;
    return 0;
}

int osal_thread_join(void* handle, void** result) {
    // A thread that needs a lock held by its joiner could never end, so the check comes before
    // anything blocks.
    osal::AssertNoLockHeld("osal_thread_join");
    if (handle == nullptr) {
        return EINVAL;
    }
    pthread_t* cell = static_cast<pthread_t*>(handle);
    AssertNotSelf("osal_thread_join", *cell);
    int ret = pthread_join(*cell, result);
    // Freed even when pthread_join fails, so the handle is dead after this call whatever it
    // returns.
    free(cell);
    return ret;
}

int osal_thread_detach(void* handle) {
    if (handle == nullptr) {
        return EINVAL;
    }
    pthread_t* cell = static_cast<pthread_t*>(handle);
    int ret = pthread_detach(*cell);
    free(cell);
    return ret;
}

int osal_thread_set_name(const char* name) {
    SetThreadName(name);
    return 0;
}

int64_t osal_get_time_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 +
           g_wall_offset_ms.load(std::memory_order_relaxed);
}

int64_t osal_get_relative_time_ms() { return osal_get_time_ms() + 151200000; }

void osal_sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    // nanosleep writes the unslept rest back into left, so a signal only splits the sleep and does
    // not shorten it. For 2500 ms the first request is 2 s and 500000000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void* osal_malloc(int size) {
    // A negative size would turn into a huge one in the cast to size_t.
    if (size <= 0) {
        return nullptr;
    }
    return malloc(static_cast<size_t>(size));
}

void osal_free(void* p) { free(p); }

void osal_srand(unsigned int seed) { srand(seed); }

// Keeps 15 bits, so the result lies between 0 and 32767.
int osal_rand() { return rand() & 0x7fff; }

// Places one 15-bit value at bit 32 and another at bit 0. Bits 15 to 31 stay zero and the result
// is never negative: 1 and 2 give 4294967298.
int64_t osal_rand64() { return (static_cast<int64_t>(osal_rand()) << 32) | osal_rand(); }

}  // extern "C"

int64_t OS_GetTickCount() {
    const TickAnchor& anchor = Anchor();
    // With an anchor of wall 1000000 and monotonic 5000, a monotonic reading of 5250 gives
    // 1000250. The anchor is fetched first, so even the first call measures from a reading already
    // taken.
    return anchor.wall_ms + (MonotonicMs() - anchor.monotonic_ms) +
           g_tick_offset_ms.load(std::memory_order_relaxed);
}

void OS_Sleep(int ms) {
    if (ms > 0) {
        // Not in microseconds: those of a long sleep overflow what usleep takes.
        struct timespec span;
        span.tv_sec = ms / 1000;
        span.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        // Slept once, without resuming: a signal handler that interrupts it ends the sleep early,
        // unlike in osal_sleep_ms.
        nanosleep(&span, nullptr);
    }
}

void SetCurrentThreadName(const char* name) { SetThreadName(name); }

void OS_AdvanceTickCountForTest(int64_t ms) {
    // The offset moves before ClockMoved is called, so a clock read made within that call already
    // gets the new time.
    g_tick_offset_ms.fetch_add(ms, std::memory_order_relaxed);
    osal::WakeEvent::ClockMoved();
}

void OS_ResetTickCountForTest() {
    g_tick_offset_ms.store(0, std::memory_order_relaxed);
    osal::WakeEvent::ClockMoved();
}

void OS_StepWallClockForTest(int64_t ms) {
    g_wall_offset_ms.fetch_add(ms, std::memory_order_relaxed);
}

void OS_ResetWallClockForTest() { g_wall_offset_ms.store(0, std::memory_order_relaxed); }

initiate_once::initiate_once() : mLock(nullptr) {
    printf("Creating singleton initiate_once ...\n");
    mLock = osal_create_lock(0);
    printf("Created singleton initiate_once\n");
}

initiate_once::~initiate_once() { osal_delete_lock(mLock); }

initiate_once& initiate_once::instance() {
    // Built on first use so that other static objects may create locks during load.
    static initiate_once once;
    return once;
}

void initiate_once::create_lock_threadsafe(int recursive, osal_lock_tag** cell) {
    if (cell == nullptr) {
        return;
    }
    osal_lock(mLock);
    // Tested and filled under the singleton's lock, so threads racing on one empty cell end up
    // sharing a single lock. A cell that is already filled is kept, whatever its recursive
    // setting.
    if (*cell == nullptr) {
        *cell = osal_create_lock(recursive);
    }
    osal_unlock(mLock);
}

void initiate_once::delete_lock_threadsafe(osal_lock_tag** cell) {
    if (cell == nullptr) {
        return;
    }
    osal_lock(mLock);
    if (*cell != nullptr) {
        osal_delete_lock(*cell);
        *cell = nullptr;
    }
    osal_unlock(mLock);
}

namespace {
// The one instance exists from load to unload.
[[maybe_unused]] initiate_once& g_initiate_once = initiate_once::instance();
}  // namespace

namespace osal {

int LocksHeld() { return t_locks_held; }

// Runs the function at once if the thread holds no counted lock, otherwise at the unlock that
// brings the count to zero. There is one slot, so a second call before that unlock replaces the
// first function.
void RunWhenUnlocked(void (*fn)()) {
    if (t_locks_held == 0) {
        fn();
        return;
    }
    t_on_unlocked = fn;
}

#ifndef NDEBUG
void AssertNoLockHeld(const char* site) {
    if (t_locks_held == 0) {
        return;
    }
    std::fprintf(stderr, "%s with %d osal lock(s) held\n", site, t_locks_held);
    std::fflush(stderr);
    std::abort();
}
#endif

mutex::mutex() : mLock(osal_create_lock(0)) {}
mutex::~mutex() { osal_delete_lock(mLock); }
void mutex::lock() { osal_lock(mLock); }
void mutex::unlock() { osal_unlock(mLock); }

recursive_mutex::recursive_mutex() : mLock(osal_create_lock(1)) {}
recursive_mutex::~recursive_mutex() { osal_delete_lock(mLock); }
void recursive_mutex::lock() { osal_lock(mLock); }
// A lock that could not be created makes osal_trylock return -1, which reads as false here.
bool recursive_mutex::try_lock() { return osal_trylock(mLock) == 0; }
void recursive_mutex::unlock() { osal_unlock(mLock); }

// Kept on the heap so that moving a thread object only hands over a pointer. A null block marks a
// moved-from object, which the other methods accept as having no thread.
struct thread::ControlBlock {
    void* handle;
    osal_lock_tag* lock;
};

namespace {

struct StartPair {
    void* arg;
    thread::entry_t entry;
};

}  // namespace

thread::thread() : mBlock(new ControlBlock{nullptr, osal_create_lock(0)}) {}

// Once creation succeeds the new thread owns the pair and deletes it in callback_wrapper. On
// failure it is deleted here and the object stays non-joinable.
thread::thread(entry_t entry, void* arg) : thread() {
    StartPair* pair = new StartPair{arg, entry};
    void* handle = nullptr;
    if (osal_thread_create(&handle, &thread::callback_wrapper, pair) != 0) {
        delete pair;
        return;
    }
    mBlock->handle = handle;
}

thread::thread(thread&& other) noexcept : mBlock(other.mBlock) { other.mBlock = nullptr; }

thread& thread::operator=(thread&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (mBlock != nullptr) {
        // Assigning over a running thread blocks until that thread ends; only then is its block
        // freed and the other one taken over.
        join();
        if (mBlock->lock == nullptr || mBlock->handle != nullptr) {
            OSAL_ASSERT_FAIL("operator=");
        }
        osal_delete_lock(mBlock->lock);
        delete mBlock;
    }
    mBlock = other.mBlock;
    other.mBlock = nullptr;
    return *this;
}

thread::~thread() {
    if (mBlock == nullptr) {
        return;
    }
    if (mBlock->lock == nullptr) {
        OSAL_ASSERT_FAIL("~thread");
    }
    osal_delete_lock(mBlock->lock);
    if (mBlock->handle != nullptr) {
        // Never joins: the thread goes on running. Its handle cell is released by detaching.
        OSAL_ASSERT_FAIL("~thread");
        osal_thread_detach(mBlock->handle);
    }
    delete mBlock;
}

bool thread::joinable() const {
    if (mBlock == nullptr) {
        return false;
    }
    osal_lock(mBlock->lock);
    bool attached = mBlock->handle != nullptr;
    osal_unlock(mBlock->lock);
    return attached;
}

// Reads and clears the handle in one locked step, so of several concurrent join and detach calls
// only one gets it and the others do nothing. From then on joinable() is false, even while the
// thread still runs.
void* thread::TakeHandle() {
    if (mBlock == nullptr) {
        return nullptr;
    }
    osal_lock(mBlock->lock);
    void* handle = mBlock->handle;
    mBlock->handle = nullptr;
    osal_unlock(mBlock->lock);
    return handle;
}

void thread::join() {
    void* handle = TakeHandle();
    if (handle != nullptr) {
        // Checked after TakeHandle has released the block's own lock, which would otherwise count
        // as held.
        AssertNoLockHeld("osal::thread::join");
        AssertNotSelf("osal::thread::join", *static_cast<pthread_t*>(handle));
        osal_thread_join(handle, nullptr);
    }
}

void thread::detach() {
    void* handle = TakeHandle();
    if (handle != nullptr) {
        osal_thread_detach(handle);
    }
}

namespace {

// Room for the crash report's unwinding and symbol formatting, plus a guard page below it.
constexpr size_t kSignalStackSize = 64 * 1024;

class SignalStack {
public:
    SignalStack() {
        stack_t current;
        // A stack that is already installed for this thread is left in place, and mBase stays null
        // so the destructor does not touch it.
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
            return;
        }
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t size = std::max(kSignalStackSize, static_cast<size_t>(SIGSTKSZ));
        void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            return;
        }
        // Stacks grow downwards, so the lowest page is made inaccessible and an overflow faults
        // instead of overwriting other memory. With 4096-byte pages and a 65536-byte stack, 69632
        // bytes are mapped and the stack starts at base + 4096.
        mprotect(base, page, PROT_NONE);
        stack_t ours;
        memset(&ours, 0, sizeof(ours));
        ours.ss_sp = static_cast<char*>(base) + page;
        ours.ss_size = size;
        if (sigaltstack(&ours, nullptr) != 0) {
            munmap(base, size + page);
            return;
        }
        mBase = base;
        mMapped = size + page;
    }
    ~SignalStack() {
        if (mBase == nullptr) {
            return;
        }
        stack_t off;
        memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        // Switched off before unmapping, or a late signal could be delivered onto memory that is
        // gone.
        sigaltstack(&off, nullptr);
        munmap(mBase, mMapped);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* mBase = nullptr;
    size_t mMapped = 0;
};

}  // namespace

// The thread_local object sets up the stack on a thread's first call and removes it when that
// thread exits. Signal handlers use it only if installed with SA_ONSTACK.
void EnsureSignalStack() { static thread_local SignalStack stack; }

void* thread::callback_wrapper(void* pair) {
    StartPair* p = static_cast<StartPair*>(pair);
    if (p == nullptr) {
        OSAL_ASSERT_FAIL("callback_wrapper");
        return nullptr;
    }
    // Done before the entry function, so its whole run is covered.
    EnsureSignalStack();
    // A null argument is only reported; the entry function is still called with it.
    if (p->arg == nullptr) {
        OSAL_ASSERT_FAIL("callback_wrapper");
    }
    if (p->entry == nullptr) {
        OSAL_ASSERT_FAIL("callback_wrapper");
    } else {
        p->entry(p->arg);
    }
    delete p;
    return nullptr;
}

}  // namespace osal
