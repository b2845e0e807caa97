/*
 * Builds random-looking text whose first characters are fixed by a seed text, and scans strings
 * for blanks. randomString spends the APHash of the text as base-62 digits, then fills up from the
 * C library generator. Its counters are shared by all callers and are touched only under the
 * mutex.
 */
#include "signalling/util/os_glue.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kAlphabetSize = sizeof(kAlphabet) - 1;

// The counters and the platform generator's seed-then-draw sequence are process-wide.
std::mutex g_random_mutex;
bool g_call_counter_set = false;
uint32_t g_call_counter = 0;
uint32_t g_char_counter = 1;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Bytes are sign-extended, so 0xE9 enters as 0xFFFFFFE9 on every platform, whatever the signedness
// of char. The text "a" hashes to 97.
uint32_t APHash(const char* s) {
    uint32_t hash = 0;
    if (s == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; s[i] != '\0'; ++i) {
        const uint32_t c =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[i])));
        if ((i & 1) == 0) {
            hash ^= (hash << 7) ^ c ^ (hash >> 3);
        } else {
            hash ^= ~((hash << 11) ^ c ^ (hash >> 5));
        }
    }
    return hash & 0x7FFFFFFF;
}

std::string randomString(long seed, unsigned long n, std::string seed_text) {
    uint32_t hash = APHash(seed_text.c_str());
    std::string result;
    result.reserve(n);

    std::lock_guard<std::mutex> lock(g_random_mutex);
    // Only the first call in the process uses seed; later calls carry on counting, so two calls
    // within one second still seed the generator differently.
    if (!g_call_counter_set) {
        g_call_counter = static_cast<uint32_t>(static_cast<int32_t>(seed % 1024));
        g_call_counter_set = true;
    }
    const int64_t call_counter = static_cast<int32_t>(g_call_counter);
    srand(static_cast<unsigned>(call_counter + static_cast<int64_t>(time(nullptr))));
    ++g_call_counter;

    for (unsigned long i = 0; i < n; ++i) {
        // Digits come out lowest first. With "a" the hash 97 gives index 35, "j", then 97 / 62 = 1
        // gives "B", and the rest is drawn. A 31-bit hash yields at most six digits.
        if (hash != 0) {
            result.push_back(kAlphabet[hash % kAlphabetSize]);
            hash /= kAlphabetSize;
            continue;
        }
        ++g_char_counter;
        // The sum wraps in 32 bits as the signed int sum did, without overflowing.
        const int32_t sum = static_cast<int32_t>(g_char_counter + static_cast<uint32_t>(rand()));
        // A negative sum is widened to a huge unsigned value before the remainder, so the index
        // stays within 0 to 61.
        const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(sum)) % kAlphabetSize;
        result.push_back(kAlphabet[index]);
    }
    return result;
}

const char* trimLeft(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    while (IsBlank(*s)) {
        ++s;
    }
    return s;
}

// The end of the text needs its own test here, as NUL does not count as blank; in trimLeft that
// same fact ends the loop.
const char* skipNonEmptyChars(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    while (*s != '\0' && !IsBlank(*s)) {
        ++s;
    }
    return s;
}
