#include "base/engine_service.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "telemetry/kiv_client.h"

namespace vexqorm {

namespace {

constexpr int kMessageQueueLimit = 1000;

EngineServiceContext* AsContext(void* ctx) { return static_cast<EngineServiceContext*>(ctx); }

// A host callback that calls back into the library (a getter that logs) would otherwise
// recurse until its stack runs out: lines logged from inside the callback are dropped.
thread_local bool tInLogCallback = false;

struct InLogCallback {
    InLogCallback() { tInLogCallback = true; }
    ~InLogCallback() { tInLogCallback = false; }
    InLogCallback(const InLogCallback&) = delete;
    InLogCallback& operator=(const InLogCallback&) = delete;
};

// Every call into the host's log callback goes through here.
int CallLogCallback(LogCallback callback, void* user, int level, const char* format, va_list args) {
    osal::AssertNoLockHeld("log callback");
    InLogCallback entered;
    return callback(user, level, format, args);
}

// Hands the callback a format with its arguments as a list.
int CallWithFormat(LogCallback callback, void* user, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int ret = CallLogCallback(callback, user, level, format, args);
    va_end(args);
    return ret;
}

void PassOn(const HeldLine& line) {
    if (line.dropped > 0) {
        CallWithFormat(line.callback, line.user, line.level,
                       "%u log lines dropped while the log callback was busy", line.dropped);
    } else {
        CallWithFormat(line.callback, line.user, line.level, line.text.c_str());
    }
}

// The line as a format that prints it: every % doubled.
std::string AsFormat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) {
        return std::string();
    }
    std::vector<char> text(static_cast<size_t>(n) + 1);
    va_list print;
    va_copy(print, args);
    vsnprintf(text.data(), text.size(), format, print);
    va_end(print);
    std::string escaped;
    escaped.reserve(text.size());
    for (int i = 0; i < n; ++i) {
        escaped += text[i];
        if (text[i] == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

// The contexts this thread has held lines for since it last held no lock.
thread_local std::vector<EngineServiceContext*> tHeldFor;
// Lines of contexts this thread destroyed while it held a lock.
thread_local std::deque<HeldLine> tOrphanLines;

void PassHeldLinesOfThisThread() {
    while (!tOrphanLines.empty()) {
        HeldLine line = std::move(tOrphanLines.front());
        tOrphanLines.pop_front();
        PassOn(line);
    }
    std::vector<EngineServiceContext*> contexts;
    contexts.swap(tHeldFor);
    for (EngineServiceContext* c : contexts) {
        c->PassHeldLines();
    }
}

}  // namespace

MessageProcesser::MessageProcesser(EngineServiceContext* /*ctx*/)
    : mLimit(kMessageQueueLimit), mHandler(nullptr), mHandlerParam(nullptr), mStop(false) {
    osal::thread worker(&MessageProcesser::MessageProessThread, this);
    mThread = std::move(worker);
}

MessageProcesser::~MessageProcesser() {
    Stop();
    ClearMessageQueue();
}

void MessageProcesser::QueueMessage(const Message* msg) {
    if (msg == nullptr) {
        return;
    }
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    if (static_cast<int>(mQueue.size()) > mLimit) {
        mQueue.pop_front();
    }
    mQueue.push_back(*msg);
    mWake.Notify();
}

int MessageProcesser::DequeueLocked(Message* out) {
    if (mQueue.empty()) {
        return -1;
    }
    if (out != nullptr) {
        *out = std::move(mQueue.front());
    }
    mQueue.pop_front();
    return 0;
}

int MessageProcesser::DequeueMessage(Message* out) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    return DequeueLocked(out);
}

void MessageProcesser::ClearMessageQueue() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mQueue.clear();
}

void MessageProcesser::SetHandler(MessageHandler handler, void* param) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mHandler = handler;
    mHandlerParam = param;
}

void* MessageProcesser::GetHandlerParam() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    return mHandlerParam;
}

void MessageProcesser::Stop() {
    {
        osal::lock_guard<osal::recursive_mutex> g(mLock);
        mStop = true;
    }
    mWake.Notify();
    if (mThread.joinable()) {
        mThread.join();
    }
}

