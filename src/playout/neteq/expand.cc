/*
 * Conceals lost audio by repeating the last pitch period of the history in the sync buffer, mixed
 * with filtered noise and faded towards background noise. The first Process() after construction
 * or Reset() runs AnalyzeSignal(), which derives the lags, the two voiced vectors, the noise
 * filter and gain, the voiced share and the fade slope. Later calls reuse these values and carry
 * the filter states, the mix factor and the mute factor from one period to the next. Process()
 * yields one period per call, so the output length follows the current lag. The two SetParameters
 * methods freeze the fade and return to the first lag, and that lasts until the next analysis.
 */
#include "playout/neteq/expand.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "playout/base/checks.h"
#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/dsp_helper.h"
#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

namespace {

// 1.0 in Q14. Mute and mix factors run from 0 to this value, and a sample times a factor is
// brought back by a shift of 14.
constexpr int kUnityQ14 = 16384;

}  // namespace

Expand::ChannelParameters::ChannelParameters()
    : mute_factor(kUnityQ14),
      ar_gain(0),
      ar_gain_scale(0),
      voice_mix_factor(0),
      current_voice_mix_factor(0),
      onset(false),
      mute_slope(0) {
    memset(ar_filter, 0, sizeof(ar_filter));
    memset(ar_filter_state, 0, sizeof(ar_filter_state));
}

// The overlap is 5 samples at 8 kHz and 30 at 48 kHz, which is 0.625 ms. The pointers are kept and
// used by every later Process(), so the objects behind them have to outlive this one.
Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
               RandomVector* random_vector, StatisticsCalculator* statistics, int fs_hz,
               size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      fs_hz_(fs_hz),
      num_channels_(num_channels),
      background_noise_(background_noise),
      statistics_(statistics),
      overlap_length_(static_cast<size_t>(5 * fs_hz / 8000)),
      channel_parameters_(new ChannelParameters[num_channels]) {
    RTC_CHECK_GE(fs_hz, 8000);
    RTC_CHECK_GT(num_channels_, 0u);
    Reset();
}

Expand::~Expand() = default;

// Only the flag, the counters and the vectors need clearing here. Setting first_expand_ makes the
// next Process() run the analysis, which sets the mute and mix factors again through
// InitializeForAnExpandPeriod().
void Expand::Reset() {
    first_expand_ = true;
    consecutive_expands_ = 0;
    max_lag_ = 0;
    for (size_t ix = 0; ix < num_channels_; ++ix) {
        channel_parameters_[ix].expand_vector0.Clear();
        channel_parameters_[ix].expand_vector1.Clear();
    }
}

