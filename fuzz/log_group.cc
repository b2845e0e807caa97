#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "telemetry/log_group.h"

// The time rewrite walks a serialised group in place; any bytes must keep it inside them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t new_time;
    memcpy(&new_time, data, sizeof(new_time));
    std::vector<char> buf(data + 4, data + size);
    fix_log_group_time(buf.data(), buf.size(), new_time);
    return 0;
}