bool MessageProcesser::TakeForDelivery(Message* out, MessageHandler* handler, void** param) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    const bool taken = !mStop && DequeueLocked(out) == 0;
    *handler = mHandler;
    *param = mHandlerParam;
    return taken;
}

void* MessageProcesser::MessageProessThread(void* arg) {
    static_cast<MessageProcesser*>(arg)->Run();
    return nullptr;
}

void MessageProcesser::Run() {
    SetCurrentThreadName("MessageOutputThr");
    for (;;) {
        {
            osal::lock_guard<osal::recursive_mutex> g(mLock);
            if (mStop) {
                break;
            }
        }
        Message msg;
        MessageHandler handler = nullptr;
        void* param = nullptr;
        // The handler is called outside the lock so that a slow handler never blocks posters.
        while (TakeForDelivery(&msg, &handler, &param)) {
            if (handler != nullptr) {
                osal::AssertNoLockHeld("message handler");
                handler(param, static_cast<int>(msg.code), &msg.text[0],
                        static_cast<int64_t>(msg.text.size()) + 1);
            }
        }
        mWake.WaitUntil(osal::WakeEvent::kNoDeadline);
    }
}

int EngineService::MyPrintf(void* ctx, int level, const char* format, ...) {
    EngineServiceContext* c = AsContext(ctx);
    if (c == nullptr) {
        return -1;
    }
    if (!c->mLogEnabled) {
        return 0;
    }
    if (c->mLogCallback == nullptr) {
        return -1;
    }
    if (tInLogCallback) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    // The host may call the library from its callback, and a call may wait for any lock this
    // thread holds: the line waits until the thread has released its last one.
    if (osal::LocksHeld() > 0) {
        c->HoldLine(level, AsFormat(format, args));
        va_end(args);
        if (std::find(tHeldFor.begin(), tHeldFor.end(), c) == tHeldFor.end()) {
            tHeldFor.push_back(c);
        }
        osal::RunWhenUnlocked(&PassHeldLinesOfThisThread);
        return 0;
    }
    // A line that was held waits for the host, and this one must not overtake it.
    if (c->HoldsLines()) {
        c->HoldLine(level, AsFormat(format, args));
        va_end(args);
        c->PassHeldLines();
        return 0;
    }
    int ret = CallLogCallback(c->mLogCallback, c->mLogUser, level, format, args);
    va_end(args);
    return ret;
}

void EngineServiceContext::HoldLine(int level, std::string text) {
    osal::lock_guard<osal::mutex> g(mHeldLock);
    const std::thread::id self = std::this_thread::get_id();
    if (std::find(mHolders.begin(), mHolders.end(), self) == mHolders.end()) {
        mHolders.push_back(self);
    }
    // One entry stays free for the note of lines dropped after this one.
    if (mHeldLines.size() + 1 < kHeldLinesLimit && text.size() <= kHeldBytesLimit - mHeldBytes) {
        mHeldBytes += text.size();
        mHeldLines.push_back({mLogCallback, mLogUser, level, std::move(text), self, 0});
        return;
    }
    // A note behind a line is no thread's: whoever passes that line takes it along. With
    // nothing queued before it, the note is this thread's to pass on.
    if (mHeldLines.empty() || mHeldLines.back().dropped == 0) {
        const std::thread::id owner = mHeldLines.empty() ? self : std::thread::id();
        mHeldLines.push_back(
            {mLogCallback, mLogUser, EngineService::kLogWarning, std::string(), owner, 0});
    }
    ++mHeldLines.back().dropped;
}

bool EngineServiceContext::HoldsLines() {
    osal::lock_guard<osal::mutex> g(mHeldLock);
    return mPassing || !mHeldLines.empty();
}

bool EngineServiceContext::PassesOwnLinesLocked(std::thread::id thread) {
    return std::find(mHolders.begin(), mHolders.end(), thread) != mHolders.end();
}

bool EngineServiceContext::LinesLeftLocked() {
    return !mPassing && !mHeldLines.empty() && !PassesOwnLinesLocked(mHeldLines.front().origin);
}

