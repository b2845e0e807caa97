/*
 * Formats one diagnostic as level, source position and text in a stack buffer and writes it to
 * standard output in a single call. The threshold is tested by the header's macros, so a direct
 * caller gets its line at any level.
 */
#include "telemetry/qzb_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int qzb_log_level = QZB_LOG_LEVEL_WARN;

namespace {

const char* const kLevelNames[] = {"NONE", "NONE",  "FATAL", "ERROR", "WARN",
                                   "INFO", "DEBUG", "TRACE", "NONE"};

constexpr int kMaxLine = 1019;

}  // namespace

void qzb_log_format(int level, const char* file, int line, const char* /*function*/,
                    const char* fmt, ...) {
    const int names = static_cast<int>(sizeof(kLevelNames) / sizeof(kLevelNames[0]));
    const char* name = (level >= 0 && level < names) ? kLevelNames[level] : "NONE";
    // Holds 1019 characters of text; the newline then takes the place of the terminator, and
    // longer text is cut.
    char buf[kMaxLine + 2];
    int used = snprintf(buf, kMaxLine + 1, "[%s] [%s:%d] ", name, file, line);
    if (used < 0) {
        return;
    }
    if (used < kMaxLine) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf + used, static_cast<size_t>(kMaxLine + 1 - used), fmt, ap);
        va_end(ap);
    }
    size_t len = strlen(buf);
    while (len > 0 && buf[len - 1] == '\n') {
        --len;
    }
    buf[len++] = '\n';
    fwrite(buf, 1, len, stdout);
}
