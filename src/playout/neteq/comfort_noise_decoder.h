#pragma once

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

// Turns RFC 3389 silence-descriptor parameters (level and reflection coefficients) into
// comfort noise.
class ComfortNoiseDecoder {
public:
    static constexpr size_t kMaxLpcOrder = 12;
    static constexpr size_t kMaxOutputLength = 640;

    ComfortNoiseDecoder();
    ComfortNoiseDecoder(const ComfortNoiseDecoder&) = delete;
    ComfortNoiseDecoder& operator=(const ComfortNoiseDecoder&) = delete;

    void Reset();
    // An empty payload changes nothing.
    void UpdateSid(const uint8_t* sid, size_t length);
    // False without output for more than kMaxOutputLength samples.
    bool Generate(int16_t* out_data, size_t length, bool new_period);

private:
    uint32_t dec_seed_;
    int32_t dec_target_energy_;
    int32_t dec_used_energy_;
    int16_t dec_target_reflcoefs_[kMaxLpcOrder + 1];
    int16_t dec_used_reflcoefs_[kMaxLpcOrder + 1];
    int16_t dec_filtstate_[kMaxLpcOrder + 1];
    int16_t dec_filtstate_low_[kMaxLpcOrder + 1];
    uint16_t dec_order_;
    int16_t dec_target_scale_factor_;
    int16_t dec_used_scale_factor_;
};

}  // namespace webrtc
