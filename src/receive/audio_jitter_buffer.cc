/*
 * Turns RTP audio packets into PCM blocks paced for a sink. Accept unpacks redundancy, queues
 * encrypted packets and whatever follows them, and feeds the playout engine; a render thread pulls
 * blocks out on a steady-clock schedule, and Deliver stamps them and hands them on. The feeding
 * side reaches the engine through mFeedEngine without a lock, while mWrapper holds it for the
 * render thread and statistics. On a format change a new thread joins the old one, installs the
 * new engine and renders from then on. Encrypted packets move on only after DecryptQueued has run.
 */
#include "receive/audio_jitter_buffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "media/frames/stream_frame.h"
#include "media/rtcp/byte_io.h"
#include "playout/neteq/network_statistics.h"
#include "receive/audio_redundancy_reader.h"
#include "receive/avsync_flag.h"
#include "session/av_sync.h"
#include "session/frame_sink.h"

namespace Plexa {

namespace {

using vexqorm::EngineService;

constexpr int kFixedHeaderSize = 12;
// The redundancy header gives a block's length in 10 bits, so no redundant block is longer.
constexpr int kMaxRedBlockLength = 1023;
// Room for 1920 samples of 16 bits: 10 ms at 48 kHz in up to four channels.
constexpr int kPcmBufferBytes = 3840;
constexpr int64_t kBackStepLimitMs = 2000;
// The playout engine puts out 10 ms per block.
constexpr int64_t kEngineBlockMs = 10;
// Before the first packet the thread waits for it; this only bounds one wait.
constexpr std::chrono::hours kIdleWait{24};
constexpr int64_t kJitterReportBlocks = 40;
// A thread this late was held up (a frozen process, a host that kept a block), not woken a
// little late: paying its blocks out at once would hand the host the whole stall as delay.
constexpr int64_t kStallMs = 500;
constexpr uint64_t kPacketReportInterval = 100;

// The buffer whose render thread this is.
thread_local const AudioJitterBuffer* tRendering = nullptr;

// Audio packets seen by every buffer of the process.
std::atomic<uint64_t> gAudioPacketCount{0};

// The host's AAC decoder entry points, shared by the buffers of the process. The lock keeps the
// three together, so an engine is not given half of a registration.
struct AacFuncs {
    osal::mutex lock;
    void* create VEX_GUARDED_BY(lock) = nullptr;
    void* decode VEX_GUARDED_BY(lock) = nullptr;
    void* close VEX_GUARDED_BY(lock) = nullptr;
};

AacFuncs& HostAac() {
    static AacFuncs funcs;
    return funcs;
}

std::atomic<int64_t> gRenderClockOffsetMs{0};

// The render schedule must not follow steps of the wall clock.
int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           gRenderClockOffsetMs.load(std::memory_order_relaxed);
}

// Takes the offset off again that MonotonicMs added, so a wait ends at the real clock's time: with
// an offset of 5000, schedule time 12000 is steady time 7000.
std::chrono::steady_clock::time_point SteadyAt(int64_t ms) {
    return std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(ms - gRenderClockOffsetMs.load(std::memory_order_relaxed)));
}

// value x rate / clock, multiplied first so a rate below the clock keeps its precision.
uint32_t ScaleTimestamp(int64_t value, int32_t rate, int32_t clock) {
    // Without a usable clock rate the value passes unscaled. Otherwise 960 ticks at 48000 become
    // 320 at 16000; dividing first would give 0. The cut to 32 bits is the normal wrap of an RTP
    // timestamp.
    if (clock <= 0 || clock == rate) {
        return static_cast<uint32_t>(value);
    }
    return static_cast<uint32_t>(value * rate / clock);
}

// The unwrapped sequence number and timestamp the participant stores behind the RTP bytes.
bool ReadTrailer(const StreamFrameOpusRtpPacket& packet, uint64_t* seq, uint64_t* ts) {
    // The padded length has to cover the trailer as well, or the copies below would read past the
    // packet. On false neither output is written, so callers set their own fallback.
    if (packet.GetBuffer() == nullptr ||
        packet.GetPaddedLength() < packet.GetLength() + kRtpPacketTrailerSize) {
        return false;
    }
    const uint8_t* trailer = packet.GetBuffer() + packet.GetLength();
    std::memcpy(seq, trailer, sizeof(*seq));
    std::memcpy(ts, trailer + sizeof(*seq), sizeof(*ts));
    return true;
}

}  // namespace

