/*
 * Takes RTP packets in, queues them as decodable frames and answers the control and statistics
 * calls of the engine. A packet goes either straight to InsertPacketInternal or, when the absorber
 * is enabled, waits there until GetAudio releases it into the same function. That function handles
 * stream changes, RED splitting, DTMF and frame parsing, then updates the delay estimate. The
 * public methods that touch engine state hold crit_sect_, and some call each other while holding
 * it, so the lock has to be reentrant.
 */
#include "playout/neteq/neteq_impl.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/dsp/signal_processing_library.h"
#include "playout/neteq/audio_jitter_absorber.h"
#include "playout/neteq/audio_packet_tracking.h"
#include "playout/neteq/cloud_rtc_experience_config.h"

namespace webrtc {

// Limits the configured rate to the four the engine runs at. The result is always a multiple of
// 8000, which the constructor needs for fs_mult_.
int NormalizeSampleRate(int fs_hz) {
    switch (fs_hz) {
        case 8000:
        case 16000:
        case 32000:
        case 48000:
            return fs_hz;
        case 44100:
            RTC_LOG(LS_ERROR) << "Sample rate " << fs_hz << " Hz not supported. "
                              << "Changing to 48000 Hz.";
            return 48000;
        default:
            RTC_LOG(LS_ERROR) << "Sample rate " << fs_hz << " Hz not supported. "
                              << "Changing to 8000 Hz.";
            return 8000;
    }
}

namespace {

constexpr int kAbsorberMaxLevel = 40;
constexpr int kAbsorberMinLevel = 2;
constexpr uint32_t kTrackerReportLag = 128;
constexpr uint64_t kTrackerReportIntervalMs = 15000;
// Delay is counted in whole milliseconds, so "below 11" means 10 ms or less, about one output
// block, is left to play.
constexpr int kFastReleaseDelayMs = 11;

// The range is checked before the cast, so an arbitrary configuration number cannot become an
// invalid enum value.
BackgroundNoiseMode ToBackgroundNoiseMode(int mode) {
    return mode >= kBgnOn && mode <= kBgnOff ? static_cast<BackgroundNoiseMode>(mode) : kBgnOn;
}

}  // namespace

// Later components keep raw pointers or references to earlier ones: the peak detector uses the
// tick timer, the delay manager uses both, and the timestamp scaler refers to the decoder
// database. Members are initialized in declaration order, so the declarations must keep
// tick_timer, delay_peak_detector and decoder_database ahead of their users.
NetEqImpl::Dependencies::Dependencies(
    const NetEq::Config& config, const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory)
    : tick_timer(new TickTimer),
      buffer_level_filter(new BufferLevelFilter),
      decoder_database(new DecoderDatabase(decoder_factory)),
      delay_peak_detector(new DelayPeakDetector(tick_timer.get())),
      delay_manager(new DelayManager(config.max_packets_in_buffer, delay_peak_detector.get(),
                                     tick_timer.get())),
      dtmf_buffer(new DtmfBuffer(config.sample_rate_hz)),
      dtmf_tone_generator(new DtmfToneGenerator),
      packet_buffer(new PacketBuffer(config.max_packets_in_buffer, tick_timer.get())),
      red_payload_splitter(new RedPayloadSplitter),
      timestamp_scaler(new TimestampScaler(*decoder_database)),
      accelerate_factory(new AccelerateFactory),
      expand_factory(new ExpandFactory),
      preemptive_expand_factory(new PreemptiveExpandFactory) {}

NetEqImpl::Dependencies::~Dependencies() = default;

// Moving the smart pointers transfers ownership without relocating the objects, so the links made
// between components in Dependencies remain valid.
NetEqImpl::NetEqImpl(const NetEq::Config& config, Dependencies&& deps, bool create_components)
    : tick_timer_(std::move(deps.tick_timer)),
      buffer_level_filter_(std::move(deps.buffer_level_filter)),
      decoder_database_(std::move(deps.decoder_database)),
      delay_manager_(std::move(deps.delay_manager)),
      delay_peak_detector_(std::move(deps.delay_peak_detector)),
      dtmf_buffer_(std::move(deps.dtmf_buffer)),
      dtmf_tone_generator_(std::move(deps.dtmf_tone_generator)),
      packet_buffer_(std::move(deps.packet_buffer)),
      red_payload_splitter_(std::move(deps.red_payload_splitter)),
      timestamp_scaler_(std::move(deps.timestamp_scaler)),
      vad_(new PostDecodeVad()),
      expand_factory_(std::move(deps.expand_factory)),
      accelerate_factory_(std::move(deps.accelerate_factory)),
      preemptive_expand_factory_(std::move(deps.preemptive_expand_factory)),
      decoded_buffer_(new int16_t[decoded_buffer_length_]),
      background_noise_mode_(ToBackgroundNoiseMode(config.background_noise_mode)),
      playout_mode_(config.playout_mode),
      enable_fast_accelerate_(config.enable_fast_accelerate),
      force_accelerate_(config.force_accelerate),
      enable_muted_state_(config.enable_muted_state),
      clock_(Clock::GetRealTimeClock()),
      absorber_(new AudioJitterAbsorber(kAbsorberMaxLevel, kAbsorberMinLevel)),
      absorber_enabled_(CloudRtcExperienceConfig::CheckKey("enable_stream_jitter_opt", "true")) {
    // A placeholder start. The first packet initializes the counters again with its real sequence
    // number.
    rtcp_.Init(0);
    RTC_LOG(LS_INFO) << "NetEq config: " << config.ToString();
    const int fs = NormalizeSampleRate(config.sample_rate_hz);
    delay_manager_->SetMaximumDelay(config.max_delay_ms);
    fs_hz_ = fs;
    fs_mult_ = fs / 8000;
    last_output_sample_rate_hz_ = fs;
    // At 16000 Hz fs_mult_ is 2, so a 10 ms block is 10 * 8 * 2 = 160 samples. The initial frame
    // length is three blocks, 480 samples or 30 ms.
    output_size_samples_ = static_cast<size_t>(kOutputSizeMs * 8 * fs_mult_);
    decoder_frame_length_ = static_cast<size_t>(3 * output_size_samples_);
    WebRtcSpl_Init();
    if (create_components) {
        // Starts in mono. The first packet can change both rate and channel count once its decoder
        // is known.
        SetSampleRateAndChannels(fs, 1);
    }
    if (config.enable_post_decode_vad) {
        vad_->Enable();
    }
}

NetEqImpl::~NetEqImpl() = default;

// With the absorber on, this only stores the packet and returns kOK, so parse or payload type
// errors are not reported to the caller. The receive_timestamp argument is then unused, because a
// new one is computed at release. Without the absorber, any nonzero internal code becomes kFail.
int NetEqImpl::InsertPacket(const RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload,
                            uint32_t receive_timestamp) {
    rtc::CritScope lock(&crit_sect_);
    // The tracker is created when the first packet of a stream is processed, so there is none
    // before that.
    if (packet_tracker_) {
        packet_tracker_->InsertRecvPacket(rtp_header);
    }
    if (absorber_enabled_) {
        auto item = std::make_unique<AudioInsertedPacket>();
        item->header = rtp_header;
        item->packet = std::make_unique<Packet>();
        item->packet->timestamp = rtp_header.timestamp;
        item->packet->sequence_number = rtp_header.sequence_number;
        item->packet->payload_type = rtp_header.payload_type;
        // The payload is copied because the view refers to the caller's memory, while the item
        // stays in the absorber after this call returns.
        item->packet->payload.SetData(payload.data(), payload.size());
        item->arrival_time_ms = static_cast<uint64_t>(clock_->TimeInMilliseconds());
        absorber_->InsertPacket(std::move(item));
        return kOK;
    }
    return InsertPacketInternal(rtp_header, payload, nullptr, receive_timestamp, 0) == 0 ? kOK
                                                                                         : kFail;
}

void NetEqImpl::InsertEmptyPacket(const RTPHeader& rtp_header) {
    rtc::CritScope lock(&crit_sect_);
    if (absorber_enabled_) {
        // The item's packet stays null, which is how ReleaseAbsorbedPackets recognizes an empty
        // packet. Going through the absorber keeps it under the same release schedule as audio
        // packets.
        auto item = std::make_unique<AudioInsertedPacket>();
        item->header = rtp_header;
        item->arrival_time_ms = static_cast<uint64_t>(clock_->TimeInMilliseconds());
        absorber_->InsertPacket(std::move(item));
        return;
    }
    delay_manager_->RegisterEmptyPacket();
}

// Runs with crit_sect_ held. The audio comes either as a payload view or as an owned packet, and
// the packet wins if both are given. Returns 0 on success, otherwise a code for the failing step:
// 4 no payload, 15 RED, 2 unknown payload type, 11 or 12 DTMF, 1 buffer insertion. An error can
// come after stream state has already been updated.
int NetEqImpl::InsertPacketInternal(const RTPHeader& rtp_header,
                                    rtc::ArrayView<const uint8_t> payload,
                                    std::unique_ptr<Packet> packet, uint32_t receive_timestamp,
                                    uint64_t holding_delay_ms) {
    // Absorbed packets arrive with an empty view and their data in packet, so an empty view alone
    // is not an error.
    if (payload.empty() && !packet) {
        RTC_LOG(LS_ERROR) << "InsertPacketInternal"
                          << ": "
                          << "payload is empty";
        return 4;
    }
    PacketList packet_list;
    if (packet) {
        packet_list.push_back(packet->Clone());
    } else {
        // Appends a packet from the buffer's spares, which back() then refers to. The parsing loop
        // below hands it back through Recycle.
        packet_buffer_->TakeSpare(&packet_list);
        Packet& p = packet_list.back();
        p.timestamp = rtp_header.timestamp;
        p.sequence_number = rtp_header.sequence_number;
        p.payload_type = rtp_header.payload_type;
        p.payload.SetData(payload.data(), payload.size());
    }

    bool update_sample_rate_and_channels = false;
    // A first packet or a changed SSRC starts a new stream. The scaler must be reset before
    // ToInternal, or the new timestamps would be converted with the old stream's state.
    if (first_packet_ || rtp_header.ssrc != ssrc_) {
        update_sample_rate_and_channels = true;
        timestamp_scaler_->Reset();
    }
    const bool is_red = decoder_database_->IsRed(rtp_header.payload_type);
    // A RED packet carries blocks with payload types of their own, so its timestamps are converted
    // only after splitting.
    if (!is_red) {
        timestamp_scaler_->ToInternal(&packet_list);
    }
    uint32_t main_timestamp = packet_list.front().timestamp;
    uint16_t main_sequence_number = packet_list.front().sequence_number;
    uint8_t main_payload_type = packet_list.front().payload_type;

    if (update_sample_rate_and_channels) {
        rtcp_.Init(rtp_header.sequence_number);
        packet_buffer_->Flush();
        dtmf_buffer_->Flush();
        ssrc_ = rtp_header.ssrc;
        // The unsigned subtraction gives the jump modulo 2^32 and so survives wraparound: from
        // 0xFFFFFF00 to 0x00000100 it is 512. It must run before timestamp_ is overwritten on the
        // next line.
        sync_buffer_->IncreaseEndTimestamp(main_timestamp - timestamp_);
        timestamp_ = main_timestamp;
        packet_tracker_ = std::make_shared<AudioPacketTracking>(ssrc_, kTrackerReportLag,
                                                                kTrackerReportIntervalMs);
    }

    rtcp_.Update(rtp_header, receive_timestamp);

    if (nack_enabled_) {
        RTC_DCHECK(nack_);
        if (update_sample_rate_and_channels) {
            // The reset comes before the update, so the jump to a new stream's sequence numbers is
            // not taken for a run of lost packets.
            nack_->Reset();
        }
        nack_->UpdateLastReceivedPacket(rtp_header.sequence_number, rtp_header.timestamp);
    }

    if (is_red) {
        if (!red_payload_splitter_->SplitRed(&packet_list)) {
            return 15;
        }
        red_payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
    }
    if (decoder_database_->CheckPayloadTypes(packet_list) == DecoderDatabase::kDecoderNotFound) {
        return 2;
    }
    if (is_red) {
        // CheckRedPayloads may have removed every block, and the front() calls below need at least
        // one.
        if (packet_list.empty()) {
            return 15;
        }
        timestamp_scaler_->ToInternal(&packet_list);
        // From here on the main values describe the first block left after splitting, not the RED
        // wrapper.
        main_timestamp = packet_list.front().timestamp;
        main_sequence_number = packet_list.front().sequence_number;
        main_payload_type = packet_list.front().payload_type;
    }

    // Moves DTMF events into their own buffer and removes them from the list, so they are not
    // parsed as audio. Since erase returns the next element, the iterator advances only in the
    // other branch. A bad event ends the whole call, while events already inserted stay.
    for (auto it = packet_list.begin(); it != packet_list.end();) {
        if (!decoder_database_->IsDtmf(it->payload_type)) {
            ++it;
            continue;
        }
        DtmfEvent event;
        if (DtmfBuffer::ParseEvent(it->timestamp, it->payload.data(), it->payload.size(), &event) !=
            DtmfBuffer::kOK) {
            return 11;
        }
        if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK) {
            return 12;
        }
        it = packet_list.erase(it);
    }

