/*
 * Carries out the playout operations: each one turns decoded samples, stored history or synthetic
 * sound into output. Results land in algorithm_buffer_, except that DoExpand moves its output on
 * into sync_buffer_ and DtmfOverdub writes to the caller's buffer. The operations are linked by
 * last_mode_, which tells the next normal_->Process call what its audio has to be joined to.
 * SetSampleRateAndChannels builds the processing objects, which the operations then use without
 * null checks. BorrowFromSyncBuffer and ReturnBorrowedSamples form a pair around both time
 * stretchers.
 */
#include <algorithm>
#include <memory>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/neteq/comfort_noise_decoder.h"
#include "playout/neteq/neteq_impl.h"

namespace webrtc {

// Rebuilds whatever depends on the rate or channel count. The order counts because the objects are
// handed pointers to one another: sync_buffer_ and background_noise_ come first, then expand_ and
// merge_, then the objects that take expand_ or its overlap length. Audio held in the old sync
// buffer is dropped.
void NetEqImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
    RTC_LOG(LS_VERBOSE) << "SetSampleRateAndChannels " << fs_hz << " " << channels;
    // The arithmetic here needs a whole number of samples per millisecond, and 44100 would give
    // 44.1.
    if (fs_hz == 44100) {
        fs_hz = 48000;
        RTC_LOG(LS_INFO) << "change sample rate to " << fs_hz;
    } else if (fs_hz < 8000 || fs_hz % 1000 != 0) {
        // A stream's decoder rate comes from the peer; a rate the engine cannot time in whole
        // milliseconds is replaced as at construction instead of ending the process.
        fs_hz = NormalizeSampleRate(fs_hz);
    }
    // A decoder that reports no channels is played as mono; nothing below may divide by zero.
    channels = std::max<size_t>(channels, 1);
    RTC_CHECK_EQ(fs_hz % 1000, 0) << fs_hz << " is not evenly divisible by " << 1000;
    fs_hz_ = fs_hz;
    // The rate in units of 8 kHz: 48000 gives 6, and so 8 * 6 = 48 samples for each millisecond of
    // an output block.
    fs_mult_ = fs_hz / 8000;
    output_size_samples_ = static_cast<size_t>(kOutputSizeMs * 8 * fs_mult_);
    decoder_frame_length_ = 3 * output_size_samples_;
    last_mode_ = kModeNormal;

    // One gain per channel in Q14, where 16384 is 1.0, so a newly configured stream starts
    // unmuted.
    mute_factor_array_.reset(new int16_t[channels]);
    std::fill(mute_factor_array_.get(), mute_factor_array_.get() + channels, 16384);

    if (ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder()) {
        cng_decoder->Reset();
    }
    vad_->Init();

    algorithm_buffer_.reset(new AudioMultiVector(channels));
    sync_buffer_.reset(new SyncBuffer(channels, kSyncBufferSize * static_cast<size_t>(fs_mult_)));

    background_noise_.reset(new BackgroundNoise(channels));
    background_noise_->set_mode(background_noise_mode_);
    random_vector_.Reset();

    UpdatePlcComponents(fs_hz, channels);

    // Steps the playout position back by the overlap of expand_, which is why this has to wait
    // until UpdatePlcComponents has created it.
    sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());

    // These objects are rebuilt on each call, since the expand_, background_noise_ and
    // sync_buffer_ they were given before have just been replaced.
    normal_.reset(new Normal(fs_hz, decoder_database_.get(), *background_noise_, expand_.get()));
    accelerate_.reset(accelerate_factory_->Create(fs_hz, channels, *background_noise_));
    preemptive_expand_.reset(preemptive_expand_factory_->Create(fs_hz, channels, *background_noise_,
                                                                expand_->overlap_length()));
    comfort_noise_.reset(new ComfortNoise(fs_hz, decoder_database_.get(), sync_buffer_.get()));

    // The buffer grows but does not shrink, so going from stereo back to mono keeps the larger
    // allocation. Its contents are lost when it grows.
    if (decoded_buffer_length_ < kMaxFrameSize * channels) {
        decoded_buffer_length_ = kMaxFrameSize * channels;
        decoded_buffer_.reset(new int16_t[decoded_buffer_length_]);
    }

    // The decision logic outlives a rate change: it is created on the first call, and later calls
    // just pass it the new rate and block size.
    if (!decision_logic_) {
        CreateDecisionLogic();
    }
    decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);
}

