/*
 * Locates the redundancy payload in a packet, splits it into blocks, and touches each byte the
 * result refers to. Bad offsets trap at once, while a wrong block length shows up as an
 * out-of-range read under a sanitizer.
 */
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "receive/audio_redundancy_reader.h"

// A received payload-type-127 packet: the block area, then every block and the primary read
// back byte by byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) {
        return 0;
    }
    // The heap copy has exactly the packet's size, so reading past the end leaves the allocation.
    const std::vector<uint8_t> packet(data, data + size);
    int begin = 0;
    int end = 0;
    if (!Plexa::FindAudioRedPayload(packet.data(), static_cast<int>(packet.size()), &begin, &end)) {
        return 0;
    }
    if (begin < 0 || end < begin || end > static_cast<int>(packet.size())) {
        __builtin_trap();
    }
    const Plexa::AudioRedPayload red =
        Plexa::ReadAudioRedPayload(packet.data() + begin, end - begin);
    // Being volatile, the sink keeps the compiler from removing the reads.
    volatile uint8_t sink = 0;
    for (const Plexa::AudioRedBlock& block : red.redundant) {
        for (int i = 0; i < block.length; ++i) {
            sink = sink ^ block.data[i];
        }
    }
    for (int i = 0; i < red.primaryLength; ++i) {
        sink = sink ^ red.primary[i];
    }
    return 0;
}