    // Tells the decoder about the arrival while the payload is still in packet_list, as the loop
    // below recycles it. The list can be empty here when it held only DTMF events.
    if (!packet_list.empty() && !decoder_database_->IsComfortNoise(main_payload_type)) {
        AudioDecoder* decoder = decoder_database_->GetDecoder(main_payload_type);
        if (decoder) {
            const Packet& front = packet_list.front();
            decoder->IncomingPacket(front.payload.data(), front.payload.size(),
                                    front.sequence_number, front.timestamp, receive_timestamp);
        }
    }

    PacketList parsed_packet_list;
    // Turns each packet into the frames its decoder finds in it. One packet may yield several
    // entries or none, and a packet whose type has no decoder object is dropped.
    while (!packet_list.empty()) {
        Packet& p = packet_list.front();
        const DecoderDatabase::DecoderInfo* info =
            decoder_database_->GetDecoderInfo(p.payload_type);
        if (!info) {
            RTC_LOG(LS_WARNING) << "SplitAudio unknown payload type";
            return 2;
        }
        if (info->IsComfortNoise()) {
            // Comfort noise is not parsed into frames, so the list node moves over whole and its
            // payload is not copied.
            parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
            continue;
        }
        AudioDecoder* decoder = info->GetDecoder();
        if (decoder) {
            parse_results_.clear();
            decoder->ParsePayloadInto(
                rtc::ArrayView<const uint8_t>(p.payload.data(), p.payload.size()), p.timestamp,
                &parse_results_);
            for (AudioDecoder::ParseResult& result : parse_results_) {
                packet_buffer_->TakeSpare(&parsed_packet_list);
                Packet& out = parsed_packet_list.back();
                out.timestamp = result.timestamp;
                // Frames from one packet share its sequence number, payload type and RED level;
                // timestamp and codec priority come from the parser and tell them apart.
                out.sequence_number = p.sequence_number;
                out.payload_type = p.payload_type;
                out.priority.codec_level = result.priority;
                out.priority.red_level = p.priority.red_level;
                out.frame = std::move(result.frame);
            }
            parse_results_.clear();
        }
        // Must come last in the loop body, because p refers to this list node.
        packet_buffer_->Recycle(&packet_list, packet_list.begin());
    }

