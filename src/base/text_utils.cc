/*
 * Applies option strings of "key=value" items joined by "&", and offers small helpers for URLs,
 * hex, numbers, time and random text. process_options cuts a private copy into items and gives
 * each to process_line, which carries a state from item to item so that filter items decide
 * whether the plain items after them reach the setter. evaluate_filter fetches a value through the
 * getter and matches it against a POSIX regex, once PatternTooLarge has bounded the cost of
 * compiling it. The URL and number helpers stand alone.
 */
#include "base/text_utils.h"

#include <fcntl.h>
#include <regex.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Text of this length or longer is refused, and the search for its terminator stops here.
constexpr size_t kMaxOptionText = 4194304;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trims spaces and tabs in place: writes a terminator after the last kept character and
// returns the first kept one.
char* Trim(char* begin, char* end) {
    // All-blank text moves begin up to end and yields an empty string. The byte at end is
    // overwritten, so it has to be writable.
    while (begin < end && IsBlank(*begin)) {
        ++begin;
    }
    while (end > begin && IsBlank(end[-1])) {
        --end;
    }
    *end = '\0';
    return begin;
}

// glibc copies a repeated sub-expression once per repetition bound and twice per "+", so
// patterns like "1++++++++++++++++++++++++" or "((a{255}){255}){255}" exhaust memory while
// compiling, and back-references or large repetition sets make matching take exponential
// time. Filters come from the server: estimate the compiled size first and refuse
// back-references and anything far beyond what a real filter needs.
constexpr size_t kMaxPatternNodes = 1000;
// EstimateNodes recurses once per nested group, so this also bounds its stack use.
constexpr int kMaxPatternDepth = 32;

// Any count past the limit becomes 1001 and stays over it in later steps. The largest product
// formed from capped values is about 1001 * 1002, so size_t cannot overflow.
size_t Saturate(size_t v) { return v > kMaxPatternNodes ? kMaxPatternNodes + 1 : v; }

// Leaves p at the first non-digit. The cap applies per digit, so "99999" reads as 1001 however
// many digits follow.
size_t ReadBound(const char*& p) {
    size_t v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = Saturate(v * 10 + static_cast<size_t>(*p - '0'));
        ++p;
    }
    return v;
}

// Expects p on the "[" and leaves it after the closing "]", or at the terminator if the set is not
// closed.
void SkipBracket(const char*& p) {
    ++p;
    if (*p == '^') {
        ++p;
    }
    // A "]" right after "[" or "[^" is a member of the set, not its end: "[]a]" is one set.
    if (*p == ']') {
        ++p;
    }
    while (*p != '\0' && *p != ']') {
        // A class such as "[:digit:]" has a "]" of its own, which would otherwise end the set
        // early.
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            const char* close = strchr(p + 2, ']');
            p = close == nullptr ? p + strlen(p) : close + 1;
        } else {
            ++p;
        }
    }
    if (*p == ']') {
        ++p;
    }
}

// Estimated node count of the alternatives from p up to the closing ")" or the end.
size_t EstimateNodes(const char*& p, int depth) {
    if (depth > kMaxPatternDepth) {
        return kMaxPatternNodes + 1;
    }
    // branch sums the atoms of the current alternative and total the finished ones: "ab|c" gives
    // 2, then 2 + 1 = 3.
    size_t total = 0;
    size_t branch = 0;
    while (*p != '\0' && *p != ')') {
        if (*p == '|') {
            total = Saturate(total + branch);
            branch = 0;
            ++p;
            continue;
        }
        size_t atom = 1;
        if (*p == '(') {
            ++p;
            // The inner call stops on the ")" without consuming it, so the group is closed here;
            // the group itself costs one node.
            atom = Saturate(EstimateNodes(p, depth + 1) + 1);
            if (*p == ')') {
                ++p;
            }
        } else if (*p == '[') {
            SkipBracket(p);
        } else if (*p == '\\' && isdigit(static_cast<unsigned char>(p[1]))) {
            return kMaxPatternNodes + 1;
        } else if (*p == '\\' && p[1] != '\0') {
            p += 2;
        } else {
            ++p;
        }
        for (;;) {
            // Stacked operators ("a**", "a+?") each copy the atom when compiled.
            if (*p == '*' || *p == '?' || *p == '+') {
                // "a+" counts 3 and "a++" 7; nine stacked operators reach 1023, which is over the
                // limit.
                atom = Saturate(atom * 2 + 1);
                ++p;
            } else if (*p == '{' && isdigit(static_cast<unsigned char>(p[1]))) {
                ++p;
                size_t bound = ReadBound(p);
                if (*p == ',') {
                    ++p;
                    // "{2,5}" counts as 5, and the open-ended "{2,}" as 2 + 1 = 3.
                    bound = isdigit(static_cast<unsigned char>(*p)) ? ReadBound(p) : bound + 1;
                }
                if (*p == '}') {
                    ++p;
                }
                // "a{3}" gives 1 * (3 + 1) + 1 = 5. Nested bounds multiply, so "(a{255}){255}" is
                // already over the limit.
                atom = Saturate(atom * (bound + 1) + 1);
            } else {
                break;
            }
        }
        branch = Saturate(branch + atom);
    }
    return Saturate(total + branch);
}