// Maps the number of waiting packets to delay bounds along a falling S-curve counted in 20 ms
// frames. For 500 ms f is 25, mid 125, base 14 and m 11: an empty buffer gives a minimum of 499 ms
// and a maximum of 598, 125 waiting packets give 280 and 336, and a fuller buffer goes down
// towards 60.
void AudioDelayFromLevel(int64_t configuredDelayMs, int32_t packetsWaiting, int32_t* minimumMs,
                         int32_t* maximumMs) {
    const int64_t f = configuredDelayMs / 20;
    const int64_t lo = 3;
    const int64_t hi = f + 200;
    const int64_t mid = (f + hi) / 2;
    const int64_t base = (f + lo) / 2;
    const int64_t m = (f - lo) / 2;
    const float t = 10.0f / static_cast<float>(hi - f) * static_cast<float>(packetsWaiting - mid);
    float u = -2.0f * static_cast<float>(m) / (1.0f + std::exp(-t)) + static_cast<float>(m) +
              static_cast<float>(base);
    // Three frames, or 60 ms, is the floor; a configured delay below that ends up here at any
    // level.
    u = std::max(u, 3.0f);
    *minimumMs = static_cast<int32_t>(20.0f * u);
    *maximumMs = static_cast<int32_t>(static_cast<float>(*minimumMs) * 1.2f);
}

AudioJitterBuffer::AudioJitterBuffer(AVSync* sync, vexqorm::EngineServiceContext* ctx,
                                     vexqorm::FrameSink* sink, uint32_t uid)
    : mStop(true),
      mSink(sink),
      mSampleRate(48000),
      mChannels(1),
      mCodec(0),
      mCodecProfile(0),
      mSync(sync),
      mRedSeen(false),
      mPacketsInserted(0),
      mUid(uid),
      mDecryptQueueLimit(kDecryptQueueLimit),
      mContext(ctx),
      mCipher(ctx),
      mLastOutputUts(0),
      mDynamic(true),
      mDelayMs(500),
      mStreamId("lur audio") {
    // Deliver may have cleared this shared flag for an earlier stream, so a new buffer switches it
    // back on.
    gAvsyncEnable.store(1);
}

AudioJitterBuffer::~AudioJitterBuffer() { Stop(); }

// In dynamic mode a running engine keeps the bounds it was built with and a new delay reaches the
// next engine; in fixed mode the render loop reads it on its next round.
void AudioJitterBuffer::Config(bool dynamic, int64_t delayMs, const std::string& msid) {
    mDynamic.store(dynamic);
    // -1 is the settings' "none set": the engine then keeps its usual bounds.
    if (delayMs > 0) {
        mDelayMs.store(delayMs);
    }
    mStreamId = msid;
}

// Nothing restarts here: Accept compares the codec word on the next packet and swaps the engine if
// it has changed.
void AudioJitterBuffer::SetCodecType(int32_t codec, int32_t profile) {
    mCodec.store(codec);
    mCodecProfile.store(profile);
}

void AudioJitterBuffer::SetAacd(void* create, void* decode, void* close) {
    AacFuncs& funcs = HostAac();
    osal::lock_guard<osal::mutex> g(funcs.lock);
    // The first registration stays. Engines built before it keep the null entries they were given.
    if (funcs.create != nullptr) {
        return;
    }
    funcs.create = create;
    funcs.decode = decode;
    funcs.close = close;
}

int32_t AudioJitterBuffer::CodecWord() const {
    // Both values in one word, so a single comparison notices a change of either: codec 9 with
    // profile 2 gives 0x00020009.
    return (mCodec.load() & 0xFFFF) | (mCodecProfile.load() << 16);
}

std::unique_ptr<NetEQWrapper> AudioJitterBuffer::MakeEngine(int32_t sampleRate) {
    const int64_t delay = mDelayMs.load();
    NetEQWrapper::Config config;
    config.sample_rate_hz = sampleRate;
    config.max_packets_in_buffer = kMaxPacketsInBuffer;
    // Leaves 100 ms of headroom above the configured delay, 600 for 500.
    config.max_delay_ms = static_cast<int32_t>(delay + 100);
    config.enable_fast_accelerate = false;
    config.force_accelerate = true;
    config.nack_list_size = kNackListSize;
    auto engine = std::make_unique<NetEQWrapper>(config);
    if (!mDynamic.load()) {
        // Only the starting point: in fixed mode the render loop resets both bounds from the fill
        // level.
        engine->SetMinimumDelay(static_cast<int32_t>(delay));
    }
    {
        AacFuncs& funcs = HostAac();
        osal::lock_guard<osal::mutex> g(funcs.lock);
        engine->RegisterAacDecoder(funcs.create, funcs.decode, funcs.close);
    }
    return engine;
}

void AudioJitterBuffer::Start(int32_t sampleRate) {
    if (mFeedEngine != nullptr) {
        return;
    }
    if (sampleRate <= 0) {
        EngineService::MyPrintf(mContext, EngineService::kLogError,
                                "AudioJitterBuffer: invalid sample rate %d\n", sampleRate);
        return;
    }
    std::unique_ptr<NetEQWrapper> engine = MakeEngine(sampleRate);
    // A plain pointer for the feeding side. The engine itself belongs to mWrapper, or to a pending
    // Restart until its takeover, so this must be cleared or replaced whenever the engine goes.
    mFeedEngine = engine.get();
    {
        osal::lock_guard<osal::mutex> g(mWrapperLock);
        mWrapper = std::move(engine);
        mStopAsked = false;
    }
    mStop.store(false);
    // Zero makes the render thread wait for the first packet instead of pulling from an empty
    // engine.
    mPacketsInserted.store(0);
    mThread = osal::thread(&AudioJitterBuffer::RenderThread, this);
}