    // Taken before insertion so that the growth can be measured afterwards.
    const size_t number_of_primary_packets_before = packet_buffer_->NumPacketsInBuffer();
    const int ret = packet_buffer_->InsertPacketList(&parsed_packet_list, *decoder_database_,
                                                     &current_rtp_payload_type_,
                                                     &current_cng_rtp_payload_type_);
    // The buffer was emptied to make room, so playback continues from a break. It is treated like
    // a codec change, and the rate and channels are checked again below.
    if (ret == PacketBuffer::kFlushed) {
        new_codec_ = true;
        absorber_->ResetTimeStamp();
        update_sample_rate_and_channels = true;
    } else if (ret != PacketBuffer::kOK) {
        return 1;
    }

    if (first_packet_) {
        first_packet_ = false;
        new_codec_ = true;
    }

    // Looks at the next packet to be played, which need not be the one just inserted, as that is
    // what the output must match. Reconfiguration happens only when rate or channel count really
    // differs.
    if (update_sample_rate_and_channels && !packet_buffer_->Empty()) {
        const Packet* next_packet = packet_buffer_->PeekNextPacket();
        const DecoderDatabase::DecoderInfo* info =
            decoder_database_->GetDecoderInfo(next_packet->payload_type);
        if (info) {
            // Stays empty when no decoder object is available, and the present setup is then kept.
            // Comfort noise counts as mono.
            std::optional<size_t> channels;
            if (info->IsComfortNoise()) {
                channels = 1;
            } else if (AudioDecoder* decoder = info->GetDecoder()) {
                channels = decoder->Channels();
            }
            if (channels && (info->SampleRateHz() != fs_hz_ ||
                             std::max<size_t>(*channels, 1) != algorithm_buffer_->Channels())) {
                SetSampleRateAndChannels(info->SampleRateHz(), *channels);
            }
        }
        if (nack_enabled_) {
            // Runs after the possible reconfiguration, so the tracker gets the current fs_hz_.
            nack_->UpdateSampleRate(fs_hz_);
        }
    }

