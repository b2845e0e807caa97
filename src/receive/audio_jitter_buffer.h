#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "media/rtp/rtp_packet.h"
#include "osal/osal.h"
#include "osal/wake_event.h"
#include "receive/audio_playout_delay.h"
#include "receive/audio_redundancy_reader.h"
#include "receive/neteq_wrapper.h"
#include "receive/playback_waiter.h"
#include "session/aes_dec.h"

class AVSync;

namespace vexqorm {
class EngineServiceContext;
class FrameSink;
}  // namespace vexqorm

namespace Plexa {

// The engine's minimum and maximum delay for a fixed configured delay, from the packets
// waiting in its buffer: the fuller the buffer, the lower the delay (at least 60 ms).
void AudioDelayFromLevel(int64_t configuredDelayMs, int32_t packetsWaiting, int32_t* minimumMs,
                         int32_t* maximumMs);

// A received packet waiting for decryption; owns the packet.
struct DecryptAudioFrame {
    std::unique_ptr<StreamFrameOpusRtpPacket> mPacket;
    // Stored, not used.
    int64_t mArrivalMs = 0;
    // Whether its payload is still to be decrypted.
    bool mWaiting = false;
};

// Receive side of one subscribed audio stream: removes the redundancy format, decrypts, feeds
// the playout engine, and runs "AJBThr", which pulls 10 ms PCM blocks at real-time pace and
// hands them to the frame sink. Fed from the subscribing participant's thread.
class AudioJitterBuffer : public AudioPlayoutDelay {
public:
    static constexpr int32_t kDecryptQueueLimit = 300;
    static constexpr int32_t kMaxPacketsInBuffer = 500;
    static constexpr int32_t kNackListSize = 20;
    static constexpr uint8_t kRedPayloadType = 127;
    // A G.722 stream, and an AAC one with this profile, count output timestamps at half rate.
    static constexpr int32_t kHalfRateAacProfile = 4;

    // None of the pointers is owned.
    AudioJitterBuffer(AVSync* sync, vexqorm::EngineServiceContext* ctx, vexqorm::FrameSink* sink,
                      uint32_t uid);
    virtual ~AudioJitterBuffer();
    AudioJitterBuffer(const AudioJitterBuffer&) = delete;
    AudioJitterBuffer& operator=(const AudioJitterBuffer&) = delete;

    // Taken at the next start: dynamic lets the video estimator drive the minimum delay,
    // otherwise delayMs is a fixed minimum; delayMs + 100 is always the engine's maximum. A
    // delay of 0 or below keeps the current one (500 ms unless configured).
    void Config(bool dynamic, int64_t delayMs, const std::string& msid);
    // codec: a brix::RtcpAppAudioCodecType; profile: the AAC profile.
    void SetCodecType(int32_t codec, int32_t profile);
    // The host's AAC decoder functions; the first set given in the process stays.
    static void SetAacd(void* create, void* decode, void* close);

    // Takes the packet (RTP bytes followed by the receive trailer) in every case. A sample
    // rate, channel count or codec other than the current one restarts the engine and the
    // render thread: packets go into the new engine at once, and a new render thread joins the
    // old one and destroys the old engine, as the feeding thread holds locks that the host's
    // calls take.
    void onOpusRtpFrame(uint32_t uid, StreamFrameOpusRtpPacket* packet, int32_t sampleRate,
                        int32_t channels, int64_t arrivalMs, int32_t clockRate);
    // The same with a packet the caller keeps and reuses: it is worked on in place and copied
    // only when it has to wait for its key.
    void onOpusRtpFrame(uint32_t uid, StreamFrameOpusRtpPacket& packet, int32_t sampleRate,
                        int32_t channels, int64_t arrivalMs, int32_t clockRate);
    void Start(int32_t sampleRate);
    // On the render thread itself (a host callback there) only asks the thread to end, as it
    // cannot join itself: the next Stop elsewhere, the destructor's at the latest, joins it and
    // destroys the engine.
    void Stop();
    // Once a packet was queued since the last call: runs the host's cipher over the packets
    // waiting for it, oldest first, until one fails (its key is not there yet); true when one
    // was decrypted. The host's cipher may call the library, so this runs with no lock held
    // that the host's calls take; one thread at a time.
    bool DecryptQueued() VEX_EXCLUDES(mDecryptLock);
    // Whether a packet was queued since DecryptQueued last ran.
    bool CipherDue() const;
    // Inserts the packets at the head of the decrypt queue that have nothing left to decrypt,
    // with the format and arrival of the last packet taken. On the feeding thread.
    void InsertDecrypted() VEX_EXCLUDES(mDecryptLock);