void AudioJitterBuffer::AskStop() {
    {
        osal::lock_guard<osal::mutex> g(mWrapperLock);
        // Set under the lock that FinishRestart holds when it decides whether to clear mStop;
        // otherwise a restart finishing at the same moment could undo the stop.
        mStopAsked = true;
        mStop.store(true);
    }
    mWake.Notify();
}

// A sink or host decoder callback may call Stop on the render thread, which cannot join itself. It
// then only asks for the stop; the join and the release of the engine are left to a Stop from
// another thread.
bool AudioJitterBuffer::StopFromRenderThread() {
    if (tRendering != this) {
        return false;
    }
    // Marked as asked, so a restart that takes over from this thread does not render again.
    AskStop();
    return true;
}

void AudioJitterBuffer::Stop() {
    if (StopFromRenderThread()) {
        return;
    }
    AskStop();
    // The last restart's render thread joins the one before it.
    if (mThread.joinable()) {
        // Has to come before mWrapper is emptied, because Render uses it without the lock.
        mThread.join();
    }
    std::shared_ptr<NetEQWrapper> wrapper;
    {
        osal::lock_guard<osal::mutex> g(mWrapperLock);
        wrapper = std::move(mWrapper);
    }
    // With no feed engine the next packet goes through Start again.
    mFeedEngine = nullptr;
    // Destroyed after the lock, or by a statistics read under way as it ends: the playout
    // engine closes the host's audio decoder.
    wrapper.reset();
}

// Begins the change to a new format without waiting for the old render thread, which may be inside
// the sink or the decoder. The new thread owns the old one and joins it, so quick successive
// restarts form a chain in which each waits for the one before.
void AudioJitterBuffer::BeginRestart(int32_t sampleRate, int32_t channels) {
    auto restart = std::make_unique<Restart>();
    restart->self = this;
    restart->engine = MakeEngine(sampleRate);
    restart->sampleRate = sampleRate;
    restart->channels = channels;
    {
        osal::lock_guard<osal::mutex> g(mWrapperLock);
        // Numbers the restarts so that an overtaken one can tell. If restart 2 begins before
        // thread 1 has finished its takeover, thread 1 finds 1 != 2 and leaves mStop set, its
        // Render returns at once, and thread 2 joins it.
        restart->generation = ++mRestartsBegun;
        mStop.store(true);
        // Until the takeover Accept must not publish the new rate and channels, since the old
        // thread still measures its blocks by them.
        mRestarting.store(true);
    }
    mWake.Notify();
    restart->old = std::move(mThread);
    // Packets of the new format go straight into the new engine, even while the old thread is
    // still ending.
    mFeedEngine = restart->engine.get();
    mPacketsInserted.store(0);
    // The raw pointer carries ownership across; RestartThread puts it back into a unique_ptr first
    // thing.
    mThread = osal::thread(&AudioJitterBuffer::RestartThread, restart.release());
}

void* AudioJitterBuffer::RestartThread(void* arg) {
    std::unique_ptr<Restart> restart(static_cast<Restart*>(arg));
    AudioJitterBuffer* self = restart->self;
    // The render thread from here on: the old engine's decoder closes in the takeover, and the
    // host's close may stop this buffer.
    tRendering = self;
    self->FinishRestart(*restart);
    restart.reset();
    self->Render();
    return nullptr;
}

void AudioJitterBuffer::FinishRestart(Restart& restart) {
    // The old render thread reads mWrapper, mSampleRate and mChannels until it ends.
    restart.old.join();
    std::shared_ptr<NetEQWrapper> retired;
    {
        osal::lock_guard<osal::mutex> g(mWrapperLock);
        retired = std::move(mWrapper);
        // An overtaken restart installs its engine as well; the later one retires it in its own
        // takeover.
        mWrapper = std::move(restart.engine);
    }
    // Destroyed after the lock: the playout engine closes the host's audio decoder.
    retired.reset();
    osal::lock_guard<osal::mutex> g(mWrapperLock);
    if (restart.generation != mRestartsBegun) {
        // A later restart has stopped this thread already and takes over from it.
        return;
    }
    mSampleRate.store(restart.sampleRate);
    mChannels.store(restart.channels);
    // A Stop that came during the takeover wins: mStop stays set and Render returns without
    // playing a block.
    if (!mStopAsked) {
        mStop.store(false);
    }
    mRestarting.store(false);
}

