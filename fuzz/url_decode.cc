/*
 * Checks that URL decoding never yields more bytes than it was given, then runs the splitting and
 * domain helpers on the same text.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char* out = nullptr;
    int len = 0;
    Plexa::UrlDecode(text, &out, &len);
    // Escapes only shrink text: "%41" is three bytes in and one out.
    if (len < 0 || static_cast<size_t>(len) > size) {
        abort();
    }
    free(out);

    std::string scheme, domain, app, stream;
    SplitUrl(text, scheme, domain, app, stream);
    GetDomainFromUrl(text);
    return 0;
}