    // True once a redundancy packet arrived: audio NACKs are then of no use.
    bool DisableNack() const { return mRedSeen.load(); }
    // Unwrapped RTP timestamp of the last block delivered; 0 before the first.
    uint64_t GetLastOutputUts() const { return mLastOutputUts.load(); }

    // Tells `waiter` once a delivered block reaches the playback position `pts`, the block
    // pts the frame sink records for the video buffer's due rule; INT64_MAX asks for nothing.
    void NotifyAtPlayback(PlaybackWaiter* waiter, int64_t pts);

    // Neither waits for the engine, which may be running the host's decoder.
    void SetMinimumPlayoutDelay(int32_t ms) override;
    int32_t GetTargetDelayMs() override;

    // A statistics read taken under the caller's locks and made after it has released them, as
    // the engine's statistics wait for a decode under way: the engine, shared so that it stays
    // while the read runs, and the playout time skipped since the last read.
    struct PlayoutStatistics {
        std::shared_ptr<NetEQWrapper> engine;
        uint64_t skippedMs = 0;
        // False when no engine ran. The last owner destroys the engine, which closes the
        // host's decoder, so no library lock may be held while this is released.
        bool Read(webrtc::NetEqNetworkStatistics* stats) const;
    };
    // Restarts the skipped-time count.
    PlayoutStatistics TakeStatistics() VEX_EXCLUDES(mWrapperLock);
    // The playout engine's network statistics since the previous call (each call restarts
    // the engine's interval counters); false while no engine runs. Any thread holding no
    // library lock.
    bool NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) VEX_EXCLUDES(mWrapperLock);

    // Test-only: moves the render threads' clock forward by ms, as a thread held up that long
    // finds it; it does not wake a thread that waits for its next block.
    static void AdvanceRenderClockForTest(int64_t ms);

private:
    // The render thread's block clock.
    struct Schedule {
        int64_t delivered = 0;
        // Blocks that failed to decode or go out. Each still takes its slot, so a stream that
        // keeps failing is tried once a block instead of over and over.
        int64_t failed = 0;
        int64_t lastPts = 0;
        // Samples x 1000 of the last block, over its rate: the first block counts as 0.01 ms.
        int64_t blockLength = 480;
        int64_t rate = 48000;
        // Monotonic ms of the first backward block since the last delivery, or 0.
        int64_t backStepStart = 0;
    };

    // What a restart hands its new render thread: the thread and engine it replaces it with,
    // the format the new engine plays, and which restart it is.
    struct Restart {
        AudioJitterBuffer* self = nullptr;
        osal::thread old;
        std::shared_ptr<NetEQWrapper> engine;
        int32_t sampleRate = 0;
        int32_t channels = 0;
        uint64_t generation = 0;
    };

    static void* RenderThread(void* arg);
    static void* RestartThread(void* arg);
    // Ends the render loop, and keeps a restart under way from starting it again.
    void AskStop() VEX_EXCLUDES(mWrapperLock);
    // Stop's part on the render thread itself; false on any other thread.
    bool StopFromRenderThread();
    void Render();
    std::unique_ptr<NetEQWrapper> MakeEngine(int32_t sampleRate);
    // On the feeding thread: stops the render thread without waiting for it, feeds a new
    // engine from now on and starts a new render thread that takes over.
    void BeginRestart(int32_t sampleRate, int32_t channels) VEX_EXCLUDES(mWrapperLock);
    // On the new render thread, before it renders: joins the old one and puts the new engine
    // in its place.
    void FinishRestart(Restart& restart) VEX_EXCLUDES(mWrapperLock);
    // Returns false when the block went backwards and was not delivered. `frame` carries it to
    // the sink and is kept across blocks, as the sink hands back a buffer to fill next time.
    bool Deliver(const NetEQWrapper::AudoFrame& block, int64_t nowMs, Schedule* schedule,
                 StreamFramePcm* frame);

