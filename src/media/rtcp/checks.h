#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <type_traits>

namespace netsdk {
namespace rtc {

// Collects the text of a failed check; destroying it writes the text to standard error and
// aborts the process.
class FatalMessage {
public:
    FatalMessage(const char* file, int line);
    // Takes ownership of `result`, the text of the failed comparison.
    FatalMessage(const char* file, int line, std::string* result);
    FatalMessage(const FatalMessage&) = delete;
    FatalMessage& operator=(const FatalMessage&) = delete;
    [[noreturn]] ~FatalMessage();

    std::ostream& stream() { return stream_; }

private:
    void Init(const char* file, int line);

    std::ostringstream stream_;
};

void DumpBacktrace();
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VPrintError(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& a, const T2& b, const char* names) {
    std::ostringstream ss;
    ss << names << " (" << a << " vs. " << b << ")";
    return new std::string(ss.str());
}

// Equality that never takes a negative signed value for an unsigned one.
template <typename T1, typename T2>
bool SafeEq(const T1& a, const T2& b) {
    if constexpr (std::is_integral<T1>::value && std::is_integral<T2>::value &&
                  std::is_signed<T1>::value != std::is_signed<T2>::value) {
        if constexpr (std::is_signed<T1>::value) {
            return a >= 0 && static_cast<std::make_unsigned_t<T1>>(a) == b;
        } else {
            return b >= 0 && a == static_cast<std::make_unsigned_t<T2>>(b);
        }
    } else {
        return a == b;
    }
}

template <typename T1, typename T2>
std::string* CheckEqImpl(const T1& a, const T2& b, const char* names) {
    if (SafeEq(a, b)) {
        return nullptr;
    }
    return MakeCheckOpString(a, b, names);
}

template <typename T>
T CheckedDivExact(T a, T b) {
    if (a % b != 0) {
        FatalMessage(__FILE__, __LINE__, new std::string("a % b == 0")).stream()
            << a << " is not evenly divisible by " << b;
    }
    return a / b;
}

}  // namespace rtc

[[noreturn]] void rtc_FatalMessage(const char* file, int line, const char* msg);

}  // namespace netsdk

// Ends the process unless a == b, naming the expression and both values.
#define NETSDK_RTC_CHECK_EQ(a, b)                                                               \
    do {                                                                                        \
        if (std::string* rtc_check_result = ::netsdk::rtc::CheckEqImpl((a), (b), #a " == " #b)) \
            ::netsdk::rtc::FatalMessage(__FILE__, __LINE__, rtc_check_result).stream();         \
    } while (0)
