#include "osal/osal.h"
#include "osal/wake_event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/recording_sink.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kDeadline(10000);

std::atomic<int> g_signals{0};

void CountSignal(int) { g_signals.fetch_add(1); }

// Installs CountSignal for SIGUSR1 without SA_RESTART, so a signal cuts a sleep short.
int CountSignalsOfSigusr1(struct sigaction* old) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGUSR1, &sa, old);
}

TEST(OsalSleepTest, InterruptedSleepStillLastsTheWholeSpan) {
    struct sigaction old;
    ASSERT_EQ(0, CountSignalsOfSigusr1(&old));
    g_signals = 0;

    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    steady_clock::duration slept{};
    std::thread sleeper([&] {
        sleeping = true;
        auto start = steady_clock::now();
        osal_sleep_ms(1500);
        slept = steady_clock::now() - start;
        done = true;
    });
    while (!sleeping) {
        std::this_thread::yield();
    }
    // Keep interrupting the sleep until it ends.
    auto give_up = steady_clock::now() + kDeadline;
    while (!done && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(200));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GE(g_signals.load(), 1);
    EXPECT_GE(slept, milliseconds(1500));
}

// A sleep long enough that its microseconds pass 2^32 still lasts: only a signal ends it early.
TEST(OsalSleepTest, LongEngineSleepLastsUntilASignalEndsIt) {
    // 71 minutes and a little more.
    constexpr int kLongMs = 4294968;
    struct sigaction old;
    ASSERT_EQ(0, CountSignalsOfSigusr1(&old));

    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        OS_Sleep(kLongMs);
        done = true;
    });
    const auto windowEnd = steady_clock::now() + milliseconds(300);
    while (!done && steady_clock::now() < windowEnd) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(done.load());
    auto give_up = steady_clock::now() + kDeadline;
    while (!done && steady_clock::now() < give_up) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(milliseconds(50));
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(OsalRandTest, StaysInRangeAndUsesTheHighWord) {
    bool high_word_seen = false;
    for (int i = 0; i < 2000; ++i) {
        int r = osal_rand();
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 32767);
        int64_t r64 = osal_rand64();
        EXPECT_GE(r64, 0);
        EXPECT_LE(r64, (int64_t{1} << 47) - 1);
        if ((r64 >> 32) != 0) {
            high_word_seen = true;
        }
    }
    EXPECT_TRUE(high_word_seen);
}

TEST(OsalMemoryTest, ZeroSizeGivesNullAndNullFreeIsIgnored) {
    EXPECT_EQ(nullptr, osal_malloc(0));
    EXPECT_EQ(nullptr, osal_malloc(-3));
    void* p = osal_malloc(16);
    EXPECT_NE(nullptr, p);
    osal_free(p);
    osal_free(nullptr);
}

TEST(OsalLockTest, NullLockIsIgnoredAndTrylockReportsIt) {
    osal_lock(nullptr);
    osal_unlock(nullptr);
    osal_delete_lock(nullptr);
    EXPECT_EQ(-1, osal_trylock(nullptr));
}

TEST(OsalLockTest, RecursiveLockReentersAndPlainLockExcludesOthers) {
    osal_lock_tag* recursive = osal_create_lock(1);
    ASSERT_NE(nullptr, recursive);
    osal_lock(recursive);
    EXPECT_EQ(0, osal_trylock(recursive));
    osal_unlock(recursive);
    osal_unlock(recursive);
    osal_delete_lock(recursive);

    osal_lock_tag* plain = osal_create_lock(0);
    ASSERT_NE(nullptr, plain);
    osal_lock(plain);
    int other = 0;
    std::thread([&] { other = osal_trylock(plain); }).join();
    EXPECT_EQ(EBUSY, other);
    osal_unlock(plain);
    std::thread([&] {
        other = osal_trylock(plain);
        if (other == 0) {
            osal_unlock(plain);
        }
    }).join();
    EXPECT_EQ(0, other);
    osal_delete_lock(plain);
}