bool PatternTooLarge(const char* pattern) {
    const char* p = pattern;
    size_t nodes = 0;
    // A stray ")" ends a level early; carry on so the rest is counted too.
    while (*p != '\0') {
        nodes = Saturate(nodes + EstimateNodes(p, 0));
        if (nodes > kMaxPatternNodes) {
            return true;
        }
        if (*p == ')') {
            ++p;
        }
    }
    return nodes > kMaxPatternNodes;
}

}  // namespace

bool evaluate_filter(const char* key, const char* pattern, const OptionGetter& get) {
    if (key == nullptr || pattern == nullptr || !get) {
        return false;
    }
    std::string value = get(key);
    // An absent or empty value fails the filter, even for a pattern that would match empty text.
    if (value.empty()) {
        return false;
    }
    // This has to come before regcomp, because compiling is itself the expensive step.
    if (PatternTooLarge(pattern)) {
        return false;
    }
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    // The search is not anchored: "live" matches anywhere in the value unless the pattern uses "^"
    // and "$".
    bool matched = regexec(&re, value.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

// Edits item in place and returns 0, or -2 without "=", -3 for an empty key and -4 for an empty
// value. A skipped item also returns 0.
int process_line(char* item, state_e& state, const OptionSetter& set, const OptionGetter& get) {
    char* eq = strchr(item, '=');
    if (eq == nullptr) {
        return -2;
    }
    // The end is measured before the key is trimmed, since Trim may overwrite the "=" with a
    // terminator and strlen would then stop there. Only the first "=" splits, so a value may
    // contain more of them.
    char* value_end = eq + strlen(eq);
    char* key = Trim(item, eq);
    if (*key == '\0') {
        return -3;
    }
    char* value = Trim(eq + 1, value_end);
    if (*value == '\0') {
        return -4;
    }
    bool is_filter = key[0] == '_';
    if (is_filter) {
        // Filters in a row must all pass: after one fails, the rest of that run are not evaluated.
        // A plain item moves the state to a group state, so the next filter starts a new run and
        // is evaluated afresh.
        if (state != kFilterRunFailed) {
            state = evaluate_filter(key, value, get) ? kFilterRunPassed : kFilterRunFailed;
        }
        return 0;
    }
    // In "_a=x&b=1&c=2&_a=y&d=3", a failed first filter skips b and c, and the second filter alone
    // decides d.
    switch (state) {
        case kFilterRunPassed:
        case kApplyingGroup:
            if (set) {
                set(key, value);
            }
            state = kApplyingGroup;
            break;
        case kFilterRunFailed:
        case kSkippingGroup:
            state = kSkippingGroup;
            break;
    }
    return 0;
}

int process_options(const char* text, OptionSetter set, OptionGetter get) {
    if (text == nullptr) {
        return -1;
    }
    size_t len = strnlen(text, kMaxOptionText);
    if (len == 0 || len >= kMaxOptionText) {
        return -1;
    }
    // process_line writes terminators into its item, so it works on a copy and the caller's text
    // stays unchanged.
    std::vector<char> copy(text, text + len);
    // The loop handles an item only when it finds an "&" after it, so the last one needs its own.
    if (copy.back() != '&') {
        copy.push_back('&');
    }
    copy.push_back('\0');

    // Starting as passed lets plain items ahead of the first filter apply.
    state_e state = kFilterRunPassed;
    char* item = copy.data();
    char* amp;
    while ((amp = strchr(item, '&')) != nullptr) {
        *amp = '\0';
        int ret = process_line(item, state, set, get);
        // The first bad item ends the run, but options set before it stay set. An empty item
        // counts as bad: "a=1&&b=2" sets a, then returns -2.
        if (ret < 0) {
            return ret;
        }
        item = amp + 1;
    }
    return 0;
}

bool SplitUrl(const std::string& url, std::string& scheme, std::string& domain, std::string& app,
              std::string& stream) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) {
        return false;
    }
    scheme = url.substr(0, sep);
    size_t pos = sep + 3;
    size_t slash = url.find('/', pos);
    domain = url.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (slash == std::string::npos) {
        return false;
    }
    // Repeated slashes count as one separator, here and before the stream.
    pos = url.find_first_not_of('/', slash);
    if (pos == std::string::npos) {
        return false;
    }
    slash = url.find('/', pos);
    if (slash == std::string::npos) {
        return false;
    }
    app = url.substr(pos, slash - pos);
    pos = url.find_first_not_of('/', slash);
    if (pos == std::string::npos) {
        return false;
    }
    size_t query = url.find('?', pos);
    stream = url.substr(pos, query == std::string::npos ? std::string::npos : query - pos);
    return true;
}