// Holds the lock just long enough to share the engine and take the skipped time. The shared
// pointer keeps the engine alive through a stop or restart while Read queries it outside the lock.
AudioJitterBuffer::PlayoutStatistics AudioJitterBuffer::TakeStatistics() {
    PlayoutStatistics taken;
    osal::lock_guard<osal::mutex> g(mWrapperLock);
    if (mWrapper != nullptr) {
        taken.engine = mWrapper;
        // The exchange resets the total, so a skipped millisecond is reported once. Without an
        // engine the total is left for a later call.
        taken.skippedMs = static_cast<uint64_t>(mSkippedMs.exchange(0));
    }
    return taken;
}

bool AudioJitterBuffer::PlayoutStatistics::Read(webrtc::NetEqNetworkStatistics* stats) const {
    if (engine == nullptr) {
        return false;
    }
    engine->NetworkStatistics(stats);
    // Written after the engine's call, so this value stands whatever the engine put there.
    stats->skipped_ms = skippedMs;
    return true;
}

bool AudioJitterBuffer::NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) {
    return TakeStatistics().Read(stats);
}

void AudioJitterBuffer::AdvanceRenderClockForTest(int64_t ms) {
    // Does not wake a sleeping render thread; the jump shows when it next reads the clock.
    gRenderClockOffsetMs.fetch_add(ms, std::memory_order_relaxed);
}

void AudioJitterBuffer::NotifyAtPlayback(PlaybackWaiter* waiter, int64_t pts) {
    // The waiter goes in before the position: Deliver checks the position first, and in the other
    // order it could use up the new target before the waiter is there to be told.
    mPlaybackWaiter.store(waiter);
    mPlaybackPts.store(pts);
}

// Reads mFeedEngine without a lock, so it must not run alongside a packet, Start or Stop. In fixed
// mode the render loop overwrites the value on its next round.
void AudioJitterBuffer::SetMinimumPlayoutDelay(int32_t ms) {
    if (mFeedEngine != nullptr) {
        mFeedEngine->SetMinimumDelay(ms);
    }
}

int32_t AudioJitterBuffer::GetTargetDelayMs() {
    return mFeedEngine != nullptr ? mFeedEngine->CurrentDelayMs() : 0;
}

void AudioJitterBuffer::onOpusRtpFrame(uint32_t, StreamFrameOpusRtpPacket* packet,
                                       int32_t sampleRate, int32_t channels, int64_t arrivalMs,
                                       int32_t clockRate) {
    std::unique_ptr<StreamFrameOpusRtpPacket> owned(packet);
    if (owned == nullptr) {
        return;
    }
    // Bound before the call, because the move may empty owned before the other argument is
    // evaluated.
    StreamFrameOpusRtpPacket& borrowed = *owned;
    Accept(borrowed, std::move(owned), sampleRate, channels, arrivalMs, clockRate);
}

// The caller keeps this packet, but it can come back changed: InsertPlain trims its padding flag
// and rescales its timestamp in place. A packet that has to queue is copied first.
void AudioJitterBuffer::onOpusRtpFrame(uint32_t, StreamFrameOpusRtpPacket& packet,
                                       int32_t sampleRate, int32_t channels, int64_t arrivalMs,
                                       int32_t clockRate) {
    Accept(packet, nullptr, sampleRate, channels, arrivalMs, clockRate);
}

void AudioJitterBuffer::Accept(StreamFrameOpusRtpPacket& packet,
                               std::unique_ptr<StreamFrameOpusRtpPacket> owned, int32_t sampleRate,
                               int32_t channels, int64_t arrivalMs, int32_t clockRate) {
    if (sampleRate <= 0) {
        EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                "AudioJitterBuffer: packet with sample rate %d dropped\n",
                                sampleRate);
        return;
    }
    const int64_t now = OS_GetTickCount();
    const int32_t codec = CodecWord();
    // An engine keeps the decoder it first registered for a payload type, and the publisher
    // sends every codec under one type: a new format takes a new engine.
    if ((mFeedRate != sampleRate || mFeedChannels != channels || mFeedCodec != codec) &&
        mFeedEngine != nullptr) {
        // The first packet differs from the unset format too, but has no engine to replace and
        // goes to Start below.
        BeginRestart(sampleRate, channels);
    }
    mFeedRate = sampleRate;
    mFeedChannels = channels;
    mFeedCodec = codec;
    if (!mRestarting.load()) {
        mSampleRate.store(sampleRate);
        mChannels.store(channels);
    }
    if (mFeedEngine == nullptr) {
        Start(sampleRate);
    }
    if (mFeedEngine == nullptr) {
        return;
    }
    const RTPHeader& header = packet.GetHeader();
    if ((gAudioPacketCount.fetch_add(1) + 1) % kPacketReportInterval == 0) {
        std::printf("DDDD: audio ssrc=%u (%x) seq=%u ts=%u @%llu\n", header.mSsrc, header.mSsrc,
                    static_cast<unsigned>(header.mSequenceNumber), header.mOriginTs,
                    static_cast<unsigned long long>(now));
    }
    if (header.mPayloadType == kRedPayloadType) {
        // A redundancy packet is unpacked and inserted here, without passing through the
        // decryption queue.
        InsertRedundancy(packet, sampleRate, channels, clockRate, static_cast<uint32_t>(now));
        return;
    }
    // Kept for InsertDecrypted, which is called without a packet of its own.
    mLastArrivalMs = arrivalMs;
    mLastClockRate = clockRate;
    const bool encrypted = header.mHaveKeyIndex;
    // A clear packet also has to queue while others are waiting, or it would overtake them.
    const bool queued = mDecryptQueueLength.load(std::memory_order_relaxed) != 0;
    if (!queued && !encrypted) {
        // Nothing queued ahead and no key to wait for: it goes in at once, without a copy.
        InsertPlain(packet, sampleRate, channels, arrivalMs, clockRate);
        return;
    }
    if (owned == nullptr) {
        owned = std::make_unique<StreamFrameOpusRtpPacket>();
        owned->CopyFrame(&packet);
    }
    {
        osal::lock_guard<osal::mutex> g(mDecryptLock);
        // The last field marks a record that still needs the cipher; a clear packet starts out
        // ready.
        mDecryptQueue.push_back(DecryptAudioFrame{std::move(owned), arrivalMs, encrypted});
        mDecryptQueueLength.store(mDecryptQueue.size(), std::memory_order_relaxed);
        // Set in the same locked step as the push. DecryptQueued clears it under this lock before
        // it counts, so a new record is either counted or leaves the flag set for the next call.
        mCipherDue.store(true, std::memory_order_relaxed);
    }
    // Moves on what has been decrypted since the last packet; an encrypted newcomer stays until
    // DecryptQueued has dealt with it.
    InsertDecrypted();
}

