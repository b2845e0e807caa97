#include "playout/base/critical_section.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls a condition until a generous deadline; never used to pass time.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Holds the section for longer than a waiter spins, so waiters reach the semaphore.
void HoldForAWhile() {
    for (int i = 0; i < 20000; ++i) {
        sched_yield();
    }
}

TEST(PlayoutCriticalSection, OwnerEntersRecursivelyAndMustLeaveAsOften) {
    // The lock analysis counts a capability as held or not, never how often, so the section's
    // own recursion is beyond it.
    [&]() RTC_NO_THREAD_SAFETY_ANALYSIS {
        rtc::CriticalSection cs;
        std::atomic<bool> waiting{false};
        std::atomic<bool> acquired{false};

        cs.Enter();
        cs.Enter();
        ASSERT_TRUE(cs.TryEnter());
        std::thread other([&] {
            waiting = true;
            rtc::CritScope scope(&cs);
            acquired = true;
        });
        ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
        HoldForAWhile();
        cs.Leave();
        EXPECT_FALSE(acquired.load());
        cs.Leave();
        EXPECT_FALSE(acquired.load());
        cs.Leave();
        EXPECT_TRUE(WaitFor([&] { return acquired.load(); }));
        other.join();
    }();
}

TEST(PlayoutCriticalSection, TryEnterFailsForOthersWhileHeld) {
    // A try-enter inside a check is a lock the analysis cannot see taken.
    [&]() RTC_NO_THREAD_SAFETY_ANALYSIS {
        rtc::CriticalSection cs;
        cs.Enter();
        bool other_got_it = true;
        std::thread([&] { other_got_it = cs.TryEnter(); }).join();
        EXPECT_FALSE(other_got_it);
        {
            rtc::TryCritScope scope(&cs);
            EXPECT_TRUE(scope.locked());
        }
        cs.Leave();
        // Fully released now: another thread gets it and gives it back.
        std::thread([&] {
            rtc::TryCritScope scope(&cs);
            other_got_it = scope.locked();
        }).join();
        EXPECT_TRUE(other_got_it);
        EXPECT_TRUE(cs.TryEnter());
        cs.Leave();
    }();
}

TEST(PlayoutCriticalSection, ThreadsNeverOverlapAndNoWakeUpIsLost) {
    rtc::CriticalSection cs;
    constexpr int kThreads = 4;
    constexpr int kIterations = 20000;
    int counter = 0;
    int inside = 0;
    std::atomic<bool> overlap{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Recursive entry: beyond the lock analysis, as above.
        threads.emplace_back([&, t]() RTC_NO_THREAD_SAFETY_ANALYSIS {
            for (int i = 0; i < kIterations; ++i) {
                rtc::CritScope outer(&cs);
                rtc::CritScope inner(&cs);
                if (++inside != 1) {
                    overlap = true;
                }
                ++counter;
                // Now and then hold long enough that the others block on the semaphore.
                if ((i + t * 97) % 4000 == 0) {
                    HoldForAWhile();
                }
                --inside;
            }
            ++finished;
        });
    }
    if (!WaitFor([&] { return finished.load() == kThreads; })) {
        ADD_FAILURE() << "a waiter was never woken";
        std::abort();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(kThreads * kIterations, counter);
}

}  // namespace
