/*
 * Keeps an exponentially smoothed buffer level in Q8 packets, corrected at once for
 * time-stretching. DecisionLogic sets the smoothing factor from the target level before each
 * Update.
 */
#include "playout/neteq/buffer_level_filter.h"

#include <stdint.h>

#include <algorithm>

namespace webrtc {

void BufferLevelFilter::Reset() {
    level_factor_ = 253;
    filtered_current_level_ = 0;
}

void BufferLevelFilter::Update(int buffer_size_packets, int time_stretched_samples,
                               int packet_len_samples) {
    // 64-bit intermediate so a huge packet count cannot overflow the filter state.
    const int64_t filtered =
        ((static_cast<int64_t>(level_factor_) * filtered_current_level_) >> 8) +
        static_cast<int64_t>(256 - level_factor_) * buffer_size_packets;
    // With factor 253, a level of 1024 (4 packets) and 8 packets buffered give 1012 + 3 * 8 =
    // 1036.
    int64_t level = std::clamp<int64_t>(filtered, INT32_MIN, INT32_MAX);
    if (time_stretched_samples != 0 && packet_len_samples != 0) {
        // Removing 160 samples at 320 per packet takes off 128, half a packet; a negative count
        // adds instead.
        level = std::max<int64_t>(
            0, level - (static_cast<int64_t>(time_stretched_samples) * 256) / packet_len_samples);
    }
    filtered_current_level_ = static_cast<int>(level);
}

// The new reading weighs 5/256 for the smallest targets and 2/256 for the largest, so deep buffers
// react more slowly.
void BufferLevelFilter::SetTargetBufferLevel(int target_buffer_level) {
    if (target_buffer_level <= 1) {
        level_factor_ = 251;
    } else if (target_buffer_level <= 3) {
        level_factor_ = 252;
    } else if (target_buffer_level <= 7) {
        level_factor_ = 253;
    } else {
        level_factor_ = 254;
    }
}

}  // namespace webrtc