bool AudioJitterBuffer::Insert(const uint8_t* rtp, int32_t length, int32_t sampleRate,
                               int32_t channels, uint32_t arrivalMs) {
    if (mFeedEngine->InsertPacket(rtp, length, sampleRate, channels, arrivalMs, mFeedCodec) != 0) {
        return false;
    }
    // Only the first accepted packet has to wake the render thread from its idle wait; after that
    // it sleeps by its schedule.
    if (mPacketsInserted.fetch_add(1) == 0) {
        mWake.Notify();
    }
    return true;
}

// Rebuilds each redundant block and then the primary as an ordinary RTP packet, oldest data first
// as the payload lists it. Redundant blocks go in whether or not their original arrived.
void AudioJitterBuffer::InsertRedundancy(const StreamFrameOpusRtpPacket& packet, int32_t sampleRate,
                                         int32_t channels, int32_t clockRate, uint32_t now) {
    const uint8_t* rtp = packet.GetBuffer();
    const int length = packet.GetLength();
    int begin = 0;
    int end = 0;
    if (!FindAudioRedPayload(rtp, length, &begin, &end)) {
        EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                "AudioJitterBuffer: malformed redundancy packet (%d bytes) "
                                "dropped\n",
                                length);
        return;
    }
    uint64_t seq = 0;
    uint64_t ts = 0;
    if (!ReadTrailer(packet, &seq, &ts)) {
        PrintAssertFail("onOpusRtpFrame", __LINE__);
        // The header's short values will do here, since the sequence number is cut to 16 bits
        // again; only timestamp scaling across a wrap needs the long ones.
        seq = static_cast<uint64_t>(packet.GetHeader().mSequenceNumber);
        ts = packet.GetHeader().mOriginTs;
    }
    AudioRedPayload& red = mRedScratch;
    ReadAudioRedPayload(rtp + begin, end - begin, &red);
    uint8_t block[kFixedHeaderSize + kMaxRedBlockLength];
    for (const AudioRedBlock& item : red.redundant) {
        // RTP version 2 with no padding, extension or contributing sources, which matches the bare
        // 12-byte header.
        block[0] = 0x80;
        block[1] = item.payloadType;
        // The mask handles the wrap: unwrapped 65537 with an offset of 2 is written as 65535. The
        // timestamp offset is in clock ticks, so it is subtracted before scaling: 96000 - 960 at
        // 48000 becomes 31680 at 16000.
        netsdk::webrtc::ByteWriter<uint16_t>::WriteBigEndian(
            block + 2, static_cast<uint32_t>((seq - item.sequenceOffset) & 0xFFFF));
        netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(
            block + 4,
            ScaleTimestamp(static_cast<int64_t>(ts) - item.timestampOffset, sampleRate, clockRate));
        // Bytes 8 to 11 are the SSRC, taken over from the outer packet.
        std::memcpy(block + 8, rtp + 8, 4);
        std::memcpy(block + kFixedHeaderSize, item.data, static_cast<size_t>(item.length));
        Insert(block, kFixedHeaderSize + item.length, sampleRate, channels, now);
    }
    // The redundant blocks read before the cut are already in the engine; only the primary is
    // given up.
    if (!red.complete) {
        EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                "AudioJitterBuffer: truncated redundancy packet seq=%d dropped "
                                "after %d blocks\n",
                                packet.GetHeader().mSequenceNumber,
                                static_cast<int>(red.redundant.size()));
        return;
    }
    if (red.primaryLength == 0) {
        PrintAssertFail("onOpusRtpFrame", __LINE__);
        return;
    }
    std::vector<uint8_t>& primary = mPrimaryScratch;
    // The copied header brings the sequence number and SSRC along; its first two bytes and the
    // timestamp are replaced below.
    primary.assign(rtp, rtp + kFixedHeaderSize);
    primary.insert(primary.end(), red.primary, red.primary + red.primaryLength);
    primary[0] = 0x80;
    primary[1] = red.primaryPayloadType;
    netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(
        primary.data() + 4, ScaleTimestamp(static_cast<int64_t>(ts), sampleRate, clockRate));
    Insert(primary.data(), static_cast<int32_t>(primary.size()), sampleRate, channels, now);
    mRedSeen.store(true);
}

