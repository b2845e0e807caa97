/*
 * Builds a fatal error report in a string stream, banner first through Init and then whatever the
 * caller streams in, and prints it and aborts when the message object is destroyed.
 */
#include "media/rtcp/checks.h"

#include <cstdio>
#include <cstdlib>

namespace netsdk {
namespace rtc {

FatalMessage::FatalMessage(const char* file, int line) { Init(file, line); }

FatalMessage::FatalMessage(const char* file, int line, std::string* result) {
    Init(file, line);
    stream_ << "Check failed: " << *result << std::endl << "# ";
    delete result;
}

FatalMessage::~FatalMessage() {
    std::fflush(stdout);
    std::fflush(stderr);
    stream_ << std::endl << "#" << std::endl;
    const std::string text = stream_.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    DumpBacktrace();
    // abort need not flush stdio buffers, so the report is pushed out before it.
    std::fflush(stderr);
    std::abort();
}

void FatalMessage::Init(const char* file, int line) {
    stream_ << std::endl
            << std::endl
            << "#" << std::endl
            << "# Fatal error in " << file << ", line " << line << std::endl
            << "# last system error: " << 0 << std::endl
            << "# ";
}

void DumpBacktrace() {}

void PrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintError(format, args);
    va_end(args);
}

void VPrintError(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

}  // namespace rtc

void rtc_FatalMessage(const char* file, int line, const char* msg) {
    // The temporary dies at the end of this statement, after msg is streamed in, so its destructor
    // aborts here and the function does not return.
    rtc::FatalMessage(file, line).stream() << msg;
}

}  // namespace netsdk