// Needs background_noise_ and sync_buffer_ to exist already. expand_ is created before merge_
// because merge_ is given a pointer to it.
void NetEqImpl::UpdatePlcComponents(int fs_hz, size_t channels) {
    expand_.reset(expand_factory_->Create(background_noise_.get(), sync_buffer_.get(),
                                          &random_vector_, &stats_, fs_hz, channels));
    merge_.reset(new Merge(fs_hz, channels, expand_.get(), sync_buffer_.get()));
}

// Reads fs_hz_ and output_size_samples_, so both must be set before the call.
void NetEqImpl::CreateDecisionLogic() {
    decision_logic_.reset(DecisionLogic::Create(
        fs_hz_, output_size_samples_, playout_mode_, decoder_database_.get(), *packet_buffer_,
        delay_manager_.get(), buffer_level_filter_.get(), tick_timer_.get(), absorber_enabled_));
    // The playout modes are a closed set, so a decision logic always exists.
    RTC_CHECK(decision_logic_);
}

// Takes the lock itself, unlike the other methods here, and keeps the rate, channel count and
// processing objects as they are.
void NetEqImpl::FlushBuffers() {
    rtc::CritScope lock(&crit_sect_);
    RTC_LOG(LS_VERBOSE) << "FlushBuffers";
    packet_buffer_->Flush();
    sync_buffer_->Flush();
    // The same step back as in SetSampleRateAndChannels, repeated because the flush has reset the
    // buffer's contents.
    sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
    first_packet_ = true;
}

void NetEqImpl::DoNormal(const int16_t* decoded_buffer, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf) {
    // last_mode_ must still hold the previous operation here, because Process picks its fade-in
    // from it. It is updated afterwards.
    normal_->Process(decoded_buffer, decoded_length, last_mode_, mute_factor_array_.get(),
                     algorithm_buffer_.get());
    // An empty input produced no audio, so the old mode stays. After an expansion, the fade-in is
    // thus still pending for the next call that brings samples.
    if (decoded_length != 0) {
        last_mode_ = kModeNormal;
    }
    // Decoder-made comfort noise overrides the normal mode set above.
    if (speech_type == AudioDecoder::kComfortNoise ||
        (decoded_length == 0 && last_mode_ == kModeCodecInternalCng)) {
        last_mode_ = kModeCodecInternalCng;
    }
    if (!play_dtmf) {
        dtmf_tone_generator_->Reset();
    }
}

// Joins newly decoded audio to a preceding expansion. merge_ works with the expand_ and
// sync_buffer_ it was given at construction.
void NetEqImpl::DoMerge(int16_t* decoded_buffer, size_t decoded_length,
                        AudioDecoder::SpeechType speech_type, bool play_dtmf) {
    const size_t num_channels = algorithm_buffer_->Channels();
    const size_t new_length = merge_->Process(decoded_buffer, decoded_length,
                                              mute_factor_array_.get(), algorithm_buffer_.get());
    // The merged length may differ from the decoded length, and the statistics are adjusted by the
    // difference per channel. With 960 stereo samples decoded and 420 per channel returned, the
    // correction is 420 - 480 = -60. The casts come before the subtraction because an unsigned
    // result would wrap.
    const int expand_length_correction =
        static_cast<int>(new_length) - static_cast<int>(decoded_length / num_channels);
    // A gain of zero on channel 0 means the expansion had faded out fully, so the samples count as
    // noise and not as voice.
    if (expand_->MuteFactor(0) == 0) {
        stats_.ExpandedNoiseSamplesCorrection(expand_length_correction);
    } else {
        stats_.ExpandedVoiceSamplesCorrection(expand_length_correction);
    }
    last_mode_ = speech_type == AudioDecoder::kComfortNoise ? kModeCodecInternalCng : kModeMerge;
    expand_->Reset();
    if (!play_dtmf) {
        dtmf_tone_generator_->Reset();
    }
}