// Runs the cipher over the waiting records in queue order and returns whether any was decrypted.
// It does not insert them: InsertDecrypted has to follow.
bool AudioJitterBuffer::DecryptQueued() {
    // A packet waiting for its key is tried again when the next one comes. Only this clears
    // the flag, so one seen set stays set until the store below.
    if (!mCipherDue.load(std::memory_order_relaxed)) {
        return false;
    }
    bool decrypted = false;
    // Only the records waiting now: packets keep coming while the cipher runs, and the worker's
    // turn must not wait for the stream to pause. The next call takes the rest.
    size_t waiting = 0;
    {
        osal::lock_guard<osal::mutex> g(mDecryptLock);
        mCipherDue.store(false, std::memory_order_relaxed);
        for (const DecryptAudioFrame& queued : mDecryptQueue) {
            if (queued.mWaiting) {
                ++waiting;
            }
        }
    }
    for (; waiting > 0; --waiting) {
        DecryptAudioFrame* record = nullptr;
        {
            // Held just for the search, so Accept can go on queueing while the cipher runs. Adding
            // at the back does not move the record.
            osal::lock_guard<osal::mutex> g(mDecryptLock);
            // The records before it are decrypted or clear and wait to be inserted.
            for (DecryptAudioFrame& queued : mDecryptQueue) {
                if (queued.mWaiting) {
                    record = &queued;
                    break;
                }
            }
        }
        if (record == nullptr) {
            return decrypted;
        }
        // The record stays where it is while the lock is released: only records with nothing
        // left to decrypt leave the queue, except below.
        const int ret = DecryptPayload(*record->mPacket);
        osal::lock_guard<osal::mutex> g(mDecryptLock);
        if (ret == 0) {
            record->mWaiting = false;
            decrypted = true;
            continue;
        }
        // On a failure the record stays and later ones are not tried, as they could not be
        // inserted ahead of it. Once the queue is over its limit it is emptied and the backlog
        // reported, which bounds the memory and the delay while a key is missing.
        if (mDecryptQueue.size() > static_cast<size_t>(mDecryptQueueLimit)) {
            char desc[32];
            std::snprintf(desc, sizeof(desc), "st:0,ret:%d", ret);
            EngineService::PostEngineMessage(mContext, vexqorm::kEngineMsgDecryptBacklog,
                                             "AudioJitterBuffer", mUid, desc);
            mDecryptQueue.clear();
            mDecryptQueueLength.store(0, std::memory_order_relaxed);
        }
        return decrypted;
    }
    return decrypted;
}

bool AudioJitterBuffer::CipherDue() const { return mCipherDue.load(std::memory_order_relaxed); }

void AudioJitterBuffer::InsertDecrypted() {
    if (mFeedEngine == nullptr) {
        return;
    }
    for (;;) {
        if (mDecryptQueueLength.load(std::memory_order_relaxed) == 0) {
            return;
        }
        std::unique_ptr<StreamFrameOpusRtpPacket> packet;
        {
            osal::lock_guard<osal::mutex> g(mDecryptLock);
            // Stops at the first record still waiting, even if later ones are ready, so packets
            // enter the engine in queue order.
            if (mDecryptQueue.empty() || mDecryptQueue.front().mWaiting) {
                return;
            }
            packet = std::move(mDecryptQueue.front().mPacket);
            mDecryptQueue.pop_front();
            mDecryptQueueLength.store(mDecryptQueue.size(), std::memory_order_relaxed);
        }
        // Outside the lock, so the decrypting side is not held up by the engine.
        InsertPlain(*packet, mFeedRate, mFeedChannels, mLastArrivalMs, mLastClockRate);
    }
}

int AudioJitterBuffer::DecryptPayload(StreamFrameOpusRtpPacket& packet) {
    const RTPHeader& header = packet.GetHeader();
    uint8_t* rtp = packet.GetBuffer();
    const int length = packet.GetLength();
    const int headerLength = header.mNormalHeaderLength + header.mExtensionLength;
    if (rtp == nullptr || headerLength < kFixedHeaderSize || headerLength > length) {
        // Counts as done, so a broken packet does not block the queue; InsertPlain makes the same
        // check and drops it with a warning.
        return 0;
    }
    // An audio payload keeps its length.
    int decrypted = length - headerLength;
    // Works in place on the payload alone; the RTP header and its extension are not encrypted.
    return mCipher.Decrypt(mStreamId, rtp + headerLength, length - headerLength, header.mKeyIndex,
                           0, &decrypted);
}

