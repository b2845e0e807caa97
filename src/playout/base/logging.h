#pragma once

#include <sstream>

// Diagnostics of the playout engine. They are switched off: the minimum severity stays at
// LS_NONE, so a call site costs one comparison and never builds its message.
//
//   RTC_LOG(LS_WARNING) << "text " << value;

namespace rtc {

enum LoggingSeverity {
    LS_SENSITIVE = 0,
    LS_VERBOSE = 1,
    LS_INFO = 2,
    LS_WARNING = 3,
    LS_ERROR = 4,
    LS_NONE = 5,
};

class LogMessage {
public:
    LogMessage(const char* file, int line, LoggingSeverity severity);
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    std::ostream& stream() { return stream_; }

    static LoggingSeverity GetMinLogSeverity() { return kMinSeverity; }
    static bool Loggable(LoggingSeverity severity) { return severity >= kMinSeverity; }

private:
    static constexpr LoggingSeverity kMinSeverity = LS_NONE;

    std::ostringstream stream_;
};

class LogMessageVoidify {
public:
    void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_LOG(sev)                     \
    !rtc::LogMessage::Loggable(rtc::sev) \
        ? static_cast<void>(0)           \
        : rtc::LogMessageVoidify() & rtc::LogMessage(__FILE__, __LINE__, rtc::sev).stream()
