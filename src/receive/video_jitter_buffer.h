#pragma once

// Video jitter buffer: assembles received packets into frames and releases them on time or
// in step with the audio playback position.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/frames/stream_frame.h"
#include "media/rtp/rtp_packet.h"
#include "osal/osal.h"
#include "receive/audio_playout_delay.h"
#include "receive/video_jitter_estimator.h"
#include "receive/video_rtp_frame.h"
#include "session/aes_dec.h"

class AVSync;

namespace vexqorm {
class AVPacketsStatistcs;
class EngineServiceContext;
}  // namespace vexqorm

namespace Plexa {

class PacketStatistcs;

enum PopFrameMode {
    // Release a frame only when its wait has timed out.
    kPopFrameModeTimeout = 0,
    // Release it when complete and due against the audio playback position, or timed out.
    kPopFrameModeAudioSync = 1,
};

class VideoJitterBuffer;

// One frame's stay in the buffer as the measurement hook sees it; engine ticks in ms.
struct VideoPopRecord {
    const VideoJitterBuffer* buffer = nullptr;  // tells the streams apart, uids may repeat
    uint32_t uid = 0;
    uint64_t rtpTimestamp = 0;  // unwrapped, 90 kHz
    int64_t arrivalMs = 0;      // the first packet's
    int64_t completionMs = 0;   // the last missing packet's; 0: never complete
    int64_t popMs = 0;
    bool decodable = false;
    bool key = false;
    int64_t decodingMs = 0;      // on the playback clock
    int64_t playbackMs = 0;      // the audio playback position the pop was judged against
    uint32_t targetDelayMs = 0;  // the estimator's target at the pop; 0 without one
};
using VideoPopObserver = void (*)(const VideoPopRecord&);

// A converted frame waiting for decryption; owns the frame.
class DecryptH264Frame {
public:
    DecryptH264Frame(int32_t keyIndex, std::unique_ptr<StreamFrameVideo> frame);

    int32_t mKeyIndex;
    std::unique_ptr<StreamFrameVideo> mFrame;
};

// Receive buffer of one subscribed video stream: groups packets into frames, orders them,
// releases the oldest by the pop rules, converts and decrypts it. Fed and drained by the
// subscribing participant's thread; SetCurMediaTime may come from any thread.
class VideoJitterBuffer {
public:
    static constexpr int64_t kDefaultMaxDelayMs = 500;
    // Packets come from the network: beyond this many queued frames, or frames whose arrival
    // spans more than this (or twice the maximum delay, when longer), the oldest frame leaves
    // as if its wait had ended.
    static constexpr size_t kMaxQueuedFrames = 600;
    static constexpr int64_t kMaxQueuedSpanMs = 10000;
    // A publisher that starts again under the same SSRC (a new publisher the server maps onto
    // the subscriber's SSRC) numbers from its own start, at or below the last output, where
    // late packets of the current stream also land. A late packet is the current stream's
    // when it carries the timestamp of a frame already output (a resend of a hole, however far
    // behind) or was asked for by a NACK (a resend of a frame lost whole). A new stream's
    // packets are neither, and follow each other as a path delivers them: a run of sequence
    // numbers with gaps of a few lost, a few reordered and copies, whose timestamps follow the
    // numbers in decode order (back by no more than B pictures reorder them) and that spans
    // more than one frame. A new stream reuses numbers the old one asked for: such a packet
    // joins the run when its timestamp fits it, but only the packets not asked for confirm it.
    // Such a run is a restart once it has come alone for half a second (at least 10 packets),
    // or has grown to 600 packets; any packet of the current stream ends it. The run is held,
    // not dropped, and starts the new stream.
    static constexpr uint64_t kRestartSeqDistance = 600;
    static constexpr int64_t kRestartConfirmMs = 500;
    static constexpr size_t kRestartConfirmPackets = 10;
    // How far from the run's numbers its next packet may be.
    static constexpr uint64_t kRestartRunWindow = 16;
    // How many frames a run's timestamps may go back in number order: the deepest reordering
    // of B pictures that H.264 and H.265 allow.
    static constexpr uint64_t kRestartRunReorderFrames = 16;

