/*
 * Joins a decoded block to the concealment played before it without a jump in phase or level.
 * Process builds a concealment signal from the sync buffer's future and one Expand period, finds
 * on 4 kHz copies of the first channel where the input fits best, then scales, cross-fades and
 * writes each channel. Downsample fills the arrays that CorrelateAndPeakSearch reads, so that
 * order is fixed. Samples covering the old future go back to the sync buffer; only the rest stays
 * in the output.
 */
#include "playout/neteq/merge.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "playout/base/checks.h"
#include "playout/dsp/cross_correlation.h"
#include "playout/dsp/dsp_helper.h"
#include "playout/dsp/fixed_point.h"
#include "playout/dsp/signal_processing_library.h"

namespace webrtc {

namespace {

// 1.0 in Q14, the scale of the mute factors and cross-fade weights; half gain is 8192.
constexpr int kUnityQ14 = 16384;

// The rate's 4 kHz low-pass filter; other rates take the 48 kHz one.
void LowPassFilter(int fs_hz, const int16_t** coefficients, size_t* length) {
    switch (fs_hz) {
        case 8000:
            *coefficients = DspHelper::kDownsample8kHzTbl;
            *length = 3;
            break;
        case 16000:
            *coefficients = DspHelper::kDownsample16kHzTbl;
            *length = 5;
            break;
        case 32000:
            *coefficients = DspHelper::kDownsample32kHzTbl;
            *length = 7;
            break;
        default:
            *coefficients = DspHelper::kDownsample48kHzTbl;
            *length = 7;
            break;
    }
}

}  // namespace

// 202 x fs_mult: the 100 samples at 4 kHz and the filter's look-back. Where fs_mult is rounded
// down (12 kHz) that is too short for them, and the length they need is taken.
size_t Merge::RequiredLength(int fs_hz) {
    const int16_t* coefficients;
    size_t taps;
    LowPassFilter(fs_hz, &coefficients, &taps);
    const size_t decimation = static_cast<size_t>(fs_hz / 4000);
    // At 16 kHz both terms give 404: 202 x 2, and 100 x 4 plus 4 samples of look-back for 5 taps.
    // At 12 kHz the first is only 202, while 100 x 3 + 6 asks for 306.
    return std::max(static_cast<size_t>((120 + 80 + 2) * (fs_hz / 8000)),
                    kExpandDownsampLength * decimation + taps - 1);
}

// The destructor deletes neither pointer, so both objects must outlive their use here.
Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz_ / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz_ / 100)),
      required_length_(RequiredLength(fs_hz)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_(num_channels_),
      expand_period_signal_(num_channels_) {
    // fs_mult_ is a divisor in Process and in the search; a lower rate would make it 0.
    RTC_CHECK_GE(fs_hz, 8000);
    RTC_CHECK_GT(num_channels_, 0u);
}

Merge::~Merge() = default;

size_t Merge::Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                      AudioMultiVector* output) {
    size_t old_length;
    size_t expand_period;
    const size_t required_length = GetExpandedSignal(&old_length, &expand_period);

    AudioMultiVector& input_vector = AudioMultiVector::Reuse(&input_scratch_, num_channels_);
    input_vector.PushBackInterleaved(input, input_length);
    const size_t input_length_per_channel = input_vector.Size();
    input_channel_.resize(input_length_per_channel + 1);
    expanded_channel_.resize(required_length);
    int16_t* input_channel = input_channel_.data();
    int16_t* expanded_channel = expanded_channel_.data();

    // The alignment is found on the first channel and used for all.
    input_vector[0].CopyTo(input_length_per_channel, 0, input_channel);
    expanded_[0].CopyTo(required_length, 0, expanded_channel);
    Downsample(input_channel, input_length_per_channel, expanded_channel, required_length);
    const size_t best_correlation_index =
        CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period);
    const size_t max_interpolation_length =
        std::min(kMaxCorrelationLength * static_cast<size_t>(fs_mult_), input_length_per_channel);

    // An alignment within the required length joins as designed, the cross-fade ending there
    // at the latest. One beyond it (a long old future and a short input) would read past that
    // length: there the signal goes on with further whole periods, seamless because it was not
    // cut, and the cross-fade gets its full length.
    size_t expanded_length = required_length;
    // At 8 kHz, with 202 samples required and a long enough input, an alignment at 170 cuts the
    // fade from 60 to 32 samples; one at 230 keeps 60 and stretches the signal to 290.
    size_t interpolation_length = 0;
    if (best_correlation_index <= required_length) {
        interpolation_length =
            std::min(max_interpolation_length, required_length - best_correlation_index);
    } else {
        interpolation_length = max_interpolation_length;
        expanded_length = best_correlation_index + interpolation_length;
        while (expanded_.Size() < expanded_length) {
            expanded_.PushBack(expand_period_signal_);
        }
        expanded_channel_.resize(expanded_length);
        // The resize may have moved the storage, so the pointer is taken again.
        expanded_channel = expanded_channel_.data();
    }

    size_t output_length = 0;
    for (size_t channel = 0; channel < num_channels_; ++channel) {
        input_vector[channel].CopyTo(input_length_per_channel, 0, input_channel);
        expanded_[channel].CopyTo(expanded_length, 0, expanded_channel);

        const int16_t new_mute_factor =
            SignalScaling(input_channel, input_length_per_channel, expanded_channel);
        // Two Q14 gains multiply to Q28, hence the shift: 8192 times 8192 gives 4096. The decoded
        // audio fades in from this gain, unless the energy comparison allows a higher start.
        int16_t* external_mute_factor = &external_mute_factor_array[channel];
        *external_mute_factor =
            static_cast<int16_t>((*external_mute_factor * expand_->MuteFactor(channel)) >> 14);
        if (new_mute_factor > *external_mute_factor) {
            *external_mute_factor = std::min<int16_t>(new_mute_factor, kUnityQ14);
        }

        // Each channel is laid out as pure concealment up to the alignment, then the cross-fade,
        // then the rest of the input; decoded_output marks where the input's first sample lands.
        temp_data_.resize(input_length_per_channel + best_correlation_index);
        int16_t* decoded_output = temp_data_.data() + best_correlation_index;

        // One running gain climbs through two parts: samples to be cross-faded are ramped in
        // place, because CrossFade reads them from input_channel, and the rest goes straight to
        // its final position. From 0.5 the climb to 1 takes about 125 samples at 8 kHz.
        if (*external_mute_factor < kUnityQ14) {
            // About 0.004 per sample at 8 kHz.
            const int increment = 4194 / fs_mult_;
            *external_mute_factor = static_cast<int16_t>(DspHelper::RampSignal(
                input_channel, interpolation_length, *external_mute_factor, increment));
            DspHelper::UnmuteSignal(&input_channel[interpolation_length],
                                    input_length_per_channel - interpolation_length,
                                    external_mute_factor, increment,
                                    &decoded_output[interpolation_length]);
        } else {
            memmove(&decoded_output[interpolation_length], &input_channel[interpolation_length],
                    (input_length_per_channel - interpolation_length) * sizeof(int16_t));
        }

        // Dividing by one more than the length keeps both ends short of a pure signal: for 60
        // samples the step is 268 and the concealment's weight runs from 16116 down to 304. A
        // length of 0 divides by 1.
        const int16_t increment =
            static_cast<int16_t>(kUnityQ14 / static_cast<int>(interpolation_length + 1));
        int16_t mix_factor = static_cast<int16_t>(kUnityQ14 - increment);
        memmove(temp_data_.data(), expanded_channel, best_correlation_index * sizeof(int16_t));
        DspHelper::CrossFade(&expanded_channel[best_correlation_index], input_channel,
                             interpolation_length, &mix_factor, increment, decoded_output);

        output_length = best_correlation_index + input_length_per_channel;
        if (channel == 0) {
            output->AssertSize(output_length);
        }
        (*output)[channel].OverwriteAt(temp_data_.data(), output_length, 0);
    }

    // What was borrowed from the sync buffer's future goes back there.
    RTC_DCHECK_GE(output_length, old_length);
    // The first old_length samples overwrite the buffered future and leave output, so they are not
    // delivered twice. With an alignment at 60, an input of 80 and an old future of 90, 140
    // samples are made and 50 returned.
    sync_buffer_->ReplaceAtIndex(*output, old_length, sync_buffer_->next_index());
    output->PopFront(old_length);
    return output_length - old_length;
}

