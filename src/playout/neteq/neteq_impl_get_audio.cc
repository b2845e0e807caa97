/*
 * Produces one 10 ms block of output per call. GetAudioInternal advances the tick clock, lets
 * GetDecision choose an operation and collect packets, decodes them, runs the operation and reads
 * the block from the sync buffer. The sync buffer's end timestamp ties the steps together:
 * GetDecision moves it across gaps to the next packet, Decode adds the decoded samples, and the
 * play position is normally worked out from it at the end. Decode may change the operation, so the
 * operation step has to follow it.
 */
#include <algorithm>
#include <utility>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/neteq/audio_jitter_absorber.h"
#include "playout/neteq/audio_packet_tracking.h"
#include "playout/neteq/comfort_noise_decoder.h"
#include "playout/neteq/neteq_impl.h"

namespace webrtc {

// Runs one round. An error from GetDecision ends it at once, whereas a decode error still passes
// through the operation step, so concealment audio can be delivered along with the error code.
int NetEqImpl::GetAudioInternal(AudioFrame* audio_frame, bool* muted) {
    PacketList packet_list;
    DtmfEvent dtmf_event;
    Operations operation;
    bool play_dtmf;
    *muted = false;
    last_decoded_timestamps_.clear();
    // Must come before the decision: stopwatches count these ticks, and GetDecision relies on at
    // least one having passed since a noise stopwatch was started in an earlier round.
    tick_timer_->Increment();
    stats_.IncreaseCounter(output_size_samples_, fs_hz_);

    // Shortcut for lasting silence: with expansion already muted and nothing to decode, the round
    // advances the play position and counters and leaves the sync buffer alone. A single waiting
    // packet sends it down the full path.
    if (enable_muted_state_ && expand_->Muted() && packet_buffer_->Empty()) {
        audio_frame->Reset();
        playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
        audio_frame->sample_rate_hz_ = fs_hz_;
        audio_frame->samples_per_channel_ = output_size_samples_;
        // The play position already lies after this block, so one block is taken off to give the
        // time of its first sample: with 80-sample blocks and equal scales, 1080 becomes 1000.
        audio_frame->timestamp_ = first_packet_
                                      ? 0
                                      : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                            static_cast<uint32_t>(output_size_samples_);
        audio_frame->num_channels_ = sync_buffer_->Channels();
        stats_.ExpandedNoiseSamples(output_size_samples_);
        *muted = true;
        return 0;
    }

    int return_value = GetDecision(&operation, &packet_list, &dtmf_event, &play_dtmf);
    if (return_value != 0) {
        last_mode_ = kModeError;
        return return_value;
    }

    AudioDecoder::SpeechType speech_type;
    int length = 0;
    // Decode removes the packets it uses, so a shorter list afterwards shows that at least one was
    // taken.
    const size_t start_num_packets = packet_list.size();
    int decode_return_value = Decode(&packet_list, &operation, &length, &speech_type);

    // DecodeLoop stops in front of a comfort noise packet, so a list that is not empty here still
    // holds one for DoRfc3389Cng.
    const bool sid_frame_available = operation == kRfc3389Cng && !packet_list.empty();
    vad_->Update(decoded_buffer_.get(), static_cast<size_t>(length), speech_type,
                 sid_frame_available, fs_hz_);

    if (sid_frame_available ||
        (start_num_packets > packet_list.size() && speech_type == AudioDecoder::kComfortNoise)) {
        // Restarts the count if a stopwatch is already running, because emplace replaces it.
        generated_noise_stopwatch_.emplace(*tick_timer_);
    }

    algorithm_buffer_->Clear();
    const size_t decoded_length = static_cast<size_t>(length);
    // Uses the operation as Decode left it, which is kExpand after a failed decode. Whatever a
    // branch leaves in algorithm_buffer_ is appended to the sync buffer below.
    switch (operation) {
        case kNormal:
            DoNormal(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
            break;
        case kMerge:
            DoMerge(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
            break;
        case kExpand:
            return_value = DoExpand(play_dtmf);
            break;
        case kAccelerate:
        case kFastAccelerate: {
            const bool fast_accelerate = enable_fast_accelerate_ && operation == kFastAccelerate;
            return_value = DoAccelerate(decoded_buffer_.get(), decoded_length, speech_type,
                                        play_dtmf, fast_accelerate, force_accelerate_);
            break;
        }
        case kPreemptiveExpand:
            return_value =
                DoPreemptiveExpand(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
            break;
        case kRfc3389Cng:
        case kRfc3389CngNoPacket:
            return_value = DoRfc3389Cng(&packet_list, play_dtmf);
            break;
        case kCodecInternalCng:
            DoCodecInternalCng(decoded_buffer_.get(), decoded_length);
            break;
        case kDtmf:
            return_value = DoDtmf(dtmf_event, &play_dtmf);
            break;
        case kAlternativePlc:
            DoAlternativePlc(false);
            break;
        case kAlternativePlcIncreaseTimestamp:
            DoAlternativePlc(true);
            break;
        case kAudioRepetitionIncreaseTimestamp:
            // The repeated block takes the place of stream audio here, so the timeline moves on by
            // one block; for plain repetition it is not moved here.
            sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
            DoAudioRepetition();
            break;
        case kAudioRepetition:
            DoAudioRepetition();
            break;
        case kUndefined:
            RTC_LOG(LS_ERROR) << "Invalid operation kUndefined.";
            last_mode_ = kModeError;
            return 10;
    }
    // A negative code ends the round before the block is read; a positive one continues and is
    // returned at the end unless Decode reported an error.
    if (return_value < 0) {
        return return_value;
    }

    if (last_mode_ != kModeRfc3389Cng) {
        comfort_noise_->Reset();
    }

    sync_buffer_->PushBack(*algorithm_buffer_);

    size_t num_output_samples_per_channel = output_size_samples_;
    const size_t num_channels = sync_buffer_->Channels();
    // Keeps the read within the frame's fixed storage. The shortened block then fails the size
    // check below, which returns 13.
    if (output_size_samples_ * num_channels > AudioFrame::kMaxDataSizeSamples) {
        RTC_LOG(LS_WARNING) << "Output array is too short. " << AudioFrame::kMaxDataSizeSamples
                            << " < " << output_size_samples_ << " * " << num_channels;
        num_output_samples_per_channel = AudioFrame::kMaxDataSizeSamples / num_channels;
    }
    sync_buffer_->GetNextAudioInterleaved(num_output_samples_per_channel, audio_frame);
    audio_frame->sample_rate_hz_ = fs_hz_;
    // Expansion needs overlap_length samples of lookahead. If reading left fewer, the read
    // position moves back: with 3 left and 5 needed it goes back 2. The condition also keeps the
    // unsigned subtraction from wrapping.
    if (sync_buffer_->FutureLength() < expand_->overlap_length()) {
        const size_t missing = expand_->overlap_length() - sync_buffer_->FutureLength();
        sync_buffer_->set_next_index(sync_buffer_->next_index() - missing);
    }
    if (audio_frame->samples_per_channel_ != output_size_samples_) {
        RTC_LOG(LS_ERROR) << "audio_frame->samples_per_channel_ ("
                          << audio_frame->samples_per_channel_ << ") != output_size_samples_ ("
                          << output_size_samples_ << ")";
        audio_frame->muted_ = true;
        return 13;
    }

    if (play_dtmf) {
        // The tone is mixed into the samples present, so a muted frame first needs real zeros, and
        // with the flag left set the tone would count as silence.
        if (audio_frame->muted_) {
            std::fill(audio_frame->mutable_data(),
                      audio_frame->mutable_data() + AudioFrame::kMaxDataSizeSamples, 0);
            audio_frame->muted_ = false;
        }
        return_value = DtmfOverdub(dtmf_event, num_channels, audio_frame->mutable_data());
    }

    // The noise estimate is updated in these modes only; expansion, merging and successful time
    // stretching yield synthetic or altered audio that would distort it.
    if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFail ||
        last_mode_ == kModePreemptiveExpandFail || last_mode_ == kModeRfc3389Cng ||
        last_mode_ == kModeCodecInternalCng) {
        background_noise_->Update(*sync_buffer_, *vad_);
    }

    if (operation == kDtmf) {
        sync_buffer_->set_dtmf_index(sync_buffer_->Size());
    }

    if (last_mode_ == kModeExpand) {
        playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    } else {
        // Samples still to come have not been played: end 32000 with 480 to come gives 31520. The
        // signed difference lets the position move forward only and survives wrap, as from
        // 4294967290 to 5, which counts as +11.
        const uint32_t candidate =
            sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
        if (static_cast<int32_t>(candidate - playout_timestamp_) > 0) {
            playout_timestamp_ = candidate;
        }
    }
    audio_frame->timestamp_ = first_packet_
                                  ? 0
                                  : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                        static_cast<uint32_t>(audio_frame->samples_per_channel_);

    // Expansion keeps the noise clock running, so noise interrupted by concealment is still
    // measured from its start; other modes end the period.
    if (!(last_mode_ == kModeRfc3389Cng || last_mode_ == kModeCodecInternalCng ||
          last_mode_ == kModeExpand)) {
        generated_noise_stopwatch_.reset();
    }

    return decode_return_value ? decode_return_value : return_value;
}

// Drops stale packets, asks decision_logic_, realigns the timeline for a new codec, then moves
// packets into packet_list if fresh samples are needed. Returns 0, -1 when there is nothing to
// start from, or 16 when extraction fails.
int NetEqImpl::GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                           bool* play_dtmf) {
    *operation = kUndefined;
    *play_dtmf = false;
    uint32_t end_timestamp = sync_buffer_->end_timestamp();
    const uint32_t five_seconds_samples = static_cast<uint32_t>(5 * fs_hz_);
    if (!new_codec_) {
        packet_buffer_->DiscardOldPackets(end_timestamp, five_seconds_samples);
    }
    const Packet* packet = packet_buffer_->PeekNextPacket();

    // Noise played up to the start of this block, as the current tick is already counted. With
    // 160-sample blocks, 5 ticks and no fast-forward this is 640, while generated_noise_samples_b
    // below includes this block and is 800.
    const uint64_t generated_noise_samples_a =
        generated_noise_stopwatch_
            ? (generated_noise_stopwatch_->ElapsedTicks() - 1) * output_size_samples_ +
                  decision_logic_->noise_fast_forward()
            : 0;

    if (decision_logic_->cng_state() == DecisionLogic::kCngRfc3389On ||
        last_mode_ == kModeRfc3389Cng) {
        // Drops noise packets whose time has passed. With end 1000 and 640 noise samples, a packet
        // at 1600 goes because 1640 is past it; one at 1640 stays. The next packet has to be
        // peeked again after each discard.
        while (
            packet && decoder_database_->IsComfortNoise(packet->payload_type) &&
            (static_cast<int32_t>(end_timestamp - packet->timestamp) >= 0 ||
             static_cast<int32_t>(end_timestamp + static_cast<uint32_t>(generated_noise_samples_a) -
                                  packet->timestamp) > 0)) {
            packet_buffer_->DiscardNextPacket();
            if (!new_codec_) {
                packet_buffer_->DiscardOldPackets(end_timestamp, five_seconds_samples);
            }
            packet = packet_buffer_->PeekNextPacket();
        }
    }

    const size_t samples_left = SyncBufferSamplesLeft();
    if (last_mode_ == kModeAccelerateSuccess || last_mode_ == kModeAccelerateLowEnergy ||
        last_mode_ == kModePreemptiveExpandSuccess ||
        last_mode_ == kModePreemptiveExpandLowEnergy) {
        // What remains is the effect of the last stretch: 800 samples stored beforehand, 480 left
        // and 160 played leave 160 removed. A negative result means samples were added.
        decision_logic_->set_sample_memory(decision_logic_->sample_memory() -
                                           static_cast<int>(samples_left + output_size_samples_));
    }

    if (dtmf_buffer_->GetEvent(end_timestamp + static_cast<uint32_t>(generated_noise_samples_a),
                               dtmf_event)) {
        *play_dtmf = true;
    }

    const uint64_t generated_noise_samples_b =
        generated_noise_stopwatch_
            ? generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
                  decision_logic_->noise_fast_forward()
            : 0;
    *operation = decision_logic_->GetDecision(
        *sync_buffer_, *expand_, decoder_frame_length_, packet, last_mode_, *play_dtmf,
        static_cast<size_t>(generated_noise_samples_b), &reset_decoder_,
        absorber_enabled_ ? absorber_->NumPending() : 0);

    // Samples left over from earlier rounds cover this block, so no packet is taken. Merge and the
    // time-stretching operations are excluded because they must run even then.
    if (samples_left >= output_size_samples_ && *operation != kMerge && *operation != kAccelerate &&
        *operation != kFastAccelerate && *operation != kPreemptiveExpand) {
        *operation = kNormal;
        return 0;
    }

    decision_logic_->ExpandDecision(*operation);

    if (new_codec_ || *operation == kUndefined) {
        if (!packet) {
            if (!*play_dtmf) {
                RTC_LOG(LS_ERROR) << "Packet missing where it shouldn't.";
                return -1;
            }
            timestamp_ = dtmf_event->timestamp;
        } else {
            timestamp_ = packet->timestamp;
            if (*operation == kRfc3389CngNoPacket &&
                decoder_database_->IsComfortNoise(packet->payload_type)) {
                *operation = kRfc3389Cng;
            } else if (*operation != kRfc3389Cng) {
                *operation = kNormal;
            }
        }
        // The unsigned difference also works backwards: going from 1000 to 200 adds 4294966496,
        // which wraps to 200.
        sync_buffer_->IncreaseEndTimestamp(timestamp_ - end_timestamp);
        end_timestamp = timestamp_;
        new_codec_ = false;
        // Delay and level history from the old stream would mislead decisions about the new one.
        decision_logic_->SoftReset();
        buffer_level_filter_->Reset();
        delay_manager_->Reset();
        stats_.ResetMcu();
    }

    size_t required_samples = output_size_samples_;
    // At 16000 Hz fs_mult_ is 2, so the limits are 160, 320 and 480 samples per channel.
    const size_t samples_10_ms = static_cast<size_t>(80 * fs_mult_);
    const size_t samples_20_ms = 2 * samples_10_ms;
    const size_t samples_30_ms = 3 * samples_10_ms;

    switch (*operation) {
        case kExpand:
            timestamp_ = end_timestamp;
            return 0;
        case kRfc3389CngNoPacket:
        case kCodecInternalCng:
            return 0;
        case kDtmf: {
            timestamp_ = end_timestamp;
            if (generated_noise_stopwatch_) {
                const uint64_t jump =
                    generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
                    decision_logic_->noise_fast_forward();
                // Noise is not in the end timestamp yet, so the tone would otherwise start too
                // early on the timeline. The mode check applies the jump at the first tone block
                // only: 5 ticks of 160 samples add 800.
                if (jump != 0 && last_mode_ != kModeDtmf) {
                    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(jump));
                    timestamp_ += static_cast<uint32_t>(jump);
                }
            }
            return 0;
        }
        case kAccelerate:
        case kFastAccelerate:
            // 30 ms are enough to stretch without decoding more; the amount is stored so that the
            // next round can measure the effect.
            if (samples_left >= samples_30_ms) {
                decision_logic_->set_sample_memory(static_cast<int>(samples_left));
                decision_logic_->set_prev_time_scale(true);
                return 0;
            }
            // Too little to stretch but enough to play, so a long frame is not decoded yet.
            if (samples_left >= samples_10_ms && decoder_frame_length_ >= samples_30_ms) {
                *operation = kNormal;
                return 0;
            }
            // With short frames, two blocks are fetched and played normally, which builds up
            // samples for a later stretch.
            if (samples_left < samples_20_ms && decoder_frame_length_ < samples_30_ms) {
                required_samples = 2 * output_size_samples_;
                *operation = kNormal;
            }
            break;
        case kPreemptiveExpand:
            // Differs from acceleration in that 10 ms suffice when frames are long, and fetching
            // two blocks below keeps the operation.
            if (samples_left >= samples_30_ms ||
                (samples_left >= samples_10_ms && decoder_frame_length_ >= samples_30_ms)) {
                decision_logic_->set_sample_memory(static_cast<int>(samples_left));
                decision_logic_->set_prev_time_scale(true);
                return 0;
            }
            if (samples_left < samples_20_ms && decoder_frame_length_ < samples_30_ms) {
                required_samples = 2 * output_size_samples_;
            }
            break;
        case kMerge:
            required_samples = std::max(merge_->RequiredFutureSamples(), required_samples);
            break;
        default:
            break;
    }

    int extracted_samples = 0;
    if (packet && *operation != kAlternativePlc && *operation != kAlternativePlcIncreaseTimestamp &&
        *operation != kAudioRepetition && *operation != kAudioRepetitionIncreaseTimestamp) {
        // Skips the gap to the next packet so that its audio lands at its own timestamp: end 1000
        // and packet 1320 give a leap of 320. During comfort noise such a gap is expected and not
        // counted as loss.
        const uint32_t leap = packet->timestamp - end_timestamp;
        sync_buffer_->IncreaseEndTimestamp(leap);
        end_timestamp = packet->timestamp;
        if (decision_logic_->cng_state() == DecisionLogic::kCngOff) {
            stats_.LostSamples(leap);
        }
        if (*operation != kRfc3389Cng) {
            decision_logic_->set_cng_state(DecisionLogic::kCngOff);
        }
        extracted_samples = ExtractPackets(required_samples, packet_list);
        if (extracted_samples < 0) {
            return 16;
        }
    }

    if (*operation == kAccelerate || *operation == kFastAccelerate ||
        *operation == kPreemptiveExpand) {
        decision_logic_->set_sample_memory(static_cast<int>(samples_left) + extracted_samples);
        decision_logic_->set_prev_time_scale(true);
    }
    if (*operation == kAccelerate || *operation == kFastAccelerate) {
        // Even with the new packets there is less than the 30 ms acceleration needs: at 8000 Hz,
        // 60 left and 160 extracted make 220 of 240.
        if (samples_left + static_cast<size_t>(extracted_samples) < samples_30_ms) {
            *operation = kNormal;
        }
    }

    // ExtractPackets moved timestamp_ to the last packet taken; Decode needs the start of the
    // first one.
    timestamp_ = end_timestamp;
    return 0;
}

// Switches decoder and buffer setup if the first packet calls for it, performs a pending reset,
// then decodes. The reset follows the switch so that it reaches the decoder about to be used.
int NetEqImpl::Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
                      AudioDecoder::SpeechType* speech_type) {
    *speech_type = AudioDecoder::kSpeech;
    AudioDecoder* decoder = decoder_database_->GetActiveDecoder();

    if (!packet_list->empty()) {
        const Packet& packet = packet_list->front();
        // Copied because clearing the list destroys the packet behind the reference.
        const uint8_t payload_type = packet.payload_type;
        if (!decoder_database_->IsComfortNoise(payload_type)) {
            decoder = decoder_database_->GetDecoder(payload_type);
            if (!decoder) {
                RTC_LOG(LS_WARNING) << "Unknown payload type " << static_cast<int>(payload_type);
                packet_list->clear();
                return 3;
            }
            bool decoder_changed = false;
            decoder_database_->SetActiveDecoder(payload_type, &decoder_changed);
            if (decoder_changed) {
                const DecoderDatabase::DecoderInfo* info =
                    decoder_database_->GetDecoderInfo(payload_type);
                if (!info) {
                    RTC_LOG(LS_WARNING)
                        << "Unknown payload type " << static_cast<int>(payload_type);
                    packet_list->clear();
                    return 3;
                }
                if (info->SampleRateHz() != fs_hz_ ||
                    std::max<size_t>(decoder->Channels(), 1) != algorithm_buffer_->Channels()) {
                    SetSampleRateAndChannels(info->SampleRateHz(), decoder->Channels());
                }
                // Comes after the setup call, so that it applies to the sync buffer then in use;
                // the play position restarts at the same point.
                sync_buffer_->set_end_timestamp(timestamp_);
                playout_timestamp_ = timestamp_;
            }
        }
    }

    if (reset_decoder_) {
        if (decoder) {
            decoder->Reset();
        }
        if (ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder()) {
            cng_decoder->Reset();
        }
        reset_decoder_ = false;
    }

    *decoded_length = 0;
    // Runs the decoder's own concealment for one frame to carry its state across the loss. Its
    // samples are not kept, as decoded_length is still 0.
    if (*operation == kMerge && decoder && decoder->HasDecodePlc()) {
        decoder->DecodePlc(1, decoded_buffer_.get());
    }

    int return_value;
    if (*operation == kCodecInternalCng) {
        RTC_DCHECK(packet_list->empty());
        return_value = DecodeCng(decoder, decoded_length, speech_type);
    } else {
        return_value = DecodeLoop(packet_list, *operation, decoder, decoded_length, speech_type);
    }

    // A negative length marks failure. The timeline skips one frame for the lost packet, and
    // kExpand fills the block.
    if (*decoded_length < 0) {
        *decoded_length = 0;
        sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
        const int error_code = decoder ? decoder->ErrorCode() : 0;
        if (error_code != 0) {
            RTC_LOG(LS_WARNING) << "Decoder returned error code: " << error_code;
            return_value = 8;
        } else {
            RTC_LOG(LS_WARNING) << "Decoder error (no error code)";
            return_value = 9;
        }
        *operation = kExpand;
    }
    // Comfort noise time is measured by the stopwatch instead. The length covers all channels, so
    // 960 stereo samples advance the timeline by 480.
    if (*speech_type != AudioDecoder::kComfortNoise) {
        sync_buffer_->IncreaseEndTimestamp(
            static_cast<uint32_t>(static_cast<size_t>(*decoded_length) / sync_buffer_->Channels()));
    }
    return return_value;
}