TEST(OsalLockTest, ThreadsafeCreationMakesOneLockForManyThreads) {
    osal_lock_tag* cell = nullptr;
    std::vector<osal_lock_tag*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            osal_create_lock_threadsafe(0, &cell);
            osal_lock(cell);
            seen[i] = cell;
            osal_unlock(cell);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_NE(nullptr, cell);
    for (osal_lock_tag* s : seen) {
        EXPECT_EQ(cell, s);
    }
    delete_lock_threadsafe(&cell);
    EXPECT_EQ(nullptr, cell);
    delete_lock_threadsafe(&cell);
}

TEST(OsalCondTest, IntervalWaitTimesOutWithoutSignalAndWakesWithOne) {
    osal_lock_tag* lock = osal_create_lock(0);
    void* cond = osal_cond_create(nullptr);
    ASSERT_NE(nullptr, cond);

    osal_lock(lock);
    EXPECT_EQ(ETIMEDOUT, osal_cond_timedwait_interval(cond, lock, 0));
    osal_unlock(lock);

    bool ready = false;
    std::thread signaller([&] {
        osal_lock(lock);
        ready = true;
        osal_cond_signal(cond);
        osal_unlock(lock);
    });
    osal_lock(lock);
    int ret = 0;
    while (!ready && ret == 0) {
        ret = osal_cond_timedwait_interval(cond, lock, 10000);
    }
    osal_unlock(lock);
    signaller.join();
    EXPECT_EQ(0, ret);
    EXPECT_TRUE(ready);

    EXPECT_EQ(0, osal_cond_destroy(cond));
    osal_delete_lock(lock);
}

TEST(OsalCondTest, NullConditionOrLockIsRejected) {
    osal_lock_tag* lock = osal_create_lock(0);
    void* cond = osal_cond_create(nullptr);
    EXPECT_EQ(EINVAL, osal_cond_wait(nullptr, lock));
    EXPECT_EQ(EINVAL, osal_cond_wait(cond, nullptr));
    EXPECT_EQ(EINVAL, osal_cond_timedwait_interval(cond, nullptr, 0));
    EXPECT_EQ(EINVAL, osal_cond_signal(nullptr));
    osal_cond_destroy(cond);
    osal_delete_lock(lock);
}

TEST(OsalCondTest, SafeConditionRemembersAnEarlierSignalOnce) {
    osal_lock_tag* lock = osal_create_lock(0);
    void* safe = osal_cond_safe_create(nullptr);
    ASSERT_NE(nullptr, safe);
    EXPECT_EQ(0, osal_cond_safe_signal(safe));
    osal_lock(lock);
    EXPECT_EQ(0, osal_cond_safe_timedwait_interval(safe, lock, 10000));
    EXPECT_EQ(ETIMEDOUT, osal_cond_safe_timedwait_interval(safe, lock, 0));
    osal_unlock(lock);
    EXPECT_EQ(0, osal_cond_safe_destroy(safe));
    osal_delete_lock(lock);
}

void* Noop(void*) { return nullptr; }

TEST(OsalThreadCreateTest, NullOutOrEntryReportsAndFails) {
    void* handle = &handle;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, osal_thread_create(&handle, nullptr, nullptr));
    EXPECT_EQ(-1, osal_thread_create(nullptr, &Noop, nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, handle);
    EXPECT_NE(std::string::npos, out.find("ASSERT FAIL osal_thread_create:"));
}

struct Worker {
    vextest::Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};

    static void* Run(void* arg) {
        Worker* w = static_cast<Worker*>(arg);
        w->started = true;
        w->gate.Wait(milliseconds(60000));
        w->finished = true;
        return nullptr;
    }
};

