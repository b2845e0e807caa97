/*
 * Callbacks append to shared vectors under one mutex and wake every waiter, while test threads
 * block on a condition variable until a count is reached or take copies of what has arrived.
 * Nothing here removes a record, so counts only grow. Gate uses the same lock-and-notify pattern
 * for a single flag that stays set once opened.
 */
#include "support/recording_sink.h"

#include <algorithm>

#include <cstdio>

namespace vextest {

int RecordingSink::OnMessage(void* param, int code, void* text, int64_t length) {
    RecordingSink* sink = static_cast<RecordingSink*>(param);
    std::lock_guard<std::mutex> guard(sink->mLock);
    // The text is copied up to its NUL, so it must be a non-null C string; length is stored as
    // passed and does not bound the copy.
    sink->mMessages.push_back({code, static_cast<const char*>(text), length});
    sink->mChanged.notify_all();
    return 0;
}

int RecordingSink::OnLog(void* user, int level, const char* format, va_list args) {
    RecordingSink* sink = static_cast<RecordingSink*>(user);
    char buf[2048];
    // Formatting happens on the stack before the lock is taken. A line over 2047 characters is
    // stored cut, yet n is still its full length.
    int n = vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> guard(sink->mLock);
    sink->mLogs.push_back({level, buf});
    sink->mChanged.notify_all();
    return n;
}

bool RecordingSink::WaitForMessages(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, timeout, [&] { return mMessages.size() >= n; });
}

bool RecordingSink::WaitForCode(int code, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(mMessages.begin(), mMessages.end(),
                                 [&](const Message& m) { return m.code == code; })) >= n;
    });
}

bool RecordingSink::WaitForLogs(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, timeout, [&] { return mLogs.size() >= n; });
}

std::vector<RecordingSink::Message> RecordingSink::Messages() {
    std::lock_guard<std::mutex> guard(mLock);
    return mMessages;
}

std::vector<RecordingSink::LogLine> RecordingSink::Logs() {
    std::lock_guard<std::mutex> guard(mLock);
    return mLogs;
}

size_t RecordingSink::CountLogs(const std::string& part) {
    std::lock_guard<std::mutex> guard(mLock);
    size_t n = 0;
    for (const LogLine& line : mLogs) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

void Gate::Open() {
    std::lock_guard<std::mutex> guard(mLock);
    mOpen = true;
    mOpened.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mLock);
    // The flag is tested before sleeping, so an Open that came earlier is not missed.
    return mOpened.wait_for(guard, timeout, [&] { return mOpen; });
}

bool Gate::IsOpen() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOpen;
}

}  // namespace vextest
