#pragma once

// Records engine messages and log lines handed to a context's message handler and log
// callback, and lets a test wait for them with a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vextest {

class RecordingSink {
public:
    struct Message {
        int code;
        std::string text;
        int64_t length;
    };
    struct LogLine {
        int level;
        std::string text;
    };

    // Message handler: ctx.SetMsgHandler(&RecordingSink::OnMessage, &sink).
    static int OnMessage(void* param, int code, void* text, int64_t length);
    // Log callback: ctx.SetLogFunc(true, &RecordingSink::OnLog, &sink, ...). Formats the line.
    static int OnLog(void* user, int level, const char* format, va_list args);

    // True once at least n messages have arrived, false at the deadline.
    bool WaitForMessages(size_t n, std::chrono::milliseconds timeout);
    // True once at least n messages with this code have arrived. Messages arrive in the order
    // they were posted, so waiting for a marker waits for everything posted before it.
    bool WaitForCode(int code, size_t n, std::chrono::milliseconds timeout);
    bool WaitForLogs(size_t n, std::chrono::milliseconds timeout);
    std::vector<Message> Messages();
    std::vector<LogLine> Logs();
    // The log lines that contain part, and whether there is one.
    size_t CountLogs(const std::string& part);
    bool HasLog(const std::string& part) { return CountLogs(part) > 0; }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Message> mMessages;
    std::vector<LogLine> mLogs;
};

// A gate that threads wait on until a test opens it.
class Gate {
public:
    void Open();
    // True when opened before the deadline.
    bool Wait(std::chrono::milliseconds timeout);
    bool IsOpen();

private:
    std::mutex mLock;
    std::condition_variable mOpened;
    bool mOpen = false;
};

}  // namespace vextest
