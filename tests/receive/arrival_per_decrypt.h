#pragma once

// The socket reader's side of a host cipher as slow as arrival: each cipher call lets one more
// record in from another thread, and waits until it is queued.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "support/test_cipher.h"

namespace receivetest {

class ArrivalPerDecrypt {
public:
    // `arrive(n)` queues arrival n, counted from 0, on the reader thread; `arrivals` of them.
    ArrivalPerDecrypt(size_t arrivals, std::function<void(size_t)> arrive)
        : mArrivals(arrivals), mArrive(std::move(arrive)), mReader([this] { Read(); }) {
        Active() = this;
    }
    ~ArrivalPerDecrypt() {
        Active() = nullptr;
        {
            std::lock_guard<std::mutex> g(mLock);
            mStop = true;
        }
        mChanged.notify_all();
        mReader.join();
    }
    ArrivalPerDecrypt(const ArrivalPerDecrypt&) = delete;
    ArrivalPerDecrypt& operator=(const ArrivalPerDecrypt&) = delete;

    // The host decrypt callback.
    static int Decrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv) {
        if (Active() != nullptr) {
            Active()->LetOneIn();
        }
        return vextest::TestAesDecrypt(context, in, out, length, iv);
    }
    size_t Calls() {
        std::lock_guard<std::mutex> g(mLock);
        return mCalls;
    }

private:
    static ArrivalPerDecrypt*& Active() {
        static ArrivalPerDecrypt* active = nullptr;
        return active;
    }
    void LetOneIn() {
        std::unique_lock<std::mutex> g(mLock);
        ++mCalls;
        if (mAsked == mArrivals) {
            return;
        }
        ++mAsked;
        mChanged.notify_all();
        ASSERT_TRUE(mChanged.wait_for(g, std::chrono::seconds(10), [&] { return mFed == mAsked; }));
    }
    void Read() {
        for (size_t n = 0;; ++n) {
            {
                std::unique_lock<std::mutex> g(mLock);
                mChanged.wait(g, [&] { return mStop || mAsked > mFed; });
                if (mStop) {
                    return;
                }
            }
            mArrive(n);
            {
                std::lock_guard<std::mutex> g(mLock);
                ++mFed;
            }
            mChanged.notify_all();
        }
    }

    const size_t mArrivals;
    const std::function<void(size_t)> mArrive;
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mAsked = 0;
    size_t mFed = 0;
    size_t mCalls = 0;
    bool mStop = false;
    std::thread mReader;
};

}  // namespace receivetest
