#pragma once

// Console diagnostics of the log producer: levelled lines on standard output, independent
// of the engine's log callback.
enum {
    QZB_LOG_LEVEL_FATAL = 2,
    QZB_LOG_LEVEL_ERROR = 3,
    QZB_LOG_LEVEL_WARN = 4,
    QZB_LOG_LEVEL_INFO = 5,
    QZB_LOG_LEVEL_DEBUG = 6,
    QZB_LOG_LEVEL_TRACE = 7,
};

// Threshold read at each macro call. Higher numbers are more verbose: WARN (4) lets levels 2 to 4
// through and drops INFO (5).
extern int qzb_log_level;

// The format text is argument 5 and its values start at 6, which lets the compiler check them.
void qzb_log_format(int level, const char* file, int line, const char* function, const char* fmt,
                    ...) __attribute__((format(printf, 5, 6)));

// Arguments of a suppressed line are not evaluated, so they must not carry side effects the
// program needs. The do-while keeps the macro a single statement under an unbraced if.
#define QZB_LOG_AT(level, ...)                                                  \
    do {                                                                        \
        if (qzb_log_level >= (level)) {                                         \
            qzb_log_format((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
        }                                                                       \
    } while (0)

#define qzb_log_fatal(...) QZB_LOG_AT(QZB_LOG_LEVEL_FATAL, __VA_ARGS__)
#define qzb_log_error(...) QZB_LOG_AT(QZB_LOG_LEVEL_ERROR, __VA_ARGS__)
#define qzb_log_warn(...) QZB_LOG_AT(QZB_LOG_LEVEL_WARN, __VA_ARGS__)
#define qzb_log_info(...) QZB_LOG_AT(QZB_LOG_LEVEL_INFO, __VA_ARGS__)
#define qzb_log_debug(...) QZB_LOG_AT(QZB_LOG_LEVEL_DEBUG, __VA_ARGS__)