int Expand::Process(AudioMultiVector* output) {
    int16_t random_vector[kMaxRandomLength];
    int16_t scaled_random_vector[kMaxRandomLength];
    // The slots in front of the unvoiced samples hold the last outputs of the previous call. The
    // AR filter is recursive and reads them at negative indices from unvoiced_vector.
    int16_t unvoiced_array_memory[kUnvoicedLpcOrder + kMaxExpansionLength];
    int16_t* unvoiced_vector = unvoiced_array_memory + kUnvoicedLpcOrder;
    int16_t noise_array_memory[kNoiseLpcOrder + kMaxExpansionLength];
    int16_t voiced_vector_storage[kMaxExpansionLength];
    int16_t mixed[kMaxExpansionLength];
    const int fs_mult = fs_hz_ / 8000;

    if (first_expand_) {
        // The analysis also fills random_vector. It supplies at least distortion_lag values, which
        // is enough because the first period uses expand_lags_[0], and that is distortion_lag.
        AnalyzeSignal(random_vector);
        first_expand_ = false;
        expand_duration_samples_ = 0;
    } else {
        // max_lag_ values cover whichever lag is chosen below, since no lag in the cycle exceeds
        // it.
        GenerateRandomVector(2, max_lag_, random_vector);
    }

    // Has to run before the lag is read: after an analysis the index is -1, and this step makes it
    // 0.
    UpdateLagIndex();
    const size_t current_lag = expand_lags_[current_lag_index_];
    RTC_DCHECK_LE(current_lag, max_lag_);
    // The stored vectors hold max_lag_ plus overlap_length_ samples, and the newest part is taken.
    // With max_lag_ 80, overlap 5 and lag 70, samples 10 to 84 are copied: the first 5 blend into
    // the history and the remaining 70 become the output.
    const size_t voiced_length = current_lag + overlap_length_;
    const size_t voiced_position = max_lag_ - current_lag;
    const int16_t* voiced_vector = voiced_vector_storage + overlap_length_;

    for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
        ChannelParameters& parameters = channel_parameters_[channel_ix];

        if (current_lag_index_ == 0) {
            parameters.expand_vector0.CopyTo(voiced_length, voiced_position, voiced_vector_storage);
        } else {
            int16_t vector0[kMaxExpansionLength];
            int16_t vector1[kMaxExpansionLength];
            parameters.expand_vector0.CopyTo(voiced_length, voiced_position, vector0);
            parameters.expand_vector1.CopyTo(voiced_length, voiced_position, vector1);
            // Lag 1 leans towards the first vector (3:1), lag 2 takes both equally.
            if (current_lag_index_ == 1) {
                WebRtcSpl_ScaleAndAddVectorsWithRound(vector0, 3, vector1, 1, 2,
                                                      voiced_vector_storage, voiced_length);
            } else {
                WebRtcSpl_ScaleAndAddVectorsWithRound(vector0, 1, vector1, 1, 1,
                                                      voiced_vector_storage, voiced_length);
            }
        }

        // Smooth the seam with what was played last, unless we are nearly muted or mostly
        // noise anyway.
        if (parameters.mute_factor > 819 && parameters.current_voice_mix_factor > 8192) {
            const DspHelper::OverlapWindows windows = DspHelper::OverlapWindowsFor(fs_hz_);
            int muting_window = windows.muting;
            int unmuting_window = windows.unmuting;
            AudioVector& history = (*sync_buffer_)[channel_ix];
            // The cross-fade rewrites the tail of the sync buffer in place; it adds nothing to the
            // output. The windows are Q15, so 16384 is the rounding half before the shift by 15.
            const size_t start_ix = history.Size() - overlap_length_;
            for (size_t i = 0; i < overlap_length_; ++i) {
                // The voiced vector is still at full level, while the history already ends at the
                // level of the last period. Without the mute factor the seam would jump up on
                // repeated periods.
                const int32_t faded_in = (parameters.mute_factor * voiced_vector_storage[i]) >> 14;
                const int32_t sum =
                    (history[start_ix + i] * muting_window + faded_in * unmuting_window + 16384) >>
                    15;
                history[start_ix + i] = spl::SatW16(sum);
                muting_window += windows.muting_increment;
                unmuting_window += windows.unmuting_increment;
            }
        }

        // Unvoiced part: random values shaped by the AR filter, continuing its state.
        memcpy(unvoiced_array_memory, parameters.ar_filter_state,
               kUnvoicedLpcOrder * sizeof(int16_t));
        // Half of the divisor, so the shift below rounds: a scale of 13 gives 4096. Outside 1 to
        // 31 there is no such half and the shift itself would be undefined, hence the zero.
        const int32_t add_constant =
            parameters.ar_gain_scale > 0 && parameters.ar_gain_scale < 32
                ? static_cast<int32_t>(int64_t{1} << (parameters.ar_gain_scale - 1))
                : 0;
        WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, parameters.ar_gain,
                                        add_constant, parameters.ar_gain_scale, current_lag);
        // The order of these steps matters: the filter needs the restored state in front of its
        // output, and the newest outputs are saved afterwards so that the next period continues
        // without a click.
        WebRtcSpl_FilterARFastQ12(scaled_random_vector, unvoiced_vector, parameters.ar_filter,
                                  kUnvoicedLpcOrder + 1, current_lag);
        memcpy(parameters.ar_filter_state, &unvoiced_vector[current_lag - kUnvoicedLpcOrder],
               kUnvoicedLpcOrder * sizeof(int16_t));

        // Move from voiced towards unvoiced at a pace set by the lag length.
        const int lag_shift = (31 - WebRtcSpl_NormW32(static_cast<int32_t>(max_lag_))) - 5;
        // The step is Q14 per sample and halves each time the lag needs one more bit. A max_lag_
        // of 100 has 7 bits, so lag_shift is 2 and the step is 64. With stop_muting_ set, the mix
        // stays where it is.
        const int16_t mix_factor_increment =
            stop_muting_ ? 0 : static_cast<int16_t>(256 >> std::clamp(lag_shift, 0, 15));
        const int mix_gap =
            std::max(0, parameters.current_voice_mix_factor - parameters.voice_mix_factor);
        // The gap divided by the step is the number of samples until the target share is reached,
        // at most one period. With a step of 64, a gap of 3200 takes 50 samples; a larger gap goes
        // on in the next call.
        const size_t fade_length =
            std::min(static_cast<size_t>(spl::ShiftSigned(mix_gap, 8 - lag_shift)), current_lag);
        DspHelper::CrossFade(voiced_vector, unvoiced_vector, fade_length,
                             &parameters.current_voice_mix_factor, mix_factor_increment, mixed);
        // The target is reached within this period, so the rest is mixed with constant weights
        // that add up to 16384. Setting the factor to the target removes what the truncating shift
        // left over. With a step of 0 the factor is kept as it is.
        if (fade_length < current_lag) {
            if (mix_factor_increment != 0) {
                parameters.current_voice_mix_factor = parameters.voice_mix_factor;
            }
            const int16_t unvoiced_scale =
                static_cast<int16_t>(kUnityQ14 - parameters.current_voice_mix_factor);
            WebRtcSpl_ScaleAndAddVectorsWithRound(voiced_vector + fade_length,
                                                  parameters.current_voice_mix_factor,
                                                  unvoiced_vector + fade_length, unvoiced_scale, 14,
                                                  mixed + fade_length, current_lag - fade_length);
        }

        // Long losses fade faster.
        if (consecutive_expands_ == 3) {
            // Slopes are Q20 per sample: 1049 is about 0.001 and 2097 about 0.002 at 8 kHz.
            // Dividing by fs_mult keeps the fade equally fast in time at higher rates, and the
            // maximum lets a steeper slope from the analysis stand.
            parameters.mute_slope = std::max(parameters.mute_slope, 1049 / fs_mult);
        }
        if (consecutive_expands_ == 7) {
            parameters.mute_slope = std::max(parameters.mute_slope, 2097 / fs_mult);
        }

        // An onset is played at full level the first time.
        if (consecutive_expands_ != 0 || !parameters.onset) {
            // First brings the period to the level where the last one ended; MuteSignal() then
            // continues the fade inside the period.
            WebRtcSpl_AffineTransformVector(mixed, mixed, parameters.mute_factor, 8192, 14,
                                            current_lag);
            if (!stop_muting_) {
                DspHelper::MuteSignal(mixed, parameters.mute_slope, current_lag);
                // Works out the level at the end of this period, from which the next one starts.
                // With lag 80 and slope 1049 the drop is (83920 + 8192) >> 6 = 1439, so the gain
                // is 14945 and a factor of 16384 becomes 14945.
                const int64_t drop_q14 =
                    (static_cast<int64_t>(current_lag) * parameters.mute_slope + 8192) >> 6;
                const int64_t gain_q14 = std::clamp<int64_t>(kUnityQ14 - drop_q14, 0, kUnityQ14);
                // Kept within [0, 1]: a negative or super-unity factor would make the
                // concealment louder than what it replaces.
                const int64_t new_mute = std::clamp<int64_t>(
                    (gain_q14 * parameters.mute_factor + 8192) >> 14, 0, kUnityQ14);
                // Rounding can stop the decay just above zero: with a gain of 14945, a factor of 5
                // gives 5 again. Forcing zero ends the fade and lets Muted() become true.
                if (consecutive_expands_ > 3 && new_mute >= parameters.mute_factor) {
                    parameters.mute_factor = 0;
                } else {
                    parameters.mute_factor = static_cast<int16_t>(new_mute);
                }
            }
        }

        // Noise is added after muting, so it does not fade with the speech. It receives the same
        // slope and comes up while the speech goes down.
        GenerateBackgroundNoise(random_vector, channel_ix, parameters.mute_slope, TooManyExpands(),
                                current_lag, noise_array_memory);
        const int16_t* noise = noise_array_memory + kNoiseLpcOrder;
        for (size_t i = 0; i < current_lag; ++i) {
            mixed[i] = spl::WrapW16(static_cast<int32_t>(mixed[i]) + noise[i]);
        }

        if (channel_ix == 0) {
            // Sized once, at the first channel, because all channels share the lag. Whatever
            // length output had before, it ends up with exactly current_lag samples per channel.
            output->AssertSize(current_lag);
            if (output->Size() > current_lag) {
                output->PopBack(output->Size() - current_lag);
            }
        }
        (*output)[channel_ix].OverwriteAt(mixed, current_lag, 0);
    }

    consecutive_expands_ = std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
    // Counts samples, not calls, and stops at two seconds. SetParametersForNormalAfterExpand()
    // reports this value in milliseconds.
    expand_duration_samples_ =
        std::min(expand_duration_samples_ + output->Size(), static_cast<size_t>(fs_hz_) * 2);
    return 0;
}

