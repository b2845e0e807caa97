/*
 * Synthesizes DTMF tones as the sum of two sine waves, each produced by a two-tap recursive
 * oscillator in fixed point. Init picks the coefficients, start values and gain from tables and
 * has to succeed before Generate will produce anything. The oscillator histories are members, so
 * successive Generate calls continue the tone without a phase jump, whatever block sizes are used.
 */
#include "playout/neteq/dtmf_tone_generator.h"

namespace webrtc {

namespace {

// Oscillator coefficients, round(32768 cos(2 pi f / fs)), per rate (8, 16, 32, 48 kHz) and event.
const int kCoeff1[4][16] = {
    {24219, 27980, 27980, 27980, 26956, 26956, 26956, 25701, 25701, 25701, 24219, 24219, 27980,
     26956, 25701, 24219},
    {30556, 31548, 31548, 31548, 31281, 31281, 31281, 30951, 30951, 30951, 30556, 30556, 31548,
     31281, 30951, 30556},
    {32210, 32462, 32462, 32462, 32394, 32394, 32394, 32311, 32311, 32311, 32210, 32210, 32462,
     32394, 32311, 32210},
    {32520, 32632, 32632, 32632, 32602, 32602, 32602, 32564, 32564, 32564, 32520, 32520, 32632,
     32602, 32564, 32520},
};
// The higher tone of each pair; the table above holds the lower one. At 8 kHz event 1 takes 27980
// and 19073, which are 697 Hz and 1209 Hz.
const int kCoeff2[4][16] = {
    {16325, 19073, 16325, 13085, 19073, 16325, 13085, 19073, 16325, 13085, 19073, 13085, 9315, 9315,
     9315, 9315},
    {28361, 29144, 28361, 27409, 29144, 28361, 27409, 29144, 28361, 27409, 29144, 27409, 26258,
     26258, 26258, 26258},
    {31647, 31849, 31647, 31400, 31849, 31647, 31400, 31849, 31647, 31400, 31849, 31400, 31098,
     31098, 31098, 31098},
    {32268, 32359, 32268, 32157, 32359, 32268, 32157, 32359, 32268, 32157, 32359, 32157, 32022,
     32022, 32022, 32022},
};
// Oscillator start values, round(16384 sin(2 pi f / fs)).
const int kInitValue1[4][16] = {
    {11036, 8528, 8528, 8528, 9315, 9315, 9315, 10163, 10163, 10163, 11036, 11036, 8528, 9315,
     10163, 11036},
    {5918, 4429, 4429, 4429, 4879, 4879, 4879, 5380, 5380, 5380, 5918, 5918, 4429, 4879, 5380,
     5918},
    {3010, 2235, 2235, 2235, 2468, 2468, 2468, 2728, 2728, 2728, 3010, 3010, 2235, 2468, 2728,
     3010},
    {2013, 1493, 1493, 1493, 1649, 1649, 1649, 1823, 1823, 1823, 2013, 2013, 1493, 1649, 1823,
     2013},
};
// Start values for the higher tone, laid out like the coefficients; the two tables have to stay in
// step by rate and event.
const int kInitValue2[4][16] = {
    {14206, 13323, 14206, 15021, 13323, 14206, 15021, 13323, 14206, 15021, 13323, 15021, 15708,
     15708, 15708, 15708},
    {8207, 7490, 8207, 8979, 7490, 8207, 8979, 7490, 8207, 8979, 7490, 8979, 9801, 9801, 9801,
     9801},
    {4249, 3853, 4249, 4685, 3853, 4249, 4685, 3853, 4249, 4685, 3853, 4685, 5164, 5164, 5164,
     5164},
    {2851, 2582, 2851, 3148, 2582, 2851, 3148, 2582, 2851, 3148, 2582, 3148, 3476, 3476, 3476,
     3476},
};
// Q14 gain per dB of attenuation, 1 dB apart.
const int kAmplitude[64] = {
    16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727, 5104, 4549, 4054,
    3614,  3221,  2870,  2558,  2280,  2032, 1811, 1614, 1439, 1282, 1143, 1018, 908,
    809,   721,   643,   573,   510,   455,  405,  361,  322,  287,  256,  228,  203,
    181,   161,   144,   128,   114,   102,  91,   81,   72,   64,   57,   51,   45,
    41,    36,    32,    29,    26,    23,   20,   18,   16,   14,   13,   11,
};

}  // namespace

// The flag is cleared first and set last, so a failed call leaves the generator uninitialized even
// if it was running before.
int DtmfToneGenerator::Init(int fs, int event, int attenuation_db) {
    initialized_ = false;
    size_t fs_index;
    switch (fs) {
        case 8000:
            fs_index = 0;
            break;
        case 32000:
            fs_index = 2;
            break;
        case 48000:
            fs_index = 3;
            break;
        // 16000 lands here, and so does every rate not listed, which then uses the 16 kHz tables.
        default:
            fs_index = 1;
            break;
    }
    // These ranges match the table sizes, 16 events and 64 gains, so the lookups below stay in
    // bounds.
    if (event < 0 || event > 15 || attenuation_db < 0 || attenuation_db > 63) {
        return kParameterError;
    }
    coeff1_ = kCoeff1[fs_index][event];
    coeff2_ = kCoeff2[fs_index][event];
    // An attenuation of 0 gives 16141 / 16384, just under full scale, and 6 gives 8090, about
    // half.
    amplitude_ = kAmplitude[attenuation_db];
    // The older sample is sin(w) and the newer one 0, so the first output is -sin(w): the wave
    // leaves a zero crossing and starts without a click.
    sample_history1_[0] = static_cast<int16_t>(kInitValue1[fs_index][event]);
    sample_history1_[1] = 0;
    sample_history2_[0] = static_cast<int16_t>(kInitValue2[fs_index][event]);
    sample_history2_[1] = 0;
    initialized_ = true;
    return 0;
}

// Clearing the flag is enough, because Init reloads the coefficients, gain and histories.
void DtmfToneGenerator::Reset() { initialized_ = false; }

int DtmfToneGenerator::Generate(size_t num_samples, AudioMultiVector* output) {
    if (!initialized_) {
        return kNotInitialized;
    }
    if (!output) {
        return kParameterError;
    }
    // Called before the loop, which writes samples 0 to num_samples - 1 by index.
    output->AssertSize(num_samples);
    for (size_t i = 0; i < num_samples; ++i) {
        // y[n] = 2 cos(w) y[n - 1] - y[n - 2], with the coefficient holding cos(w) in Q15.
        const int16_t temp_val_low = static_cast<int16_t>(
            ((coeff1_ * sample_history1_[1] + 8192) >> 14) - sample_history1_[0]);
        // Shifting by 14 instead of 15 supplies the factor 2 of the recurrence, and 8192 is half a
        // unit for rounding.
        const int16_t temp_val_high = static_cast<int16_t>(
            ((coeff2_ * sample_history2_[1] + 8192) >> 14) - sample_history2_[0]);
        // The older slot has to be overwritten first, or the previous sample would be lost.
        sample_history1_[0] = sample_history1_[1];
        sample_history1_[1] = temp_val_low;
        sample_history2_[0] = sample_history2_[1];
        sample_history2_[1] = temp_val_high;
        // The low tone 3 dB below the high one.
        const int mixed = (23171 * temp_val_low + 32768 * temp_val_high + 16384) >> 15;
        (*output)[0][i] = static_cast<int16_t>((mixed * amplitude_ + 8192) >> 14);
    }
    // The tone is computed once, in channel 0, and copied, so all channels carry identical
    // samples.
    for (size_t channel = 1; channel < output->Channels(); ++channel) {
        output->CopyChannel(0, channel);
    }
    return static_cast<int>(num_samples);
}

}  // namespace webrtc
