#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/vad/vad_core.h"

namespace {

// Per-band offsets that bring the log energies to a common level (Q4).
constexpr int16_t kOffsetVector[6] = {368, 368, 272, 176, 176, 176};

// Second-order high-pass at 80 Hz on a 250 Hz band: state holds x1, x2, y1, y2.
void HighPassFilter(const int16_t* data_in, size_t data_length, int16_t* filter_state,
                    int16_t* data_out) {
    for (size_t i = 0; i < data_length; ++i) {
        const int32_t x0 = data_in[i];
        const int32_t acc = 6631 * (x0 + filter_state[1]) - 13262 * filter_state[0] +
                            7756 * filter_state[2] - 5620 * filter_state[3];
        const int16_t y = webrtc::spl::SatW16(acc >> 14);
        filter_state[1] = filter_state[0];
        filter_state[0] = static_cast<int16_t>(x0);
        filter_state[3] = filter_state[2];
        filter_state[2] = y;
        data_out[i] = y;
    }
}

// First-order all-pass (c + z^-1) / (1 + c z^-1), c in Q15, on every second input sample;
// the output is halved so two branches can be summed. The one-sample state is kept in 16
// bits (its upper half).
void AllPassFilter(const int16_t* data_in, size_t data_length, int16_t filter_coefficient,
                   int16_t* filter_state, int16_t* data_out) {
    int32_t state32 = static_cast<int32_t>(*filter_state) * 65536;
    for (size_t i = 0; i < data_length; ++i) {
        const int32_t x = data_in[2 * i];
        const int64_t full = static_cast<int64_t>(state32) + filter_coefficient * x;
        const int16_t y = webrtc::spl::SatW16(full >> 16);
        data_out[i] = y;
        state32 = (x * 16384 - filter_coefficient * y) * 2;
    }
    *filter_state = static_cast<int16_t>(state32 >> 16);
}

// Splits into a high and a low band at half the rate.
void SplitFilter(const int16_t* data_in, size_t data_length, int16_t* upper_state,
                 int16_t* lower_state, int16_t* hp_data_out, int16_t* lp_data_out) {
    const size_t half_length = data_length / 2;
    AllPassFilter(data_in, half_length, 20972, upper_state, hp_data_out);
    AllPassFilter(data_in + 1, half_length, 5571, lower_state, lp_data_out);
    for (size_t i = 0; i < half_length; ++i) {
        const int16_t upper = hp_data_out[i];
        hp_data_out[i] = static_cast<int16_t>(upper - lp_data_out[i]);
        lp_data_out[i] = static_cast<int16_t>(upper + lp_data_out[i]);
    }
}

// 10 log10 of the band energy in Q4 plus offset; also feeds the total energy indicator.
void LogOfEnergy(const int16_t* data_in, size_t data_length, int16_t offset, int16_t* total_energy,
                 int16_t* log_energy) {
    int tot_rshifts = 0;
    uint32_t energy = static_cast<uint32_t>(WebRtcSpl_Energy(data_in, data_length, &tot_rshifts));
    if (energy == 0) {
        *log_energy = offset;
        return;
    }
    // Normalise to 15 bits, [2^14, 2^15).
    const int normalizing_rshifts = 17 - WebRtcSpl_NormU32(energy);
    tot_rshifts += normalizing_rshifts;
    if (normalizing_rshifts < 0) {
        energy <<= -normalizing_rshifts;
    } else {
        energy >>= normalizing_rshifts;
    }
    // log2 in Q10: 14 plus the mantissa's fraction.
    const int32_t log2_energy = 14336 + static_cast<int32_t>((energy & 0x3FFF) >> 4);
    int32_t value = ((24660 * log2_energy) >> 19) + ((tot_rshifts * 24660) >> 9);
    if (value < 0) {
        value = 0;
    }
    *log_energy = static_cast<int16_t>(value + offset);

    if (*total_energy <= kMinEnergy) {
        if (tot_rshifts >= 0) {
            *total_energy = static_cast<int16_t>(*total_energy + kMinEnergy + 1);
        } else {
            *total_energy = static_cast<int16_t>(*total_energy + (energy >> -tot_rshifts));
        }
    }
}

}  // namespace

int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* data_in, size_t data_length,
                                    int16_t* features) {
    int16_t total_energy = 0;
    // Work buffers for the widest split (half of 240 samples).
    int16_t hp_120[120];
    int16_t lp_120[120];
    int16_t hp_60[60];
    int16_t lp_60[60];
    const size_t half_data_length = data_length / 2;
    size_t length = half_data_length;

    // 0-4 kHz into 0-2 and 2-4 kHz.
    SplitFilter(data_in, data_length, &self->upper_state[0], &self->lower_state[0], hp_120, lp_120);
    // 2-4 kHz into 3-4 (band 5) and 2-3 kHz (band 4).
    SplitFilter(hp_120, length, &self->upper_state[1], &self->lower_state[1], hp_60, lp_60);
    length /= 2;
    LogOfEnergy(hp_60, length, kOffsetVector[5], &total_energy, &features[5]);
    LogOfEnergy(lp_60, length, kOffsetVector[4], &total_energy, &features[4]);

    // 0-2 kHz into 1-2 kHz (band 3) and 0-1 kHz.
    length = half_data_length;
    SplitFilter(lp_120, length, &self->upper_state[2], &self->lower_state[2], hp_60, lp_60);
    length /= 2;
    LogOfEnergy(hp_60, length, kOffsetVector[3], &total_energy, &features[3]);

    // 0-1 kHz into 500-1000 Hz (band 2) and 0-500 Hz.
    SplitFilter(lp_60, length, &self->upper_state[3], &self->lower_state[3], hp_120, lp_120);
    length /= 2;
    LogOfEnergy(hp_120, length, kOffsetVector[2], &total_energy, &features[2]);

    // 0-500 Hz into 250-500 Hz (band 1) and 0-250 Hz.
    SplitFilter(lp_120, length, &self->upper_state[4], &self->lower_state[4], hp_60, lp_60);
    length /= 2;
    LogOfEnergy(hp_60, length, kOffsetVector[1], &total_energy, &features[1]);

    // 80-250 Hz (band 0).
    HighPassFilter(lp_60, length, self->hp_filter_state, hp_120);
    LogOfEnergy(hp_120, length, kOffsetVector[0], &total_energy, &features[0]);

    return total_energy;
}