    const bool cng_or_dtmf = decoder_database_->IsComfortNoise(main_payload_type) ||
                             decoder_database_->IsDtmf(main_payload_type);
    delay_manager_->LastDecodedWasCngOrDtmf(cng_or_dtmf);
    // Any nonzero state skips the length and arrival statistics below. The value -1 also clears
    // the state and the interarrival count, so measuring starts afresh with a later packet.
    if (delay_manager_->last_pack_cng_or_dtmf() != 0) {
        if (delay_manager_->last_pack_cng_or_dtmf() == -1) {
            delay_manager_->set_last_pack_cng_or_dtmf(0);
            delay_manager_->ResetPacketIatCount();
        }
        return 0;
    }

    const size_t number_of_primary_packets_after = packet_buffer_->NumPacketsInBuffer();
    if (number_of_primary_packets_after > number_of_primary_packets_before) {
        // Estimates the audio carried by one RTP packet from the number of entries it added. Two
        // entries of 480 samples at 16000 Hz make 960 samples, or 60 ms. After a flush the count
        // may not have grown, and the old length is kept.
        const size_t packet_length_samples =
            (number_of_primary_packets_after - number_of_primary_packets_before) *
            decoder_frame_length_;
        if (packet_length_samples != decision_logic_->packet_length_samples()) {
            decision_logic_->set_packet_length_samples(packet_length_samples);
            const int length_ms =
                static_cast<int>(packet_length_samples * 1000 / static_cast<size_t>(fs_hz_));
            delay_manager_->SetPacketAudioLength(length_ms);
            absorber_->SetAudioPacketLengthMs(length_ms);
        }
    }
    // The signed difference orders timestamps across wraparound: 0x00000010 counts as 32 after
    // 0xFFFFFFF0. Packets older than timestamp_, and those arriving while a codec change is
    // pending, do not affect the delay estimate.
    if (static_cast<int32_t>(main_timestamp - timestamp_) >= 0 && !new_codec_) {
        delay_manager_->Update(main_sequence_number, main_timestamp, fs_hz_,
                               absorber_enabled_ ? holding_delay_ms : 0);
    }
    return 0;
}