    // Neither pointer is owned.
    VideoJitterBuffer(AVSync* sync, vexqorm::EngineServiceContext* ctx, uint32_t uid);
    virtual ~VideoJitterBuffer();
    VideoJitterBuffer(const VideoJitterBuffer&) = delete;
    VideoJitterBuffer& operator=(const VideoJitterBuffer&) = delete;

    // A maximum delay of 0 or below keeps the default.
    void Config(bool dynamic, int64_t maxDelayMs, const std::string& msid);
    void SetPopMode(PopFrameMode mode);
    void SetAudioJitterBuffer(AudioPlayoutDelay* audio);
    void SetAvStat(vexqorm::AVPacketsStatistcs* stat);
    // The stream's receive statistics (not owned), whose NACKs tell a resend from a packet
    // of a new stream; without them only the timestamps do.
    void SetReceiveStatistics(PacketStatistcs* video);

    // Stores a copy; the caller keeps its packet.
    void QueueOneRtpPacket(const StreamFrameVideoRtpPacket* packet, int64_t arrivalMs);
    // Stores the packet itself, saving the copy; one not stored is freed.
    void QueueOneRtpPacket(std::unique_ptr<StreamFrameVideoRtpPacket> packet, int64_t arrivalMs);
    // A packet of the format to fill: one of an output frame's when there is one, so steady
    // reception reuses packets and their buffers instead of allocating them.
    std::unique_ptr<StreamFrameVideoRtpPacket> TakePacket(int format);
    // The next frame due, owned by the caller, or null; bufferedMs gets the span held. An
    // encrypted frame comes out once DecryptQueued has decrypted it, and holds the frames
    // behind it until then.
    StreamFrameVideo* Process(int64_t& bufferedMs) VEX_EXCLUDES(mDecryptLock);
    // Runs the host's cipher over the frames waiting for it, oldest first, until one fails (its
    // key is not there yet); true when one was decrypted. The host's cipher may call the
    // library, so this runs with no lock held that the host's calls take; one thread at a time.
    bool DecryptQueued() VEX_EXCLUDES(mDecryptLock);
    // Whether a frame came for the cipher since DecryptQueued last ran.
    bool CipherDue() const;
    // A frame Process returned, done with: its object carries a later frame.
    void GiveBack(std::unique_ptr<StreamFrameVideo> frame);
    // When Process has something to do again by time alone (an engine tick, INT64_MIN for at
    // once, INT64_MAX for never) and, in *playbackNeeded, the audio playback position at which
    // the oldest frame falls due (INT64_MAX when none does). Packets change both.
    int64_t NextProcessTime(int64_t now, int64_t* playbackNeeded);
    // The audio playback position the due rule reads.
    int64_t PlaybackPosition();

    bool NeedSendPLI() const { return mPliWanted.load(); }
    uint64_t GetLastOutputMaxSeq() const { return mLastOutputMaxSeq.load(); }
    void SetCurMediaTime(int64_t ms);

    // Process-wide hook told of every frame output, on the participant's thread with the frame
    // lock held (so it must be quick); null, the default, turns it off.
    static void SetPopObserver(VideoPopObserver observer);

private:
    // `owned`, when given, is `packet` itself and is stored instead of a copy.
    void Queue(const StreamFrameVideoRtpPacket* packet,
               std::unique_ptr<StreamFrameVideoRtpPacket> owned, int64_t arrivalMs);
    using FrameList = std::list<std::unique_ptr<VideoRtpFrame>>;

