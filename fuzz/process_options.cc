/*
 * Runs the option parser over the input, counting pairs whose key and value are both non-empty;
 * the lookup callback returns the whole text for keys of even length and an empty string for the
 * rest.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t count = 0;
    process_options(
        text.c_str(), [&count](const char* k, const char* v) { count += *k != '\0' && *v != '\0'; },
        [&text](std::string key) { return key.size() % 2 == 0 ? text : std::string(); });
    return 0;
}
