#pragma once

// Glue of the API layer: the URL encoder of help-support ids, the loaded-image list printed at
// every open and the process-wide crash handler.

#include <signal.h>

#include <string>

// Letters and digits stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string URLEncode(const std::string& text);

// Prints every loaded image (file name and load address) to standard output, then installs
// the crash handler (see SetSigHandler).
void vex_net_debug_init();

// Installs crash_handler for SIGABRT, SIGILL, SIGSEGV, SIGFPE and SIGBUS, replacing the
// host's handlers; SIGPIPE is left as the host set it. Nothing is installed when the handler
// is switched off: at build time (VEX_CRASH_HANDLER=OFF), or at run time with the environment
// variable VEXNET_CRASH_HANDLER=0. Builds with a sanitizer leave the signals to the sanitizer
// unless VEXNET_CRASH_HANDLER=1. Installing again is harmless. The handler runs on the
// thread's alternate signal stack: the calling thread gets one here, the library's threads
// from the OS layer; other host threads have one only when the host gave them one.
void SetSigHandler();
// Whether SetSigHandler installs the handler in this process now.
bool CrashHandlerEnabled();

// Prints "Error: signal N:" and then the stack, and ends the process with status 255. Only
// async-signal-safe calls: output through write(2), no allocation, an atomic re-entry guard
// (a fault inside the report ends the process; a second thread waits for the first).
// After a call through a bad pointer the stack is printed from the call site on.
[[noreturn]] void crash_handler(int signal, siginfo_t* info, void* context);