// Asks the decoder for noise with no input until the block size is reached. Failure, or a missing
// decoder, is passed on as length -1 with code 0, and Decode then logs it and switches to
// expansion.
int NetEqImpl::DecodeCng(AudioDecoder* decoder, int* decoded_length,
                         AudioDecoder::SpeechType* speech_type) {
    if (!decoder) {
        *decoded_length = -1;
        return 0;
    }
    while (*decoded_length < static_cast<int>(output_size_samples_)) {
        const size_t offset = static_cast<size_t>(*decoded_length);
        const int length =
            decoder->Decode(nullptr, 0, fs_hz_, (decoded_buffer_length_ - offset) * sizeof(int16_t),
                            &decoded_buffer_[offset], speech_type);
        // Zero counts as failure too, or the loop would never end.
        if (length <= 0) {
            RTC_LOG(LS_WARNING) << "Failed to decode CNG";
            *decoded_length = -1;
            break;
        }
        *decoded_length += length;
        if (*decoded_length > static_cast<int>(decoded_buffer_length_)) {
            RTC_LOG(LS_WARNING) << "Decoded too much CNG.";
            return 14;
        }
    }
    return 0;
}

// Consumes packets up to the first comfort noise packet, which stays in the list for DoRfc3389Cng.
// A packet without a frame is handled as a decode error.
int NetEqImpl::DecodeLoop(PacketList* packet_list, const Operations&, AudioDecoder* decoder,
                          int* decoded_length, AudioDecoder::SpeechType* speech_type) {
    while (!packet_list->empty() &&
           !decoder_database_->IsComfortNoise(packet_list->front().payload_type)) {
        Packet& packet = packet_list->front();
        if (packet_tracker_) {
            packet_tracker_->InsertDecodePacket(
                packet.sequence_number, static_cast<uint64_t>(clock_->TimeInMilliseconds()));
        }
        const size_t offset = static_cast<size_t>(*decoded_length);
        // An offset at the end of the buffer gives an empty view, so no element past it is
        // addressed.
        rtc::ArrayView<int16_t> space =
            offset < decoded_buffer_length_
                ? rtc::ArrayView<int16_t>(&decoded_buffer_[offset], decoded_buffer_length_ - offset)
                : rtc::ArrayView<int16_t>();
        std::optional<AudioDecoder::EncodedAudioFrame::DecodeResult> result;
        if (packet.frame) {
            result = packet.frame->Decode(space);
        }
        // Must precede Recycle, after which the packet reference is no longer usable.
        last_decoded_timestamps_.push_back(packet.timestamp);
        packet_buffer_->Recycle(packet_list, packet_list->begin());
        if (!result) {
            RTC_LOG(LS_WARNING) << "Decode error";
            *decoded_length = -1;
            packet_list->clear();
            break;
        }
        *speech_type = result->speech_type;
        if (result->num_decoded_samples > 0) {
            *decoded_length += static_cast<int>(result->num_decoded_samples);
            // A decoder reporting no channels is taken as mono rather than dividing by zero.
            const size_t channels = decoder ? std::max<size_t>(decoder->Channels(), 1) : 1;
            decoder_frame_length_ = result->num_decoded_samples / channels;
        }
        if (*decoded_length > static_cast<int>(decoded_buffer_length_)) {
            RTC_LOG(LS_WARNING) << "Decoded too much.";
            packet_list->clear();
            return 14;
        }
    }
    return 0;
}

