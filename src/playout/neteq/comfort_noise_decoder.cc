/*
 * Synthesises noise by passing scaled random samples through an all-pole filter. UpdateSid stores
 * a descriptor's level and reflection coefficients as targets only; each Generate moves the values
 * in use part of the way there, then rebuilds the filter and the gain from them. Random seed and
 * filter memory carry over between calls, so consecutive blocks continue one signal.
 */
#include "playout/neteq/comfort_noise_decoder.h"

#include <string.h>

#include <algorithm>

#include "playout/base/checks.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/dsp/spl_filter_ar.h"
#include "playout/dsp/spl_random.h"

namespace webrtc {

namespace {

// Sizes the stack buffers in Generate, so its length check also keeps them from overflowing.
constexpr size_t kCngMaxOutsizeOrder = ComfortNoiseDecoder::kMaxOutputLength;

// Level byte (-dBov) to energy, one dB per step.
const int32_t kDbov[94] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799,
    171344384,  136103682, 108110998, 85875618,  68213428,  54183852,  43039763,  34187699,
    27156255,   21570980,  17134438,  13610368,  10811100,  8587562,   6821343,   5418385,
    4303976,    3418770,   2715625,   2157098,   1713444,   1361037,   1081110,   858756,
    682134,     541839,    430398,    341877,    271563,    215710,    171344,    136104,
    108111,     85876,     68213,     54184,     43040,     34188,     27156,     21571,
    17134,      13610,     10811,     8588,      6821,      5418,      4304,      3419,
    2716,       2157,      1713,      1361,      1081,      859,       682,       542,
    430,        342,       272,       216,       171,       136,       108,       86,
    68,         54,        43,        34,        27,        22,        17,        14,
    11,         9,         7,         5,         4,         3,         3,         2,
    2,          1,         1,         1,         1,         1,
};

}  // namespace

ComfortNoiseDecoder::ComfortNoiseDecoder() {
    WebRtcSpl_Init();
    Reset();
}

// The members have no initialisers of their own, so the constructor depends on this for their
// first values. The fixed seed makes the noise repeat identically after each reset.
void ComfortNoiseDecoder::Reset() {
    dec_seed_ = 7777;
    dec_target_energy_ = 0;
    dec_used_energy_ = 0;
    memset(dec_target_reflcoefs_, 0, sizeof(dec_target_reflcoefs_));
    memset(dec_used_reflcoefs_, 0, sizeof(dec_used_reflcoefs_));
    memset(dec_filtstate_, 0, sizeof(dec_filtstate_));
    memset(dec_filtstate_low_, 0, sizeof(dec_filtstate_low_));
    dec_order_ = 5;
    dec_target_scale_factor_ = 0;
    dec_used_scale_factor_ = 0;
}

void ComfortNoiseDecoder::UpdateSid(const uint8_t* sid, size_t length) {
    if (!sid || length == 0) {
        return;
    }
    // One level byte plus at most 12 coefficients; further bytes are ignored. A payload of only
    // the level byte gives order 0 and so a flat spectrum.
    length = std::min(length, kMaxLpcOrder + 1);
    dec_order_ = static_cast<uint16_t>(length - 1);

    // 93 is the last index of the table, so higher level bytes count as the quietest entry.
    const uint8_t level = std::min<uint8_t>(sid[0], 93);
    const int32_t energy = kDbov[level];
    // Takes 5/8 of the table energy: level 30 gives 540555 + 135138 = 675693.
    dec_target_energy_ = (energy >> 1) + (energy >> 3);

    // Q7 reflection coefficients to Q15; a full-order SID carries them without offset.
    for (size_t i = 0; i < dec_order_; ++i) {
        const int value = dec_order_ == kMaxLpcOrder ? sid[i + 1] : sid[i + 1] - 127;
        // With the offset, byte 191 becomes 64 * 256 = 16384, or 0.5 in Q15. At full order the
        // narrowing reads the byte as signed, so 192 becomes -16384, or -0.5.
        dec_target_reflcoefs_[i] = static_cast<int16_t>(value * 256);
    }
    // Clears what a longer earlier descriptor left behind, because Generate always uses all 12
    // coefficients.
    for (size_t i = dec_order_; i < kMaxLpcOrder; ++i) {
        dec_target_reflcoefs_[i] = 0;
    }
}

