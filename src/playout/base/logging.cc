#include "playout/base/logging.h"

namespace rtc {

// No sink is ever attached, so a message that is built goes nowhere.
LogMessage::LogMessage(const char*, int, LoggingSeverity) {}

}  // namespace rtc
