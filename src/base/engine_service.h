#pragma once

// Per-connection engine service context: log forwarding, the engine message queue with its
// output thread "MessageOutputThr", the telemetry client and the user data (statistics store).
// Held log lines that their threads left queued for others to pass on go out from
// "LogOutputThr".

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "osal/wake_event.h"

class KivClient;

namespace vexqorm {

typedef int (*LogCallback)(void* user, int level, const char* format, va_list args);
// Receives (param, code, text, length of the text including its terminating NUL).
typedef int (*MessageHandler)(void* param, int code, void* text, int64_t length);

class EngineServiceContext;

// A line logged while its thread held a lock, with the callback it goes to; or, when dropped
// is not 0, the note of that many lines dropped at its place.
struct HeldLine {
    LogCallback callback;
    void* user;
    int level;
    std::string text;        // a format that prints the line
    std::thread::id origin;  // none for a note that goes with the line before it
    uint32_t dropped;
};

struct Message {
    uint32_t code = 0;
    std::string text;
};

class MessageProcesser {
public:
    explicit MessageProcesser(EngineServiceContext* ctx);
    virtual ~MessageProcesser();
    MessageProcesser(const MessageProcesser&) = delete;
    MessageProcesser& operator=(const MessageProcesser&) = delete;

    // Drops the oldest message first while more than the limit wait (at most limit + 1 wait).
    void QueueMessage(const Message* msg);
    // 0 and the oldest message moved into out, or -1 when the queue is empty.
    int DequeueMessage(Message* out);
    void ClearMessageQueue();

    // The handler and its parameter are written and read together under the queue lock.
    void SetHandler(MessageHandler handler, void* param);
    void* GetHandlerParam();

    // Stops and joins the output thread; undelivered messages stay queued until cleared.
    // Safe to call more than once.
    void Stop();

private:
    static void* MessageProessThread(void* arg);
    void Run();
    bool TakeForDelivery(Message* out, MessageHandler* handler, void** param) VEX_EXCLUDES(mLock);
    int DequeueLocked(Message* out) VEX_REQUIRES(mLock);

    std::deque<Message> mQueue VEX_GUARDED_BY(mLock);
    int mLimit;
    osal::recursive_mutex mLock;
    MessageHandler mHandler VEX_GUARDED_BY(mLock);
    void* mHandlerParam VEX_GUARDED_BY(mLock);
    // Wakes the output thread for a posted message or the stop.
    osal::WakeEvent mWake;
    osal::thread mThread;
    bool mStop VEX_GUARDED_BY(mLock);
};

class EngineService {
public:
    // Argument of SetLogFunc; its value has no effect.
    enum loglevel {
        kLogError = 0,
        kLogWarning = 1,
        kLogInfo = 2,
        kLogDetail = 3,
    };

    // Null context: -1. Logging off: 0. No callback: -1. Called from inside the log callback
    // on the same thread: 0, and the callback is not entered again. Called while the thread
    // holds an osal lock: 0, and the line is queued; it reaches the callback, in the order the
    // lines were logged, once the thread releases its last lock (from this thread, or from
    // another one passing lines on meanwhile), as a format that prints it (no conversions, each
    // % doubled). While lines are queued or being passed on, a line logged without a lock is
    // queued behind them the same way, and the result is 0. Past the context's held-line limits
    // the line is dropped, and a warning "%u log lines dropped while the log callback was busy"
    // takes the place of those dropped in a row. Else the callback's result.
    static int MyPrintf(void* ctx, int level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Queues "code=%u,when=%llu,where=%.31s,who=%lld,desc=\"%s\"" for the output thread.
    static void PostEngineMessage(void* ctx, uint32_t code, const char* where, int64_t who,
                                  const char* desc);
    static void* GetUserData(void* ctx);
    // record is a const std::map<std::string, std::string>*; the telemetry client copies it.
    static void PostMessageToKiv(void* ctx, const void* record);
};

class EngineServiceContext {
public:
    explicit EngineServiceContext(const char* name);
    virtual ~EngineServiceContext();
    EngineServiceContext(const EngineServiceContext&) = delete;
    EngineServiceContext& operator=(const EngineServiceContext&) = delete;