HeldLine EngineServiceContext::TakeFrontLocked() {
    HeldLine line = std::move(mHeldLines.front());
    mHeldLines.pop_front();
    mHeldBytes -= line.text.size();
    return line;
}

void EngineServiceContext::PassHeldLines() {
    const std::thread::id self = std::this_thread::get_id();
    osal::unique_lock<osal::mutex> g(mHeldLock);
    mHolders.erase(std::remove(mHolders.begin(), mHolders.end(), self), mHolders.end());
    // One thread at a time passes lines on, so the host gets them in the order they were
    // logged. The others leave their lines queued rather than wait: its callback may be waiting
    // for them, as a callback that unsubscribes joins the subscriber's worker.
    if (mPassing) {
        return;
    }
    // Its own lines as long as they come first, and a note that is no thread's after them: a
    // thread that logs faster than the callback takes lines pays for them itself, and a host
    // call passes on nothing of another thread's.
    mPassing = true;
    while (!mHeldLines.empty() &&
           (mHeldLines.front().origin == self ||
            (mHeldLines.front().dropped > 0 && mHeldLines.front().origin == std::thread::id()))) {
        HeldLine line = TakeFrontLocked();
        g.unlock();
        PassOn(line);
        g.lock();
    }
    mPassing = false;
    // Lines left behind by threads gone on, which may never log again, are "LogOutputThr"'s.
    if (LinesLeftLocked()) {
        mLeftWake.Notify();
    }
}

void* EngineServiceContext::LineOutputThread(void* arg) {
    static_cast<EngineServiceContext*>(arg)->RunLineOutput();
    return nullptr;
}

void EngineServiceContext::RunLineOutput() {
    SetCurrentThreadName("LogOutputThr");
    osal::unique_lock<osal::mutex> g(mHeldLock);
    while (!mLineOutputStop) {
        if (!LinesLeftLocked()) {
            g.unlock();
            mLeftWake.WaitUntil(osal::WakeEvent::kNoDeadline);
            g.lock();
            continue;
        }
        // Up to a line of a thread that still holds locks: it passes that one on itself.
        mPassing = true;
        while (!mHeldLines.empty() && !PassesOwnLinesLocked(mHeldLines.front().origin)) {
            HeldLine line = TakeFrontLocked();
            g.unlock();
            PassOn(line);
            g.lock();
        }
        mPassing = false;
    }
}

size_t EngineServiceContext::HeldLineCount() {
    osal::lock_guard<osal::mutex> g(mHeldLock);
    return mHeldLines.size();
}

size_t EngineServiceContext::HeldTextBytes() {
    osal::lock_guard<osal::mutex> g(mHeldLock);
    return mHeldBytes;
}

void EngineService::PostEngineMessage(void* ctx, uint32_t code, const char* where, int64_t who,
                                      const char* desc) {
    EngineServiceContext* c = AsContext(ctx);
    if (c == nullptr || c->mProcessor == nullptr) {
        return;
    }
    if (where == nullptr || where[0] == '\0') {
        where = "na";
    }
    if (desc == nullptr) {
        desc = "";
    }
    std::vector<char> buf(strlen(desc) + 1024);
    // When it happened, on the wall clock as it reads now: the telemetry record's time.
    int n = snprintf(buf.data(), buf.size(), "code=%u,when=%llu,where=%.31s,who=%lld,desc=\"%s\"",
                     code, static_cast<unsigned long long>(osal_get_time_ms()), where,
                     static_cast<long long>(who), desc);
    if (n < 0) {
        return;
    }
    Message msg;
    msg.code = code;
    msg.text.assign(buf.data());
    c->mProcessor->QueueMessage(&msg);
}

void* EngineService::GetUserData(void* ctx) {
    EngineServiceContext* c = AsContext(ctx);
    return c == nullptr ? nullptr : c->mUserData;
}

void EngineService::PostMessageToKiv(void* ctx, const void* record) {
    EngineServiceContext* c = AsContext(ctx);
    if (c == nullptr || c->mKivClient == nullptr || record == nullptr) {
        return;
    }
    c->mKivClient->AddLog(static_cast<const std::map<std::string, std::string>*>(record));
}

