/*
 * Passes decoded audio to the output and smooths the join to whatever was played before it.
 * Process appends the input and then chooses by the previous mode: after an expansion it sets a
 * starting gain and cross-fades from further concealment, after RFC 3389 comfort noise it
 * cross-fades from noise, and otherwise it continues any unfinished unmuting. The gains live in
 * the caller's array, one per channel in Q14, so a ramp can run on over several calls.
 */
#include "playout/neteq/normal.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "playout/base/checks.h"
#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/comfort_noise_decoder.h"

namespace webrtc {

namespace {

constexpr int kUnityQ14 = 16384;

}  // namespace

// The window slope spreads unity over one millisecond: at 48 kHz it is 16384 / 48 = 341, and 48
// steps reach 16368. The initialisers run before the check in the body, so the maximum with 1
// prevents a division by zero for very low rates.
Normal::Normal(int fs_hz, DecoderDatabase* decoder_database,
               const BackgroundNoise& background_noise, Expand* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(static_cast<size_t>(fs_hz / 1000)),
      default_win_slope_q14_(static_cast<int16_t>(kUnityQ14 / std::max(fs_hz / 1000, 1))) {
    RTC_CHECK_GE(fs_hz, 8000);
}

Normal::~Normal() = default;

// length counts samples over all channels, and so does the return value. Empty input, or input
// that does not divide evenly among the channels, clears the output, returns 0 and leaves the
// gains alone.
int Normal::Process(const int16_t* input, size_t length, Modes last_mode,
                    int16_t* external_mute_factor_array, AudioMultiVector* output) {
    const size_t channels = output->Channels();
    if (length == 0 || length % channels != 0) {
        output->Clear();
        return 0;
    }
    // The code below indexes output from 0, so it must be empty on entry for the fades to hit the
    // new samples.
    output->PushBackInterleaved(input, length);

    const int fs_mult = fs_hz_ / 8000;
    // Integer log2 of fs_mult (2 at 48 kHz).
    const int fs_shift = 30 - WebRtcSpl_NormW32(fs_mult);

    if (last_mode == kModeExpand) {
        // Fade in from one more period of concealment.
        expand_->SetParametersForNormalAfterExpand();
        AudioMultiVector& expanded = AudioMultiVector::Reuse(&expanded_scratch_, channels);
        expand_->Process(&expanded);
        expand_->Reset();

        const size_t length_per_channel = length / channels;
        signal_scratch_.resize(length_per_channel);
        int16_t* const signal = signal_scratch_.data();
        for (size_t channel_ix = 0; channel_ix < channels; ++channel_ix) {
            int16_t& mute_factor_ref = external_mute_factor_array[channel_ix];
            // Both gains are Q14, so the product is shifted back by 14: 8192 and 8192, each one
            // half, give 4096, one quarter.
            mute_factor_ref =
                static_cast<int16_t>((mute_factor_ref * expand_->MuteFactor(channel_ix)) >> 14);

            (*output)[channel_ix].CopyTo(length_per_channel, 0, signal);
            const int32_t decoded_max = WebRtcSpl_MaxAbsValueW16(signal, length_per_channel);
            const size_t energy_length =
                std::min(static_cast<size_t>(fs_mult * 64), length_per_channel);
            // Scales the products so that the sum fits in 32 bits. At 48 kHz up to 384 samples are
            // summed, for which 6 + 2 = 8 bits are allowed. A peak of 16384 squares to 2^28, which
            // has 2 spare bits, so the shift is 6.
            const int scaling =
                std::max(0, 6 + fs_shift - WebRtcSpl_NormW32(decoded_max * decoded_max));
            int32_t energy = WebRtcSpl_DotProductWithScale(signal, signal, energy_length, scaling);
            // The length is scaled like the sum, so the quotient is a mean energy. For a short
            // frame it can become 0, and the energy is then taken as 0.
            const int32_t scaled_energy_length = static_cast<int32_t>(energy_length >> scaling);
            energy = scaled_energy_length > 0 ? energy / scaled_energy_length : 0;

            // Start no quieter than the background noise, relative to this frame's level.
            int mute_factor = kUnityQ14;
            // The gain is the square root of noise energy over frame energy. For 2^20 against 2^28
            // the ratio comes to 64, and the root of 64 shifted up by 14 is 1024, or 1/16. A frame
            // no louder than the noise keeps unity.
            if (energy != 0 && energy > background_noise_.Energy(channel_ix)) {
                const int energy_shift = WebRtcSpl_NormW32(energy) - 16;
                const int32_t bgn_energy =
                    spl::SatShift32(background_noise_.Energy(channel_ix), -(energy_shift + 14));
                const int16_t energy_scaled =
                    static_cast<int16_t>(spl::SatShift32(energy, -energy_shift));
                const int32_t ratio = WebRtcSpl_DivW32W16(bgn_energy, energy_scaled);
                mute_factor = WebRtcSpl_SqrtFloor(spl::SatShift32(ratio, -14));
            }
            // This can raise the carried gain but not lower it.
            if (mute_factor > mute_factor_ref) {
                mute_factor_ref = static_cast<int16_t>(std::min(mute_factor, kUnityQ14));
            }

            // Unmute by 64 / fs_mult (Q14) per sample.
            const int increment = 64 / fs_mult;
            AudioVector& out = (*output)[channel_ix];
            // Adding 8192 rounds to nearest before the shift. At 48 kHz the gain rises by 10 per
            // sample, so a ramp from 0 takes about 34 ms and may go on in later calls.
            for (size_t i = 0; i < length_per_channel; ++i) {
                out[i] = static_cast<int16_t>((out[i] * mute_factor_ref + 8192) >> 14);
                mute_factor_ref =
                    static_cast<int16_t>(std::min(mute_factor_ref + increment, kUnityQ14));
            }

            size_t win_length = samples_per_ms_;
            int win_slope_q14 = default_win_slope_q14_;
            // A frame shorter than the window gets a steeper slope, so the ramp still ends close
            // to unity.
            if (win_length > output->Size()) {
                win_length = output->Size();
                win_slope_q14 = kUnityQ14 / static_cast<int>(win_length);
            }
            // Keeps the loop from reading past the end of the concealment audio.
            win_length = std::min(win_length, expanded.Size());
            int win_up_q14 = 0;
            // Cross-fades with weights that add up to 16384. At 48 kHz the first sample takes 341
            // parts of decoded audio and 16043 of concealment.
            for (size_t i = 0; i < win_length; ++i) {
                win_up_q14 += win_slope_q14;
                out[i] = static_cast<int16_t>((win_up_q14 * out[i] +
                                               (kUnityQ14 - win_up_q14) * expanded[channel_ix][i] +
                                               8192) >>
                                              14);
            }
        }
    } else if (last_mode == kModeRfc3389Cng) {
        // Comfort noise is mono; only the first channel is faded in from it.
        constexpr size_t kCngLength = 48;
        int16_t cng_output[kCngLength] = {0};
        external_mute_factor_array[0] = kUnityQ14;
        ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
        if (cng_decoder) {
            // If generation fails, the audio fades in from silence.
            if (!cng_decoder->Generate(cng_output, kCngLength, false)) {
                memset(cng_output, 0, sizeof(cng_output));
            }
        } else {
            // Without a noise model the decoded audio fades in from itself.
            (*output)[0].CopyTo(static_cast<size_t>(8 * fs_mult), 0, cng_output);
        }
        size_t win_length = samples_per_ms_;
        int win_slope_q14 = default_win_slope_q14_;
        if (win_length > kCngLength) {
            win_length = kCngLength;
            win_slope_q14 = kUnityQ14 / static_cast<int>(kCngLength);
        }
        win_length = std::min(win_length, output->Size());
        AudioVector& out = (*output)[0];
        int win_up_q14 = 0;
        for (size_t i = 0; i < win_length; ++i) {
            win_up_q14 += win_slope_q14;
            out[i] = static_cast<int16_t>(
                (win_up_q14 * out[i] + (kUnityQ14 - win_up_q14) * cng_output[i] + 8192) >> 14);
        }
    } else if (external_mute_factor_array[0] < kUnityQ14) {
        // Still muted from earlier; keep unmuting.
        const int increment = 64 / fs_mult;
        // Channel 0 decided that the ramp is needed, but each channel advances its own gain.
        for (size_t i = 0; i < output->Size(); ++i) {
            for (size_t channel_ix = 0; channel_ix < channels; ++channel_ix) {
                int16_t& factor = external_mute_factor_array[channel_ix];
                AudioVector& out = (*output)[channel_ix];
                out[i] = static_cast<int16_t>((out[i] * factor + 8192) >> 14);
                factor = static_cast<int16_t>(std::min(factor + increment, kUnityQ14));
            }
        }
    }
    return static_cast<int>(length);
}

}  // namespace webrtc
