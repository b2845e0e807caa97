/*
 * Declares an engine that takes RTP packets in through the insert calls and gives audio out in 10
 * ms blocks through GetAudio. On the output side GetDecision picks an operation and takes packets
 * from the packet buffer, Decode turns them into samples in decoded_buffer_, a Do method works on
 * these, and the block is read from sync_buffer_. How one round ended is kept in last_mode_ and
 * steers the next. The state is shared between calls and guarded by one lock.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playout/audio/audio_multi_vector.h"
#include "playout/audio/sync_buffer.h"
#include "playout/base/clock.h"
#include "playout/base/critical_section.h"
#include "playout/base/tick_timer.h"
#include "playout/neteq/accelerate.h"
#include "playout/neteq/background_noise.h"
#include "playout/neteq/buffer_level_filter.h"
#include "playout/neteq/comfort_noise.h"
#include "playout/neteq/decision_logic.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/delay_manager.h"
#include "playout/neteq/delay_peak_detector.h"
#include "playout/neteq/dtmf_buffer.h"
#include "playout/neteq/dtmf_tone_generator.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/merge.h"
#include "playout/neteq/modes.h"
#include "playout/neteq/nack_tracker.h"
#include "playout/neteq/neteq.h"
#include "playout/neteq/normal.h"
#include "playout/neteq/packet.h"
#include "playout/neteq/packet_buffer.h"
#include "playout/neteq/post_decode_vad.h"
#include "playout/neteq/preemptive_expand.h"
#include "playout/neteq/random_vector.h"
#include "playout/neteq/red_payload_splitter.h"
#include "playout/neteq/rtcp.h"
#include "playout/neteq/statistics_calculator.h"
#include "playout/neteq/timestamp_scaler.h"

namespace webrtc {

// 8000, 16000, 32000 and 48000 stay; 44100 runs as 48000; anything else as 8000.
int NormalizeSampleRate(int fs_hz);

class NetEqImpl : public NetEq {
public:
    enum OutputType { kOutputNormal, kOutputPLC, kOutputCNG, kOutputPLCtoCNG, kOutputVADPassive };

    // Wrap-aware sequence-number order, oldest first.
    struct LessSeq {
        // Such an order is consistent only while the keys held together lie within half the 16-bit
        // range: 65535 comes before 0, but two numbers 32768 apart have no natural first.
        bool operator()(uint16_t a, uint16_t b) const;
    };

    // A packet waiting in the jitter absorber.
    struct AudioInsertedPacket {
        RTPHeader header;
        std::unique_ptr<Packet> packet;
        uint64_t arrival_time_ms = 0;
    };

    // Only declared here, so the constructor and destructor of NetEqImpl must be defined where the
    // full class is visible, as its unique_ptr requires.
    class AudioJitterAbsorber;
    class AudioPacketTracking;

    // Carries the components into the constructor as an rvalue, so that ownership can move to the
    // const members below. tick_timer is declared first and thus destroyed last, after components
    // that may keep a pointer to it.
    struct Dependencies {
        Dependencies(const NetEq::Config& config,
                     const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);
        ~Dependencies();

        std::unique_ptr<TickTimer> tick_timer;
        std::unique_ptr<BufferLevelFilter> buffer_level_filter;
        std::unique_ptr<DecoderDatabase> decoder_database;
        std::unique_ptr<DelayPeakDetector> delay_peak_detector;
        std::unique_ptr<DelayManager> delay_manager;
        std::unique_ptr<DtmfBuffer> dtmf_buffer;
        std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator;
        std::unique_ptr<PacketBuffer> packet_buffer;
        std::unique_ptr<RedPayloadSplitter> red_payload_splitter;
        std::unique_ptr<TimestampScaler> timestamp_scaler;
        std::unique_ptr<AccelerateFactory> accelerate_factory;
        std::unique_ptr<ExpandFactory> expand_factory;
        std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory;
    };

    NetEqImpl(const NetEq::Config& config, Dependencies&& deps, bool create_components = true);
    NetEqImpl(const NetEqImpl&) = delete;
    NetEqImpl& operator=(const NetEqImpl&) = delete;
    ~NetEqImpl() override;

    int InsertPacket(const RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload,
                     uint32_t receive_timestamp) override;
    void InsertEmptyPacket(const RTPHeader& rtp_header) override;
    int GetAudio(AudioFrame* audio_frame, bool* muted) override;

    void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
    int RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                            uint8_t rtp_payload_type) override;
    int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                const std::string& codec_name, uint8_t rtp_payload_type) override;
    bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) override;
    int RemovePayloadType(uint8_t rtp_payload_type) override;
    void RemoveAllPayloadTypes() override;

    bool SetMinimumDelay(int delay_ms) override;
    bool SetSyncDesiredDelay(int delay_ms) override;
    bool SetMaximumDelay(int delay_ms) override;
    int LeastRequiredDelayMs() const override;
    int SetTargetDelay() override { return kNotImplemented; }
    int TargetDelayMs() const override;
    int CurrentDelayMs() const override;
    int FilteredCurrentDelayMs() const override;

    void SetPlayoutMode(NetEqPlayoutMode mode) override;
    NetEqPlayoutMode PlayoutMode() const override;

    int NetworkStatistics(NetEqNetworkStatistics* stats) override;
    void GetRtcpStatistics(RtcpStatistics* stats) override;
    void GetRtcpStatisticsNoReset(RtcpStatistics* stats) override;

    void EnableVad() override;
    void DisableVad() override;

    std::optional<uint32_t> GetPlayoutTimestamp() const override;
    int last_output_sample_rate_hz() const override;
    std::optional<DecoderDescription> GetDecoder(int payload_type) const override;
    std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const override;

    int SetTargetNumberOfChannels() override { return kNotImplemented; }
    int SetTargetSampleRate() override { return kNotImplemented; }

    void FlushBuffers() override;
    void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const override;

    void EnableNack(size_t max_nack_list_size) override;
    void DisableNack() override;
    std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;

    std::vector<uint32_t> LastDecodedTimestamps() const override;
    int SyncBufferSizeMs() const override;

protected:
    static constexpr int kOutputSizeMs = 10;
    static constexpr size_t kMaxFrameSize = 5760;    // 120 ms at 48 kHz.
    // fs_mult_ is the rate divided by 8000. At 8 samples per ms, 8640 samples last 1080 ms; at
    // 48000 Hz the six-fold 51840 samples last just as long.
    static constexpr size_t kSyncBufferSize = 8640;  // Per fs_mult: 1080 ms.

    virtual void UpdatePlcComponents(int fs_hz, size_t channels) RTC_REQUIRES(crit_sect_);
    virtual void CreateDecisionLogic() RTC_REQUIRES(crit_sect_);

private:
    int InsertPacketInternal(const RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload,
                             std::unique_ptr<Packet> packet, uint32_t receive_timestamp,
                             uint64_t holding_delay_ms) RTC_REQUIRES(crit_sect_);
    void ReleaseAbsorbedPackets() RTC_REQUIRES(crit_sect_);
    // Returns 0 on success. Other codes include 3 for an unknown payload type, 8 and 9 for a
    // decoder failure with and without an error code of its own, 10 for an undefined operation, 13
    // for a block of the wrong size, 14 for too many decoded samples and 16 for a failed packet
    // extraction.
    int GetAudioInternal(AudioFrame* audio_frame, bool* muted) RTC_REQUIRES(crit_sect_);
    // Moves the packets to decode into packet_list, which stays empty when the operation works
    // from samples already decoded or makes its own. Nonzero means the round must stop.
    int GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                    bool* play_dtmf) RTC_REQUIRES(crit_sect_);
    // decoded_length counts samples over all channels together. A failed decode comes back as
    // length 0 with the operation changed to kExpand, so callers must read the operation again
    // afterwards.
    int Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
               AudioDecoder::SpeechType* speech_type) RTC_REQUIRES(crit_sect_);
    int DecodeCng(AudioDecoder* decoder, int* decoded_length, AudioDecoder::SpeechType* speech_type)
        RTC_REQUIRES(crit_sect_);
    int DecodeLoop(PacketList* packet_list, const Operations& operation, AudioDecoder* decoder,
                   int* decoded_length, AudioDecoder::SpeechType* speech_type)
        RTC_REQUIRES(crit_sect_);
    int ExtractPackets(size_t required_samples, PacketList* packet_list) RTC_REQUIRES(crit_sect_);
    OutputType LastOutputType() RTC_REQUIRES(crit_sect_);

    // The Do methods are called with algorithm_buffer_ freshly cleared, and what they leave there
    // is appended to sync_buffer_ when they return. Those with an int result end the round by
    // returning a negative value.
    void DoNormal(const int16_t* decoded_buffer, size_t decoded_length,
                  AudioDecoder::SpeechType speech_type, bool play_dtmf) RTC_REQUIRES(crit_sect_);
    void DoMerge(int16_t* decoded_buffer, size_t decoded_length,
                 AudioDecoder::SpeechType speech_type, bool play_dtmf) RTC_REQUIRES(crit_sect_);
    int DoExpand(bool play_dtmf) RTC_REQUIRES(crit_sect_);
    // Returns the samples per channel borrowed from the sync buffer; grows *decoded_length.
    size_t BorrowFromSyncBuffer(int16_t* decoded_buffer, size_t* decoded_length)
        RTC_REQUIRES(crit_sect_);
    void ReturnBorrowedSamples(size_t borrowed_samples_per_channel) RTC_REQUIRES(crit_sect_);
    void FinishTimeStretch(AudioDecoder::SpeechType speech_type, bool play_dtmf)
        RTC_REQUIRES(crit_sect_);
    int DoAccelerate(int16_t* decoded_buffer, size_t decoded_length,
                     AudioDecoder::SpeechType speech_type, bool play_dtmf, bool fast_accelerate,
                     bool force) RTC_REQUIRES(crit_sect_);
    int DoPreemptiveExpand(int16_t* decoded_buffer, size_t decoded_length,
                           AudioDecoder::SpeechType speech_type, bool play_dtmf)
        RTC_REQUIRES(crit_sect_);
    int DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) RTC_REQUIRES(crit_sect_);
    void DoCodecInternalCng(const int16_t* decoded_buffer, size_t decoded_length)
        RTC_REQUIRES(crit_sect_);
    int DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) RTC_REQUIRES(crit_sect_);
    void DoAlternativePlc(bool increase_timestamp) RTC_REQUIRES(crit_sect_);
    void DoAudioRepetition() RTC_REQUIRES(crit_sect_);
    int DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output) const
        RTC_REQUIRES(crit_sect_);
    void SetSampleRateAndChannels(int fs_hz, size_t channels) RTC_REQUIRES(crit_sect_);
    // Samples per ms at the current rate; fs is always a multiple of 1000.
    int SamplesPerMs() const RTC_REQUIRES(crit_sect_);
    // Null for payload types outside 0..255 or not registered.
    const DecoderDatabase::DecoderInfo* DecoderInfoFor(int payload_type) const
        RTC_REQUIRES(crit_sect_);
    size_t SyncBufferSamplesLeft() const RTC_REQUIRES(crit_sect_);

    // Methods marked RTC_REQUIRES expect the caller to hold this lock already; the public methods
    // carry no such mark.
    rtc::CriticalSection crit_sect_;
    // These pointers are fixed after construction, so only the objects behind them need the lock.
    // The timer is declared ahead of generated_noise_stopwatch_, which is built from it, because
    // members are destroyed in reverse order.
    const std::unique_ptr<TickTimer> tick_timer_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<BufferLevelFilter> buffer_level_filter_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<DecoderDatabase> decoder_database_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<DelayManager> delay_manager_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<DelayPeakDetector> delay_peak_detector_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<DtmfBuffer> dtmf_buffer_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<PacketBuffer> packet_buffer_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<RedPayloadSplitter> red_payload_splitter_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<TimestampScaler> timestamp_scaler_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<PostDecodeVad> vad_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<ExpandFactory> expand_factory_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<AccelerateFactory> accelerate_factory_ RTC_PT_GUARDED_BY(crit_sect_);
    const std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory_
        RTC_PT_GUARDED_BY(crit_sect_);

    // Unlike the const pointers above, this one and the others marked twice can be replaced, so
    // both pointer and object need the lock.
    std::unique_ptr<BackgroundNoise> background_noise_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<DecisionLogic> decision_logic_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    // Scratch space for one round. Its channel count also tells Decode whether a new decoder needs
    // a new setup.
    std::unique_ptr<AudioMultiVector> algorithm_buffer_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    // Holds played samples and samples still to come, split at next_index. end_timestamp belongs
    // to the end of the buffer, so the play position is end_timestamp minus the future length.
    std::unique_ptr<SyncBuffer> sync_buffer_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<Expand> expand_ RTC_GUARDED_BY(crit_sect_) RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<Normal> normal_ RTC_GUARDED_BY(crit_sect_) RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<Merge> merge_ RTC_GUARDED_BY(crit_sect_) RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<Accelerate> accelerate_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    std::unique_ptr<PreemptiveExpand> preemptive_expand_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    RandomVector random_vector_ RTC_GUARDED_BY(crit_sect_);
    std::unique_ptr<ComfortNoise> comfort_noise_ RTC_GUARDED_BY(crit_sect_)
        RTC_PT_GUARDED_BY(crit_sect_);
    Rtcp rtcp_ RTC_GUARDED_BY(crit_sect_);
    StatisticsCalculator stats_ RTC_GUARDED_BY(crit_sect_);
    int fs_hz_ RTC_GUARDED_BY(crit_sect_) = 0;
    // fs_hz_ divided by 8000, so 80 * fs_mult_ is 10 ms: a value of 6 at 48000 Hz gives 480
    // samples.
    int fs_mult_ RTC_GUARDED_BY(crit_sect_) = 0;
    int last_output_sample_rate_hz_ RTC_GUARDED_BY(crit_sect_) = 0;
    // One block in samples per channel, not the total over the channels.
    size_t output_size_samples_ RTC_GUARDED_BY(crit_sect_) = 0;
    // Samples per channel in the last frame that decoded to something. Stands in for packets of
    // unknown duration and for the time lost to a failed decode.
    size_t decoder_frame_length_ RTC_GUARDED_BY(crit_sect_) = 0;
    // GetDecision bases the next choice on this and LastOutputType derives the reported type from
    // it, so a failed decision overwrites it with kModeError.
    Modes last_mode_ RTC_GUARDED_BY(crit_sect_) = kModeNormal;
    std::unique_ptr<int16_t[]> mute_factor_array_ RTC_GUARDED_BY(crit_sect_);
    // Capacity in samples over all channels together, not in bytes.
    size_t decoded_buffer_length_ RTC_GUARDED_BY(crit_sect_) = kMaxFrameSize;
    std::unique_ptr<int16_t[]> decoded_buffer_ RTC_GUARDED_BY(crit_sect_);
    // Kept in the internal timestamp scale; timestamp_scaler_ converts it before it goes out in a
    // frame. It wraps at 32 bits, so compare it by signed difference.
    uint32_t playout_timestamp_ RTC_GUARDED_BY(crit_sect_) = 0;
    // While set, GetDecision does not discard packets by age, since the old end timestamp says
    // nothing about the new stream. It clears the flag after moving the timeline to the new packet
    // or tone event.
    bool new_codec_ RTC_GUARDED_BY(crit_sect_) = false;
    uint32_t timestamp_ RTC_GUARDED_BY(crit_sect_) = 0;
    // Set through the pointer given to decision_logic_ and cleared by Decode once the decoders
    // have been reset.
    bool reset_decoder_ RTC_GUARDED_BY(crit_sect_) = false;
    std::optional<uint8_t> current_rtp_payload_type_ RTC_GUARDED_BY(crit_sect_);
    std::optional<uint8_t> current_cng_rtp_payload_type_ RTC_GUARDED_BY(crit_sect_);
    uint32_t ssrc_ RTC_GUARDED_BY(crit_sect_) = 0;
    // While true there is no stream time to report, so frames go out with timestamp 0.
    bool first_packet_ RTC_GUARDED_BY(crit_sect_) = true;
    const BackgroundNoiseMode background_noise_mode_;
    NetEqPlayoutMode playout_mode_ RTC_GUARDED_BY(crit_sect_);
    const bool enable_fast_accelerate_;
    const bool force_accelerate_;
    const bool enable_muted_state_;
    std::unique_ptr<NackTracker> nack_ RTC_GUARDED_BY(crit_sect_) RTC_PT_GUARDED_BY(crit_sect_);
    bool nack_enabled_ RTC_GUARDED_BY(crit_sect_) = false;
    AudioFrame::VADActivity last_vad_activity_ RTC_GUARDED_BY(crit_sect_) = AudioFrame::kVadPassive;
    // Empty outside a comfort noise period. Decode does not add noise to the sync buffer's end
    // timestamp, so this tick count is what tells how much stream time the noise has covered.
    std::optional<TickTimer::Stopwatch> generated_noise_stopwatch_ RTC_GUARDED_BY(crit_sect_);
    std::vector<uint32_t> last_decoded_timestamps_ RTC_GUARDED_BY(crit_sect_);
    // Kept between inserts so parsing a packet reuses its room.
    std::vector<AudioDecoder::ParseResult> parse_results_ RTC_GUARDED_BY(crit_sect_);
    // The tracker and the absorber lock themselves; only the tracker's pointer changes after
    // construction.
    std::shared_ptr<AudioPacketTracking> packet_tracker_ RTC_GUARDED_BY(crit_sect_);
    Clock* const clock_;
    const std::unique_ptr<AudioJitterAbsorber> absorber_;
    // When false, decisions are made with 0 pending packets and the absorber is not asked.
    const bool absorber_enabled_;
    int absorber_release_round_ RTC_GUARDED_BY(crit_sect_) = 0;
};

}  // namespace webrtc