size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
    *old_length = sync_buffer_->FutureLength();
    expand_->SetParametersForMergeAfterExpand();

    // 1260 samples per channel whatever the actual rate, as the highest rate is used.
    constexpr size_t kMaxOldLength = 210 * kMaxSampleRate / 8000;
    if (*old_length >= kMaxOldLength) {
        // Everything past the limit would be concealment anyway; push it out.
        const size_t length_diff = *old_length - kMaxOldLength;
        sync_buffer_->InsertZerosAtIndex(length_diff, sync_buffer_->next_index());
        *old_length = kMaxOldLength;
    }

    expand_period_signal_.Clear();
    // Expand must run before the future is copied, since it may rewrite the buffer's last samples;
    // an earlier copy would miss that change and not join up with the appended periods.
    expand_->Process(&expand_period_signal_);
    *expand_period = expand_period_signal_.Size();

    expanded_.Clear();
    expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
    // Periods of concealment appended give enough signal to correlate with. The signal is not
    // cut to the required length: all of the old future stays, and more periods can follow.
    while (expanded_.Size() < required_length_) {
        // The loop relies on the period holding at least one sample.
        expanded_.PushBack(expand_period_signal_);
    }
    return required_length_;
}

// Compares energy over at most the first 64 x fs_mult_ samples and takes a square root, because
// energy follows the square of amplitude. An input that is empty or no stronger than the
// concealment gets unity, so this gain never amplifies.
int16_t Merge::SignalScaling(const int16_t* input, size_t input_length,
                             const int16_t* expanded_signal) const {
    const size_t mod_input_length = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
    if (mod_input_length == 0) {
        return kUnityQ14;
    }
    // The shift comes from the peak, so that the sum of squares fits in 32 bits. For 64 samples
    // peaking at 32767, factor is 31, its norm 26 and the shift 5.
    auto energy_and_shift = [mod_input_length](const int16_t* signal, int* shift) {
        const int32_t max_abs = WebRtcSpl_MaxAbsValueW16(signal, mod_input_length);
        const int32_t factor = (max_abs * max_abs) / (std::numeric_limits<int32_t>::max() /
                                                      static_cast<int32_t>(mod_input_length));
        *shift = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(factor);
        return WebRtcSpl_DotProductWithScale(signal, signal, mod_input_length, *shift);
    };
    int expanded_shift;
    int input_shift;
    int32_t energy_expanded = energy_and_shift(expanded_signal, &expanded_shift);
    int32_t energy_input = energy_and_shift(input, &input_shift);

    // Energies compare only at equal scale, so the one shifted less is shifted down by the
    // difference.
    if (input_shift > expanded_shift) {
        energy_expanded >>= (input_shift - expanded_shift);
    } else {
        energy_input >>= (expanded_shift - input_shift);
    }

    if (energy_input > energy_expanded) {
        // Scaling the expanded energy by 14 bits more than the input makes the quotient Q14; 14
        // further bits make it Q28, whose root is Q14 again. A quarter of the energy gives 4096,
        // then 67108864, and a gain of 8192, or 0.5.
        const int temp_shift = WebRtcSpl_NormW32(energy_input) - 17;
        energy_input = spl::SatShift32(energy_input, -temp_shift);
        energy_expanded = spl::SatShift32(energy_expanded, -(temp_shift + 14));
        if (energy_input <= 0) {
            return kUnityQ14;
        }
        return static_cast<int16_t>(
            std::min(WebRtcSpl_SqrtFloor(spl::SatShift32(energy_expanded / energy_input, -14)),
                     static_cast<int32_t>(kUnityQ14)));
    }
    return kUnityQ14;
}