EngineServiceContext::EngineServiceContext(const char* /*name*/)
    : mLogEnabled(false),
      mLogCallback(nullptr),
      mLogUser(nullptr),
      mProcessor(nullptr),
      mKivClient(nullptr),
      mUserData(nullptr) {
    mProcessor = new MessageProcesser(this);
    mKivClient = new KivClient();
    mKivClient->Init();
    osal::thread lines(&EngineServiceContext::LineOutputThread, this);
    mLineOutput = std::move(lines);
}

EngineServiceContext::~EngineServiceContext() {
    // The output thread may still be inside the handler, which can reach the telemetry
    // client: stop it before the client goes.
    StopMessageOutput();
    mKivClient->DeInit();
    delete mKivClient;
    mKivClient = nullptr;
    delete mProcessor;
    mProcessor = nullptr;
    {
        osal::lock_guard<osal::mutex> g(mHeldLock);
        mLineOutputStop = true;
    }
    mLeftWake.Notify();
    mLineOutput.join();
    // A context may go while its destroyer holds a lock: the lines still held go with that
    // thread, which passes them on once it holds none. Its other threads are joined by now.
    std::deque<HeldLine> left;
    {
        osal::lock_guard<osal::mutex> g(mHeldLock);
        left.swap(mHeldLines);
    }
    tHeldFor.erase(std::remove(tHeldFor.begin(), tHeldFor.end(), this), tHeldFor.end());
    if (!left.empty()) {
        for (HeldLine& line : left) {
            tOrphanLines.push_back(std::move(line));
        }
        osal::RunWhenUnlocked(&PassHeldLinesOfThisThread);
    }
}

void EngineServiceContext::StopMessageOutput() {
    mProcessor->Stop();
    mProcessor->ClearMessageQueue();
}

void EngineServiceContext::SetLogFunc(bool enable, LogCallback callback, void* user,
                                      bool /*to_console*/, bool /*to_file*/, bool /*to_server*/,
                                      EngineService::loglevel /*level*/) {
    mLogEnabled = enable;
    if (enable) {
        mLogCallback = callback;
        mLogUser = user;
    }
}

void EngineServiceContext::SetMsgHandler(MessageHandler handler, void* param) {
    mProcessor->SetHandler(handler, param);
}

void* EngineServiceContext::GetMsgParam() { return mProcessor->GetHandlerParam(); }

void EngineServiceContext::SetUserData(void* data) { mUserData = data; }

void* EngineServiceContext::GetUserData() { return mUserData; }

bool EngineServiceContext::CheckReportFunc() { return mKivClient->CheckKivFunc(); }

}  // namespace vexqorm

namespace {

// Splits at every ","; a trailing empty piece is not produced, any other empty piece is.
std::vector<std::string> SplitDescription(const std::string& desc) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < desc.size()) {
        size_t comma = desc.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(desc.substr(start));
            break;
        }
        pieces.push_back(desc.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

bool parse_message_string(const char* text, int64_t /*length*/, int64_t& when, std::string& where,
                          uint32_t& who, std::string& args) {
    if (text == nullptr) {
        return false;
    }
    long long when_value = 0;
    char where_value[1024];
    unsigned int who_value = 0;
    if (sscanf(text, "code=%*d,when=%lld,where=%1023[^,],who=%u,desc=%*s", &when_value, where_value,
               &who_value) != 3) {
        return false;
    }
    when = when_value;
    who = who_value;
    where = where_value;

    static const char kDescMark[] = ",desc=\"";
    const char* mark = strstr(text, kDescMark);
    if (mark == nullptr) {
        return false;
    }
    const char* desc_begin = mark + sizeof(kDescMark) - 1;
    const char* desc_end = strchr(desc_begin, '"');
    std::string desc = desc_end == nullptr ? std::string(desc_begin)
                                           : std::string(desc_begin, desc_end - desc_begin);

    args.clear();
    for (const std::string& piece : SplitDescription(desc)) {
        size_t colon = piece.find(':');
        if (piece.empty() || colon == std::string::npos || colon == 0 ||
            colon + 1 >= piece.size()) {
            return false;
        }
        args += piece.substr(0, colon);
        args += '=';
        args += piece.substr(colon + 1);
        args += '&';
    }
    return true;
}