    // Moves the one frame of `node` into the list.
    FrameList::iterator InsertFrameToList(FrameList& node) VEX_REQUIRES(mFrameLock);
    // A list node holding a new frame, taken from the spares when there is one.
    FrameList TakeFrameNode() VEX_REQUIRES(mFrameLock);
    void QueueLocked(const StreamFrameVideoRtpPacket* packet,
                     std::unique_ptr<StreamFrameVideoRtpPacket> owned, int64_t arrivalMs)
        VEX_REQUIRES(mFrameLock);
    // A packet at or below the last output (or of an old frame after a restart): dropped,
    // held as a possible restart's, or the one that confirms the restart.
    void QueueLate(const StreamFrameVideoRtpPacket* packet,
                   std::unique_ptr<StreamFrameVideoRtpPacket> owned, int64_t arrivalMs)
        VEX_REQUIRES(mFrameLock);
    // Where a packet of this sequence number goes in the held run.
    size_t RestartRunPlace(uint64_t seq) const VEX_REQUIRES(mFrameLock);
    // Whether a held run goes on with this packet, which would go at `place`: a number near
    // the run, and a timestamp no more than the reordering depth behind the packets numbered
    // below it nor ahead of those above.
    bool ContinuesRestartRun(size_t place, uint64_t seq, uint64_t ts) const
        VEX_REQUIRES(mFrameLock);
    // Sends the old stream's waiting frames out and sets the output position just below the
    // new stream's first packet, whose run then follows them.
    void RestartStream(uint64_t newFirstSeq) VEX_REQUIRES(mFrameLock);
    bool WasOutput(uint64_t ts) const VEX_REQUIRES(mFrameLock);
    // Pops the oldest frames while the list is beyond its bounds.
    void EnforceBounds(int64_t now) VEX_REQUIRES(mFrameLock);
    // The audio playback position, read from the store only when a decision needs it: most
    // passes find the oldest frame still incomplete, and then it is not looked at.
    class LazyPlayback {
    public:
        explicit LazyPlayback(VideoJitterBuffer* buffer) : mBuffer(buffer) {}
        int64_t Get() {
            if (!mRead) {
                mValue = mBuffer->ReadPlaybackPosition();
                mRead = true;
            }
            return mValue;
        }

    private:
        VideoJitterBuffer* mBuffer;
        bool mRead = false;
        int64_t mValue = 0;
    };
    bool ShouldPop(const VideoRtpFrame& oldest, int64_t now, int64_t arrivalSpan,
                   LazyPlayback& playback) const VEX_REQUIRES(mFrameLock);
    void PopOneFrame() VEX_REQUIRES(mFrameLock);
    void OutputFrame(VideoRtpFrame& frame) VEX_REQUIRES(mFrameLock);
    void LogUndecodableFrame(const VideoRtpFrame& frame, int64_t pts, int64_t dts, bool key)
        VEX_REQUIRES(mFrameLock);
    void NotifyPopObserver(const VideoRtpFrame& frame, bool decodable, bool key, int64_t dts)
        VEX_REQUIRES(mFrameLock);
    void CountKeyFrame(uint64_t rtpTimestamp);
    void ReportFirstKeyFrame();
    // The oldest frame of the decrypt queue when it has nothing left to decrypt, or null.
    StreamFrameVideo* TakeDecrypted() VEX_EXCLUDES(mDecryptLock);
    int64_t ReadPlaybackPosition();
    int64_t DecodingTime(const VideoRtpFrame& frame) const;