void Merge::Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                       size_t expanded_length) {
    const int16_t* filter_coefficients;
    size_t num_coefficients;
    const size_t decimation_factor = static_cast<size_t>(fs_hz_ / 4000);
    LowPassFilter(fs_hz_, &filter_coefficients, &num_coefficients);
    // The filter needs this many earlier samples. Both signals start equally far in, so the lag
    // between them is unchanged.
    const size_t signal_offset = num_coefficients - 1;
    WebRtcSpl_DownsampleFast(&expanded_signal[signal_offset], expanded_length - signal_offset,
                             expanded_downsampled_, kExpandDownsampLength, filter_coefficients,
                             num_coefficients, decimation_factor, 0);

    // A short input fills only part of the window; the rest correlates as silence. An input
    // not longer than the filter gives no downsampled samples at all.
    memset(input_downsampled_, 0, sizeof(input_downsampled_));
    if (input_length <= signal_offset) {
        return;
    }
    const size_t available = input_length - signal_offset;
    // At 8 kHz, 81 input samples leave 79 after the offset, just enough for 40 at every second
    // sample; 80 leave 78 and count as 39.
    const size_t downsampled_length =
        input_length > timestamps_per_call_
            ? kInputDownsampLength
            : std::min(available / decimation_factor, kInputDownsampLength);
    if (downsampled_length > 0) {
        WebRtcSpl_DownsampleFast(&input[signal_offset], available, input_downsampled_,
                                 downsampled_length, filter_coefficients, num_coefficients,
                                 decimation_factor, 0);
    }
}

