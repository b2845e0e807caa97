/*
 * Holds a table from RTP payload type to codec entry, and remembers which type is active for
 * speech and which for comfort noise. An entry pairs a format with either a factory that can build
 * an owned decoder, or a decoder supplied by the caller. The decoder pointers are mutable, so
 * const calls may still create or drop decoders. The class has no lock of its own, so const access
 * from several threads needs one outside.
 */
#pragma once

// The payload types registered with the engine, each with its codec and a decoder made on
// first use.

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playout/codecs/audio_decoder.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/codecs/sdp_audio_format.h"
#include "playout/neteq/neteq_decoder_enum.h"
#include "playout/neteq/packet.h"

namespace webrtc {

// Being only forward declared here, this type is incomplete for the unique_ptr below, so the
// destructor of DecoderDatabase has to be defined where the full type is visible.
class ComfortNoiseDecoder;

class DecoderDatabase {
public:
    // Failures are negative and success is zero. The value -3 is not assigned.
    enum DatabaseReturnCodes {
        kOK = 0,
        kInvalidRtpPayloadType = -1,
        kCodecNotSupported = -2,
        kDecoderExists = -4,
        kDecoderNotFound = -5,
        kInvalidPointer = -6,
    };

    class DecoderInfo {
    public:
        DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoderFactory* factory,
                    const std::string& codec_name);
        DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoderFactory* factory);
        // The external decoder is not owned; null is a fatal check.
        DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoder* ext_dec,
                    const std::string& codec_name);
        // The unique_ptr member rules out copying, so an entry can only be moved into the map.
        DecoderInfo(DecoderInfo&&);
        ~DecoderInfo();

        // Made on first request; none for comfort noise, DTMF and RED entries.
        AudioDecoder* GetDecoder() const;
        // Frees only the owned decoder and leaves external_decoder_ alone. Pointers to the owned
        // decoder obtained earlier dangle afterwards.
        void DropDecoder() const { decoder_.reset(); }

        int SampleRateHz() const;
        const SdpAudioFormat& GetFormat() const { return audio_format_; }

        bool IsComfortNoise() const { return subtype_ == Subtype::kComfortNoise; }
        bool IsDtmf() const { return subtype_ == Subtype::kDtmf; }
        bool IsRed() const { return subtype_ == Subtype::kRed; }
        bool IsType(const char* name) const;
        bool IsType(const std::string& name) const;

        const std::string& get_name() const { return name_; }

    private:
        enum class Subtype : int8_t { kNormal, kComfortNoise, kDtmf, kRed };

        static Subtype SubtypeFromFormat(const SdpAudioFormat& format);

        std::string name_;
        SdpAudioFormat audio_format_;
        // A raw pointer, so the entry does not keep the factory alive by itself.
        AudioDecoderFactory* factory_;
        // Mutable because GetDecoder and DropDecoder are const, and GetDecoderInfo hands out
        // entries as pointers to const.
        mutable std::unique_ptr<AudioDecoder> decoder_;
        AudioDecoder* external_decoder_;
        std::optional<int> cng_sample_rate_hz_;
        Subtype subtype_;
    };

    explicit DecoderDatabase(const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);
    DecoderDatabase(const DecoderDatabase&) = delete;
    DecoderDatabase& operator=(const DecoderDatabase&) = delete;
    virtual ~DecoderDatabase();

    virtual bool Empty() const;
    virtual int Size() const;
    virtual void Reset();
    // Returns the payload types removed.
    virtual std::vector<int> SetCodecs(const std::map<int, SdpAudioFormat>& codecs);
    virtual int RegisterPayload(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                                const std::string& name);
    virtual int RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format);
    virtual int InsertExternal(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                               const std::string& codec_name, AudioDecoder* decoder);
    virtual int Remove(uint8_t rtp_payload_type);
    virtual void RemoveAll();
    virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
    virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
    virtual AudioDecoder* GetActiveDecoder() const;
    virtual int SetActiveCngDecoder(uint8_t rtp_payload_type);
    // None while no comfort-noise type is active; made on first request.
    virtual ComfortNoiseDecoder* GetActiveCngDecoder() const;
    int active_cng_decoder_type() const { return active_cng_decoder_type_; }

    AudioDecoder* GetDecoder(uint8_t rtp_payload_type) const;
    bool IsType(uint8_t rtp_payload_type, const char* name) const;
    bool IsType(uint8_t rtp_payload_type, const std::string& name) const;
    bool IsComfortNoise(uint8_t rtp_payload_type) const;
    bool IsDtmf(uint8_t rtp_payload_type) const;
    bool IsRed(uint8_t rtp_payload_type) const;
    // kDecoderNotFound at the first unregistered payload type.
    int CheckPayloadTypes(const PacketList& packet_list) const;

private:
    // Map nodes stay in place, so a pointer to one entry survives inserting or erasing others, but
    // not erasing that entry.
    std::map<uint8_t, DecoderInfo> decoders_;
    // Wider than the uint8_t key so that -1 can mean none without colliding with a payload type
    // from 0 to 255.
    int active_decoder_type_ = -1;
    int active_cng_decoder_type_ = -1;
    mutable std::unique_ptr<ComfortNoiseDecoder> active_cng_decoder_;
    const rtc::scoped_refptr<AudioDecoderFactory> decoder_factory_;
};

}  // namespace webrtc