void AudioJitterBuffer::InsertPlain(StreamFrameOpusRtpPacket& packet, int32_t sampleRate,
                                    int32_t channels, int64_t arrivalMs, int32_t clockRate) {
    const RTPHeader& header = packet.GetHeader();
    uint8_t* rtp = packet.GetBuffer();
    int length = packet.GetLength();
    const int headerLength = header.mNormalHeaderLength + header.mExtensionLength;
    if (rtp == nullptr || headerLength < kFixedHeaderSize || headerLength > length) {
        EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                "AudioJitterBuffer: packet of %d bytes without a valid header "
                                "dropped\n",
                                length);
        return;
    }
    if ((rtp[0] & 0x20) != 0) {
        // The last byte gives the padding length, itself included: 172 bytes ending in 4 leave
        // 168.
        const int padding = rtp[length - 1];
        if (padding > length - headerLength) {
            EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                    "AudioJitterBuffer: padding %d longer than the payload of "
                                    "seq=%d, dropped\n",
                                    padding, header.mSequenceNumber);
            return;
        }
        length -= padding;
        // The flag has to go along with the bytes, or a later reader would cut the payload a
        // second time.
        rtp[0] &= static_cast<uint8_t>(~0x20);
    }
    if (length <= headerLength) {
        return;
    }
    if (clockRate > 0 && clockRate != sampleRate) {
        // The unwrapped timestamp keeps a rate below the clock continuous across a wrap.
        uint64_t seq = 0;
        uint64_t ts = 0;
        int64_t base = header.mOriginTs;
        // The trailer counts only if its low 32 bits match the header. At 48000 to 16000 the tick
        // after a wrap, 4294967296, becomes 1431655765 and carries on smoothly, while the wrapped
        // 0 would jump back to 0.
        if (ReadTrailer(packet, &seq, &ts) && static_cast<uint32_t>(ts) == header.mOriginTs) {
            base = static_cast<int64_t>(ts);
        }
        netsdk::webrtc::ByteWriter<uint32_t>::WriteBigEndian(
            rtp + 4, ScaleTimestamp(base, sampleRate, clockRate));
    }
    Insert(rtp, length, sampleRate, channels, static_cast<uint32_t>(arrivalMs));
}

void* AudioJitterBuffer::RenderThread(void* arg) {
    static_cast<AudioJitterBuffer*>(arg)->Render();
    return nullptr;
}

// Paces blocks by comparing elapsed ms x rate with block count x samples x 1000, in whole numbers,
// so rounding errors do not add up. At 48 kHz a 480-sample block has length 480000, and the third
// is due at 1440000 / 48000 = 30 ms.
void AudioJitterBuffer::Render() {
    SetCurrentThreadName("AJBThr");
    tRendering = this;
    std::vector<uint8_t> pcm(kPcmBufferBytes);
    // Moves on past the time a stall skipped.
    int64_t start = MonotonicMs();
    Schedule schedule;
    StreamFramePcm frame;
    while (!mStop.load()) {
        if (mPacketsInserted.load() == 0) {
            mWake.WaitUntil(std::chrono::steady_clock::now() + kIdleWait);
            continue;
        }
        const int64_t now = MonotonicMs();
        int64_t elapsed = now - start;
        // Failed blocks use up their slot too; otherwise a failed one would be due again at once
        // and the loop would spin.
        const int64_t due = (schedule.delivered + schedule.failed + 1) * schedule.blockLength;
        if (elapsed * schedule.rate < due) {
            // The first whole millisecond at which the block is due.
            const int64_t dueMs = start + (due + schedule.rate - 1) / schedule.rate;
            mWake.WaitUntil(SteadyAt(dueMs));
            continue;
        }
        const int64_t late = elapsed * schedule.rate - due;
        if (late > kStallMs * schedule.rate) {
            // Playout goes on from now at real-time pace; the engine's time stretching takes a
            // backlog that came in meanwhile back to its target delay.
            const int64_t skipped = late / schedule.rate;
            // With ten 10 ms blocks out and 900 ms elapsed, the eleventh was due at 110, so 790 ms
            // are skipped and exactly one block is due.
            start += skipped;
            elapsed -= skipped;
            // Time before the first delivered block is waiting for the stream, not a stall, and is
            // left out of the statistics.
            if (schedule.delivered > 0) {
                mSkippedMs.fetch_add(skipped);
            }
        }
        if (!mDynamic.load()) {
            int32_t waiting = 0;
            int32_t capacity = 0;
            // No lock is needed: mWrapper is replaced or emptied only after this thread has been
            // joined, or by this thread before it renders.
            mWrapper->PacketBufferStatistics(&waiting, &capacity);
            int32_t minimum = 0;
            int32_t maximum = 0;
            AudioDelayFromLevel(mDelayMs.load(), waiting, &minimum, &maximum);
            mWrapper->SetMinimumDelay(minimum);
            mWrapper->SetMaximumDelay(maximum);
        }
        // A shorter delay is caught up here: 35 ms late means several blocks in a row. mStop is
        // checked between them because the sink may have called Stop.
        while (!mStop.load() &&
               elapsed * schedule.rate >=
                   (schedule.delivered + schedule.failed + 1) * schedule.blockLength) {
            NetEQWrapper::AudoFrame block;
            block.data = pcm.data();
            block.length = kPcmBufferBytes;
            bool muted = false;
            const bool decoded = mWrapper->GetAudio(&block, &muted);
            if (decoded && muted) {
                PrintAssertFail("AJBThr", __LINE__);
            }
            if (!decoded || !Deliver(block, now, &schedule, &frame)) {
                // Before the first block the slot is a placeholder: a failed one takes a
                // whole engine block.
                schedule.blockLength =
                    std::max(schedule.blockLength, kEngineBlockMs * schedule.rate);
                ++schedule.failed;
                break;
            }
        }
    }
}