// Moves due packets from the absorber into the packet buffer. GetAudio calls it once per output
// block with the lock held, so calls also serve as its clock.
void NetEqImpl::ReleaseAbsorbedPackets() {
    const int current_delay_ms = CurrentDelayMs();
    // Number of output blocks in one decoder frame. With 480 and 160 samples it is 3, so normal
    // release happens on every third call, about every 30 ms. When the frame is no longer than a
    // block, 2 is used.
    const int rounds = output_size_samples_ > 0 && decoder_frame_length_ > output_size_samples_
                           ? static_cast<int>(decoder_frame_length_ / output_size_samples_)
                           : 2;
    uint32_t next_timestamp = 0;
    if (packet_buffer_->NextTimestamp(&next_timestamp) != PacketBuffer::kOK) {
        next_timestamp = 0;
    }
    absorber_->CalculateIatLimitation();
    // When little audio is left, packets are requested on every call instead of waiting for the
    // round to come up.
    const bool fast = current_delay_ms < kFastReleaseDelayMs;
    AudioJitterAbsorber::ItemMap released;
    if (fast || absorber_release_round_ == 0) {
        absorber_->GetPacket(&released, fast, sync_buffer_->end_timestamp(), next_timestamp);
    }
    absorber_release_round_ = (absorber_release_round_ + 1) % rounds;
    for (auto& entry : released) {
        AudioInsertedPacket& item = *entry.second;
        if (!item.packet) {
            delay_manager_->RegisterEmptyPacket();
            continue;
        }
        const uint64_t now_ms = static_cast<uint64_t>(clock_->TimeInMilliseconds());
        // Keeping 26 bits of the clock lets the product fit in 32 bits: at 48 samples per ms the
        // largest value is 67108863 * 48 = 3221225424. The rate is read for each packet because
        // inserting the previous one may have changed it.
        const uint32_t receive_timestamp =
            static_cast<uint32_t>(now_ms & 0x3FFFFFFu) * static_cast<uint32_t>(SamplesPerMs());
        // The comparison prevents unsigned underflow when the clock has not advanced past the
        // arrival time.
        const uint64_t holding_delay_ms =
            now_ms > item.arrival_time_ms ? now_ms - item.arrival_time_ms : 0;
        // The result is ignored: a packet that fails here is dropped and the remaining ones are
        // still inserted.
        InsertPacketInternal(item.header, rtc::ArrayView<const uint8_t>(), std::move(item.packet),
                             receive_timestamp, holding_delay_ms);
    }
}

