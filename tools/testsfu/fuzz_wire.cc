/*
 * Runs each input through classification, signalling decoding, the two element-value decoders and
 * the malformation helpers, discarding every result, so a crash, hang or sanitizer report is the
 * only outcome that counts.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "testsfu/sfu_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsfu::Classify(data, size);
    std::string error;
    if (auto m = testsfu::DecodeSignalling(data, size, &error)) {
        // Each value goes to both decoders whatever the element's type, so both meet mismatched
        // data.
        for (const testsfu::Element& e : m->elements) {
            testsfu::DecodeMiniSdp(e.value);
            testsfu::DecodeSessionParams(e.value);
        }
    }
    testsfu::Bytes packet(data, data + size);
    for (auto m : {testsfu::Malformation::kAppLengthTooLong, testsfu::Malformation::kElementPastEnd,
                   testsfu::Malformation::kPaddingZero, testsfu::Malformation::kPaddingTooLarge,
                   testsfu::Malformation::kTruncatedElement}) {
        testsfu::Malform(packet, m);
    }
    return 0;
}