    using FrameIndex = std::unordered_map<uint64_t, FrameList::iterator>;
    // Output frames, their packets and index entries are kept for the next frames (a few
    // frames' worth), so a steady stream allocates none of them.
    static constexpr size_t kMaxSpareFrames = 8;
    static constexpr size_t kMaxSparePackets = 16;
    FrameList mSpareFrames VEX_GUARDED_BY(mFrameLock);
    std::vector<std::unique_ptr<StreamFrameVideoRtpPacket>> mSparePackets
        VEX_GUARDED_BY(mFrameLock);
    std::vector<FrameIndex::node_type> mSpareIndexNodes VEX_GUARDED_BY(mFrameLock);
    // One output frame object given back, so steady output allocates only the frames' bytes.
    std::unique_ptr<StreamFrameVideo> mSpareOutput VEX_GUARDED_BY(mFrameLock);
    FrameList mFrames VEX_GUARDED_BY(mFrameLock);
    // Each queued frame by its RTP timestamp, so a packet finds its frame without a scan.
    FrameIndex mFrameByTs VEX_GUARDED_BY(mFrameLock);
    osal::mutex mFrameLock;
    struct HeldPacket {
        std::unique_ptr<StreamFrameVideoRtpPacket> packet;
        int64_t arrivalMs = 0;
    };
    // Late packets that came alone since the first of them, by sequence number, without
    // copies.
    std::vector<HeldPacket> mRestartHeld VEX_GUARDED_BY(mFrameLock);
    // Of the held run: its first packet's arrival, the smallest timestamp step between
    // neighbouring numbers (its frame; 0 while it holds one timestamp), and how many of its
    // packets were not asked for. Set when the run starts.
    int64_t mRestartRunSince VEX_GUARDED_BY(mFrameLock) = 0;
    uint64_t mRestartRunTicks VEX_GUARDED_BY(mFrameLock) = 0;
    size_t mRestartRunUnasked VEX_GUARDED_BY(mFrameLock) = 0;
    // The timestamps of the last frames that left, so their late packets are known as this
    // stream's. Only late packets that come alone for half a second could pass for a restart,
    // which a stream of a few frames a second allows; 64 of its frames last far longer than
    // the resends of any of them.
    static constexpr size_t kOutputTsKept = 64;
    std::array<uint64_t, kOutputTsKept> mOutputTs VEX_GUARDED_BY(mFrameLock) = {};
    size_t mOutputTsNext VEX_GUARDED_BY(mFrameLock) = 0;
    size_t mOutputTsCount VEX_GUARDED_BY(mFrameLock) = 0;
    // After a restart, the highest sequence number the old stream had output: above the new
    // output position and up to it, a packet of an old frame is the old stream's, not a new
    // frame.
    uint64_t mOldStreamTop VEX_GUARDED_BY(mFrameLock) = 0;
    PacketStatistcs* mVideoStat VEX_GUARDED_BY(mFrameLock) = nullptr;
    // A deque of values: a frame passing through costs no node of its own. A record whose
    // frame is decrypted gets key index -1; only DecryptQueued touches a frame while its key
    // index is 0 or above, and it does so without the lock.
    std::deque<DecryptH264Frame> mDecryptQueue VEX_GUARDED_BY(mDecryptLock);
    // The queue's length, and whether a frame came for the cipher since DecryptQueued last ran:
    // stored under mDecryptLock with each change, read without it to skip the lock on every
    // packet and turn while the queue is empty. Relaxed is enough, as only the lock hands
    // records over: a read that races a change sees the queue as it was just before, as a lock
    // taken first would, and the caller's own locks and wake-ups order a change before the
    // reads that must see it.
    std::atomic<size_t> mDecryptQueueLength{0};
    std::atomic<bool> mCipherDue{false};
    // Taken inside the frame lock; nothing calls the host under it.
    osal::mutex mDecryptLock;
    const size_t mDecryptQueueLimit;
    std::atomic<bool> mPliWanted;
    std::atomic<uint64_t> mLastOutputMaxSeq;
    int64_t mCurMediaTime VEX_GUARDED_BY(mMediaTimeLock);
    osal::mutex mMediaTimeLock;
    vexqorm::EngineServiceContext* mContext;
    AVSync* mSync;
    int64_t mFramesPopped;
    AesDec mCipher;
    uint32_t mUid;
    int32_t mBufferedDuration;
    bool mBPicturesSeen;
    uint64_t mKeyFramesOutput;
    bool mFirstKeyFrameReported;
    uint64_t mOldestKeyTs;
    uint64_t mNewestKeyTs;
    int mPopMode VEX_GUARDED_BY(mFrameLock);
    int64_t mPlaybackPosition VEX_GUARDED_BY(mFrameLock);
    std::unique_ptr<VideoJitterEstimator> mEstimator VEX_GUARDED_BY(mFrameLock);
    bool mDynamic VEX_GUARDED_BY(mFrameLock);
    int64_t mMaxDelay VEX_GUARDED_BY(mFrameLock);
    std::string mStreamId;
};

}  // namespace Plexa
