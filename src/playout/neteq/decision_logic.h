/*
 * Picks the operation that produces the next output block. A caller passes GetDecision the sync
 * buffer, the next packet and the previous mode, and gets back one Operations value, plus a
 * decoder reset flag through a pointer. DecisionLogic holds the state that lasts between blocks,
 * such as the comfort-noise state and the time-scaling countdown, and leaves the mode-specific
 * choice to GetDecisionSpecialized. DecisionLogicNormal splits that choice by whether the expected
 * packet, a later one or none is at hand, while DecisionLogicFax fills gaps by its own rule.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "playout/audio/sync_buffer.h"
#include "playout/base/tick_timer.h"
#include "playout/neteq/buffer_level_filter.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/delay_manager.h"
#include "playout/neteq/expand.h"
#include "playout/neteq/modes.h"
#include "playout/neteq/packet.h"
#include "playout/neteq/packet_buffer.h"

namespace webrtc {

// The engine's decision for one output block.
enum Operations {
    // Lies outside the run that starts at 0, so it cannot collide with a real operation.
    kUndefined = -1,
    kNormal = 0,
    // Values count up from kNormal, so kMerge is 1 and kExpand is 2; an entry inserted in the
    // middle shifts all those after it.
    kMerge,
    kExpand,
    kAccelerate,
    kFastAccelerate,
    kPreemptiveExpand,
    kRfc3389Cng,
    kRfc3389CngNoPacket,
    kCodecInternalCng,
    kDtmf,
    kAlternativePlc,
    kAlternativePlcIncreaseTimestamp,
    kAudioRepetition,
    kAudioRepetitionIncreaseTimestamp,
};

// Future samples of the sync buffer beyond the expand's overlap look-ahead.
size_t SamplesLeft(const SyncBuffer& sync_buffer, const Expand& expand);

// Bounds how long comfort noise waits for a packet that is already buffered.
class CngDurationControl {
public:
    // There is no default constructor, so whoever builds this must say whether the limit applies.
    explicit CngDurationControl(bool enabled) : enabled_(enabled) {}

    // Progress is recorded here alone; the query below is const and can be repeated without moving
    // the count.
    void Update(uint32_t target_timestamp, uint32_t available_timestamp, uint32_t samples);
    bool HasGeneratedEnoughSamples(uint32_t target_timestamp, uint32_t available_timestamp) const;

private:
    bool enabled_;
    uint32_t target_timestamp_ = 0;
    uint32_t available_timestamp_ = 0;
    uint32_t generated_samples_ = 0;
};

// Abstract because of GetDecisionSpecialized, so instances are made as one of the subclasses. The
// virtual destructor lets them be deleted through this type.
class DecisionLogic {
public:
    enum CngState { kCngOff = 0, kCngRfc3389On, kCngInternalOn };

    // None for an unknown playout mode.
    static DecisionLogic* Create(int fs_hz, size_t output_size_samples, int playout_mode,
                                 DecoderDatabase* decoder_database,
                                 const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                                 BufferLevelFilter* buffer_level_filter,
                                 const TickTimer* tick_timer, bool absorber_enabled);

    DecisionLogic(int fs_hz, size_t output_size_samples, int playout_mode,
                  DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                  DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                  const TickTimer* tick_timer, bool absorber_enabled);
    // A copy would steer the same delay manager and level filter through the shared pointers, so
    // copying is ruled out.
    DecisionLogic(const DecisionLogic&) = delete;
    DecisionLogic& operator=(const DecisionLogic&) = delete;
    virtual ~DecisionLogic();

    void SoftReset();
    void SetSampleRate(int fs_hz, size_t output_size_samples);

    // Not virtual: subclasses shape the result through GetDecisionSpecialized. That hook has no
    // backlog parameter, so a subclass that needs the backlog has absorber_backlog_ to read.
    Operations GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                           size_t decoder_frame_length, const Packet* next_packet, Modes prev_mode,
                           bool play_dtmf, size_t generated_noise_samples, bool* reset_decoder,
                           uint64_t absorber_backlog);

    // Has a base implementation, unlike the pure hook below; neither subclass here replaces it.
    virtual void ExpandDecision(Operations operation);

    CngState cng_state() const { return cng_state_; }
    // The setters here store the value unchecked, so the caller is responsible for keeping it
    // consistent with the audio actually produced.
    void set_cng_state(CngState value) { cng_state_ = value; }
    size_t noise_fast_forward() const { return noise_fast_forward_; }
    size_t packet_length_samples() const { return packet_length_samples_; }
    void set_packet_length_samples(size_t value) { packet_length_samples_ = value; }
    int sample_memory() const { return sample_memory_; }
    void set_sample_memory(int value) { sample_memory_ = value; }
    bool prev_time_scale() const { return prev_time_scale_; }
    void set_prev_time_scale(bool value) { prev_time_scale_ = value; }

protected:
    static constexpr int kMinTimescaleInterval = 5;
    static constexpr int kReinitAfterExpands = 100;
    static constexpr int kMaxWaitForPacket = 10;

    virtual Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                              size_t decoder_frame_length, const Packet* packet,
                                              Modes prev_mode, bool play_dtmf, bool* reset_decoder,
                                              size_t generated_noise_samples) = 0;

    // A missing countdown counts as finished, so time scaling is allowed until one is installed,
    // then blocked until that one runs out. The null test has to come first.
    bool TimescaleAllowed() const {
        return !timescale_countdown_ || timescale_countdown_->Finished();
    }

    DecoderDatabase* decoder_database_;
    // Held by reference, so the packet buffer must outlive this object.
    const PacketBuffer& packet_buffer_;
    DelayManager* delay_manager_;
    BufferLevelFilter* buffer_level_filter_;
    const TickTimer* tick_timer_;
    int fs_mult_ = 0;
    size_t output_size_samples_ = 0;
    CngState cng_state_ = kCngOff;
    size_t noise_fast_forward_ = 0;
    size_t packet_length_samples_ = 0;
    int sample_memory_ = 0;
    bool prev_time_scale_ = false;
    // Owned here; assigning a new countdown destroys the old one and restarts the wait.
    std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
    int num_consecutive_expands_ = 0;
    // Const, as is the absorber flag: changing either means building a new object.
    const int playout_mode_;
    const bool absorber_enabled_;
    CngDurationControl cng_duration_control_;
    uint64_t absorber_backlog_ = 0;

private:
    // Private, so subclasses cannot run the filter a second time for the same block.
    void FilterBufferLevel(size_t buffer_size_samples, Modes prev_mode);
};

// Normal and streaming playout.
class DecisionLogicNormal : public DecisionLogic {
public:
    using DecisionLogic::DecisionLogic;
    ~DecisionLogicNormal() override;

protected:
    Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                      size_t decoder_frame_length, const Packet* packet,
                                      Modes prev_mode, bool play_dtmf, bool* reset_decoder,
                                      size_t generated_noise_samples) override;

    // These three handlers are virtual, so a further subclass can replace one case and keep the
    // others.
    virtual Operations FuturePacketAvailable(const SyncBuffer& sync_buffer, const Expand& expand,
                                             size_t decoder_frame_length, Modes prev_mode,
                                             uint32_t target_timestamp,
                                             uint32_t available_timestamp, bool play_dtmf,
                                             size_t generated_noise_samples);
    virtual Operations ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf);
    virtual Operations NoPacket(bool play_dtmf);

private:
    Operations CngOperation(Modes prev_mode, uint32_t target_timestamp,
                            uint32_t available_timestamp, size_t generated_noise_samples);
    // Const and private: it only reads state, and an override of a handler in a further subclass
    // cannot call it.
    bool EarlyOutCngStates() const;
};

// Alternative concealment and audio repetition.
class DecisionLogicFax : public DecisionLogic {
public:
    using DecisionLogic::DecisionLogic;
    ~DecisionLogicFax() override;

protected:
    // This class derives from DecisionLogic directly, so none of the packet handlers of
    // DecisionLogicNormal apply here.
    Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                      size_t decoder_frame_length, const Packet* packet,
                                      Modes prev_mode, bool play_dtmf, bool* reset_decoder,
                                      size_t generated_noise_samples) override;

private:
    // What plays when no packet can be decoded now; with a future packet waiting, the
    // timestamp moves on.
    Operations FillWithoutPacket(bool increase_timestamp) const;
};

}  // namespace webrtc
