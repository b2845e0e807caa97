#include <cstddef>
#include <cstdint>

#include "telemetry/zan_client.h"

// The token service's reply is outside input: JSON around a base64 credential part that is
// itself JSON. The first byte picks the role.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    ZanClient::ZanInfo info;
    ParseZanReply((data[0] & 1) != 0, 200, reinterpret_cast<const char*>(data + 1), size - 1,
                  &info);
    return 0;
}