bool AudioJitterBuffer::Deliver(const NetEQWrapper::AudoFrame& block, int64_t nowMs,
                                Schedule* schedule, StreamFramePcm* frame) {
    int32_t channels = mChannels.load();
    if (channels <= 0) {
        channels = block.channels > 0 ? block.channels : 1;
    }
    // Two bytes a sample: 1920 bytes in stereo are 480 samples per channel.
    const int32_t samples = block.length / (2 * channels);
    const int32_t rate = mSampleRate.load();
    if (samples <= 0 || rate <= 0) {
        // An empty block would make every later block due at once.
        return false;
    }
    const int32_t codec = mCodec.load();
    uint32_t ts = block.timestamp;
    if (codec == brix::kRtcpAppAudioCodecG722 ||
        (codec == brix::kRtcpAppAudioCodecAAC && mCodecProfile.load() == kHalfRateAacProfile)) {
        // G.722 counts RTP time at 8 kHz although its audio runs at 16 kHz, so the position is
        // halved before it is looked up.
        ts /= 2;
    }
    int64_t uts = ts;
    int64_t pts = ts;
    if (mSync != nullptr) {
        uts = mSync->getUnwrappedAudioTs(ts);
        pts = mSync->getAudioPts(ts);
    }
    // Set before the position check, so a block refused below still takes a slot of its true
    // length.
    schedule->blockLength = static_cast<int64_t>(samples) * 1000;
    schedule->rate = rate;
    if (pts < schedule->lastPts) {
        std::printf("neteq: invalid pts %lld last pts %lld ts %u frmCount %lld\n",
                    static_cast<long long>(pts), static_cast<long long>(schedule->lastPts), ts,
                    static_cast<long long>(schedule->delivered));
        // Follows the step back, so the next block is measured from the new position and a single
        // jump costs one block. Only steps back that go on for 2 s without a delivered block
        // between them switch avsync off.
        schedule->lastPts = pts;
        if (schedule->backStepStart == 0) {
            schedule->backStepStart = nowMs;
        }
        if (nowMs - schedule->backStepStart >= kBackStepLimitMs) {
            std::printf("neteq: seems publisher republished audio track. disable avsync\n");
            gAvsyncEnable.store(0);
        }
        return false;
    }
    ++schedule->delivered;
    schedule->lastPts = pts;
    mLastOutputUts.store(static_cast<uint64_t>(uts));
    frame->CopyFrame(block.data, samples, channels, rate, 16);
    frame->SetPts(pts);
    frame->SetDts(pts);
    // Given as a fraction: 480000 over 48000 is 10 ms.
    frame->SetDuration(static_cast<int>(schedule->blockLength), rate);
    frame->SetReserved(static_cast<uint64_t>(uts));
    frame->SetUid(mUid);
    if (mSink != nullptr) {
        // Runs the sink on the render thread, so a slow one delays the blocks after it.
        mSink->onPcmFrame(mUid, *frame);
    }
    // After the sink has recorded the position, so the waiter finds it.
    if (pts >= mPlaybackPts.load()) {
        // Disarmed before the call, so the waiter is told once and may set a new target from
        // inside it.
        mPlaybackPts.store(INT64_MAX);
        if (PlaybackWaiter* waiter = mPlaybackWaiter.load()) {
            waiter->OnPlaybackReached();
        }
    }
    // A delivered block ends any run of steps back.
    schedule->backStepStart = 0;
    if (schedule->delivered % kJitterReportBlocks == 0) {
        StoreHandle(mContext, mUid, StoreHandle::kState)
            .Set("jitterbuffer_length", mWrapper->CurrentDelayMs());
    }
    return true;
}

}  // namespace Plexa
