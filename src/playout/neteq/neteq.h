/*
 * Declares the contract between the receive path and the playout engine. Callers register payload
 * types, push RTP packets with InsertPacket and pull decoded sound with GetAudio; the remaining
 * calls tune delay, report statistics or list packets to request again. Create hands out the
 * implementation behind the abstract class. Failures come back as return values.
 */
#pragma once

// The playout engine's public interface and configuration, as seen by the audio receive path.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playout/audio/audio_frame.h"
#include "playout/codecs/array_view.h"
#include "playout/codecs/audio_decoder.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/codecs/ref_counted_object.h"
#include "playout/codecs/sdp_audio_format.h"
#include "playout/neteq/neteq_decoder_enum.h"
#include "playout/neteq/network_statistics.h"
#include "playout/neteq/rtcp.h"
#include "playout/neteq/rtp_header.h"

namespace webrtc {

enum NetEqPlayoutMode {
    kPlayoutOn = 0,
    kPlayoutOff = 1,
    kPlayoutFax = 2,
    kPlayoutStreaming = 3,
};

// What GetDecoder reports about one registered payload type.
struct DecoderDescription {
    int pltype = 0;
    // NetEqImpl cuts longer names to 31 characters, so the last byte is always the terminator.
    char plname[32] = {};
    int plfreq = 0;
    // Reported as 1 when the payload type has no decoder object to ask.
    size_t channels = 0;
};

// One playout engine per received audio stream: RTP packets in, 10 ms PCM blocks out.
class NetEq {
public:
    struct Config {
        std::string ToString() const;

        // 8000, 16000, 32000 and 48000 are kept. 44100 becomes 48000 and other values become 8000.
        int sample_rate_hz = 16000;
        bool enable_post_decode_vad = false;
        // Sizes the packet buffer and is also given to the delay manager, so changing it affects
        // both.
        size_t max_packets_in_buffer = 50;
        int max_delay_ms = 2000;
        // A number outside the BackgroundNoiseMode range is replaced by kBgnOn.
        int background_noise_mode = 2;
        NetEqPlayoutMode playout_mode = kPlayoutOn;
        bool enable_fast_accelerate = false;
        bool force_accelerate = false;
        bool enable_muted_state = false;
    };

    enum ReturnCodes { kOK = 0, kFail = -1, kNotImplemented = -2 };

    // Returns a raw pointer that the caller must delete; the virtual destructor makes deletion
    // through this type valid.
    static NetEq* Create(const Config& config,
                         const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);

    virtual ~NetEq() = default;

    // 0 or -1.
    virtual int InsertPacket(const RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload,
                             uint32_t receive_timestamp) = 0;
    // Reports a packet without audio, so that delay estimation can account for it.
    virtual void InsertEmptyPacket(const RTPHeader& rtp_header) = 0;
    // Exactly one 10 ms block per call; 0 or -1.
    virtual int GetAudio(AudioFrame* audio_frame, bool* muted) = 0;

    virtual void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) = 0;
    virtual int RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                                    uint8_t rtp_payload_type) = 0;
    virtual int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                        const std::string& codec_name,
                                        uint8_t rtp_payload_type) = 0;
    virtual bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) = 0;
    virtual int RemovePayloadType(uint8_t rtp_payload_type) = 0;
    virtual void RemoveAllPayloadTypes() = 0;

    // NetEqImpl accepts 0 to 9999 ms and returns false outside that range.
    virtual bool SetMinimumDelay(int delay_ms) = 0;
    virtual bool SetSyncDesiredDelay(int delay_ms) = 0;
    virtual bool SetMaximumDelay(int delay_ms) = 0;
    virtual int LeastRequiredDelayMs() const = 0;
    virtual int SetTargetDelay() = 0;
    virtual int TargetDelayMs() const = 0;
    virtual int CurrentDelayMs() const = 0;
    virtual int FilteredCurrentDelayMs() const = 0;

    virtual void SetPlayoutMode(NetEqPlayoutMode mode) = 0;
    virtual NetEqPlayoutMode PlayoutMode() const = 0;

    virtual int NetworkStatistics(NetEqNetworkStatistics* stats) = 0;
    virtual void GetRtcpStatistics(RtcpStatistics* stats) = 0;
    // Reads the same counters as GetRtcpStatistics but leaves the reporting interval running.
    virtual void GetRtcpStatisticsNoReset(RtcpStatistics* stats) = 0;

    virtual void EnableVad() = 0;
    virtual void DisableVad() = 0;

    // None before the first packet and during comfort noise.
    virtual std::optional<uint32_t> GetPlayoutTimestamp() const = 0;
    virtual int last_output_sample_rate_hz() const = 0;
    virtual std::optional<DecoderDescription> GetDecoder(int payload_type) const = 0;
    virtual std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const = 0;

    virtual int SetTargetNumberOfChannels() = 0;
    virtual int SetTargetSampleRate() = 0;

    virtual void FlushBuffers() = 0;
    virtual void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const = 0;

    // A size of zero or one above the tracker's limit is ignored with a warning, leaving the
    // previous state in place.
    virtual void EnableNack(size_t max_nack_list_size) = 0;
    virtual void DisableNack() = 0;
    virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const = 0;

    virtual std::vector<uint32_t> LastDecodedTimestamps() const = 0;
    virtual int SyncBufferSizeMs() const = 0;

protected:
    NetEq() = default;
};

}  // namespace webrtc