// For the change back to decoded audio. A step of 0 from index 0 makes the next Process() use the
// first lag, while stop_muting_ holds the mute and mix factors. The outage is logged in
// milliseconds: 480 samples at 16 kHz are 30 ms.
void Expand::SetParametersForNormalAfterExpand() {
    current_lag_index_ = 0;
    lag_index_direction_ = 0;
    stop_muting_ = true;
    statistics_->LogDelayedPacketOutageEvent(
        static_cast<int>(expand_duration_samples_ / static_cast<size_t>(fs_hz_ / 1000)));
}

// Index -1 with direction 1 also makes the next Process() use the first lag, and the fade is
// frozen in the same way. No outage is logged here.
void Expand::SetParametersForMergeAfterExpand() {
    current_lag_index_ = -1;
    lag_index_direction_ = 1;
    stop_muting_ = true;
}

// True only when the mute factor of every channel has reached zero. Before the first analysis the
// factors do not describe a running concealment, and once the fade is frozen more audio is
// expected, so both cases report false.
bool Expand::Muted() const {
    if (first_expand_ || stop_muting_) {
        return false;
    }
    for (size_t ch = 0; ch < num_channels_; ++ch) {
        if (channel_parameters_[ch].mute_factor != 0) {
            return false;
        }
    }
    return true;
}

int16_t Expand::MuteFactor(size_t channel) const {
    RTC_DCHECK_LT(channel, num_channels_);
    return channel_parameters_[channel].mute_factor;
}

// Starts a new concealment at full level and fully voiced, with the background noise at zero so
// that it can fade in. Index -1 lets UpdateLagIndex() land on 0. This is also where stop_muting_
// is cleared.
void Expand::InitializeForAnExpandPeriod() {
    lag_index_direction_ = 1;
    current_lag_index_ = -1;
    stop_muting_ = false;
    random_vector_->set_seed_increment(1);
    consecutive_expands_ = 0;
    for (size_t ix = 0; ix < num_channels_; ++ix) {
        channel_parameters_[ix].current_voice_mix_factor = kUnityQ14;
        channel_parameters_[ix].mute_factor = kUnityQ14;
        background_noise_->SetMuteFactor(ix, 0);
    }
}