// Conceals missing audio by extending the sync buffer until one output block is ready. If enough
// is left already, nothing is generated and last_mode_ keeps its value.
int NetEqImpl::DoExpand(bool play_dtmf) {
    while (SyncBufferSamplesLeft() < output_size_samples_) {
        algorithm_buffer_->Clear();
        const int return_value = expand_->Process(algorithm_buffer_.get());
        const size_t length = algorithm_buffer_->Size();
        if (expand_->MuteFactor(0) == 0) {
            stats_.ExpandedNoiseSamples(length);
        } else {
            stats_.ExpandedVoiceSamples(length);
        }
        last_mode_ = kModeExpand;
        // On failure the samples are not stored, but the statistics and last_mode_ have already
        // been updated.
        if (return_value < 0) {
            return return_value;
        }
        sync_buffer_->PushBack(*algorithm_buffer_);
        // The samples now live in the sync buffer, so the algorithm buffer is left empty and they
        // are not held twice.
        algorithm_buffer_->Clear();
    }
    if (!play_dtmf) {
        dtmf_tone_generator_->Reset();
    }
    // Started only when none is running, so a run of expansions is timed from its first call.
    if (!generated_noise_stopwatch_) {
        generated_noise_stopwatch_.emplace(*tick_timer_);
    }
    return 0;
}

// Returns the number of samples borrowed per channel, which the caller must pass to
// ReturnBorrowedSamples. The buffer must have room for 30 ms in all channels. At 48 kHz stereo
// with 960 samples per channel decoded, 1440 are required, so 480 are borrowed and decoded_length
// goes from 1920 to 2880.
size_t NetEqImpl::BorrowFromSyncBuffer(int16_t* decoded_buffer, size_t* decoded_length) {
    // Time stretching needs 30 ms of audio; what the decoder did not give is taken from the end
    // of the sync buffer and put back after processing.
    const size_t required_samples = static_cast<size_t>(240 * fs_mult_);
    const size_t num_channels = algorithm_buffer_->Channels();
    const size_t decoded_length_per_channel = *decoded_length / num_channels;
    if (decoded_length_per_channel >= required_samples) {
        return 0;
    }
    const size_t borrowed_samples_per_channel = required_samples - decoded_length_per_channel;
    // Moves the decoded audio towards the end to open a gap in front. The ranges can overlap, so
    // the copy has to run from the back.
    std::copy_backward(
        decoded_buffer, decoded_buffer + *decoded_length,
        decoded_buffer + *decoded_length + borrowed_samples_per_channel * num_channels);
    // Borrowed audio is older than the decoded audio, so it fills the gap at the front and keeps
    // the signal in time order.
    sync_buffer_->ReadInterleavedFromEnd(borrowed_samples_per_channel, decoded_buffer);
    *decoded_length = required_samples * num_channels;
    return borrowed_samples_per_channel;
}

// The front of the stretched output stands for the borrowed samples: it replaces them in the
// sync buffer and leaves the algorithm buffer, so they are not played a second time.
void NetEqImpl::ReturnBorrowedSamples(size_t borrowed_samples_per_channel) {
    if (borrowed_samples_per_channel == 0) {
        return;
    }
    const size_t length = algorithm_buffer_->Size();
    const size_t position = sync_buffer_->Size() - borrowed_samples_per_channel;
    // The stretcher may return less than was borrowed. With 480 borrowed and 400 returned, all 400
    // are written back, 80 zeros go in at the front of the sync buffer, and the algorithm buffer
    // ends up empty.
    if (length < borrowed_samples_per_channel) {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, position);
        sync_buffer_->PushFrontZeros(borrowed_samples_per_channel - length);
        algorithm_buffer_->PopFront(length);
    } else {
        // With 480 borrowed and 1240 returned, the first 480 go back and 760 remain in the
        // algorithm buffer as new output.
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed_samples_per_channel, position);
        algorithm_buffer_->PopFront(borrowed_samples_per_channel);
    }
}

// Has to run after the caller has set last_mode_, because comfort noise overrides the stretch
// result. The error returns of both callers skip it, so expand_ is not reset there.
void NetEqImpl::FinishTimeStretch(AudioDecoder::SpeechType speech_type, bool play_dtmf) {
    if (speech_type == AudioDecoder::kComfortNoise) {
        last_mode_ = kModeCodecInternalCng;
    }
    if (!play_dtmf) {
        dtmf_tone_generator_->Reset();
    }
    expand_->Reset();
}