// Releases absorbed packets before producing the block, so they can already be used in it. If the
// block cannot be produced, the function returns before touching the labels and the remembered
// activity and rate.
int NetEqImpl::GetAudio(AudioFrame* audio_frame, bool* muted) {
    rtc::CritScope lock(&crit_sect_);
    if (!audio_frame || !muted) {
        return kFail;
    }
    if (absorber_enabled_) {
        ReleaseAbsorbedPackets();
    }
    if (GetAudioInternal(audio_frame, muted) != 0) {
        return kFail;
    }
    switch (LastOutputType()) {
        case kOutputNormal:
            audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
            audio_frame->vad_activity_ = AudioFrame::kVadActive;
            break;
        case kOutputPLC:
            audio_frame->speech_type_ = AudioFrame::kPLC;
            // Concealed audio has no voice decision of its own, so the previous block's value is
            // repeated.
            audio_frame->vad_activity_ = last_vad_activity_;
            break;
        case kOutputCNG:
            audio_frame->speech_type_ = AudioFrame::kCNG;
            audio_frame->vad_activity_ = AudioFrame::kVadPassive;
            break;
        case kOutputPLCtoCNG:
            audio_frame->speech_type_ = AudioFrame::kPLCCNG;
            audio_frame->vad_activity_ = AudioFrame::kVadPassive;
            break;
        case kOutputVADPassive:
            audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
            audio_frame->vad_activity_ = AudioFrame::kVadPassive;
            break;
    }
    // Overrides whatever the switch chose. The remembered value is stored after this, so
    // concealment right after VAD is enabled still reports unknown.
    if (!vad_->enabled()) {
        audio_frame->vad_activity_ = AudioFrame::kVadUnknown;
    }
    last_vad_activity_ = audio_frame->vad_activity_;
    last_output_sample_rate_hz_ = audio_frame->sample_rate_hz_;
    return kOK;
}

void NetEqImpl::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
    rtc::CritScope lock(&crit_sect_);
    // The database returns the payload types whose queued packets can no longer be used under the
    // new mapping, and those packets are discarded.
    for (int payload_type : decoder_database_->SetCodecs(codecs)) {
        packet_buffer_->DiscardPacketsWithPayloadType(static_cast<uint8_t>(payload_type));
    }
}

int NetEqImpl::RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                                   uint8_t rtp_payload_type) {
    rtc::CritScope lock(&crit_sect_);
    RTC_LOG(LS_VERBOSE) << "RegisterPayloadType " << static_cast<int>(rtp_payload_type) << " "
                        << static_cast<int>(codec);
    return decoder_database_->RegisterPayload(rtp_payload_type, codec, codec_name) ==
                   DecoderDatabase::kOK
               ? kOK
               : kFail;
}

int NetEqImpl::RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                       const std::string& codec_name, uint8_t rtp_payload_type) {
    rtc::CritScope lock(&crit_sect_);
    RTC_LOG(LS_VERBOSE) << "RegisterExternalDecoder " << static_cast<int>(rtp_payload_type) << " "
                        << static_cast<int>(codec);
    if (!decoder) {
        RTC_LOG(LS_ERROR) << "Cannot register external decoder with NULL pointer";
        return kFail;
    }
    return decoder_database_->InsertExternal(rtp_payload_type, codec, codec_name, decoder) ==
                   DecoderDatabase::kOK
               ? kOK
               : kFail;
}

bool NetEqImpl::RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) {
    rtc::CritScope lock(&crit_sect_);
    return decoder_database_->RegisterPayload(rtp_payload_type, audio_format) ==
           DecoderDatabase::kOK;
}

int NetEqImpl::RemovePayloadType(uint8_t rtp_payload_type) {
    rtc::CritScope lock(&crit_sect_);
    const int ret = decoder_database_->Remove(rtp_payload_type);
    // A type that was not registered also counts as success, so removal can be repeated. Queued
    // packets of that type are discarded in both cases.
    if (ret == DecoderDatabase::kOK || ret == DecoderDatabase::kDecoderNotFound) {
        packet_buffer_->DiscardPacketsWithPayloadType(rtp_payload_type);
        return kOK;
    }
    return kFail;
}

void NetEqImpl::RemoveAllPayloadTypes() {
    rtc::CritScope lock(&crit_sect_);
    decoder_database_->RemoveAll();
}

bool NetEqImpl::SetMinimumDelay(int delay_ms) {
    rtc::CritScope lock(&crit_sect_);
    if (delay_ms < 0 || delay_ms >= 10000) {
        return false;
    }
    return delay_manager_->SetMinimumDelay(delay_ms);
}

bool NetEqImpl::SetSyncDesiredDelay(int delay_ms) {
    rtc::CritScope lock(&crit_sect_);
    if (absorber_enabled_) {
        // Passes on the extra delay still needed: a wish of 200 ms with 80 ms buffered gives 120.
        // The value is negative when more is buffered than wanted. Without the absorber the call
        // has no effect and still returns true.
        absorber_->SetVideoDesiredDelayMs(delay_ms - CurrentDelayMs());
    }
    return true;
}

