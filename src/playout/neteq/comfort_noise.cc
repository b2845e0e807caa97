/*
 * Produces comfort noise through the decoder database's active noise decoder. UpdateParameters
 * selects that decoder by payload type and feeds it a descriptor; Generate then draws samples from
 * it. The first successful Generate after construction or Reset also cross-fades the noise into
 * the tail of the sync buffer, so that buffer is modified as well as the output.
 */
#include "playout/neteq/comfort_noise.h"

#include <memory>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/dsp/dsp_helper.h"
#include "playout/neteq/comfort_noise_decoder.h"

namespace webrtc {

// The overlap is 5 samples at 8 kHz and grows with the rate, to 30 at 48 kHz.
ComfortNoise::ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(5 * fs_hz / 8000)),
      decoder_database_(decoder_database),
      sync_buffer_(sync_buffer) {}

void ComfortNoise::Reset() { first_call_ = true; }

int ComfortNoise::UpdateParameters(const Packet& packet) {
    if (decoder_database_->SetActiveCngDecoder(packet.payload_type) != DecoderDatabase::kOK) {
        return kUnknownPayloadType;
    }
    ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
    RTC_DCHECK(cng_decoder);
    cng_decoder->UpdateSid(packet.payload.data(), packet.payload.size());
    return kOK;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVector* output) {
    if (output->Channels() != 1) {
        RTC_LOG(LS_ERROR) << "No multi-channel support";
        return kMultiChannelNotSupported;
    }

    size_t number_of_samples = requested_length;
    const bool new_period = first_call_;
    if (new_period) {
        // Extra samples to overlap-add onto what was played before.
        number_of_samples += overlap_length_;
    }
    output->AssertSize(number_of_samples);

    ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
    if (!cng_decoder) {
        RTC_LOG(LS_ERROR) << "Unknwown payload type";
        return kUnknownPayloadType;
    }

    std::unique_ptr<int16_t[]> temp(new int16_t[number_of_samples]);
    // The decoder refuses more than 640 samples, overlap included; 10 ms at 48 kHz in a new period
    // needs 480 + 30 = 510.
    if (!cng_decoder->Generate(temp.get(), number_of_samples, new_period)) {
        // On failure the caller gets silence of the requested length, and first_call_ stays set,
        // so the next call still opens the period.
        output->Zeros(requested_length);
        RTC_LOG(LS_ERROR) << "ComfortNoiseDecoder::Genererate failed to generate comfort noise";
        return kInternalError;
    }
    (*output)[0].OverwriteAt(temp.get(), number_of_samples, 0);

    if (first_call_) {
        const DspHelper::OverlapWindows windows = DspHelper::OverlapWindowsFor(fs_hz_);
        int muting_window = windows.muting;
        int unmuting_window = windows.unmuting;
        AudioVector& history = sync_buffer_->Channel(0);
        // A history shorter than the overlap is blended only as far as it reaches.
        const size_t overlap = std::min(overlap_length_, history.Size());
        const size_t start_ix = history.Size() - overlap;
        for (size_t i = 0; i < overlap; ++i) {
            // The windows are Q15 weights, and 16384 rounds the sum before the shift. The result
            // replaces audio already in the sync buffer.
            history[start_ix + i] =
                static_cast<int16_t>((history[start_ix + i] * muting_window +
                                      (*output)[0][i] * unmuting_window + 16384) >>
                                     15);
            muting_window += windows.muting_increment;
            unmuting_window += windows.unmuting_increment;
        }
        // The overlap samples now live in the sync buffer, so dropping them leaves exactly
        // requested_length and avoids playing them twice.
        output->PopFront(overlap_length_);
    }
    first_call_ = false;
    return kOK;
}

}  // namespace webrtc