// Works without a scheme too, and keeps a port: "host:1935/app" gives "host:1935".
std::string GetDomainFromUrl(const std::string& url) {
    size_t sep = url.find("://");
    size_t begin = sep == std::string::npos ? 0 : sep + 3;
    size_t slash = url.find('/', begin);
    return url.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
}

std::string UrlWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

namespace Plexa {

unsigned char FromHex(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    printf("ASSERT FAIL %s:%d\n", "FromHex", __LINE__);
    return 0;
}

// Expects 0 to 15 and gives upper case: 10 becomes "A".
unsigned char ToHex(unsigned char v) { return v > 9 ? v - 10 + 'A' : v + '0'; }

void UrlDecode(const std::string& text, unsigned char** out, int* out_len) {
    if (out == nullptr || out_len == nullptr) {
        return;
    }
    size_t len = text.size();
    // The caller owns this buffer and releases it with free. Decoding never lengthens the text,
    // and calloc's zeros leave a terminator after the result; as "%00" decodes to a zero byte,
    // out_len is the real length.
    unsigned char* buf = static_cast<unsigned char*>(calloc(3 * len + 1, 1));
    *out = buf;
    *out_len = 0;
    if (buf == nullptr) {
        return;
    }
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // An escape needs two characters after the "%"; a shorter tail is copied as it is.
        if (c == '%' && i + 2 < len) {
            unsigned hi = FromHex(static_cast<unsigned char>(text[i + 1]));
            unsigned lo = FromHex(static_cast<unsigned char>(text[i + 2]));
            // "%41" gives 4 * 16 + 1 = 65, the letter "A".
            buf[n++] = static_cast<unsigned char>((hi * 16 + lo) & 0xff);
            i += 2;
        } else {
            buf[n++] = c;
        }
    }
    *out_len = static_cast<int>(n);
}

void print_buffer(const unsigned char* data, uint32_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    printf("-----------------begin-------------------\n");
    for (uint32_t i = 0; i < len; ++i) {
        printf("%02x ", data[i]);
        // Ends a row after 16 bytes or at the last byte; one test for both avoids a blank line
        // when len is a multiple of 16.
        if (i % 16 == 15 || i + 1 == len) {
            printf("\n");
        }
    }
    printf("------------------end-------------------\n\n\n");
}

}  // namespace Plexa

std::string intToString(int v) {
    // The temporary DecimalText lives until the end of this statement, so the string has copied
    // the view by then.
    return std::string(DecimalText(static_cast<long long>(v)).view());
}

std::string longlongToString(int64_t v) {
    return std::string(DecimalText(static_cast<long long>(v)).view());
}

std::string boolToString(bool v) { return v ? "true" : "false"; }

std::string GetUTCTimeWithoutTimeZoneString() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0. Zero padding fixes the width at 14 digits, so
    // the texts sort in time order.
    snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

namespace {

// One draw of the random device; the clock stands in when it cannot be read.
uint32_t RandomDeviceSeed() {
    uint32_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, &seed, sizeof(seed));
        close(fd);
        // A failed or short read falls through to the clock, and what was read is discarded.
        if (got == static_cast<ssize_t>(sizeof(seed))) {
            return seed;
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec);
}

}  // namespace

std::string GenerateRandomString(int n) {
    static const char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    srand(static_cast<unsigned int>(time(nullptr)));
    if (n <= 0) {
        return "";
    }
    std::minstd_rand engine(RandomDeviceSeed());
    // Both bounds are included: 0 to 61 covers the 62 characters and leaves out the array's
    // terminator.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out += kAlphabet[pick(engine)];
    }
    return out;
}

// Both int64 extremes stand for infinity; their nearest neighbours count as finite.
bool IsInfinite(int64_t v) { return v == INT64_MAX || v == INT64_MIN; }

bool IsFinite(int64_t v) { return !IsInfinite(v); }
