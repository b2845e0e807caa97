/*
 * Builds the text of a failed check in a stream and, when the message object is destroyed, writes
 * it to standard error and aborts.
 */
#include "playout/base/checks.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace rtc {

FatalMessage::FatalMessage(const char* file, int line) { Init(file, line); }

FatalMessage::FatalMessage(const char* file, int line, std::unique_ptr<std::string> result) {
    Init(file, line);
    stream_ << "Check failed: " << *result << "\n# ";
}

void FatalMessage::Init(const char* file, int line) {
    // Saved first, because the stream output may change errno.
    const int error = errno;
    stream_ << "\n\n#\n# Fatal error in " << file << ", line " << line
            << "\n# last system error: " << error << "\n# ";
}

FatalMessage::~FatalMessage() {
    // Pending output is flushed first, since abort need not flush it.
    fflush(stdout);
    fflush(stderr);
    stream_ << "\n#\n";
    const std::string text = stream_.str();
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    abort();
}

void PrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void FatalNotReached(const char* file, int line) {
    // The temporary is destroyed at the semicolon, which ends the process.
    FatalMessage(file, line).stream() << "unreachable code\n# ";
}

}  // namespace rtc