// Shortens the audio to reduce delay. decoded_buffer is modified, and it needs the room
// BorrowFromSyncBuffer asks for even if decoded_length is small.
int NetEqImpl::DoAccelerate(int16_t* decoded_buffer, size_t decoded_length,
                            AudioDecoder::SpeechType speech_type, bool play_dtmf,
                            bool fast_accelerate, bool force) {
    const size_t borrowed_samples_per_channel =
        BorrowFromSyncBuffer(decoded_buffer, &decoded_length);

    size_t samples_removed = 0;
    const Accelerate::ReturnCodes return_code =
        accelerate_->Process(decoded_buffer, decoded_length, fast_accelerate, force,
                             algorithm_buffer_.get(), &samples_removed);
    stats_.AcceleratedSamples(samples_removed);
    // Handed back on the error path too: the stretcher then passed its whole input through.
    ReturnBorrowedSamples(borrowed_samples_per_channel);
    switch (return_code) {
        case Accelerate::kSuccess:
            last_mode_ = kModeAccelerateSuccess;
            break;
        case Accelerate::kSuccessLowEnergy:
            last_mode_ = kModeAccelerateLowEnergy;
            break;
        // Finding nothing to remove is not an error: the audio is still played and the method
        // returns 0.
        case Accelerate::kNoStretch:
            last_mode_ = kModeAccelerateFail;
            break;
        case Accelerate::kError:
            last_mode_ = kModeAccelerateFail;
            return 5;
    }

    FinishTimeStretch(speech_type, play_dtmf);
    return 0;
}

// Lengthens the audio to build up delay, with the same borrowing scheme and buffer needs as
// DoAccelerate.
int NetEqImpl::DoPreemptiveExpand(int16_t* decoded_buffer, size_t decoded_length,
                                  AudioDecoder::SpeechType speech_type, bool play_dtmf) {
    // Counts the samples not played yet. If 480 are borrowed and 200 of them are still to be
    // played, the first 280 are old.
    const size_t future_length = sync_buffer_->FutureLength();
    const size_t borrowed_samples_per_channel =
        BorrowFromSyncBuffer(decoded_buffer, &decoded_length);
    // Borrowed samples that were already played out must not be stretched again.
    const size_t old_borrowed_samples_per_channel =
        borrowed_samples_per_channel > future_length ? borrowed_samples_per_channel - future_length
                                                     : 0;

    size_t samples_added = 0;
    const PreemptiveExpand::ReturnCodes return_code = preemptive_expand_->Process(
        decoded_buffer, decoded_length, old_borrowed_samples_per_channel, force_accelerate_,
        algorithm_buffer_.get(), &samples_added);
    stats_.PreemptiveExpandedSamples(samples_added);
    // Handed back on the error path too: the stretcher then passed its whole input through.
    // Its output is never shorter than its input, so the borrowed samples are all there.
    ReturnBorrowedSamples(borrowed_samples_per_channel);
    switch (return_code) {
        case PreemptiveExpand::kSuccess:
            last_mode_ = kModePreemptiveExpandSuccess;
            break;
        case PreemptiveExpand::kSuccessLowEnergy:
            last_mode_ = kModePreemptiveExpandLowEnergy;
            break;
        case PreemptiveExpand::kNoStretch:
            last_mode_ = kModePreemptiveExpandFail;
            break;
        case PreemptiveExpand::kError:
            last_mode_ = kModePreemptiveExpandFail;
            return 6;
    }

    FinishTimeStretch(speech_type, play_dtmf);
    return 0;
}

// Generates one block of comfort noise. An empty list is valid and continues with the parameters
// received earlier. The packet at the front is read but not removed.
int NetEqImpl::DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) {
    if (!packet_list->empty()) {
        const Packet& packet = packet_list->front();
        if (!decoder_database_->IsComfortNoise(packet.payload_type)) {
            RTC_LOG(LS_ERROR) << "Trying to decode non-CNG payload as CNG.";
            return 1;
        }
        if (comfort_noise_->UpdateParameters(packet) == ComfortNoise::kInternalError) {
            // The block is filled with silence, so output of the right length exists despite the
            // error.
            algorithm_buffer_->Zeros(output_size_samples_);
            return -ComfortNoise::kInternalError;
        }
    }
    const int cn_return = comfort_noise_->Generate(output_size_samples_, algorithm_buffer_.get());
    // These state changes come before the result is checked, so they also apply when Generate
    // fails.
    expand_->Reset();
    last_mode_ = kModeRfc3389Cng;
    if (!play_dtmf) {
        dtmf_tone_generator_->Reset();
    }
    if (cn_return == ComfortNoise::kUnknownPayloadType) {
        return 2;
    }
    if (cn_return == ComfortNoise::kInternalError) {
        RTC_LOG(LS_WARNING) << "Comfort noise generator returned error code: "
                            << ComfortNoise::kInternalError;
        return 7;
    }
    return 0;
}

