/*
 * Turns a condition or comparison into a statement that does nothing more when it holds and ends
 * the process when it does not. The comparison macros call a Check...Impl function, which returns
 * null on success or else the message text, and a FatalMessage temporary takes that text. Detail
 * streamed after a macro goes to the same temporary, whose destructor prints and aborts at the end
 * of the full expression. Detail is therefore evaluated only on failure.
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

// Fatal checks of the playout engine. A failed check writes a "# Fatal error in" block to
// standard error and aborts; there is no recovery.
//
//   RTC_CHECK(cond) << "optional detail";
//   RTC_CHECK_EQ(a, b);  // also _NE, _LE, _LT, _GE, _GT; mixed signedness compares by value
//   RTC_DCHECK...(...)   // the same, compiled in unless NDEBUG
//   RTC_NOTREACHED();

namespace rtc {

// Builds the fatal message; completing it (the destructor) never returns.
class FatalMessage {
public:
    FatalMessage(const char* file, int line);
    // Takes the text made by MakeCheckOpString.
    FatalMessage(const char* file, int line, std::unique_ptr<std::string> result);
    FatalMessage(const FatalMessage&) = delete;
    FatalMessage& operator=(const FatalMessage&) = delete;
    [[noreturn]] ~FatalMessage();

    std::ostream& stream() { return stream_; }

private:
    void Init(const char* file, int line);

    std::ostringstream stream_;
};

// Writes to standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Being noreturn, it lets a function with a return value end in RTC_NOTREACHED() without a return
// statement.
[[noreturn]] void FatalNotReached(const char* file, int line);

namespace check_internal {

template <typename T>
void PrintValue(std::ostream& os, const T& v) {
    // An enum is printed as its number, since a scoped enum has no stream operator by default.
    // bool is tested before the integral branches because it is an integral type too.
    if constexpr (std::is_enum_v<T>) {
        PrintValue(os, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        os << (v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // Widened so that one-byte integers print as numbers, not as characters.
        os << static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<T>) {
        os << static_cast<unsigned long long>(v);
    } else {
        os << v;
    }
}

// Comparisons by mathematical value, so an int and a size_t compare without conversion surprises.
template <typename A, typename B>
constexpr bool Eq(const A& a, const B& b) {
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                  std::is_signed_v<A> != std::is_signed_v<B>) {
        if constexpr (std::is_signed_v<A>) {
            // A negative value equals no unsigned one. The built-in == would convert an int of -1
            // to the largest size_t and find the two equal; here the sign test answers first, and
            // the cast then keeps the value.
            return a >= 0 && static_cast<std::make_unsigned_t<A>>(a) == b;
        } else {
            return b >= 0 && a == static_cast<std::make_unsigned_t<B>>(b);
        }
    } else {
        return a == b;
    }
}

template <typename A, typename B>
constexpr bool Lt(const A& a, const B& b) {
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                  std::is_signed_v<A> != std::is_signed_v<B>) {
        if constexpr (std::is_signed_v<A>) {
            // An int of -1 against a size_t of 0 gives true, where the built-in < would give
            // false.
            return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
        } else {
            // No unsigned value is below a b of 0 or less, so the cast is reached only for a
            // positive b.
            return b > 0 && a < static_cast<std::make_unsigned_t<B>>(b);
        }
    } else {
        return a < b;
    }
}

template <typename A, typename B>
constexpr bool Ne(const A& a, const B& b) {
    return !Eq(a, b);
}
// Le, Gt and Ge are built from Lt by swapping operands or negating, so mixed signedness is handled
// in one place.
template <typename A, typename B>
constexpr bool Le(const A& a, const B& b) {
    return !Lt(b, a);
}
template <typename A, typename B>
constexpr bool Gt(const A& a, const B& b) {
    return Lt(b, a);
}
template <typename A, typename B>
constexpr bool Ge(const A& a, const B& b) {
    return !Lt(a, b);
}

}  // namespace check_internal

// "names (a vs. b)"; built only when a comparison check fails.
template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b, const char* names) {
    std::ostringstream ss;
    ss << names << " (";
    check_internal::PrintValue(ss, a);
    ss << " vs. ";
    check_internal::PrintValue(ss, b);
    ss << ")";
    return std::make_unique<std::string>(ss.str());
}

// name is both pasted into the function name and called in check_internal, so a function of that
// name must exist there. A null result means the check passed.
#define RTC_INTERNAL_DEFINE_CHECK_OP(name)                                                      \
    template <typename A, typename B>                                                           \
    std::unique_ptr<std::string> Check##name##Impl(const A& a, const B& b, const char* names) { \
        if (check_internal::name(a, b)) return nullptr;                                         \
        return MakeCheckOpString(a, b, names);                                                  \
    }
RTC_INTERNAL_DEFINE_CHECK_OP(Eq)
RTC_INTERNAL_DEFINE_CHECK_OP(Ne)
RTC_INTERNAL_DEFINE_CHECK_OP(Le)
RTC_INTERNAL_DEFINE_CHECK_OP(Lt)
RTC_INTERNAL_DEFINE_CHECK_OP(Ge)
RTC_INTERNAL_DEFINE_CHECK_OP(Gt)
#undef RTC_INTERNAL_DEFINE_CHECK_OP

// Lets the stream expression of a check be the void arm of a conditional.
class FatalMessageVoidify {
public:
    // & binds less tightly than << but more tightly than ?:, so streamed detail is collected first
    // and the whole arm then becomes void.
    void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_CHECK(condition)                                                                  \
    (condition) ? static_cast<void>(0)                                                        \
                : rtc::FatalMessageVoidify() & rtc::FatalMessage(__FILE__, __LINE__).stream() \
                                                   << "Check failed: " #condition "\n# "

// The loop body runs at most once, since the FatalMessage in it aborts. As a while rather than an
// if, the macro cannot capture an else that follows it. Each operand is evaluated once.
#define RTC_CHECK_OP(name, op, a, b)                                \
    while (std::unique_ptr<std::string> rtc_check_result =          \
               rtc::Check##name##Impl((a), (b), #a " " #op " " #b)) \
    rtc::FatalMessage(__FILE__, __LINE__, std::move(rtc_check_result)).stream()

#define RTC_CHECK_EQ(a, b) RTC_CHECK_OP(Eq, ==, a, b)
#define RTC_CHECK_NE(a, b) RTC_CHECK_OP(Ne, !=, a, b)
#define RTC_CHECK_LE(a, b) RTC_CHECK_OP(Le, <=, a, b)
#define RTC_CHECK_LT(a, b) RTC_CHECK_OP(Lt, <, a, b)
#define RTC_CHECK_GE(a, b) RTC_CHECK_OP(Ge, >=, a, b)
#define RTC_CHECK_GT(a, b) RTC_CHECK_OP(Gt, >, a, b)

#if defined(NDEBUG)
#define RTC_DCHECK_IS_ON 0
// while (false) keeps the condition compiled, so its names must still exist, but never evaluates
// it; a side effect placed in it disappears with NDEBUG.
#define RTC_DCHECK(condition) \
    while (false) RTC_CHECK(condition)
#define RTC_DCHECK_EQ(a, b) \
    while (false) RTC_CHECK_EQ(a, b)
#define RTC_DCHECK_NE(a, b) \
    while (false) RTC_CHECK_NE(a, b)
#define RTC_DCHECK_LE(a, b) \
    while (false) RTC_CHECK_LE(a, b)
#define RTC_DCHECK_LT(a, b) \
    while (false) RTC_CHECK_LT(a, b)
#define RTC_DCHECK_GE(a, b) \
    while (false) RTC_CHECK_GE(a, b)
#define RTC_DCHECK_GT(a, b) \
    while (false) RTC_CHECK_GT(a, b)
#else
#define RTC_DCHECK_IS_ON 1
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#define RTC_DCHECK_EQ(a, b) RTC_CHECK_EQ(a, b)
#define RTC_DCHECK_NE(a, b) RTC_CHECK_NE(a, b)
#define RTC_DCHECK_LE(a, b) RTC_CHECK_LE(a, b)
#define RTC_DCHECK_LT(a, b) RTC_CHECK_LT(a, b)
#define RTC_DCHECK_GE(a, b) RTC_CHECK_GE(a, b)
#define RTC_DCHECK_GT(a, b) RTC_CHECK_GT(a, b)
#endif

// Active with and without NDEBUG.
#define RTC_NOTREACHED() rtc::FatalNotReached(__FILE__, __LINE__)