size_t Merge::CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                     size_t expand_period) const {
    // fs_mult_ * 2 full-rate samples make one at 4 kHz, so a longest lag of 80 at 8 kHz gives 41
    // positions. The limit of 60 keeps reads inside the expanded array: position 59 over 40
    // samples ends at index 98 of 100.
    const size_t stop_position_downsamp = std::min(
        kMaxCorrelationLength, expand_->max_lag() / (static_cast<size_t>(fs_mult_) * 2) + 1);
    int32_t correlation[kMaxCorrelationLength];
    CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_, kInputDownsampLength,
                                  stop_position_downsamp, 1, correlation);

    // Zero padding on both sides, plus the one spare element the single-peak search reads
    // after its data, so the search never leaves the buffer.
    const size_t pad_length = expand_->overlap_length() - 1;
    const size_t correlation_buffer_size = 2 * pad_length + kMaxCorrelationLength + 1;
    correlation16_.assign(correlation_buffer_size, 0);
    int16_t* correlation_ptr = &correlation16_[pad_length];
    const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
    // Leaves large values at most 14 significant bits, to fit 16-bit storage: a maximum of 1048576
    // has norm 10, is shifted by 7 and becomes 8192. Small values are not scaled up.
    const int norm_shift = std::max(0, 17 - WebRtcSpl_NormW32(max_correlation));
    WebRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation,
                                     norm_shift);

    // The merged signal must reach past the old future and past one block plus overlap.
    size_t start_index = std::max(start_position, timestamps_per_call_ + expand_->overlap_length());
    // Earlier alignments would leave the merged signal too short. If it must reach 200 samples and
    // the input has 80, the search starts at 120, which is correlation position 60 at 8 kHz.
    start_index = input_length > start_index ? 0 : start_index - input_length;
    const size_t start_index_downsamp = start_index / (static_cast<size_t>(fs_mult_) * 2);

    // The start can lie in the right-hand padding or beyond it, so the search shrinks to what
    // remains. With nothing left, start_index itself becomes the alignment.
    const size_t searchable = kMaxCorrelationLength + pad_length > start_index_downsamp
                                  ? kMaxCorrelationLength + pad_length - start_index_downsamp
                                  : 0;
    const size_t modified_stop_pos = std::min(stop_position_downsamp, searchable);
    size_t best_correlation_index = 0;
    if (modified_stop_pos > 0) {
        int16_t best_correlation;
        DspHelper::PeakDetection(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1,
                                 fs_mult_, &best_correlation_index, &best_correlation);
    }
    best_correlation_index += start_index;

    // On exit the merged signal covers the old future, which Process needs when it hands
    // old_length samples back. Steps of a whole period keep the phase of the match.
    while (best_correlation_index + input_length <
               timestamps_per_call_ + expand_->overlap_length() ||
           best_correlation_index + input_length < start_position) {
        best_correlation_index += expand_period;
    }
    return best_correlation_index;
}

// 10 ms counted over all channels: 320 for stereo at 16 kHz.
size_t Merge::RequiredFutureSamples() { return static_cast<size_t>(fs_hz_ / 100) * num_channels_; }

}  // namespace webrtc
