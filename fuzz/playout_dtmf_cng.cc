/*
 * Runs one payload through two independent consumers: the telephone-event parser with its buffer,
 * and the comfort noise decoder, which generates output after the update.
 */
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "playout/neteq/comfort_noise_decoder.h"
#include "playout/neteq/dtmf_buffer.h"

// Telephone-event and silence-descriptor payloads as they would arrive from the network.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webrtc::DtmfBuffer buffer(8000);
    webrtc::DtmfEvent event;
    if (webrtc::DtmfBuffer::ParseEvent(1000, data, size, &event) == webrtc::DtmfBuffer::kOK) {
        buffer.InsertEvent(event);
        // The lookup time comes from a fifth byte if there is one: a value of 3 asks at 1000 + 3 *
        // 80 = 1240.
        buffer.GetEvent(1000 + (size > 4 ? data[4] * 80u : 0u), &event);
    }

    webrtc::ComfortNoiseDecoder decoder;
    decoder.UpdateSid(data, size);
    std::vector<int16_t> out(160);
    // Both values of the new-period flag are tried, the starting one first.
    decoder.Generate(out.data(), out.size(), true);
    decoder.Generate(out.data(), out.size(), false);
    return 0;
}
