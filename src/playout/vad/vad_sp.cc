#include "playout/dsp/fixed_point.h"
#include "playout/vad/vad_core.h"

namespace {

// All-pass coefficients of the two halving branches, Q13.
constexpr int32_t kAllPassCoefsQ13[2] = {5243, 1392};

constexpr int16_t kSmoothingDown = 6553;  // 0.2 in Q15
constexpr int16_t kSmoothingUp = 32439;   // 0.99 in Q15
constexpr int kMinimumAge = 100;
constexpr int kTrackedValues = 16;

}  // namespace

void WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out, int32_t* filter_state,
                            size_t in_length) {
    // Each branch: y = c x + s, s' = x - c y (all-pass (c + z^-1) / (1 + c z^-1)); the output
    // is the average of the two branches.
    int32_t state_upper = filter_state[0];
    int32_t state_lower = filter_state[1];
    for (size_t n = 0; n < in_length / 2; ++n) {
        const int32_t x_even = signal_in[2 * n];
        const int32_t x_odd = signal_in[2 * n + 1];
        const int32_t upper = ((kAllPassCoefsQ13[0] * x_even) >> 13) + state_upper;
        state_upper = x_even - ((kAllPassCoefsQ13[0] * upper) >> 13);
        const int32_t lower = ((kAllPassCoefsQ13[1] * x_odd) >> 13) + state_lower;
        state_lower = x_odd - ((kAllPassCoefsQ13[1] * lower) >> 13);
        signal_out[n] = webrtc::spl::SatW16((upper + lower) >> 1);
    }
    filter_state[0] = state_upper;
    filter_state[1] = state_lower;
}

int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel) {
    const int offset = channel * kTrackedValues;
    int16_t* age = &self->index_vector[offset];
    int16_t* smallest_values = &self->low_value_vector[offset];

    // Everything gets one frame older; values that reach the age limit are forgotten.
    for (int i = 0; i < kTrackedValues; ++i) {
        if (age[i] != kMinimumAge) {
            age[i]++;
            continue;
        }
        for (int j = i; j < kTrackedValues - 1; ++j) {
            smallest_values[j] = smallest_values[j + 1];
            age[j] = age[j + 1];
        }
        age[kTrackedValues - 1] = kMinimumAge + 1;
        smallest_values[kTrackedValues - 1] = 10000;
    }

    // Keep the 16 smallest values sorted; a new one enters with age 1.
    int position = -1;
    for (int i = 0; i < kTrackedValues; ++i) {
        if (feature_value < smallest_values[i]) {
            position = i;
            break;
        }
    }
    if (position >= 0) {
        for (int i = kTrackedValues - 1; i > position; --i) {
            smallest_values[i] = smallest_values[i - 1];
            age[i] = age[i - 1];
        }
        smallest_values[position] = feature_value;
        age[position] = 1;
    }

    int16_t current_median = 1600;
    if (self->frame_counter > 2) {
        current_median = smallest_values[2];
    } else if (self->frame_counter > 0) {
        current_median = smallest_values[0];
    }

    int32_t alpha = 0;
    if (self->frame_counter > 0) {
        alpha = current_median < self->mean_value[channel] ? kSmoothingDown : kSmoothingUp;
    }
    const int32_t smoothed =
        ((alpha + 1) * self->mean_value[channel] + (32767 - alpha) * current_median + 16384) >> 15;
    self->mean_value[channel] = static_cast<int16_t>(smoothed);
    return self->mean_value[channel];
}