bool NetEqImpl::SetMaximumDelay(int delay_ms) {
    rtc::CritScope lock(&crit_sect_);
    if (delay_ms < 0 || delay_ms >= 10000) {
        return false;
    }
    return delay_manager_->SetMaximumDelay(delay_ms);
}

int NetEqImpl::LeastRequiredDelayMs() const {
    rtc::CritScope lock(&crit_sect_);
    return delay_manager_->least_required_delay_ms();
}

// The check stops the program on a rate that is not a whole number of kHz, since the truncated
// result would skew every delay computed from it.
int NetEqImpl::SamplesPerMs() const {
    RTC_CHECK_EQ(fs_hz_ % 1000, 0) << fs_hz_ << " is not evenly divisible by " << 1000;
    return fs_hz_ / 1000;
}

size_t NetEqImpl::SyncBufferSamplesLeft() const { return SamplesLeft(*sync_buffer_, *expand_); }

int NetEqImpl::TargetDelayMs() const {
    rtc::CritScope lock(&crit_sect_);
    // The target level counts packets in 1/256 steps, hence the shift by 8. A level of 512 is two
    // packets; with 480-sample frames that is 960 samples, or 60 ms at 16000 Hz. The 64-bit
    // product avoids overflow.
    const int64_t target = (static_cast<int64_t>(delay_manager_->TargetLevel()) *
                            static_cast<int64_t>(decoder_frame_length_)) >>
                           8;
    return static_cast<int>(target / SamplesPerMs());
}

int NetEqImpl::CurrentDelayMs() const {
    rtc::CritScope lock(&crit_sect_);
    // Without a rate SamplesPerMs would return 0, and the division below would be by zero.
    if (fs_hz_ == 0) {
        return 0;
    }
    // Counts audio still in packets plus decoded audio not yet played. For example 960 + 160
    // samples at 16000 Hz give 70 ms.
    const size_t delay_samples =
        packet_buffer_->NumSamplesInBuffer(decoder_frame_length_) + sync_buffer_->FutureLength();
    return static_cast<int>(delay_samples / static_cast<size_t>(SamplesPerMs()));
}

int NetEqImpl::FilteredCurrentDelayMs() const {
    rtc::CritScope lock(&crit_sect_);
    // Like CurrentDelayMs, but with the smoothed packet level, again in 1/256 steps. A level of
    // 384 is 1.5 frames, so 720 samples of 480-sample frames plus 160 decoded ones give 55 ms at
    // 16000 Hz.
    const int64_t delay_samples = static_cast<int64_t>(sync_buffer_->FutureLength()) +
                                  ((static_cast<int64_t>(decoder_frame_length_) *
                                    buffer_level_filter_->filtered_current_level()) >>
                                   8);
    return static_cast<int>(delay_samples / SamplesPerMs());
}

void NetEqImpl::SetPlayoutMode(NetEqPlayoutMode mode) {
    rtc::CritScope lock(&crit_sect_);
    // The decision logic is rebuilt only on a real change, so setting the same mode again does not
    // lose its state. The new mode is stored first, so that it is in place during the rebuild.
    if (mode != playout_mode_) {
        playout_mode_ = mode;
        CreateDecisionLogic();
    }
}

NetEqPlayoutMode NetEqImpl::PlayoutMode() const {
    rtc::CritScope lock(&crit_sect_);
    return playout_mode_;
}

int NetEqImpl::NetworkStatistics(NetEqNetworkStatistics* stats) {
    rtc::CritScope lock(&crit_sect_);
    RTC_DCHECK(stats);
    stats->ssrc = ssrc_;
    const size_t total_samples_in_buffers =
        packet_buffer_->NumSamplesInBuffer(decoder_frame_length_) + sync_buffer_->FutureLength();
    stats_.GetNetworkStatistics(fs_hz_, total_samples_in_buffers, decoder_frame_length_,
                                *delay_manager_, decision_logic_->packet_length_samples(), stats);
    return 0;
}

void NetEqImpl::GetRtcpStatistics(RtcpStatistics* stats) {
    rtc::CritScope lock(&crit_sect_);
    if (stats) {
        // The flag means "no reset": false starts a new reporting interval, true in the method
        // below leaves it running.
        rtcp_.GetStatistics(false, stats);
    }
}

void NetEqImpl::GetRtcpStatisticsNoReset(RtcpStatistics* stats) {
    rtc::CritScope lock(&crit_sect_);
    if (stats) {
        rtcp_.GetStatistics(true, stats);
    }
}

