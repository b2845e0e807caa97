#pragma once

namespace webrtc {

// Smooths the buffer level (Q8 packets) that the decisions compare with the target.
class BufferLevelFilter {
public:
    BufferLevelFilter() = default;
    BufferLevelFilter(const BufferLevelFilter&) = delete;
    BufferLevelFilter& operator=(const BufferLevelFilter&) = delete;
    virtual ~BufferLevelFilter() = default;

    virtual void Reset();
    virtual void Update(int buffer_size_packets, int time_stretched_samples,
                        int packet_len_samples);
    virtual void SetTargetBufferLevel(int target_buffer_level);
    virtual int filtered_current_level() const { return filtered_current_level_; }

private:
    int level_factor_ = 253;
    int filtered_current_level_ = 0;
};

}  // namespace webrtc