// Unlike DoNormal, this sets the mode even if the decoder delivered no samples.
void NetEqImpl::DoCodecInternalCng(const int16_t* decoded_buffer, size_t decoded_length) {
    normal_->Process(decoded_buffer, decoded_length, last_mode_, mute_factor_array_.get(),
                     algorithm_buffer_.get());
    last_mode_ = kModeCodecInternalCng;
    expand_->Reset();
}

// Fills the whole block with a tone in place of speech.
int NetEqImpl::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
    int dtmf_return_value = 0;
    // The generator is set up once per tone; later blocks continue from its current state.
    if (!dtmf_tone_generator_->initialized()) {
        dtmf_return_value =
            dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
    }
    if (dtmf_return_value == 0) {
        dtmf_return_value =
            dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
    }
    // Failure yields a silent block and leaves the timestamp, last_mode_ and play_dtmf unchanged.
    if (dtmf_return_value < 0) {
        algorithm_buffer_->Zeros(output_size_samples_);
        return dtmf_return_value;
    }
    // The tone stands in for one block of audio, so the stream's timestamp moves on by that much.
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
    expand_->Reset();
    last_mode_ = kModeDtmf;
    *play_dtmf = false;
    return 0;
}

// Fills a gap with the decoder's own concealment if it has one, otherwise with a block of zeros.
// last_mode_ is not changed.
void NetEqImpl::DoAlternativePlc(bool increase_timestamp) {
    AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
    size_t length;
    if (decoder && decoder->HasDecodePlc()) {
        std::unique_ptr<int16_t[]> decoded_buffer(new int16_t[kMaxFrameSize]());
        length = decoder->DecodePlc(1, decoded_buffer.get());
        if (length > 0) {
            algorithm_buffer_->PushBackInterleaved(decoded_buffer.get(),
                                                   std::min(length, kMaxFrameSize));
        }
    } else {
        algorithm_buffer_->Zeros(output_size_samples_);
        length = output_size_samples_;
        stats_.AddZeros(output_size_samples_);
    }
    if (increase_timestamp) {
        sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(length));
    }
    expand_->Reset();
}

// Plays the newest block of history again. The sync buffer must hold at least one block, or the
// unsigned subtraction would wrap.
void NetEqImpl::DoAudioRepetition() {
    algorithm_buffer_->PushBackFromIndex(*sync_buffer_,
                                         sync_buffer_->Size() - output_size_samples_);
    expand_->Reset();
}

// Writes a tone into an output block that is already filled, returning 0 or a negative error.
int NetEqImpl::DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels,
                           int16_t* output) const {
    size_t out_index = 0;
    size_t overdub_length = output_size_samples_;
    // A dtmf_index ahead of next_index marks the start of the block as covered. With 480 samples
    // per block and an index 200 ahead, writing starts at 200 and covers 280. The minimum keeps
    // the length from wrapping when the index lies beyond the block.
    if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
        out_index =
            std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(), output_size_samples_);
        overdub_length = output_size_samples_ - out_index;
    }
    AudioMultiVector dtmf_output(num_channels);
    int dtmf_return_value = 0;
    if (!dtmf_tone_generator_->initialized()) {
        dtmf_return_value =
            dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
    }
    if (dtmf_return_value == 0) {
        dtmf_return_value = dtmf_tone_generator_->Generate(overdub_length, &dtmf_output);
    }
    dtmf_output.ReadInterleaved(overdub_length, &output[out_index * num_channels]);
    return dtmf_return_value < 0 ? dtmf_return_value : 0;
}

}  // namespace webrtc