void Expand::UpdateLagIndex() {
    // The step is taken with the old direction and the direction is corrected afterwards for the
    // next call. The index therefore stays within 0 to kNumLags - 1 as long as it starts at -1 or
    // 0.
    current_lag_index_ += lag_index_direction_;
    // Walks 0, 1, 2, 1, 0, ... so repeated periods do not sound like a buzz.
    if (current_lag_index_ <= 0) {
        lag_index_direction_ = 1;
    }
    if (current_lag_index_ >= static_cast<int>(kNumLags) - 1) {
        lag_index_direction_ = -1;
    }
}

// Fills length values in blocks no longer than the random table. The seed increment is raised
// before each block, so consecutive blocks step through the table differently and do not form an
// audible repetition.
void Expand::GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector) {
    size_t samples_generated = 0;
    while (samples_generated < length) {
        const size_t block = std::min(length - samples_generated, RandomVector::kRandomTableSize);
        random_vector_->IncreaseSeedIncrement(seed_increment);
        random_vector_->Generate(block, &random_vector[samples_generated]);
        samples_generated += block;
    }
}

// Writes the noise behind the first kNoiseLpcOrder entries of buffer, which must have room for
// both. Random values are scaled and shaped by the background noise filter, then faded in, held or
// faded out. Without a noise estimate the result is silence and the noise state is left alone.
void Expand::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                                     bool too_many_expands, size_t num_noise_samples,
                                     int16_t* buffer) {
    int16_t* noise_samples = &buffer[kNoiseLpcOrder];
    if (!background_noise_->initialized()) {
        memset(noise_samples, 0, num_noise_samples * sizeof(int16_t));
        return;
    }
    int16_t scaled_noise[kMaxExpansionLength];
    memcpy(buffer, background_noise_->FilterState(channel), kNoiseLpcOrder * sizeof(int16_t));
    const int16_t scale_shift = background_noise_->ScaleShift(channel);
    const int32_t dc_offset = scale_shift > 1 && scale_shift < 32
                                  ? static_cast<int32_t>(int64_t{1} << (scale_shift - 1))
                                  : 0;
    WebRtcSpl_AffineTransformVector(scaled_noise, random_vector, background_noise_->Scale(channel),
                                    dc_offset, scale_shift, num_noise_samples);
    WebRtcSpl_FilterARFastQ12(scaled_noise, noise_samples, background_noise_->Filter(channel),
                              kNoiseLpcOrder + 1, num_noise_samples);
    // Saved before any muting below. The recursion has to continue from the full-level signal; a
    // state taken from attenuated samples would disturb the next period.
    background_noise_->SetFilterState(channel, &noise_samples[num_noise_samples - kNoiseLpcOrder],
                                      kNoiseLpcOrder);

    int16_t bgn_mute_factor = background_noise_->MuteFactor(channel);
    const BackgroundNoiseMode mode = background_noise_->mode();
    // After too many periods the fading mode lets the noise die out as well. The increments are
    // Q20 per sample and shrink with the rate: at 8 kHz, 32 per sample takes 32768 samples from
    // full level to zero, about 4 seconds, and the other rates come out close to that.
    if (mode == kBgnFade && too_many_expands && bgn_mute_factor > 0) {
        int mute_increment;
        switch (fs_hz_) {
            case 8000:
                mute_increment = -32;
                break;
            case 16000:
                mute_increment = -16;
                break;
            case 32000:
                mute_increment = -8;
                break;
            default:
                mute_increment = -5;
                break;
        }
        DspHelper::UnmuteSignal(noise_samples, num_noise_samples, &bgn_mute_factor, mute_increment,
                                noise_samples);
    } else if (bgn_mute_factor < kUnityQ14) {
        // The level is held when the fade-out has already reached zero, when the fade is frozen or
        // when noise is off. With noise off the factor stays at the zero set at the start of the
        // period, so silence is added. In the remaining cases the noise rises at the speech mute
        // slope. Noise at full level needs no scaling and skips this branch.
        if ((mode == kBgnFade && too_many_expands) || stop_muting_ || mode == kBgnOff) {
            WebRtcSpl_AffineTransformVector(noise_samples, noise_samples, bgn_mute_factor, 8192, 14,
                                            num_noise_samples);
        } else {
            DspHelper::UnmuteSignal(noise_samples, num_noise_samples, &bgn_mute_factor, mute_slope,
                                    noise_samples);
        }
    }
    background_noise_->SetMuteFactor(channel, bgn_mute_factor);
}

