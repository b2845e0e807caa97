#pragma once

// Adapter from the receive side to the playout engine.

#include <bitset>
#include <cstdint>
#include <memory>

#include "signalling/wire/media_params.h"

namespace webrtc {
class NetEq;
class RtpHeaderParser;
struct NetEqNetworkStatistics;
}  // namespace webrtc

namespace Plexa {

// The receive side's only door into the playout engine: whole RTP packets with the codec the
// session negotiated go in, 10 ms PCM blocks come out. No lock of its own: every engine call
// takes the engine's lock.
class NetEQWrapper {
public:
    struct Config {
        int32_t sample_rate_hz = 16000;
        bool enable_post_decode_vad = false;
        int32_t max_packets_in_buffer = 50;
        int32_t max_delay_ms = 2000;
        int32_t background_noise_mode = 2;
        int32_t playout_mode = 0;
        bool enable_fast_accelerate = false;
        bool force_accelerate = false;
        bool enable_muted_state = false;
    };

    // One output block.
    struct AudoFrame {
        // The caller's buffer.
        uint8_t* data = nullptr;
        // In: the buffer's capacity in bytes; out: the bytes written.
        int32_t length = 0;
        int32_t sample_rate = 0;
        int32_t channels = 0;
        int32_t samples_per_channel = 0;
        // RTP timestamp of the block's first sample, in the engine's sample units.
        uint32_t timestamp = 0;
    };

    explicit NetEQWrapper(const Config& config);
    virtual ~NetEQWrapper();
    NetEQWrapper(const NetEQWrapper&) = delete;
    NetEQWrapper& operator=(const NetEQWrapper&) = delete;

    // 0 when the engine took the packet, -1 otherwise (the caller drops it). The codec word is
    // a brix::RtcpAppAudioCodecType | profile << 16. The decoder registered for a payload type
    // stays, so one engine is fed one codec, channel count and rate.
    int InsertPacket(const uint8_t* rtp, int32_t length, int32_t sampleRate, int32_t channels,
                     uint32_t arrivalMs, int32_t codec);
    // False when the engine produced no block; the record is then untouched.
    bool GetAudio(AudoFrame* frame, bool* muted);

    void EnableNack(int32_t maxListSize);
    bool SetMinimumDelay(int32_t ms);
    bool SetMaximumDelay(int32_t ms);
    int32_t CurrentDelayMs();
    void PacketBufferStatistics(int32_t* packetsWaiting, int32_t* capacity);
    // The engine's network statistics since the previous call: the call restarts its
    // interval counters.
    void NetworkStatistics(webrtc::NetEqNetworkStatistics* stats);
    // The host's AAC decoder functions, for decoders the engine makes from now on.
    void RegisterAacDecoder(void* create, void* decode, void* close);

private:
    // Registers pt for the codec unless the engine already holds a decoder for it; the rate
    // receive timestamps are counted in, or 0 for a codec or rate the engine cannot play.
    int ReceiveRate(int pt, int32_t sampleRate, int32_t channels, int32_t codec);
    // True once the engine took a decoder for pt: it keeps the first one and ignores every
    // later registration, so a taken type is not offered again with each packet.
    bool Taken(int pt) const { return pt >= 0 && pt < 128 && mTaken[static_cast<size_t>(pt)]; }
    void NoteRegistration(int pt, bool accepted);

    std::unique_ptr<webrtc::NetEq> mNetEq;
    std::unique_ptr<webrtc::RtpHeaderParser> mParser;
    std::bitset<128> mTaken;
};

}  // namespace Plexa
