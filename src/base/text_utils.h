#pragma once

// Option lists with regular-expression filter groups, URL and hex helpers, number and time
// text, random identifiers and the infinity tests of 64-bit time and rate values.

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// State of one option-list pass.
enum state_e : int {
    kFilterRunPassed = 0,  // at the start, or inside a run of filters that passed so far
    kFilterRunFailed = 1,  // inside a run of filters of which one failed
    kApplyingGroup = 2,    // applying the options of a group (or options before any filter)
    kSkippingGroup = 3,    // skipping the options of a rejected group
};

typedef std::function<void(const char* key, const char* value)> OptionSetter;
typedef std::function<std::string(std::string key)> OptionGetter;

// Applies "k=v&_filter=regex&k2=v2...". 0 when every item was processed; -1 for a null, empty
// or too long (4 MiB or more) text; else the first negative process_line result.
int process_options(const char* text, OptionSetter set, OptionGetter get);
// -2 without "=", -3 empty key, -4 empty value, else 0. Writes terminators into item.
int process_line(char* item, state_e& state, const OptionSetter& set, const OptionGetter& get);
// True when the POSIX extended pattern matches get(key); false for an empty answer or a
// pattern that does not compile.
bool evaluate_filter(const char* key, const char* pattern, const OptionGetter& get);

// scheme://domain/app/stream[?query]. Outputs stored before a failure keep their values.
bool SplitUrl(const std::string& url, std::string& scheme, std::string& domain, std::string& app,
              std::string& stream);
std::string GetDomainFromUrl(const std::string& url);
// The URL up to its "?": a query may carry an access token, so logs print this form.
std::string UrlWithoutQuery(const std::string& url);

namespace Plexa {

// Percent-decodes text into a malloc'ed, zero-filled buffer (the caller frees it). A "%"
// without two characters after it is copied as it stands.
void UrlDecode(const std::string& text, unsigned char** out, int* out_len);
// "0"-"9" give 0-9, letters of either case 10-35; anything else reports and gives 0.
unsigned char FromHex(unsigned char c);
// 0-15 to "0"-"9", "A"-"F".
unsigned char ToHex(unsigned char v);
void print_buffer(const unsigned char* data, uint32_t len);

}  // namespace Plexa

// The decimal text of an integer, as "%lld" or "%llu" writes it, without printf's format
// parsing: the statistics store writes one for every PCM block and video packet.
class DecimalText {
public:
    explicit DecimalText(long long v) : mLength(Write(v)) {}
    explicit DecimalText(unsigned long long v) : mLength(Write(v)) {}
    std::string_view view() const { return std::string_view(mText, mLength); }

private:
    // Twenty digits and a sign always fit, so the conversion cannot fail.
    template <typename T>
    size_t Write(T v) {
        return static_cast<size_t>(std::to_chars(mText, mText + sizeof(mText), v).ptr - mText);
    }
    char mText[24];
    size_t mLength;
};

std::string intToString(int v);
std::string longlongToString(int64_t v);
std::string boolToString(bool v);
// Current UTC time as "%04d%02d%02d%02d%02d%02d".
std::string GetUTCTimeWithoutTimeZoneString();
// n characters of 0-9, A-Z, a-z; "" for n <= 0. Also reseeds rand() with the current time.
std::string GenerateRandomString(int n);
// The largest and the smallest int64 stand for plus and minus infinity.
bool IsInfinite(int64_t v);
bool IsFinite(int64_t v);
