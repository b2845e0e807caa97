/*
 * Parses the input as one message string, passing its length explicitly, and discards the four
 * output values.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/engine_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int64_t when = 0;
    std::string where;
    uint32_t who = 0;
    std::string args;
    parse_message_string(text.c_str(), static_cast<int64_t>(text.size()), when, where, who, args);
    return 0;
}
