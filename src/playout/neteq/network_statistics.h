#pragma once

#include <stdint.h>

namespace webrtc {

// What the playout engine reports about its buffering and concealment; rates are Q14.
struct NetEqNetworkStatistics {
    uint16_t current_buffer_size_ms = 0;
    uint16_t preferred_buffer_size_ms = 0;
    bool jitter_peaks_found = false;
    uint16_t packet_loss_rate = 0;
    uint16_t packet_discard_rate = 0;
    uint16_t expand_rate = 0;
    uint16_t speech_expand_rate = 0;
    uint16_t preemptive_rate = 0;
    uint16_t accelerate_rate = 0;
    uint16_t secondary_decoded_rate = 0;
    int32_t clockdrift_ppm = 0;
    uint64_t added_zero_samples = 0;
    int mean_waiting_time_ms = -1;
    int median_waiting_time_ms = -1;
    int min_waiting_time_ms = -1;
    int max_waiting_time_ms = -1;
    uint32_t ssrc = 0;
    // Filled by the audio jitter buffer, not the engine: playout time its render thread passed
    // over after being held up, instead of paying it out at once.
    uint64_t skipped_ms = 0;
};

}  // namespace webrtc