// Decimates the end of the input to 4 kHz and correlates its newest 60 samples with earlier ones.
// Entry i of output belongs to lag 10 + i at 4 kHz, so output needs room for 54 values.
void Expand::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
    const int16_t* filter_coefficients;
    size_t num_coefficients;
    const size_t downsampling_factor = static_cast<size_t>(fs_hz_ / 4000);
    switch (fs_hz_) {
        case 8000:
            filter_coefficients = DspHelper::kDownsample8kHzTbl;
            num_coefficients = 3;
            break;
        case 16000:
            filter_coefficients = DspHelper::kDownsample16kHzTbl;
            num_coefficients = 5;
            break;
        case 32000:
            filter_coefficients = DspHelper::kDownsample32kHzTbl;
            num_coefficients = 7;
            break;
        default:
            filter_coefficients = DspHelper::kDownsample48kHzTbl;
            num_coefficients = 7;
            break;
    }

    // Lags 10 .. 63 at 4 kHz (2.5 .. 15.75 ms) over a 60-sample window.
    constexpr size_t kCorrelationStartLag = 10;
    constexpr size_t kNumCorrelationLags = 54;
    constexpr size_t kCorrelationLength = 60;
    constexpr size_t kDownsampledLength =
        kCorrelationStartLag + kNumCorrelationLags + kCorrelationLength;
    int16_t downsampled_input[kDownsampledLength];
    // 124 samples at 4 kHz, which is 496 input samples at 16 kHz. The decimation filter also
    // reaches back before the first of them, so the check asks for num_coefficients more.
    const size_t input_span = kDownsampledLength * downsampling_factor;
    RTC_DCHECK_LE(input_span + num_coefficients, input_length);
    WebRtcSpl_DownsampleFast(input + input_length - input_span, input_span, downsampled_input,
                             kDownsampledLength, filter_coefficients, num_coefficients,
                             downsampling_factor, 0);

    // Use all 16 bits before correlating.
    const int16_t max_value = WebRtcSpl_MaxAbsValueW16(downsampled_input, kDownsampledLength);
    // A negative value shifts left. A maximum of 1000 gives 16 - 21 = -5 and becomes 32000; a
    // maximum of 32767 gives 0.
    const int16_t norm_shift = static_cast<int16_t>(16 - WebRtcSpl_NormW32(max_value));
    WebRtcSpl_VectorBitShiftW16(downsampled_input, kDownsampledLength, downsampled_input,
                                norm_shift);

    int32_t correlation[kNumCorrelationLags];
    CrossCorrelationWithAutoShift(
        &downsampled_input[kDownsampledLength - kCorrelationLength],
        &downsampled_input[kDownsampledLength - kCorrelationLength - kCorrelationStartLag],
        kCorrelationLength, kNumCorrelationLags, -1, correlation);

    const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, kNumCorrelationLags);
    // Leaves at most 13 magnitude bits: a maximum of 2^30 is shifted by 18 to 4096. This keeps the
    // values small enough for the 16-bit output and for the multiplication by 65536 in
    // AnalyzeSignal(). Small correlations are not scaled up.
    const int norm_shift2 = std::max(18 - WebRtcSpl_NormW32(max_correlation), 0);
    WebRtcSpl_VectorBitShiftW32ToW16(output, kNumCorrelationLags, correlation, norm_shift2);
}