    // Disabling keeps the stored callback and user pointer. The three switches and the level
    // are ignored.
    void SetLogFunc(bool enable, LogCallback callback, void* user, bool to_console, bool to_file,
                    bool to_server, EngineService::loglevel level);
    void SetMsgHandler(MessageHandler handler, void* param);
    void* GetMsgParam();
    void SetUserData(void* data);
    void* GetUserData();
    bool CheckReportFunc();

    // Stops and joins "MessageOutputThr" and drops what is still queued. A derived context
    // calls it before it deletes anything its message handler reads; the destructor calls it
    // too.
    void StopMessageOutput();

    // Held lines wait for a log callback that may take them more slowly than they come: past
    // these a line is dropped and counted. They cover a burst of some hundred lines logged
    // under one lock hold, such as a drain of queued datagrams that logs one line for each.
    static constexpr size_t kHeldLinesLimit = 1024;
    static constexpr size_t kHeldBytesLimit = 64 * 1024;

    // Queues a line of the calling thread for PassHeldLines or, past the limits (which leave
    // room for the note), counts it in a note of dropped lines at its place. Until the thread
    // calls PassHeldLines, the lines it held are its own to pass on.
    void HoldLine(int level, std::string text) VEX_EXCLUDES(mHeldLock);
    // Hands the calling thread's lines to the log callback, in order, while they come first in
    // the queue, and a note of dropped lines right after them. A thread that finds another one
    // passing lines on returns at once and leaves its lines to it. Lines left behind, whose
    // threads have called this already, go on from "LogOutputThr", in their place, up to a line
    // of a thread that has not. Called by a thread that holds no lock.
    void PassHeldLines() VEX_EXCLUDES(mHeldLock);
    // Whether lines wait or are being handed to the log callback: a line logged now goes after
    // them.
    bool HoldsLines() VEX_EXCLUDES(mHeldLock);
    // What waits on the context now: lines and notes, and the bytes of their text.
    size_t HeldLineCount() VEX_EXCLUDES(mHeldLock);
    size_t HeldTextBytes() VEX_EXCLUDES(mHeldLock);

private:
    friend class EngineService;

    // Whether `thread` held lines here and has not called PassHeldLines since.
    bool PassesOwnLinesLocked(std::thread::id thread) VEX_REQUIRES(mHeldLock);
    // Whether nobody passes lines on and the first one waits for no thread of its own.
    bool LinesLeftLocked() VEX_REQUIRES(mHeldLock);
    HeldLine TakeFrontLocked() VEX_REQUIRES(mHeldLock);
    static void* LineOutputThread(void* arg);
    void RunLineOutput() VEX_EXCLUDES(mHeldLock);

    bool mLogEnabled;
    LogCallback mLogCallback;
    void* mLogUser;
    MessageProcesser* mProcessor;
    KivClient* mKivClient;
    void* mUserData;
    osal::mutex mHeldLock;
    std::deque<HeldLine> mHeldLines VEX_GUARDED_BY(mHeldLock);
    size_t mHeldBytes VEX_GUARDED_BY(mHeldLock) = 0;
    bool mPassing VEX_GUARDED_BY(mHeldLock) = false;
    // Threads that held lines here and have not called PassHeldLines since.
    std::vector<std::thread::id> mHolders VEX_GUARDED_BY(mHeldLock);
    bool mLineOutputStop VEX_GUARDED_BY(mHeldLock) = false;
    // Wakes "LogOutputThr" for lines left behind or the stop.
    osal::WakeEvent mLeftWake;
    osal::thread mLineOutput;
};

}  // namespace vexqorm

// Reads when, where and who from an engine message text and turns its description
// "k1:v1,k2:v2" into "k1=v1&k2=v2&". The length argument is not used.
bool parse_message_string(const char* text, int64_t length, int64_t& when, std::string& where,
                          uint32_t& who, std::string& args);