bool WaitFor(const std::atomic<bool>& flag) {
    auto give_up = steady_clock::now() + kDeadline;
    while (!flag && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return flag;
}

TEST(OsalThreadTest, JoinOnIdleOrEmptyObjectsReturnsAtOnce) {
    osal::thread idle;
    EXPECT_FALSE(idle.joinable());
    idle.join();
    idle.detach();

    osal::thread running(&Noop, &idle);
    EXPECT_TRUE(running.joinable());
    running.join();
    EXPECT_FALSE(running.joinable());
    running.join();

    osal::thread taker(std::move(running));
    EXPECT_FALSE(running.joinable());  // NOLINT(bugprone-use-after-move)
    running.join();
    taker.join();
}

TEST(OsalThreadTest, MoveAssigningIntoAnAttachedThreadWaitsForItToEnd) {
    Worker w;
    osal::thread member(&Worker::Run, &w);
    ASSERT_TRUE(WaitFor(w.started));

    std::atomic<bool> assigning{false};
    bool finished_when_assigned = false;
    std::thread assigner([&] {
        assigning = true;
        member = osal::thread();
        finished_when_assigned = w.finished;
    });
    ASSERT_TRUE(WaitFor(assigning));
    // Give a non-joining assignment the chance to return before the worker may end.
    std::this_thread::sleep_for(milliseconds(100));
    w.gate.Open();
    assigner.join();
    EXPECT_TRUE(finished_when_assigned);
    EXPECT_FALSE(member.joinable());
}

TEST(OsalThreadTest, DestroyingAnAttachedThreadReportsAndLeavesItRunning) {
    Worker w;  // outlives the thread object: the test waits for the thread to end
    {
        osal::thread t(&Worker::Run, &w);
        ASSERT_TRUE(WaitFor(w.started));
        testing::internal::CaptureStdout();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ASSERT FAIL ~thread:"));
    EXPECT_FALSE(w.finished);
    w.gate.Open();
    EXPECT_TRUE(WaitFor(w.finished));
}

TEST(OsalThreadTest, DetachedThreadRunsToItsEnd) {
    Worker w;
    osal::thread t(&Worker::Run, &w);
    t.detach();
    EXPECT_FALSE(t.joinable());
    w.gate.Open();
    EXPECT_TRUE(WaitFor(w.finished));
}

// What a death case runs: a join or a host call with some osal locks held, or a join of the
// calling thread itself.
struct HeldLockCase {
    const char* name;
    void (*run)();
    const char* report;
};

void JoinUnderAPlainLock() {
    osal::mutex lock;
    osal::thread t(&Noop, &lock);
    osal::lock_guard<osal::mutex> g(lock);
    t.join();
}

void CJoinUnderARecursiveLockTakenTwice() {
    void* handle = nullptr;
    osal_thread_create(&handle, &Noop, nullptr);
    osal_lock_tag* lock = osal_create_lock(1);
    osal_lock(lock);
    osal_lock(lock);
    osal_thread_join(handle, nullptr);
}

void HostCallUnderALock() {
    osal::mutex lock;
    osal::lock_guard<osal::mutex> g(lock);
    osal::AssertNoLockHeld("cipher free");
}

// A thread that joins itself, through the thread object or its C handle, once its creator has
// handed it over; the creator waits for it to end.
struct SelfJoin {
    osal::thread thread;
    void* handle = nullptr;
    std::atomic<bool> handed{false};
    std::atomic<bool> ended{false};

    static void* JoinObject(void* arg) {
        SelfJoin* s = static_cast<SelfJoin*>(arg);
        WaitFor(s->handed);
        s->thread.join();
        s->ended = true;
        return nullptr;
    }
    static void* JoinHandle(void* arg) {
        SelfJoin* s = static_cast<SelfJoin*>(arg);
        WaitFor(s->handed);
        osal_thread_join(s->handle, nullptr);
        s->ended = true;
        return nullptr;
    }
};

void ThreadObjectJoinsItself() {
    SelfJoin s;
    s.thread = osal::thread(&SelfJoin::JoinObject, &s);
    s.handed = true;
    WaitFor(s.ended);
}

void CHandleJoinsItself() {
    SelfJoin s;
    osal_thread_create(&s.handle, &SelfJoin::JoinHandle, &s);
    s.handed = true;
    WaitFor(s.ended);
}

TEST(OsalNoLockHeldDeathTest, AJoinOrHostCallUnderALockStopsTheProcessAndNamesTheSite) {
#ifdef NDEBUG
    GTEST_SKIP() << "builds with NDEBUG do not check";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HeldLockCase cases[] = {
        {"osal::thread", &JoinUnderAPlainLock, "osal::thread::join with 1 osal lock"},
        {"C API", &CJoinUnderARecursiveLockTakenTwice, "osal_thread_join with 2 osal lock"},
        {"host call", &HostCallUnderALock, "cipher free with 1 osal lock"},
        {"osal::thread joining itself", &ThreadObjectJoinsItself,
         "osal::thread::join of the calling thread itself"},
        {"C API joining itself", &CHandleJoinsItself,
         "osal_thread_join of the calling thread itself"},
    };
    for (const HeldLockCase& c : cases) {
        EXPECT_DEATH(c.run(), c.report) << c.name;
    }
    // Once the lock is released the same join and call go through.
    osal::mutex lock;
    osal::thread t(&Noop, &lock);
    { osal::lock_guard<osal::mutex> g(lock); }
    t.join();
    EXPECT_FALSE(t.joinable());
    osal::AssertNoLockHeld("cipher free");
    EXPECT_EQ(0, osal::LocksHeld());
}

struct EntryRecord {
    std::atomic<bool> called{false};
    std::atomic<bool> arg_was_null{false};
};
EntryRecord g_entry_record;

void* RecordEntry(void* arg) {
    g_entry_record.arg_was_null = arg == nullptr;
    g_entry_record.called = true;
    return nullptr;
}

TEST(OsalThreadTest, WrapperReportsNullEntryOrArgumentAndSkipsANullEntry) {
    int arg = 0;
    testing::internal::CaptureStdout();
    osal::thread no_entry(nullptr, &arg);
    no_entry.join();
    osal::thread no_arg(&RecordEntry, nullptr);
    no_arg.join();
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("ASSERT FAIL callback_wrapper:");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, out.find("ASSERT FAIL callback_wrapper:", first + 1));
    EXPECT_TRUE(g_entry_record.called);
    EXPECT_TRUE(g_entry_record.arg_was_null);
}

void* NameThread(void* arg) {
    SetCurrentThreadName("MessageOutputThr");
    pthread_getname_np(pthread_self(), static_cast<char*>(arg), 32);
    return nullptr;
}

TEST(OsalThreadTest, LongThreadNamesAreCutToFifteenCharacters) {
    char name[32] = {0};
    osal::thread t(&NameThread, name);
    t.join();
    EXPECT_STREQ("MessageOutputTh", name);
}

TEST(OsalClockTest, TickCountReadsAsWallClockPlusTheTestOffset) {
    // Anchored to the wall clock once: the two clocks' own millisecond cuts and the slewing
    // of the system clock since the anchor may set them a little apart.
    constexpr int64_t kSlack = 1000;
    EXPECT_NEAR(osal_get_time_ms(), OS_GetTickCount(), kSlack);

    const int64_t before = OS_GetTickCount();
    OS_AdvanceTickCountForTest(5000);
    OS_AdvanceTickCountForTest(2000);
    const int64_t moved = OS_GetTickCount();
    OS_ResetTickCountForTest();
    const int64_t after = OS_GetTickCount();
    EXPECT_LE(before + 7000, moved);
    EXPECT_LE(moved, after + 7000);
    EXPECT_NEAR(osal_get_time_ms(), after, kSlack);
}

// A step of the system clock moves the wall-clock reading but neither the engine clock nor an
// interval wait.
TEST(OsalClockTest, WallClockStepMovesNeitherTheTickNorAnIntervalWait) {
    osal_lock_tag* lock = osal_create_lock(0);
    void* cond = osal_cond_create(nullptr);
    ASSERT_NE(nullptr, cond);
    for (const int64_t step : {-30000LL, 30000LL, 3600000LL}) {
        SCOPED_TRACE(step);
        const auto start = steady_clock::now();
        const int64_t wall = osal_get_time_ms();
        const int64_t tick = OS_GetTickCount();
        OS_StepWallClockForTest(step);
        EXPECT_NEAR(wall + step, osal_get_time_ms(), 1000);
        const int64_t moved = OS_GetTickCount() - tick;
        const int64_t span =
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        EXPECT_GE(moved, 0);
        EXPECT_LE(moved, span + 1);

        // Nobody signals: the wait ends by its own 200 ms, measured on the steady clock.
        const auto waitStart = steady_clock::now();
        osal_lock(lock);
        const int ret = osal_cond_timedwait_interval(cond, lock, 200);
        osal_unlock(lock);
        const auto waited = steady_clock::now() - waitStart;
        EXPECT_EQ(ETIMEDOUT, ret);
        EXPECT_GE(waited, milliseconds(200));
        EXPECT_LT(waited, kDeadline);
        OS_ResetWallClockForTest();
    }
    EXPECT_EQ(0, osal_cond_destroy(cond));
    osal_delete_lock(lock);
}

TEST(OsalMutexTest, ClassesGuardSharedCountsAcrossThreads) {
    osal::mutex plain;
    osal::recursive_mutex recursive;
    int64_t a = 0;
    int64_t b = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The analysis has no re-entrant locks: taking the recursive one twice is the point here.
        threads.emplace_back([&]() VEX_NO_THREAD_SAFETY_ANALYSIS {
            for (int k = 0; k < 5000; ++k) {
                plain.lock();
                ++a;
                plain.unlock();
                recursive.lock();
                recursive.lock();
                ++b;
                recursive.unlock();
                recursive.unlock();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(20000, a);
    EXPECT_EQ(20000, b);
}

}  // namespace

namespace {

TEST(OsalWakeEventTest, NotifyIsKeptDeadlineEndsTheWaitAndAClockMoveWakesTheSleeper) {
    osal::WakeEvent event;
    // A notification given before the wait is consumed by it, once.
    event.Notify();
    EXPECT_TRUE(event.WaitUntil(OS_GetTickCount() + 60000));
    EXPECT_FALSE(event.WaitUntil(OS_GetTickCount() - 1));

    const int64_t start = OS_GetTickCount();
    EXPECT_FALSE(event.WaitUntil(start + 20));
    EXPECT_GE(OS_GetTickCount(), start + 20);

    // A sleeper far from its deadline wakes when the test clock is moved past it.
    std::atomic<int> result{-1};
    const int64_t far = OS_GetTickCount() + 3600 * 1000;
    std::thread sleeper([&] { result = event.WaitUntil(far) ? 1 : 0; });
    OS_AdvanceTickCountForTest(3600 * 1000 + 1);
    sleeper.join();
    OS_ResetTickCountForTest();
    EXPECT_EQ(0, result.load());

    // A notification from another thread ends a long wait.
    std::thread notifier([&] { event.Notify(); });
    EXPECT_TRUE(event.WaitUntil(OS_GetTickCount() + 3600 * 1000));
    notifier.join();
}

// The audio render schedule waits on the monotonic clock: a test move of the engine clock
// must not end its wait, a notification must.
TEST(OsalWakeEventTest, MonotonicWaitOutlastsAClockMoveAndEndsOnNotify) {
    osal::WakeEvent event;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(event.WaitUntil(start + std::chrono::milliseconds(20)));
    EXPECT_GE(Clock::now(), start + std::chrono::milliseconds(20));

    // Ended by the move it would return false, and the later notification would stay unused.
    std::atomic<int> result{-1};
    std::thread sleeper([&] { result = event.WaitUntil(Clock::now() + std::chrono::hours(1)); });
    OS_AdvanceTickCountForTest(3600 * 1000 + 1);
    OS_ResetTickCountForTest();
    event.Notify();
    sleeper.join();
    EXPECT_EQ(1, result.load());
}

}  // namespace

namespace {

TEST(OsalWakeEventTest, PollableWaitEndsOnDataNotificationDeadlineOrClockMove) {
    using Woken = osal::WakeEvent::Woken;
    osal::WakeEvent event(true);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const int64_t far = OS_GetTickCount() + 3600 * 1000;

    EXPECT_EQ(Woken::kDeadline, event.WaitReadableUntil(fds[0], OS_GetTickCount() - 1));
    const int64_t start = OS_GetTickCount();
    EXPECT_EQ(Woken::kDeadline, event.WaitReadableUntil(fds[0], start + 20));
    EXPECT_GE(OS_GetTickCount(), start + 20);

    // Data and a notification together: the data first, the notification is kept for the
    // next wait and then consumed.
    ASSERT_EQ(1, write(fds[1], "x", 1));
    event.Notify();
    EXPECT_EQ(Woken::kReadable, event.WaitReadableUntil(fds[0], far));
    char byte = 0;
    ASSERT_EQ(1, read(fds[0], &byte, 1));
    EXPECT_EQ(Woken::kNotified, event.WaitReadableUntil(fds[0], far));
    EXPECT_EQ(Woken::kDeadline, event.WaitReadableUntil(fds[0], OS_GetTickCount() + 5));

    // A clock move short of the deadline is no notification: the wait goes on to its end.
    OS_AdvanceTickCountForTest(1000);
    EXPECT_EQ(Woken::kDeadline, event.WaitReadableUntil(fds[0], OS_GetTickCount() + 20));

    // Data from another thread end a long wait.
    std::atomic<int> result{-1};
    std::thread writer([&] { ASSERT_EQ(1, write(fds[1], "y", 1)); });
    EXPECT_EQ(Woken::kReadable, event.WaitReadableUntil(fds[0], far));
    writer.join();
    ASSERT_EQ(1, read(fds[0], &byte, 1));

    // A move past the deadline ends it; a notification from another thread ends one that
    // has none.
    std::thread moved([&] { result = static_cast<int>(event.WaitReadableUntil(fds[0], far)); });
    OS_AdvanceTickCountForTest(3600 * 1000);
    moved.join();
    OS_ResetTickCountForTest();
    EXPECT_EQ(static_cast<int>(Woken::kDeadline), result.load());
    std::thread notifier([&] { event.Notify(); });
    EXPECT_EQ(Woken::kNotified, event.WaitReadableUntil(fds[0], osal::WakeEvent::kNoDeadline));
    notifier.join();
    std::thread again([&] { event.Notify(); });
    EXPECT_TRUE(event.WaitUntil(osal::WakeEvent::kNoDeadline));
    again.join();

    // An event without a pipe still sees data and notifications.
    osal::WakeEvent plain;
    std::thread late([&] { plain.Notify(); });
    EXPECT_EQ(Woken::kNotified, plain.WaitReadableUntil(fds[0], osal::WakeEvent::kNoDeadline));
    late.join();
    ASSERT_EQ(1, write(fds[1], "z", 1));
    EXPECT_EQ(Woken::kReadable, plain.WaitReadableUntil(fds[0], osal::WakeEvent::kNoDeadline));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

namespace {

// CPU milliseconds a thread has used so far.
int64_t ThreadCpuMs(clockid_t clock) {
    struct timespec ts;
    EXPECT_EQ(0, clock_gettime(clock, &ts));
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline further ahead than any time-out can express is no deadline: the waiter sleeps
// until notified instead of waking at once and going round again.
TEST(OsalWakeEventTest, DeadlineBeyondAnyTimeOutWaitsForTheNotification) {
    constexpr int64_t kWindowMs = 500;
    // A thread that sleeps uses microseconds; one that spins uses most of the window.
    constexpr int64_t kMaxCpuMs = 50;
    const int64_t deadlines[] = {osal::WakeEvent::kNoDeadline - 1,
                                 OS_GetTickCount() + 10000000000000LL};
    for (const int64_t deadline : deadlines) {
        SCOPED_TRACE(deadline);
        osal::WakeEvent event;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = event.WaitUntil(deadline) ? 1 : 0; });
        clockid_t clock;
        ASSERT_EQ(0, pthread_getcpuclockid(waiter.native_handle(), &clock));
        const int64_t cpuBefore = ThreadCpuMs(clock);
        const auto windowEnd = steady_clock::now() + milliseconds(kWindowMs);
        while (steady_clock::now() < windowEnd && result.load() == -1) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(-1, result.load());
        EXPECT_LT(ThreadCpuMs(clock) - cpuBefore, kMaxCpuMs);
        event.Notify();
        waiter.join();
        EXPECT_EQ(1, result.load());
    }
}

// A deadline at the bottom of the range has passed: both waits return at once.
TEST(OsalWakeEventTest, DeadlineAtTheBottomOfTheRangeHasPassed) {
    osal::WakeEvent event(true);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_FALSE(event.WaitUntil(INT64_MIN));
    EXPECT_EQ(osal::WakeEvent::Woken::kDeadline, event.WaitReadableUntil(fds[0], INT64_MIN));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