bool ComfortNoiseDecoder::Generate(int16_t* out_data, size_t length, bool new_period) {
    // Checked before any state changes, so a refused call leaves the noise sequence intact.
    if (length > kCngMaxOutsizeOrder) {
        return false;
    }
    int16_t excitation[kCngMaxOutsizeOrder];
    int16_t low[kCngMaxOutsizeOrder];
    int16_t lpc_poly[kMaxLpcOrder + 1];

    int16_t beta_q15;
    int16_t complement_q15;
    if (new_period) {
        dec_used_scale_factor_ = dec_target_scale_factor_;
        // The weights are Q15: a new period keeps 0.6 of the old coefficients and takes 0.4 of the
        // target, while a continuing one uses 0.8 and 0.2 for a slower change.
        beta_q15 = 19661;
        complement_q15 = 13107;
    } else {
        beta_q15 = 26214;
        complement_q15 = 6553;
    }

    // Smooth towards the latest SID.
    const int32_t scale = ((dec_used_scale_factor_ * (beta_q15 >> 2)) >> 13) +
                          ((dec_target_scale_factor_ * (complement_q15 >> 2)) >> 13);
    RTC_CHECK(scale >= -32768 && scale <= 32767);
    dec_used_scale_factor_ = static_cast<int16_t>(scale);
    // The energy closes half the distance on each call: from 0 towards 675693 it goes to 337846,
    // then 506769.
    dec_used_energy_ = (dec_used_energy_ >> 1) + (dec_target_energy_ >> 1);
    for (size_t i = 0; i < kMaxLpcOrder; ++i) {
        dec_used_reflcoefs_[i] =
            static_cast<int16_t>(((dec_used_reflcoefs_[i] * beta_q15) >> 15) +
                                 ((dec_target_reflcoefs_[i] * complement_q15) >> 15));
    }

    // Reflection coefficients to a direct-form polynomial (Q12) by the step-up recursion.
    lpc_poly[0] = 4096;
    // Q15 to Q12 with rounding: 16384 becomes 2048, 0.5 in both.
    lpc_poly[1] = static_cast<int16_t>((dec_used_reflcoefs_[0] + 4) >> 3);
    for (size_t m = 1; m < kMaxLpcOrder; ++m) {
        // Each new coefficient needs the old value of its mirror at m + 1 - i, so updating in
        // place would mix old and new ones.
        int16_t next[kMaxLpcOrder + 1];
        for (size_t i = 1; i <= m; ++i) {
            next[i] = static_cast<int16_t>(
                lpc_poly[i] + ((lpc_poly[m + 1 - i] * dec_used_reflcoefs_[m] + 16384) >> 15));
        }
        for (size_t i = 1; i <= m; ++i) {
            lpc_poly[i] = next[i];
        }
        lpc_poly[m + 1] = static_cast<int16_t>((dec_used_reflcoefs_[m] + 4) >> 3);
    }

    // Gain of the synthesis filter, then the excitation scale that gives the target energy.
    int32_t en = 8192;
    for (size_t i = 0; i < kMaxLpcOrder; ++i) {
        // en is the product of all (1 - k^2) in Q13, starting from 1.0. A coefficient of 0.5 gives
        // k2 = 8192 and takes en from 8192 to 6143. Stronger coefficients make the filter amplify
        // more, so a smaller en lowers the excitation to compensate.
        const int32_t k2 = (dec_used_reflcoefs_[i] * dec_used_reflcoefs_[i]) >> 15;
        en = (en * (32767 - k2)) >> 15;
    }
    const int16_t filter_gain = static_cast<int16_t>(WebRtcSpl_Sqrt(en) << 6);
    const int64_t scaled =
        (((static_cast<int64_t>(filter_gain) * 3) >> 1) * WebRtcSpl_Sqrt(dec_used_energy_)) >> 12;
    // The factor is applied with a shift of 13, so 8192 is unity gain and the clamp limits it to
    // just under 4.
    dec_used_scale_factor_ = static_cast<int16_t>(std::clamp<int64_t>(scaled, -32768, 32767));

    for (size_t i = 0; i < length; ++i) {
        excitation[i] = static_cast<int16_t>(WebRtcSpl_RandN(&dec_seed_) >> 1);
    }
    WebRtcSpl_ScaleVector(excitation, excitation, dec_used_scale_factor_, length, 13);
    // The two state arrays hold the high and low parts of the last 12 outputs, which keeps the
    // join between blocks smooth. The low part of this block's output is not returned.
    WebRtcSpl_FilterAR(lpc_poly, kMaxLpcOrder + 1, excitation, length, dec_filtstate_, kMaxLpcOrder,
                       dec_filtstate_low_, kMaxLpcOrder, out_data, low, length);
    return true;
}

}  // namespace webrtc