// Finds the pitch lag in two stages, coarse correlation at 4 kHz and then waveform distortion at
// the full rate, and derives from it the parameters of each channel. The lags are shared by all
// channels. It also writes the excitation for the first period to random_vector, which must hold
// kMaxRandomLength values.
void Expand::AnalyzeSignal(int16_t* random_vector) {
    const int fs_mult = fs_hz_ / 8000;
    const size_t fs_mult_4 = 4 * static_cast<size_t>(fs_mult);
    const size_t fs_mult_20 = 20 * static_cast<size_t>(fs_mult);
    const size_t fs_mult_120 = 120 * static_cast<size_t>(fs_mult);
    const size_t fs_mult_dist_len = kDistortionLength * static_cast<size_t>(fs_mult);
    const size_t fs_mult_lpc_analysis_len = kLpcAnalysisLength * static_cast<size_t>(fs_mult);

    // At a rate that is not a multiple of 8000 (12 kHz: fs_mult 1, decimation 3) 256 x fs_mult
    // samples are fewer than the 4 kHz correlation reads, so the history is made that long.
    const size_t signal_length =
        std::max(256 * static_cast<size_t>(fs_mult), 124 * static_cast<size_t>(fs_hz_ / 4000) + 7);
    // The start position is an unsigned subtraction, so a shorter buffer would wrap to a huge
    // index.
    RTC_CHECK_GE(sync_buffer_->Size(), signal_length);
    audio_history_.resize(signal_length);
    int16_t* const audio_history = audio_history_.data();
    (*sync_buffer_)[0].CopyTo(signal_length, sync_buffer_->Size() - signal_length, audio_history);

    InitializeForAnExpandPeriod();

    // Coarse pitch candidates at 4 kHz; the peak search reads (and zeroes) entries up to
    // index 51 of the 54 values.
    int16_t correlation_vector[54];
    Correlation(audio_history, signal_length, correlation_vector);
    size_t best_correlation_index[kNumCorrelationCandidates];
    int16_t best_correlation[kNumCorrelationCandidates];
    DspHelper::PeakDetection(correlation_vector, 51, kNumCorrelationCandidates, fs_mult,
                             best_correlation_index, best_correlation);
    for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
        // Entry 0 of the correlation stands for lag 10 at 4 kHz, which is 20 samples at 8 kHz and
        // 40 at 16 kHz. The offset turns the peak positions into real lags.
        best_correlation_index[i] += fs_mult_20;
    }

    // Refine each candidate by the lag that best predicts the last 2.5 ms.
    size_t best_distortion_index[kNumCorrelationCandidates];
    int32_t best_distortion_w32[kNumCorrelationCandidates];
    int distortion_scale = 0;
    for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
        // Searches 4 x fs_mult samples to either side, within 2.5 ms and just under 15 ms. The
        // unsigned subtraction cannot wrap because the offset added above already makes each index
        // at least 20 x fs_mult.
        const size_t min_index = std::max(fs_mult_20, best_correlation_index[i] - fs_mult_4);
        const size_t max_index = std::min(fs_mult_120 - 1, best_correlation_index[i] + fs_mult_4);
        best_distortion_index[i] =
            DspHelper::MinDistortion(&audio_history[signal_length - fs_mult_dist_len], min_index,
                                     max_index, fs_mult_dist_len, &best_distortion_w32[i]);
        // One common shift for all candidates keeps their distortions comparable. It is chosen so
        // that the largest one fits in 16 bits, and it starts at 0 so that nothing is scaled up.
        distortion_scale =
            std::max(16 - WebRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
    }
    int16_t best_distortion[kNumCorrelationCandidates];
    WebRtcSpl_VectorBitShiftW32ToW16(best_distortion, kNumCorrelationCandidates,
                                     best_distortion_w32, distortion_scale);

    // The candidate with the best correlation-to-distortion ratio wins; ties keep the first.
    int32_t best_ratio = std::numeric_limits<int32_t>::min();
    size_t best_index = 0;
    for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
        int32_t ratio;
        // A distortion of zero is a perfect match and gets the largest ratio, unless the
        // correlation is zero too, as in silence, where the ratio is 0. Otherwise the ratio is
        // Q16.
        if (best_distortion[i] > 0) {
            ratio = (best_correlation[i] * 65536) / best_distortion[i];
        } else if (best_correlation[i] == 0) {
            ratio = 0;
        } else {
            ratio = std::numeric_limits<int32_t>::max();
        }
        if (ratio > best_ratio) {
            best_index = i;
            best_ratio = ratio;
        }
    }

    const size_t distortion_lag = best_distortion_index[best_index];
    const size_t correlation_lag = best_correlation_index[best_index];
    // The refined and the coarse lag are both kept: they bound the search in each channel and the
    // lag cycle of Process(). The larger one sets the length of the stored vectors.
    max_lag_ = std::max(distortion_lag, correlation_lag);

    // At 8 kHz a lag of 40 gives the minimum of 60 samples, a lag of 100 gives 110 and a lag of
    // 115 gives the maximum of 120.
    const size_t correlation_length =
        std::max(std::min(distortion_lag + 10, fs_mult_120), 60 * static_cast<size_t>(fs_mult));
    const size_t start_index = std::min(distortion_lag, correlation_lag);
    // Both end points are included: lags 40 and 43 give a start of 40 and 4 lags.
    const size_t correlation_lags =
        (distortion_lag > correlation_lag ? distortion_lag - correlation_lag
                                          : correlation_lag - distortion_lag) +
        1;
    RTC_DCHECK_LE(correlation_length + start_index + correlation_lags, signal_length);
    correlation_vector2_.resize(correlation_lags);
    int32_t* const correlation_vector2 = correlation_vector2_.data();

    for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
        ChannelParameters& parameters = channel_parameters_[channel_ix];

        // Scale so that correlation_length products cannot overflow 32 bits.
        const int16_t signal_max = WebRtcSpl_MaxAbsValueW16(
            &audio_history[signal_length - correlation_length - start_index - correlation_lags],
            correlation_length + start_index + correlation_lags - 1);
        // Adds the bits of the squared peak and of the length, then removes what exceeds 31. A
        // peak of 32767 squared has 30 bits and a length of 60 has 6, so the products are shifted
        // by 5.
        const int correlation_scale = std::max(
            0, (31 - WebRtcSpl_NormW32(signal_max * signal_max)) +
                   (31 - WebRtcSpl_NormW32(static_cast<int32_t>(correlation_length))) - 31);

        const int16_t* recent = &audio_history[signal_length - correlation_length];
        WebRtcSpl_CrossCorrelation(correlation_vector2, recent, recent - start_index,
                                   correlation_length, correlation_lags, correlation_scale, -1);
        const size_t max_ix = WebRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
        int32_t max_correlation = correlation_vector2[max_ix];
        const size_t best_lag = max_ix + start_index;

        const int32_t energy1 =
            WebRtcSpl_DotProductWithScale(recent, recent, correlation_length, correlation_scale);
        const int32_t energy2 = WebRtcSpl_DotProductWithScale(
            recent - best_lag, recent - best_lag, correlation_length, correlation_scale);

        // Stays 0 when either segment has no energy, which avoids a division by zero and later
        // makes the period entirely unvoiced.
        int32_t corr_coefficient = 0;
        if (energy1 > 0 && energy2 > 0) {
            int energy1_scale = std::max(16 - WebRtcSpl_NormW32(energy1), 0);
            const int energy2_scale = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
            // An even total shift halves exactly under the square root.
            if ((energy1_scale + energy2_scale) & 1) {
                energy1_scale += 1;
            }
            const int32_t product = (energy1 >> energy1_scale) * (energy2 >> energy2_scale);
            const int16_t sqrt_energy_product =
                static_cast<int16_t>(std::min(WebRtcSpl_SqrtFloor(product), 32767));
            // The square root carries half of the total energy shift. Shifting the correlation by
            // the same half, less 14, leaves a Q14 quotient: with shifts of 4 and 4 the
            // correlation moves left by 10. The result is capped at 1.0, while negative values
            // pass and count as unvoiced below.
            max_correlation =
                spl::SatShift32(max_correlation, (energy1_scale + energy2_scale) / 2 - 14);
            corr_coefficient =
                std::min(kUnityQ14, WebRtcSpl_DivW32W16(max_correlation, sqrt_energy_product));
        }

        // The two newest periods, the older one scaled to the energy of the newer one when
        // their levels are within a factor of two.
        const size_t expansion_length = max_lag_ + overlap_length_;
        const int16_t* vector1 = &audio_history[signal_length - expansion_length];
        const int16_t* vector2 = vector1 - distortion_lag;
        const int32_t e1 =
            WebRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
        const int32_t e2 =
            WebRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
        int16_t amplitude_ratio;  // Q13
        parameters.expand_vector0.Clear();
        parameters.expand_vector0.PushBack(vector1, expansion_length);
        // The energies may differ by less than a factor of four, which is a factor of two in
        // amplitude. Within that range the ratio is the square root of e1 / e2 in Q13: for e1
        // twice e2 the quotient is 16384 and the ratio 11585, about 1.41.
        if (e1 / 4 < e2 && e1 > e2 / 4) {
            const int shift = std::max(16 - WebRtcSpl_NormW32(e2), 0);
            const int32_t energy_ratio = WebRtcSpl_DivW32W16(spl::SatShift32(e1, shift - 13),
                                                             static_cast<int16_t>(e2 >> shift));
            amplitude_ratio = static_cast<int16_t>(
                std::min(WebRtcSpl_SqrtFloor(spl::SatShift32(energy_ratio, -13)), 32767));
            int16_t scaled[kMaxExpansionLength];
            WebRtcSpl_AffineTransformVector(scaled, vector2, amplitude_ratio, 4096, 13,
                                            expansion_length);
            parameters.expand_vector1.Clear();
            parameters.expand_vector1.PushBack(scaled, expansion_length);
        } else {
            // The older period is too different to blend in, so both vectors become the same and
            // the lag mixing in Process() has no effect on the level. The ratio is set to its
            // limit: 4096 (0.5) when the newer period is much quieter or the older one is empty,
            // 16384 (2.0) when the newer one is much louder.
            parameters.expand_vector0.CopyTo(&parameters.expand_vector1);
            amplitude_ratio = (e1 / 4 < e2 || e2 == 0) ? 4096 : 16384;
        }

        if (distortion_lag == correlation_lag) {
            expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
        } else {
            // For a distortion lag of 40 and a correlation lag of 43 the cycle is 40, 41, 42.
            expand_lags_[0] = distortion_lag;
            expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
            // The third rounds towards the correlation lag.
            expand_lags_[2] = distortion_lag > correlation_lag
                                  ? (distortion_lag + correlation_lag - 1) / 2
                                  : (distortion_lag + correlation_lag + 1) / 2;
        }

        // Short-term LPC of the unvoiced part.
        lpc_signal_.assign(fs_mult_lpc_analysis_len + kUnvoicedLpcOrder, 0);
        int16_t* const lpc_signal = lpc_signal_.data();
        memcpy(&lpc_signal[kUnvoicedLpcOrder],
               &audio_history[signal_length - fs_mult_lpc_analysis_len],
               fs_mult_lpc_analysis_len * sizeof(int16_t));
        int32_t auto_correlation[kUnvoicedLpcOrder + 1];
        // The autocorrelation steps backwards from the first sample of the window. The zeros
        // placed in front of the window are what it reads there.
        CrossCorrelationWithAutoShift(&lpc_signal[kUnvoicedLpcOrder],
                                      &lpc_signal[kUnvoicedLpcOrder], fs_mult_lpc_analysis_len,
                                      kUnvoicedLpcOrder + 1, -1, auto_correlation);
        // A window without energy skips the recursion and leaves the coefficients as they were.
        if (auto_correlation[0] > 0) {
            int16_t reflection_coeff[kUnvoicedLpcOrder];
            if (WebRtcSpl_LevinsonDurbin(auto_correlation, parameters.ar_filter, reflection_coeff,
                                         kUnvoicedLpcOrder) != 1) {
                // The recursion reports an unstable filter. 4096 is 1.0 in Q12, so with the other
                // taps at zero the excitation passes through unshaped.
                parameters.ar_filter[0] = 4096;
                WebRtcSpl_MemSetW16(parameters.ar_filter + 1, 0, kUnvoicedLpcOrder);
            }
        }

        // Filled once, because all channels use the same excitation. A lag of 30 gives 90 values
        // and a lag of 100 gives 130, always more than the first period reads.
        if (channel_ix == 0) {
            const size_t noise_length =
                (distortion_lag < 40 ? 2 * distortion_lag : distortion_lag) + 30;
            if (noise_length <= RandomVector::kRandomTableSize) {
                memcpy(random_vector, RandomVector::kRandomTable, noise_length * sizeof(int16_t));
            } else {
                memcpy(random_vector, RandomVector::kRandomTable,
                       RandomVector::kRandomTableSize * sizeof(int16_t));
                random_vector_->IncreaseSeedIncrement(2);
                random_vector_->Generate(noise_length - RandomVector::kRandomTableSize,
                                         &random_vector[RandomVector::kRandomTableSize]);
            }
        }

        // Gain of the unvoiced filter: the energy of the LPC residual of the last 128
        // samples.
        memcpy(parameters.ar_filter_state, &audio_history[signal_length - kUnvoicedLpcOrder],
               kUnvoicedLpcOrder * sizeof(int16_t));
        constexpr size_t kResidualLength = 128;
        int16_t residual[kResidualLength];
        WebRtcSpl_FilterMAFastQ12(&audio_history[signal_length - kResidualLength], residual,
                                  parameters.ar_filter, kUnvoicedLpcOrder + 1, kResidualLength);
        int residual_max = WebRtcSpl_MaxAbsValueW16(residual, kResidualLength);
        // The capped maximum may stand for -32768.
        if (residual_max == 32767) {
            residual_max = 32768;
        }
        // Keeps the sum of 128 squares within 32 bits. A maximum of 32768 has 16 bits and gives a
        // shift of 8, so the sum stays within 2^29; a maximum of 1000 needs no shift.
        const int unvoiced_prescale =
            std::max(0, 2 * WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(residual_max)) - 24);
        const int32_t unvoiced_energy =
            WebRtcSpl_DotProductWithScale(residual, residual, kResidualLength, unvoiced_prescale);
        int unvoiced_scale = WebRtcSpl_NormW32(unvoiced_energy) - 3;
        // Odd, so that with the 7 shifts of the 128-sample mean the total is even.
        if ((unvoiced_scale & 1) == 0) {
            unvoiced_scale += 1;
        }
        parameters.ar_gain = static_cast<int16_t>(std::min(
            WebRtcSpl_SqrtFloor(spl::SatShift32(unvoiced_energy, -unvoiced_scale)), 32767));
        // Undoes the scaling of the square root, with 13 more bits for the excitation. An energy
        // of 2^20 has scale 7 and gain 11585; the shift is 13 + 7 = 20, and 11585 / 2^7 is 90.5,
        // the root mean square of the residual.
        parameters.ar_gain_scale =
            static_cast<int16_t>(13 + (unvoiced_scale + 7 - unvoiced_prescale) / 2);

        // Voiced share from a cubic in the correlation coefficient.
        if (corr_coefficient > 7875) {
            const int64_t x1 = corr_coefficient;
            const int64_t x2 = (x1 * x1) >> 14;
            const int64_t x3 = (x1 * x2) >> 14;
            // The coefficients are Q12 and the powers Q14, so dividing by 4096 returns to Q14. For
            // a correlation of 1.0 the sum gives 16424, which is why the result is clamped to
            // 16384. The 64-bit type holds the products.
            const int64_t sum = -5179LL * 16384 + 19931 * x1 - 16422 * x2 + 5776 * x3;
            parameters.voice_mix_factor =
                static_cast<int16_t>(std::clamp<int64_t>(sum / 4096, 0, kUnityQ14));
        } else {
            parameters.voice_mix_factor = 0;
        }

        // Mute slope (Q20) from how fast the level changed over the last period.
        const int32_t ratio = amplitude_ratio;
        // The level rose by more than a factor of 1.5, which counts as an onset. For a ratio of
        // 16384 and a lag of 80 the divisor is 5120 and t is 6553, or 0.5 / 80 in Q20. Above 1.8
        // half of that is used, otherwise an eighth.
        if (ratio > 12288) {
            // (1 - 1 / ratio) / lag. The divisor is 32-bit: at 48 kHz lag x ratio / 256
            // exceeds 16 bits, and a wrapped divisor would turn the fade into a boost.
            const int32_t divisor =
                static_cast<int32_t>((static_cast<int64_t>(distortion_lag) * ratio) >> 8);
            const int32_t t = divisor > 0 ? ((ratio - 8192) << 12) / divisor
                                          : std::numeric_limits<int16_t>::max();
            parameters.mute_slope = ratio > 14746 ? (t + 1) / 2 : (t + 4) / 8;
            parameters.onset = true;
        } else {
            // The drop of the last period spread over its length, in Q20: a ratio of 4096 and a
            // lag of 80 give 6553. A ratio above 8192 gives a negative slope, but both cases below
            // replace it, with the minimum slope or with zero, so the stored slope is not
            // negative.
            parameters.mute_slope =
                WebRtcSpl_DivW32W16((8192 - ratio) * 128, static_cast<int16_t>(distortion_lag));
            if (parameters.voice_mix_factor <= 13107) {
                // From 1.0 to 0.9 within 6.25 ms at the latest.
                parameters.mute_slope = std::max(5243 / fs_mult, parameters.mute_slope);
            } else if (ratio > 8028) {
                parameters.mute_slope = 0;
            }
            parameters.onset = false;
        }
    }
}

Expand* ExpandFactory::Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                              RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
                              size_t num_channels) const {
    // The caller owns the returned object and has to delete it.
    return new Expand(background_noise, sync_buffer, random_vector, statistics, fs, num_channels);
}

}  // namespace webrtc
