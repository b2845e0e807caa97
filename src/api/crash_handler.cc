#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/demangle.h"
#include "api/glue.h"
#include "osal/osal.h"

namespace {

constexpr int kMaxFrames = 50;
constexpr int kCrashExitStatus = 255;
// How long a second faulting thread waits for the first one's report to end the process.
constexpr int kWaitTurns = 500;
constexpr long kWaitTurnNs = 10 * 1000 * 1000;
const int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};

// Set by the first thread into the handler, which records itself as the reporting thread.
std::atomic<bool> g_inHandler{false};
std::atomic<pid_t> g_reportingThread{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the handler's guard must not take a lock");
// backtrace_symbols_fd writes the symbol lines here, so the handler can format them without
// allocating; made when the handler is installed.
int g_symbolPipe[2] = {-1, -1};
char g_symbols[kMaxFrames * 512];

void WriteAll(const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void WriteText(const char* text) { WriteAll(text, strlen(text)); }

void WriteDecimal(int v) {
    char buf[16];
    char* p = buf + sizeof(buf);
    bool negative = v < 0;
    unsigned u = negative ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) {
        *--p = '-';
    }
    WriteAll(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

bool BuiltIn() {
#if defined(VEX_NO_CRASH_HANDLER)
    return false;
#else
    return true;
#endif
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The symbol of one line "image(symbol+0x12) [0xaddr]", or empty.
size_t SymbolOf(const char* line, size_t len, const char** symbol) {
    const char* open = static_cast<const char*>(memchr(line, '(', len));
    if (open == nullptr) {
        return 0;
    }
    const char* start = open + 1;
    const char* end = start;
    while (end < line + len && *end != '+' && *end != ')') {
        ++end;
    }
    *symbol = start;
    return static_cast<size_t>(end - start);
}

void PrintSymbolLines(void* const* frames, int n) {
    if (g_symbolPipe[1] < 0) {
        backtrace_symbols_fd(frames, n, STDOUT_FILENO);
        return;
    }
    backtrace_symbols_fd(frames, n, g_symbolPipe[1]);
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof(g_symbols))) {
        ssize_t r = read(g_symbolPipe[0], g_symbols + got, sizeof(g_symbols) - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    const char* p = g_symbols;
    const char* end = g_symbols + got;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t len = static_cast<size_t>((nl == nullptr ? end : nl) - p);
        WriteText("    ");
        WriteAll(p, len);
        WriteText("\r\n");
        const char* symbol = nullptr;
        size_t symbolLen = SymbolOf(p, len, &symbol);
        char demangled[1024];
        if (symbolLen > 0 && DemangleInto(symbol, symbolLen, demangled, sizeof(demangled))) {
            WriteText("       [");
            WriteText(demangled);
            WriteText("]\n");
        }
        p += len + 1;
    }
}

// A call through a bad pointer faults on fetching the instruction at the target. The unwinder
// cannot walk from there, so the saved context is moved back to the caller, as if the call had
// returned: the stack then unwinds from the call site. The process never resumes from it.
void StepOutOfBadJump(int signal, const siginfo_t* info, void* context) {
    if (signal != SIGSEGV || info == nullptr || context == nullptr) {
        return;
    }
    mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    if (info->si_addr != reinterpret_cast<void*>(m.gregs[REG_RIP])) {
        return;
    }
    // The call pushed its return address; the stack itself is intact.
    const greg_t sp = m.gregs[REG_RSP];
    m.gregs[REG_RIP] = *reinterpret_cast<const greg_t*>(sp);
    m.gregs[REG_RSP] = sp + static_cast<greg_t>(sizeof(greg_t));
#elif defined(__aarch64__)
    if (info->si_addr != reinterpret_cast<void*>(m.pc)) {
        return;
    }
    m.pc = m.regs[30];
#endif
}

int PrintImage(struct dl_phdr_info* info, size_t, void*) {
    const char* path = info->dlpi_name == nullptr ? "" : info->dlpi_name;
    const char* slash = strrchr(path, '/');
    printf("[%s():%d],", "vex_net_debug_init", __LINE__);
    printf("module=%s address=%p\n", slash == nullptr ? path : slash + 1,
           reinterpret_cast<void*>(info->dlpi_addr));
    return 0;
}

}  // namespace

bool CrashHandlerEnabled() {
    if (!BuiltIn()) {
        return false;
    }
    const char* env = getenv("VEXNET_CRASH_HANDLER");
    if (env != nullptr && (strcmp(env, "0") == 0 || strcmp(env, "off") == 0)) {
        return false;
    }
    if (env != nullptr && (strcmp(env, "1") == 0 || strcmp(env, "on") == 0)) {
        return true;
    }
    return !SanitizerBuild();
}

void crash_handler(int signal, siginfo_t* info, void* context) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    if (g_inHandler.exchange(true)) {
        // The unwinder faulted on a broken frame of this thread's own report: what is printed
        // stays, the process ends now.
        if (g_reportingThread.load() == self) {
            _exit(kCrashExitStatus);
        }
        // Another thread is reporting; it ends the process when it is done.
        for (int i = 0; i < kWaitTurns; ++i) {
            struct timespec turn = {0, kWaitTurnNs};
            nanosleep(&turn, nullptr);
        }
        _exit(kCrashExitStatus);
    }
    g_reportingThread.store(self);
    // The line goes out before any unwinding: after a bad jump the unwinder may fault itself.
    WriteText("Error: signal ");
    WriteDecimal(signal);
    WriteText(":\r\n");
    StepOutOfBadJump(signal, info, context);
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    PrintSymbolLines(frames, n);
    _exit(kCrashExitStatus);
}

void SetSigHandler() {
    if (!CrashHandlerEnabled()) {
        return;
    }
    // The first backtrace loads the unwinder; doing it here keeps that out of the handler.
    static std::once_flag once;
    std::call_once(once, [] {
        void* warm[1];
        backtrace(warm, 1);
        if (pipe2(g_symbolPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            g_symbolPipe[0] = g_symbolPipe[1] = -1;
        }
    });
    // A stack overflow leaves no room on the thread's own stack; the library's threads get
    // theirs from the OS layer. SA_NODEFER lets a fault inside the report reach the guard
    // instead of killing the process silently.
    osal::EnsureSignalStack();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) {
        sigaction(s, &sa, nullptr);
    }
}

void vex_net_debug_init() {
    dl_iterate_phdr(PrintImage, nullptr);
    printf("\n");
    fflush(stdout);
    SetSigHandler();
}
