/*
 * Tests the crash report: the demangler that makes symbol names readable, the url encoder, and the
 * signal handler that prints a report and exits with 255. Crashes happen in death-test children,
 * so handlers installed there do not reach the test process. A child whose report is matched first
 * points stdout at stderr, which is the stream gtest reads. VEXNET_CRASH_HANDLER has to be set
 * before vex_net_debug_init, since it decides whether the handler goes in.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include "api/demangle.h"
#include "api/glue.h"
#include "osal/osal.h"

namespace vextest {
namespace {

// The number before a name is its length, so "_Z99x" promises 99 characters, has one and is
// refused. "S1_" refers back to an earlier part: in "_ZN3foo3bazEPKcS1_" the parts are foo, char
// const and char const*, so the second parameter repeats the third part. "S5_" in "_Z3fooS5_"
// points at a part that does not exist.
TEST(CrashDemangle, CoveredShapesAndRefusals) {
    const struct {
        const char* mangled;
        const char* expected;  // null: refused
    } cases[] = {
        {"_Z13crash_handleri", "crash_handler(int)"},
        {"_ZSt9terminatev", "std::terminate()"},
        {"_ZN5Plexa11StoreHandle3AddERKSsl", "Plexa::StoreHandle::Add(std::string const&, long)"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi",
         "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"_ZN12QormContext1C2EPKc", "QormContext1::QormContext1(char const*)"},
        {"_ZN12QormContext1D0Ev", "QormContext1::~QormContext1()"},
        {"_ZNK12QormContext114GetAppPrivDataEv", "QormContext1::GetAppPrivData() const"},
        {"_ZN3foo3barEPS_", "foo::bar(foo*)"},
        {"_ZN3foo3bazEPKcS1_", "foo::baz(char const*, char const*)"},
        {"_Z3sumPiy", "sum(int*, unsigned long long)"},
        {"_Z4waitv.cold", "wait()"},
        {"_Z3fooIiEvT_", nullptr},
        {"_Z1fPFvvE", nullptr},
        {"_ZN3foo", nullptr},
        {"_Z", nullptr},
        {"main", nullptr},
        {"_Z3fooS5_", nullptr},
        {"_Z99x", nullptr},
        {"_Z1fPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPi", nullptr},
    };
    for (const auto& c : cases) {
        char out[256];
        bool ok = DemangleInto(c.mangled, strlen(c.mangled), out, sizeof(out));
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.mangled;
        } else {
            ASSERT_TRUE(ok) << c.mangled;
            EXPECT_STREQ(c.expected, out) << c.mangled;
        }
    }
    // "crash_handler(int)" needs 19 bytes with its terminator. A buffer of 8 is refused instead of
    // receiving a shortened name.
    char tiny[8];
    EXPECT_FALSE(DemangleInto("_Z13crash_handleri", 18, tiny, sizeof(tiny)));
    // Only the given length is read.
    char out[64];
    ASSERT_TRUE(DemangleInto("_Z1fi+0x10", 5, out, sizeof(out)));
    EXPECT_STREQ("f(int)", out);
}

// A blank becomes "+", and other bytes outside letters and digits in these rows become "%" with
// two uppercase hex digits. "\xff" must give "%FF", so a byte may not be widened as a negative
// char.
TEST(CrashGlue, UrlEncode) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"abc XYZ 019", "abc+XYZ+019"},
                 {"a/b", "a%2Fb"},
                 {"%+", "%25%2B"},
                 {"\xff\x01", "%FF%01"},
                 {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, URLEncode(c.in)) << c.in;
    }
    // Encoding is not idempotent: "my app" becomes "my+app", and the second pass turns that plus
    // sign into "%2B".
    EXPECT_EQ("my%2Bapp", URLEncode(URLEncode("my app")));
}

// Crashes inside an exported C++ function of the standard library, whose frame has a symbol
// to demangle.
struct CrashingBuffer : std::streambuf {
    // std::ostream::flush reaches this through the buffer's pubsync, so flush is on the stack when
    // the signal is raised.
    int sync() override {
        raise(SIGSEGV);
        return 0;
    }
};

// Stdout goes to stderr in the child, where the death test reads it.
void CrashInsideFlush() {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setenv("VEXNET_CRASH_HANDLER", "1", 1);
    vex_net_debug_init();
    vex_net_debug_init();  // a second open installs the same handlers again
    CrashingBuffer buffer;
    std::ostream out(&buffer);
    out.flush();
}

TEST(CrashHandlerDeathTest, SegvPrintsImagesAndStackThenExits255) {
    // In this style the child runs the test binary again from the start, so the statements before
    // EXPECT_EXIT are executed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("VEXNET_CRASH_HANDLER", "1", 1);
    // Asked with the variable set to "1", so a refusal can only come from the build.
    bool enabled = CrashHandlerEnabled();
    unsetenv("VEXNET_CRASH_HANDLER");
    if (!enabled) {
        GTEST_SKIP() << "built without the crash handler";
    }
    // The pattern also fixes the order: loaded images, the signal line (11 is SIGSEGV on Linux),
    // then the frames. "_ZNSo5flushEv" must be followed by its readable form on the next line.
    EXPECT_EXIT(CrashInsideFlush(), ::testing::ExitedWithCode(255),
                "module=libc[.]so[.]6 address=0x.*Error: signal 11:\r\n    .*"
                "_ZNSo5flushEv[^\n]*\r\n       \\[std::ostream::flush\\(\\)\\]\n");
}

// Read through volatile values so that the compiler can neither see the jump's target nor
// bound the recursion.
volatile uintptr_t g_badAddress = 12;
// Not reached in practice: a call uses at least 1024 bytes, so an 8 MiB stack ends before 8192
// calls.
volatile int g_depthLimit = INT_MAX;

// Adding frame[0] after the inner call keeps it from being a tail call, which could be turned into
// a loop that uses no stack.
__attribute__((noinline)) int Overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) {
        return frame[0];
    }
    return Overflow(depth + 1) + frame[0];
}

void* OverflowOnThread(void*) {
    Overflow(0);
    return nullptr;
}

void InstallInChild() {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setenv("VEXNET_CRASH_HANDLER", "1", 1);
    vex_net_debug_init();
}

bool HandlerBuiltIn() {
    setenv("VEXNET_CRASH_HANDLER", "1", 1);
    bool enabled = CrashHandlerEnabled();
    unsetenv("VEXNET_CRASH_HANDLER");
    return enabled;
}

// The faults that leave no usable stack: a jump to address 12 (the unwinder cannot walk the
// frame) and a stack overflow, on the thread that opened and on a thread of the library.
TEST(CrashHandlerDeathTest, BadJumpAndStackOverflowStillReportAndExit255) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!HandlerBuiltIn()) {
        GTEST_SKIP() << "built without the crash handler";
    }
    // At least one line must follow the signal line, even though the frame at address 12 cannot be
    // walked.
    EXPECT_EXIT(
        {
            InstallInChild();
            reinterpret_cast<void (*)()>(g_badAddress)();
        },
        ::testing::ExitedWithCode(255), "Error: signal 11:\r\n    [^\r\n]+\r\n");
    EXPECT_EXIT(
        {
            InstallInChild();
            Overflow(0);
        },
        ::testing::ExitedWithCode(255), "Error: signal 11:\r\n");
    // A handler cannot run on an exhausted stack, and an alternate signal stack belongs to a
    // single thread, so the worker needs one of its own.
    EXPECT_EXIT(
        {
            InstallInChild();
            static int unused = 0;
            osal::thread worker(&OverflowOnThread, &unused);
            worker.join();
        },
        ::testing::ExitedWithCode(255), "Error: signal 11:\r\n");
}

// The child sets the default action first, so that finding it unchanged proves init installed
// nothing. The raise then ends the child, as EXPECT_DEATH requires.
TEST(CrashHandlerDeathTest, SwitchedOffLeavesTheSignalAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            setenv("VEXNET_CRASH_HANDLER", "0", 1);
            signal(SIGSEGV, SIG_DFL);
            vex_net_debug_init();
            struct sigaction current;
            sigaction(SIGSEGV, nullptr, &current);
            if (current.sa_handler == SIG_DFL) {
                fprintf(stderr, "handler untouched\n");
            }
            raise(SIGSEGV);
        },
        "handler untouched");
    // Set again here because the child's environment is separate from this process.
    setenv("VEXNET_CRASH_HANDLER", "0", 1);
    EXPECT_FALSE(CrashHandlerEnabled());
    unsetenv("VEXNET_CRASH_HANDLER");
}

// With SIGPIPE ignored, raise returns and the child gets as far as exit code 3. If init had
// replaced that setting with the default action or a handler that exits, the code would differ.
TEST(CrashHandlerDeathTest, BrokenPipeStaysAsTheHostSetIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VEXNET_CRASH_HANDLER", "1", 1);
            signal(SIGPIPE, SIG_IGN);
            vex_net_debug_init();
            raise(SIGPIPE);
            fprintf(stderr, "still running\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "still running");
}

}  // namespace
}  // namespace vextest