// Moves packets to packet_list until required_samples per channel are covered or the run of
// matching packets breaks. On success at least one is taken. Returns the span in samples, or -1 if
// the buffer is empty or a move fails.
int NetEqImpl::ExtractPackets(size_t required_samples, PacketList* packet_list) {
    bool first_packet = true;
    uint8_t prev_payload_type = 0;
    uint32_t prev_timestamp = 0;
    uint16_t prev_sequence_number = 0;
    bool next_packet_available = false;

    const Packet* next_packet = packet_buffer_->PeekNextPacket();
    if (!next_packet) {
        RTC_LOG(LS_ERROR) << "Packet buffer unexpectedly empty.";
        return -1;
    }
    const uint32_t first_timestamp = next_packet->timestamp;
    size_t extracted_samples = 0;

    do {
        timestamp_ = next_packet->timestamp;
        next_packet = nullptr;
        if (!packet_buffer_->MoveNextPacketTo(packet_list)) {
            RTC_LOG(LS_ERROR) << "Should always be able to extract a packet here";
            return -1;
        }
        const Packet* packet = &packet_list->back();
        const uint64_t waiting_time_ms =
            packet->waiting_time ? packet->waiting_time->ElapsedMs() : 0;
        stats_.StoreWaitingTime(static_cast<int>(std::min<uint64_t>(waiting_time_ms, INT32_MAX)));

        if (first_packet) {
            first_packet = false;
            if (nack_enabled_) {
                nack_->UpdateLastDecodedPacket(packet->sequence_number, packet->timestamp);
            }
            prev_sequence_number = packet->sequence_number;
            prev_timestamp = packet->timestamp;
            prev_payload_type = packet->payload_type;
        }

        const bool has_cng_packet = decoder_database_->IsComfortNoise(packet->payload_type);
        size_t packet_duration = 0;
        if (packet->frame) {
            packet_duration = packet->frame->Duration();
            if (packet->priority.codec_level > 0) {
                stats_.SecondaryDecodedSamples(static_cast<int>(packet_duration));
            }
        } else if (!has_cng_packet) {
            RTC_LOG(LS_WARNING) << "Unknown payload type "
                                << static_cast<int>(packet->payload_type);
        }
        // Without a known duration, the length of the last decoded frame is assumed.
        if (packet_duration == 0) {
            packet_duration = decoder_frame_length_;
        }
        // Measured from timestamps instead of summing durations: first packet 1000, current packet
        // 1320 and duration 160 give 480.
        extracted_samples = (packet->timestamp - first_timestamp) + packet_duration;

        next_packet_available = false;
        next_packet = packet_buffer_->PeekNextPacket();
        // The batch ends before a packet of another payload type and after a comfort noise packet,
        // so that one speech decoder can handle it.
        if (next_packet && prev_payload_type == next_packet->payload_type && !has_cng_packet) {
            const uint16_t next_seq = next_packet->sequence_number;
            // The cast makes 65535 + 1 equal 0; without it integer promotion would compare with
            // 65536.
            const bool consecutive = next_seq == static_cast<uint16_t>(prev_sequence_number + 1);
            // Parts split from one packet share its sequence number and are recognised by a
            // timestamp one frame later.
            const bool same_packet_split =
                next_seq == prev_sequence_number &&
                next_packet->timestamp ==
                    prev_timestamp + static_cast<uint32_t>(decoder_frame_length_);
            if (consecutive || same_packet_split) {
                next_packet_available = true;
                prev_sequence_number = next_seq;
            }
        }
    } while (extracted_samples < required_samples && next_packet_available);

    // Packets older than the last one taken come too late to be played.
    if (extracted_samples > 0) {
        packet_buffer_->DiscardAllOldPackets(timestamp_);
    }
    return static_cast<int>(extracted_samples);
}

// Maps the last mode to the reported output type. Muted expansion must be tested before plain
// expansion, which would otherwise hide it; the mute factor of channel 0 stands for all channels.
NetEqImpl::OutputType NetEqImpl::LastOutputType() {
    if (last_mode_ == kModeCodecInternalCng || last_mode_ == kModeRfc3389Cng) {
        return kOutputCNG;
    }
    if (last_mode_ == kModeExpand && expand_->MuteFactor(0) == 0) {
        return kOutputPLCtoCNG;
    }
    if (last_mode_ == kModeExpand) {
        return kOutputPLC;
    }
    if (vad_->running() && !vad_->active_speech()) {
        return kOutputVADPassive;
    }
    return kOutputNormal;
}

}  // namespace webrtc