void NetEqImpl::EnableVad() {
    rtc::CritScope lock(&crit_sect_);
    vad_->Enable();
}

void NetEqImpl::DisableVad() {
    rtc::CritScope lock(&crit_sect_);
    vad_->Disable();
}

std::optional<uint32_t> NetEqImpl::GetPlayoutTimestamp() const {
    rtc::CritScope lock(&crit_sect_);
    if (first_packet_ || last_mode_ == kModeRfc3389Cng || last_mode_ == kModeCodecInternalCng) {
        return std::nullopt;
    }
    // playout_timestamp_ is on the engine's internal scale and is converted back to the sender's
    // RTP scale.
    return timestamp_scaler_->ToExternal(playout_timestamp_);
}

int NetEqImpl::last_output_sample_rate_hz() const {
    rtc::CritScope lock(&crit_sect_);
    return last_output_sample_rate_hz_;
}

// Checks the range before narrowing to eight bits; otherwise 256 would find the entry for 0 and -1
// the entry for 255. Returns null for an unknown type.
const DecoderDatabase::DecoderInfo* NetEqImpl::DecoderInfoFor(int payload_type) const {
    if (payload_type < 0 || payload_type > 255) {
        return nullptr;
    }
    return decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
}

std::optional<DecoderDescription> NetEqImpl::GetDecoder(int payload_type) const {
    rtc::CritScope lock(&crit_sect_);
    const DecoderDatabase::DecoderInfo* info = DecoderInfoFor(payload_type);
    if (!info) {
        return std::nullopt;
    }
    DecoderDescription description;
    description.pltype = payload_type;
    const std::string& name = info->get_name();
    // Leaves one byte for the terminator, so at most 31 characters are copied.
    const size_t n = std::min(name.size(), sizeof(description.plname) - 1);
    memcpy(description.plname, name.data(), n);
    description.plname[n] = '\0';
    description.plfreq = info->IsRed() ? 8000 : info->SampleRateHz();
    AudioDecoder* decoder = info->GetDecoder();
    description.channels = decoder ? decoder->Channels() : 1;
    return description;
}

std::optional<SdpAudioFormat> NetEqImpl::GetDecoderFormat(int payload_type) const {
    rtc::CritScope lock(&crit_sect_);
    const DecoderDatabase::DecoderInfo* info = DecoderInfoFor(payload_type);
    if (!info) {
        return std::nullopt;
    }
    return info->GetFormat();
}

void NetEqImpl::PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const {
    rtc::CritScope lock(&crit_sect_);
    packet_buffer_->BufferStat(current_num_packets, max_num_packets);
}

void NetEqImpl::EnableNack(size_t max_nack_list_size) {
    rtc::CritScope lock(&crit_sect_);
    if (max_nack_list_size == 0 || max_nack_list_size > NackTracker::kNackListSizeLimit) {
        RTC_LOG(LS_WARNING) << "EnableNack: list size " << max_nack_list_size << " out of range";
        return;
    }
    // An existing tracker is kept with its history and only its list size changes. A new one gets
    // the current sample rate at once, as no packet may arrive soon to set it.
    if (!nack_enabled_) {
        const int kNackThresholdPackets = 2;
        nack_.reset(NackTracker::Create(kNackThresholdPackets));
        nack_enabled_ = true;
        nack_->UpdateSampleRate(fs_hz_);
    }
    nack_->SetMaxNackListSize(max_nack_list_size);
}

void NetEqImpl::DisableNack() {
    rtc::CritScope lock(&crit_sect_);
    // Drops the collected history, so a later EnableNack starts with an empty tracker.
    nack_.reset();
    nack_enabled_ = false;
}

std::vector<uint16_t> NetEqImpl::GetNackList(int64_t round_trip_time_ms) const {
    rtc::CritScope lock(&crit_sect_);
    if (!nack_enabled_) {
        return std::vector<uint16_t>();
    }
    return nack_->GetNackList(round_trip_time_ms);
}

// Returns a copy, so the caller can read it after the lock is released.
std::vector<uint32_t> NetEqImpl::LastDecodedTimestamps() const {
    rtc::CritScope lock(&crit_sect_);
    return last_decoded_timestamps_;
}

int NetEqImpl::SyncBufferSizeMs() const {
    rtc::CritScope lock(&crit_sect_);
    // Counts only decoded audio; packets still waiting to be decoded are left out, unlike in
    // CurrentDelayMs.
    return static_cast<int>(sync_buffer_->FutureLength() / static_cast<size_t>(SamplesPerMs()));
}

}  // namespace webrtc