    // `owned` is `packet` itself when the caller gave it away, else null.
    void Accept(StreamFrameOpusRtpPacket& packet, std::unique_ptr<StreamFrameOpusRtpPacket> owned,
                int32_t sampleRate, int32_t channels, int64_t arrivalMs, int32_t clockRate);
    void InsertRedundancy(const StreamFrameOpusRtpPacket& packet, int32_t sampleRate,
                          int32_t channels, int32_t clockRate, uint32_t now);
    // 0, or the decryption result; a packet without a valid header is left for InsertPlain.
    int DecryptPayload(StreamFrameOpusRtpPacket& packet);
    // Inserts a packet with nothing left to decrypt, or drops it.
    void InsertPlain(StreamFrameOpusRtpPacket& packet, int32_t sampleRate, int32_t channels,
                     int64_t arrivalMs, int32_t clockRate);
    bool Insert(const uint8_t* rtp, int32_t length, int32_t sampleRate, int32_t channels,
                uint32_t arrivalMs);
    int32_t CodecWord() const;

    // The engine the render thread plays; shared with statistics reads under way.
    std::shared_ptr<NetEQWrapper> mWrapper;
    // Start and Stop on the feeding thread, and a restart's new render thread, replace mWrapper
    // under this lock, so a statistics reader on another thread never sees it go; the render
    // thread reads it without the lock, as nothing else replaces it while that thread runs.
    osal::mutex mWrapperLock;
    // The engine the feeding thread inserts into, on that thread only: mWrapper's, or during a
    // restart the one taking over.
    NetEQWrapper* mFeedEngine = nullptr;
    // The format of the last packet taken, on the feeding thread only; mSampleRate and
    // mChannels follow it for the render thread except while a restart is under way. The codec
    // word is the one mFeedEngine is fed with.
    int32_t mFeedRate = 48000;
    int32_t mFeedChannels = 1;
    int32_t mFeedCodec = 0;
    osal::thread mThread;
    std::atomic<bool> mStop;
    // Set by Stop, so a restart that ends after it does not start rendering again.
    bool mStopAsked VEX_GUARDED_BY(mWrapperLock) = false;
    // Restarts begun; only the last one's render thread renders.
    uint64_t mRestartsBegun VEX_GUARDED_BY(mWrapperLock) = 0;
    // From BeginRestart until the last one's render thread has its engine in place.
    std::atomic<bool> mRestarting{false};
    // The render thread sleeps on it until its next block is due; the first packet of a run
    // and Stop wake it.
    osal::WakeEvent mWake;
    // What NotifyAtPlayback asked for: the position and who is told once a block reaches it.
    std::atomic<int64_t> mPlaybackPts{INT64_MAX};
    std::atomic<PlaybackWaiter*> mPlaybackWaiter{nullptr};
    vexqorm::FrameSink* mSink;
    std::atomic<int32_t> mSampleRate;
    std::atomic<int32_t> mChannels;
    std::atomic<int32_t> mCodec;
    std::atomic<int32_t> mCodecProfile;
    AVSync* mSync;
    std::atomic<bool> mRedSeen;
    std::atomic<int64_t> mPacketsInserted;
    // Playout time passed over after stalls since the last statistics read.
    std::atomic<int64_t> mSkippedMs{0};
    const uint32_t mUid;
    // Only DecryptQueued touches a packet while it waits, and it does so without the lock.
    std::list<DecryptAudioFrame> mDecryptQueue VEX_GUARDED_BY(mDecryptLock);
    // The queue's length, and whether a packet was queued since DecryptQueued last ran: stored
    // under mDecryptLock with each change, read without it to skip the lock on every packet
    // and turn while the queue is empty. Relaxed is enough, as only the lock hands records
    // over: a read that races a change sees the queue as it was just before, as a lock taken
    // first would, and the caller's own locks and wake-ups order a change before the reads
    // that must see it.
    std::atomic<size_t> mDecryptQueueLength{0};
    std::atomic<bool> mCipherDue{false};
    // Nothing calls the host under it.
    osal::mutex mDecryptLock;
    const int32_t mDecryptQueueLimit;
    // The last packet's arrival and clock rate, for the packets InsertDecrypted inserts.
    int64_t mLastArrivalMs = 0;
    int32_t mLastClockRate = 0;
    vexqorm::EngineServiceContext* mContext;
    AesDec mCipher;
    std::atomic<uint64_t> mLastOutputUts;
    std::atomic<bool> mDynamic;
    std::atomic<int64_t> mDelayMs;
    std::string mStreamId;
    // The rebuilt primary packet of a redundancy packet, kept so it is not allocated each time.
    std::vector<uint8_t> mPrimaryScratch;
    AudioRedPayload mRedScratch;
};

}  // namespace Plexa
