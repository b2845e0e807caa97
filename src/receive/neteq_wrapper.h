#pragma once

// Adapter from the receive side to the playout engine.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "signalling/wire/media_params.h"

namespace webrtc {
class NetEq;
class RtpHeaderParser;
struct NetEqNetworkStatistics;
}  // namespace webrtc

namespace Plexa {

// The receive side's only door into the playout engine: whole RTP packets with the codec the
// session negotiated go in, 10 ms PCM blocks come out. A call holds the engine while it uses it,
// and GetAudio holds it while the host's decoder runs, which may call the library. The feeding
// thread holds locks that those calls take, so its calls never wait for the engine: a packet
// that finds it busy waits in an inbox, and the next holder puts it in first, in order.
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
        // The longest NACK list; 0 leaves NACK off. Set here, before any thread can hold the
        // engine, so the feeding thread that makes an engine never takes its lock.
        int32_t nack_list_size = 0;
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

    // 0 when the engine took the packet, or the inbox did while the engine was busy; -1
    // otherwise (the caller drops it, as the engine drops a packet from the inbox that it
    // refuses later). The codec word is a brix::RtcpAppAudioCodecType | profile << 16. The
    // decoder registered for a payload type stays, so one engine is fed one codec, channel count
    // and rate. Never waits for the engine.
    int InsertPacket(const uint8_t* rtp, int32_t length, int32_t sampleRate, int32_t channels,
                     uint32_t arrivalMs, int32_t codec) VEX_EXCLUDES(mInboxLock);
    // False when the engine produced no block; the record is then untouched.
    bool GetAudio(AudoFrame* frame, bool* muted) VEX_EXCLUDES(mInboxLock);

    // Never waits for the engine: a busy one takes the delay from its next holder (true then).
    bool SetMinimumDelay(int32_t ms) VEX_EXCLUDES(mInboxLock);
    bool SetMaximumDelay(int32_t ms) VEX_EXCLUDES(mInboxLock);
    // Never waits for the engine: a busy one answers its delay as of its last use.
    int32_t CurrentDelayMs() VEX_EXCLUDES(mInboxLock);
    void PacketBufferStatistics(int32_t* packetsWaiting, int32_t* capacity)
        VEX_EXCLUDES(mInboxLock);
    // The engine's network statistics since the previous call: the call restarts its
    // interval counters. Waits for the engine, so the caller holds no library lock.
    void NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) VEX_EXCLUDES(mInboxLock);
    // The host's AAC decoder functions, for decoders the engine makes from now on.
    void RegisterAacDecoder(void* create, void* decode, void* close);

private:
    // Not an osal lock: debug builds stop a host decoder call made under one, and the host's
    // decoder runs under this. Recursive, as a decoder that calls the library may come back.
    class VEX_CAPABILITY("mutex") EngineLock {
    public:
        void lock() VEX_ACQUIRE() { mLock.lock(); }
        bool try_lock() VEX_TRY_ACQUIRE(true) { return mLock.try_lock(); }
        void unlock() VEX_RELEASE() { mLock.unlock(); }

    private:
        std::recursive_mutex mLock;
    };

    // The engine, held until the end of the scope.
    class VEX_SCOPED_CAPABILITY Hold {
    public:
        explicit Hold(NetEQWrapper& wrapper) VEX_ACQUIRE(wrapper.mEngineLock);
        ~Hold() VEX_RELEASE();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        NetEQWrapper& mWrapper;
    };

    // A packet that came while the engine was busy, as InsertPacket was given it.
    struct Deferred {
        std::vector<uint8_t> rtp;
        int32_t sampleRate = 0;
        int32_t channels = 0;
        uint32_t arrivalMs = 0;
        int32_t codec = 0;
    };

    static constexpr int32_t kNoDelay = -1;

    // Each hold's start and end, the lock taken. The outermost hold first puts in what waited
    // for the engine: one inside it is a decoder's call back into the library, made while the
    // engine decodes.
    void Enter() VEX_REQUIRES(mEngineLock) VEX_EXCLUDES(mInboxLock);
    void Leave() VEX_REQUIRES(mEngineLock);
    int InsertNow(const uint8_t* rtp, int32_t length, int32_t sampleRate, int32_t channels,
                  uint32_t arrivalMs, int32_t codec) VEX_REQUIRES(mEngineLock);
    // Registers pt for the codec unless the engine already holds a decoder for it; the rate
    // receive timestamps are counted in, or 0 for a codec or rate the engine cannot play.
    int ReceiveRate(int pt, int32_t sampleRate, int32_t channels, int32_t codec)
        VEX_REQUIRES(mEngineLock);
    // True once the engine took a decoder for pt: it keeps the first one and ignores every
    // later registration, so a taken type is not offered again with each packet.
    bool Taken(int pt) const VEX_REQUIRES(mEngineLock) {
        return pt >= 0 && pt < 128 && mTaken[static_cast<size_t>(pt)];
    }
    void NoteRegistration(int pt, bool accepted) VEX_REQUIRES(mEngineLock);

    EngineLock mEngineLock;
    std::unique_ptr<webrtc::NetEq> mNetEq VEX_PT_GUARDED_BY(mEngineLock);
    std::unique_ptr<webrtc::RtpHeaderParser> mParser VEX_PT_GUARDED_BY(mEngineLock);
    std::bitset<128> mTaken VEX_GUARDED_BY(mEngineLock);
    int mHolds VEX_GUARDED_BY(mEngineLock) = 0;
    // The inbox taken out by the holder that puts it in, kept for its capacity.
    std::vector<Deferred> mTaking VEX_GUARDED_BY(mEngineLock);
    // Never held while the engine runs.
    osal::mutex mInboxLock;
    std::vector<Deferred> mInbox VEX_GUARDED_BY(mInboxLock);
    // As many packets as the engine's buffer holds.
    const size_t mInboxCapacity;
    // Whether the inbox holds a packet: stored under mInboxLock, read without it by every hold
    // to skip the lock while the inbox is empty.
    std::atomic<bool> mInboxWaiting{false};
    // A minimum delay given while the engine was busy, or kNoDelay.
    std::atomic<int32_t> mPendingMinimumDelay{kNoDelay};
    std::atomic<int32_t> mLastDelayMs{0};
};

}  // namespace Plexa
