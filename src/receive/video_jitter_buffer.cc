/*
 * Collects the RTP packets of one video stream into frames, holds each frame until it is due or
 * has waited long enough, and hands it out converted and decrypted. Packets enter mFrames, ordered
 * by sequence number and indexed by timestamp; Process moves a ready frame to mDecryptQueue,
 * DecryptQueued clears the encrypted ones, and the front is returned once it needs no key.
 * mFrameLock guards the frames and mDecryptLock the output queue, the second being taken inside
 * the first. Packets below the output position are held as a possible stream restart, and enough
 * of them that agree make the buffer start over.
 */
#include "receive/video_jitter_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/spare_list.h"
#include "base/store_handle.h"
#include "session/av_sync.h"
#include "session/packet_statistics.h"

namespace Plexa {

namespace {

constexpr size_t kDecryptQueueLimit = 300;
// Until this many frames are popped, readiness is judged by completeness alone and the playback
// position is ignored.
constexpr int64_t kStartPhasePops = 6;
constexpr int64_t kDueMarginMs = 50;
constexpr int64_t kDecryptRetryMs = 5;
constexpr int32_t kAssumedFrameMs = 33;
constexpr int kVideoKind = 1;

using vexqorm::EngineService;

// Shared by all buffers in the process, and atomic because it can be exchanged while frames are
// being popped.
std::atomic<VideoPopObserver> gPopObserver{nullptr};

// Where a frame ends, FEC packets included. With data up to 105 and FEC up to 107 the next frame's
// lower bound is 107, so the FEC numbers do not look like a gap before it.
uint64_t FollowingMinSeq(const VideoRtpFrame& frame) {
    return std::max(frame.GetMaxSeqNumber(), frame.GetMaxFecSeqNumber());
}

// A frame that looked complete before a gap showed has not completed yet.
void MarkComplete(VideoRtpFrame& frame) {
    if (!frame.IsDataComplete()) {
        frame.SetCompletionTime(0);
    } else if (frame.GetCompletionTime() == 0) {
        // Stamped once; further packets of a frame that stays complete leave the time alone.
        frame.SetCompletionTime(OS_GetTickCount());
    }
}

}  // namespace

// A negative key index means nothing is left to decrypt, and such a frame can be taken as soon as
// it reaches the front.
DecryptH264Frame::DecryptH264Frame(int32_t keyIndex, std::unique_ptr<StreamFrameVideo> frame)
    : mKeyIndex(keyIndex), mFrame(std::move(frame)) {}

VideoJitterBuffer::VideoJitterBuffer(AVSync* sync, vexqorm::EngineServiceContext* ctx, uint32_t uid)
    : mDecryptQueueLimit(kDecryptQueueLimit),
      mPliWanted(false),
      mLastOutputMaxSeq(0),
      mCurMediaTime(0),
      mContext(ctx),
      mSync(sync),
      mFramesPopped(0),
      mCipher(ctx),
      mUid(uid),
      mBufferedDuration(0),
      mBPicturesSeen(false),
      mKeyFramesOutput(0),
      mFirstKeyFrameReported(false),
      mOldestKeyTs(0),
      mNewestKeyTs(0),
      mPopMode(kPopFrameModeAudioSync),
      mPlaybackPosition(0),
      mDynamic(true),
      mMaxDelay(kDefaultMaxDelayMs),
      mStreamId("lur video") {}

VideoJitterBuffer::~VideoJitterBuffer() = default;

void VideoJitterBuffer::SetPopObserver(VideoPopObserver observer) { gPopObserver.store(observer); }

void VideoJitterBuffer::Config(bool dynamic, int64_t maxDelayMs, const std::string& msid) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    mDynamic = dynamic;
    // A delay of 0 or below would time every frame out at once.
    mMaxDelay = maxDelayMs > 0 ? maxDelayMs : kDefaultMaxDelayMs;
    mStreamId = msid;
    // The estimator is replaced, so what SetAudioJitterBuffer and SetAvStat gave the former one is
    // gone. Call those two after Config; without an estimator they do nothing.
    mEstimator.reset(dynamic ? new VideoJitterEstimator(mContext, mUid, mMaxDelay) : nullptr);
}

void VideoJitterBuffer::SetPopMode(PopFrameMode mode) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    mPopMode = mode;
}

void VideoJitterBuffer::SetAudioJitterBuffer(AudioPlayoutDelay* audio) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    if (mDynamic && mEstimator != nullptr) {
        mEstimator->SetAudioJitterBuffer(audio);
    }
}

void VideoJitterBuffer::SetAvStat(vexqorm::AVPacketsStatistcs* stat) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    if (mDynamic && mEstimator != nullptr) {
        mEstimator->SetAvStat(stat);
    }
}

void VideoJitterBuffer::SetReceiveStatistics(PacketStatistcs* video) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    // Not owned. QueueLate uses it to tell resends that were asked for from fresh packets; with
    // null, no packet counts as asked for.
    mVideoStat = video;
}

void VideoJitterBuffer::SetCurMediaTime(int64_t ms) {
    osal::lock_guard<osal::mutex> lock(mMediaTimeLock);
    mCurMediaTime = ms;
}

void VideoJitterBuffer::QueueOneRtpPacket(const StreamFrameVideoRtpPacket* packet,
                                          int64_t arrivalMs) {
    Queue(packet, nullptr, arrivalMs);
}

void VideoJitterBuffer::QueueOneRtpPacket(std::unique_ptr<StreamFrameVideoRtpPacket> packet,
                                          int64_t arrivalMs) {
    // The plain pointer is taken first, because in a single call the move could be evaluated
    // before get().
    const StreamFrameVideoRtpPacket* view = packet.get();
    Queue(view, std::move(packet), arrivalMs);
}

void VideoJitterBuffer::Queue(const StreamFrameVideoRtpPacket* packet,
                              std::unique_ptr<StreamFrameVideoRtpPacket> owned, int64_t arrivalMs) {
    if (packet == nullptr || packet->GetBuffer() == nullptr || packet->GetLength() <= 0) {
        PrintAssertFail("QueueOneRtpPacket", __LINE__);
        return;
    }
    const int format = packet->GetFormat();
    if (format != kStreamFormatH264RtpPacket && format != kStreamFormatHEVCRtpPacket) {
        // A frame made for it would hold nothing and stall the start.
        PrintAssertFail("QueueOneRtpPacket", __LINE__);
        return;
    }
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    QueueLocked(packet, std::move(owned), arrivalMs);
}

void VideoJitterBuffer::QueueLocked(const StreamFrameVideoRtpPacket* packet,
                                    std::unique_ptr<StreamFrameVideoRtpPacket> owned,
                                    int64_t arrivalMs) {
    const uint64_t ts = packet->GetUnwrappedTs();
    const uint64_t seq = packet->GetUnwrappedSeqnr();
    // The timestamp is looked up before any sequence check, so a packet of a frame still waiting
    // is accepted even if its number is at or below the last output.
    const auto found = mFrameByTs.find(ts);
    if (found != mFrameByTs.end()) {
        // A packet that fits the running stream shows that it has not restarted, so the suspected
        // run is given up.
        mRestartHeld.clear();
        const auto it = found->second;
        VideoRtpFrame& frame = **it;
        if (owned != nullptr) {
            frame.InsertOneRtpPacket(std::move(owned));
        } else {
            frame.InsertOneRtpPacket(packet);
        }
        MarkComplete(frame);
        auto next = std::next(it);
        // The new packet may have moved this frame's end, which is the lower bound of the next
        // frame.
        if (next != mFrames.end()) {
            (*next)->SetMinSeqNumber(FollowingMinSeq(frame));
        }
        return;
    }
    // After a restart, a packet of a frame the old stream output is as late as one below the
    // output position.
    if (seq <= mLastOutputMaxSeq.load() || (seq <= mOldStreamTop && WasOutput(ts))) {
        QueueLate(packet, std::move(owned), arrivalMs);
        return;
    }
    mRestartHeld.clear();
    FrameList node = TakeFrameNode();
    VideoRtpFrame& frame = *node.front();
    frame.SetArrivalTime(arrivalMs);
    // The wait is fixed when the frame's first packet arrives; later changes of the estimate apply
    // to later frames only.
    frame.SetMaxWait(VideoJitterEstimator::kDefaultMaxWaitMs);
    if (mDynamic && mEstimator != nullptr) {
        frame.SetMaxWait(mEstimator->GetMaximumBufferDelay());
    }
    frame.SetRtpTimestamp(ts);
    if (owned != nullptr) {
        frame.InsertOneRtpPacket(std::move(owned));
    } else {
        frame.InsertOneRtpPacket(packet);
    }
    MarkComplete(frame);
    // Has to come after the packet is inserted, since the position in the list depends on the
    // frame's highest sequence number.
    const FrameList::iterator inserted = InsertFrameToList(node);
    // A spare map node is given the new key and linked in again, which saves an allocation per
    // frame.
    if (mSpareIndexNodes.empty()) {
        mFrameByTs[ts] = inserted;
    } else {
        FrameIndex::node_type entry = std::move(mSpareIndexNodes.back());
        mSpareIndexNodes.pop_back();
        entry.key() = ts;
        entry.mapped() = inserted;
        mFrameByTs.insert(std::move(entry));
    }
    AddCounter(mContext, mUid, "video_received_frame_count", 1);
    EnforceBounds(arrivalMs);
}

void VideoJitterBuffer::QueueLate(const StreamFrameVideoRtpPacket* packet,
                                  std::unique_ptr<StreamFrameVideoRtpPacket> owned,
                                  int64_t arrivalMs) {
    const uint64_t lastOutput = mLastOutputMaxSeq.load();
    const uint64_t seq = packet->GetUnwrappedSeqnr();
    const uint64_t ts = packet->GetUnwrappedTs();
    EngineService::MyPrintf(mContext, EngineService::kLogDetail,
                            "too late rtpPkt mLastSendSeq %lld unwrapped_seqnr %lld\n",
                            static_cast<long long>(lastOutput), static_cast<long long>(seq));
    // The frame is already out, so this is an ordinary late packet and says nothing about a
    // restart.
    if (WasOutput(ts)) {
        return;
    }
    // A new stream reuses numbers the old one asked for: such a packet is held when its
    // timestamp fits the run, never ends it, and never counts towards confirming it.
    const bool asked = mVideoStat != nullptr && mVideoStat->AskedFor(seq);
    // The held packets are sorted by number. With 100, 101 and 104 held, 103 gets place 2, while
    // 101 gets place 1 and is found to be a copy.
    size_t place = RestartRunPlace(seq);
    if (place < mRestartHeld.size() && mRestartHeld[place].packet->GetUnwrappedSeqnr() == seq) {
        // A copy of one held.
        return;
    }
    // A packet that does not fit the run either is a resend, which is dropped, or starts a new run
    // in place of the held one.
    if (!mRestartHeld.empty() && !ContinuesRestartRun(place, seq, ts)) {
        if (asked) {
            return;
        }
        mRestartHeld.clear();
        place = 0;
    }
    if (mRestartHeld.empty()) {
        mRestartRunSince = arrivalMs;
        mRestartRunTicks = 0;
        mRestartRunUnasked = 0;
    }
    // The neighbours by number, below and above.
    const size_t to = std::min(place + 1, mRestartHeld.size());
    // The new packet is not inserted yet, so place - 1 is its lower neighbour and place its upper
    // one. With place 2 of 3 held, i takes 1 and 2; with nothing held, the loop does not run.
    for (size_t i = place > 0 ? place - 1 : place; i < to; ++i) {
        const uint64_t other = mRestartHeld[i].packet->GetUnwrappedTs();
        const uint64_t step = other > ts ? other - ts : ts - other;
        // The smallest non-zero step stands for the length of one frame. Packets of the same frame
        // differ by 0 and are skipped; timestamps 9000 and 12000 give 3000.
        if (step != 0 && (mRestartRunTicks == 0 || step < mRestartRunTicks)) {
            mRestartRunTicks = step;
        }
    }
    if (!asked) {
        ++mRestartRunUnasked;
    }
    // A borrowed packet belongs to the caller, so a copy is held beyond this call.
    if (owned == nullptr) {
        owned.reset(packet->GetFormat() == kStreamFormatH264RtpPacket
                        ? static_cast<StreamFrameVideoRtpPacket*>(new StreamFrameH264RtpPacket())
                        : new StreamFrameHEVCRtpPacket());
        owned->CopyFrame(packet);
    }
    mRestartHeld.insert(mRestartHeld.begin() + static_cast<std::ptrdiff_t>(place),
                        HeldPacket{std::move(owned), arrivalMs});
    // Resends of frames lost whole, all asked for, must not confirm a run.
    const bool confirmed =
        mRestartRunTicks != 0 && (mRestartRunUnasked >= kRestartSeqDistance ||
                                  (mRestartRunUnasked >= kRestartConfirmPackets &&
                                   arrivalMs - mRestartRunSince >= kRestartConfirmMs));
    // Confirming takes at least two different timestamps, and either kRestartSeqDistance unasked
    // packets, or kRestartConfirmPackets of them with at least kRestartConfirmMs since the run
    // began.
    if (!confirmed) {
        return;
    }
    // Moved to a local first, because QueueLocked clears mRestartHeld while the loop below is
    // still walking the packets.
    std::vector<HeldPacket> held = std::move(mRestartHeld);
    mRestartHeld.clear();
    const uint64_t newFirstSeq = held.front().packet->GetUnwrappedSeqnr();
    EngineService::MyPrintf(
        mContext, EngineService::kLogInfo, "VJB: stream restarted at seq %lld, last output %lld\n",
        static_cast<long long>(newFirstSeq), static_cast<long long>(lastOutput));
    // Lowers the output position before the replay; otherwise QueueLocked would send the held
    // packets straight back here as late.
    RestartStream(newFirstSeq);
    for (HeldPacket& h : held) {
        const StreamFrameVideoRtpPacket* view = h.packet.get();
        // The original arrival time is passed on, so the time spent held counts towards the
        // frame's wait.
        QueueLocked(view, std::move(h.packet), h.arrivalMs);
    }
}

size_t VideoJitterBuffer::RestartRunPlace(uint64_t seq) const {
    // Needs mRestartHeld sorted by number, which inserting at the place returned here preserves.
    const auto at = std::lower_bound(
        mRestartHeld.begin(), mRestartHeld.end(), seq,
        [](const HeldPacket& h, uint64_t s) { return h.packet->GetUnwrappedSeqnr() < s; });
    return static_cast<size_t>(at - mRestartHeld.begin());
}

// Must not be called with nothing held, as it reads both ends of the run.
bool VideoJitterBuffer::ContinuesRestartRun(size_t place, uint64_t seq, uint64_t ts) const {
    const uint64_t first = mRestartHeld.front().packet->GetUnwrappedSeqnr();
    const uint64_t last = mRestartHeld.back().packet->GetUnwrappedSeqnr();
    // The window is added on either side instead of subtracted, as first - kRestartRunWindow would
    // wrap round for small unsigned numbers.
    if (seq + kRestartRunWindow < first || seq > last + kRestartRunWindow) {
        return false;
    }
    // In number order a stream's timestamps go back only as far as its encoder reorders them
    // for B pictures. One frame more, as the smallest step is shorter than the mean frame when
    // the timestamps come from capture times in whole ms.
    const uint64_t back = mRestartRunTicks * (kRestartRunReorderFrames + 1);
    // The lower neighbour may be later by at most back, and the upper one below may be earlier by
    // at most back. While no step is known back is 0, so timestamps must not fall as the numbers
    // rise.
    if (place > 0 && ts + back < mRestartHeld[place - 1].packet->GetUnwrappedTs()) {
        return false;
    }
    return place == mRestartHeld.size() ||
           ts <= mRestartHeld[place].packet->GetUnwrappedTs() + back;
}

void VideoJitterBuffer::RestartStream(uint64_t newFirstSeq) {
    // The waiting frames are the old stream's last: they go out first, in their order.
    while (!mFrames.empty()) {
        PopOneFrame();
    }
    // Read after the loop, since the pops raise the output position. Up to this number a packet
    // can still belong to the old stream, so QueueLocked compares its timestamp with those already
    // output.
    mOldStreamTop = mLastOutputMaxSeq.load();
    // One below the new start, so that its first packet passes the late test: a start at 500 sets
    // 499.
    mLastOutputMaxSeq.store(newFirstSeq - 1);
    // The new stream goes through the start phase again, where the playback position does not
    // matter.
    mFramesPopped = 0;
}

bool VideoJitterBuffer::WasOutput(uint64_t ts) const {
    // Only the filled part of the ring is searched; its order does not matter for a plain lookup.
    const auto end = mOutputTs.begin() + static_cast<std::ptrdiff_t>(mOutputTsCount);
    return std::find(mOutputTs.begin(), end, ts) != end;
}

void VideoJitterBuffer::EnforceBounds(int64_t now) {
    // Grows with the configured delay, so a long maximum delay is not cut short by the fixed span.
    const int64_t span = std::max(kMaxQueuedSpanMs, 2 * mMaxDelay);
    // The age limit never removes the last frame; that one is left to Process and its time-out.
    while (mFrames.size() > kMaxQueuedFrames ||
           (mFrames.size() > 1 && now - mFrames.front()->GetArrivalTime() > span)) {
        EngineService::MyPrintf(mContext, EngineService::kLogWarning,
                                "VJB: %d frames queued, release the oldest\n",
                                static_cast<int>(mFrames.size()));
        PopOneFrame();
        // Counted like a regular pop, so frames forced out here also bring the start phase to its
        // end.
        ++mFramesPopped;
    }
}

VideoJitterBuffer::FrameList VideoJitterBuffer::TakeFrameNode() {
    FrameList node;
    std::unique_ptr<VideoRtpFrame>& frame = AppendSpare(node, mSpareFrames);
    // An empty pointer means there was no spare frame to reuse.
    if (!frame) {
        frame = std::make_unique<VideoRtpFrame>();
    }
    return node;
}

std::unique_ptr<StreamFrameVideoRtpPacket> VideoJitterBuffer::TakePacket(int format) {
    {
        osal::lock_guard<osal::mutex> lock(mFrameLock);
        // Only the last spare is looked at. If it is of the other codec, a new packet is made
        // below, after the lock is released.
        if (!mSparePackets.empty() && mSparePackets.back()->GetFormat() == format) {
            std::unique_ptr<StreamFrameVideoRtpPacket> packet = std::move(mSparePackets.back());
            mSparePackets.pop_back();
            return packet;
        }
    }
    if (format == kStreamFormatH264RtpPacket) {
        return std::make_unique<StreamFrameH264RtpPacket>();
    }
    return std::make_unique<StreamFrameHEVCRtpPacket>();
}

VideoJitterBuffer::FrameList::iterator VideoJitterBuffer::InsertFrameToList(FrameList& node) {
    VideoRtpFrame& frame = *node.front();
    // With no frame ahead of it in the list, the new frame's lower bound is the last number
    // output.
    uint64_t predecessorEnd = mLastOutputMaxSeq.load();
    auto pos = mFrames.begin();
    for (; pos != mFrames.end(); ++pos) {
        // Without FEC, a frame ending at 110 goes between those ending at 105 and 120: it gets the
        // lower bound 105, and the bound of the last becomes 110.
        if ((*pos)->GetCurrentMaxSeq() > frame.GetCurrentMaxSeq()) {
            break;
        }
        predecessorEnd = FollowingMinSeq(**pos);
    }
    frame.SetMinSeqNumber(predecessorEnd);
    const uint64_t followingMin = FollowingMinSeq(frame);
    const auto inserted = node.begin();
    // Splicing moves the node itself, so the iterator stays valid and can be stored in mFrameByTs.
    mFrames.splice(pos, node, inserted);
    const auto next = std::next(inserted);
    if (next != mFrames.end()) {
        (*next)->SetMinSeqNumber(followingMin);
    }
    return inserted;
}

int64_t VideoJitterBuffer::DecodingTime(const VideoRtpFrame& frame) const {
    const auto uts = static_cast<int64_t>(frame.GetRtpTimestamp());
    // Without a sync object the 90 kHz timestamp is converted directly: 90000 gives 1000 ms, and a
    // composition offset of 40 then makes the decoding time 960.
    const int64_t pts = mSync != nullptr ? mSync->getVideoPtsWithUts(uts) : uts / 90;
    return pts - frame.GetCompositionOffset();
}

int64_t VideoJitterBuffer::ReadPlaybackPosition() {
    osal::lock_guard<osal::mutex> lock(mMediaTimeLock);
    return StoreHandle(mContext, mUid, StoreHandle::kState).GetInt64("video_jitter_output");
}

bool VideoJitterBuffer::ShouldPop(const VideoRtpFrame& oldest, int64_t now, int64_t arrivalSpan,
                                  LazyPlayback& playback) const {
    // In the dynamic mode the frame's own wait decides. Otherwise it is the arrival gap between
    // oldest and newest frame: with mMaxDelay 400, arrivals at 1000 and 1401 time out, while a
    // single frame never does.
    const bool timeout =
        mDynamic ? now - oldest.GetArrivalTime() >= oldest.GetMaxWait() : arrivalSpan > mMaxDelay;
    if (mFramesPopped < kStartPhasePops) {
        // The very first frame has no predecessor, so a gap before it is accepted; the following
        // ones must connect.
        if (oldest.IsDataComplete() && (mFramesPopped == 0 || oldest.IsSeqNumberComplete())) {
            return true;
        }
        // A packet that never comes must not stall the start for good.
        return now - oldest.GetArrivalTime() > mMaxDelay && timeout;
    }
    // A position of 0 means playback has not started, and then only the time-out releases frames.
    // At position 1000 a decoding time of 1049 is due and 1050 is not.
    const bool due = oldest.IsDataComplete() && oldest.IsSeqNumberComplete() &&
                     playback.Get() != 0 && DecodingTime(oldest) < playback.Get() + kDueMarginMs;
    switch (mPopMode) {
        case kPopFrameModeAudioSync:
            return due || timeout;
        case kPopFrameModeTimeout:
            return timeout;
        default:
            EngineService::MyPrintf(mContext, EngineService::kLogInfo,
                                    "UnKnown POP_FRAME_MODE %d\n", mPopMode);
            return false;
    }
}

int64_t VideoJitterBuffer::PlaybackPosition() { return ReadPlaybackPosition(); }

// Tells the caller when Process is next worth calling: INT64_MIN for at once, INT64_MAX for no
// known time. playbackNeeded receives the position that would release the frame earlier. The rules
// mirror ShouldPop, so a change in one has to be made in the other.
int64_t VideoJitterBuffer::NextProcessTime(int64_t now, int64_t* playbackNeeded) {
    *playbackNeeded = INT64_MAX;
    if (mDecryptQueueLength.load(std::memory_order_relaxed) != 0) {
        // A frame waiting for its key is tried again on the old polling period.
        return now + kDecryptRetryMs;
    }
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    int64_t next = INT64_MAX;
    if (mDynamic && mEstimator != nullptr) {
        next = mEstimator->NextTargetUpdateTime();
    }
    if (mFrames.empty()) {
        return next;
    }
    const VideoRtpFrame& oldest = *mFrames.front();
    const VideoRtpFrame& newest = *mFrames.back();
    const int64_t arrivalSpan = newest.GetArrivalTime() - oldest.GetArrivalTime();
    LazyPlayback playback(this);
    if (ShouldPop(oldest, now, arrivalSpan, playback)) {
        return INT64_MIN;
    }
    const int64_t arrival = oldest.GetArrivalTime();
    // The time-out: in the dynamic mode the frame's own wait, otherwise only a packet widening
    // the span ends it.
    const int64_t timeout = mDynamic ? arrival + oldest.GetMaxWait() : INT64_MAX;
    if (mFramesPopped < kStartPhasePops) {
        // A stalled start is released once the frame is older than the maximum delay and its
        // wait is over.
        int64_t release = arrival + mMaxDelay + 1;
        if (mDynamic) {
            release = std::max(release, timeout);
        } else if (arrivalSpan <= mMaxDelay) {
            // No passing of time releases this frame, only a newer one that widens the span.
            return next;
        }
        return std::min(next, release);
    }
    if (mPopMode != kPopFrameModeAudioSync && mPopMode != kPopFrameModeTimeout) {
        return next;
    }
    // The smallest position that passes the due test: a decoding time of 1000 needs 951, as 1000 <
    // 951 + 50 holds and 1000 < 950 + 50 does not.
    if (mPopMode == kPopFrameModeAudioSync && oldest.IsDataComplete() &&
        oldest.IsSeqNumberComplete()) {
        *playbackNeeded = DecodingTime(oldest) - kDueMarginMs + 1;
    }
    return std::min(next, timeout);
}

void VideoJitterBuffer::GiveBack(std::unique_ptr<StreamFrameVideo> frame) {
    osal::lock_guard<osal::mutex> lock(mFrameLock);
    // One output frame is kept for the next conversion; a further one is freed on return.
    if (!mSpareOutput) {
        mSpareOutput = std::move(frame);
    }
}

// Pops at most one frame per call and returns the front of the output queue, which may be a frame
// popped earlier, or null. The caller owns the result. bufferedMs is left untouched when no frame
// is queued.
StreamFrameVideo* VideoJitterBuffer::Process(int64_t& bufferedMs) {
    {
        osal::lock_guard<osal::mutex> lock(mFrameLock);
        if (mDynamic) {
            if (mEstimator != nullptr) {
                mEstimator->CheckUpdateTargetDelay();
            } else {
                EngineService::MyPrintf(mContext, EngineService::kLogInfo,
                                        "error, mVideoJitterEstimator not initalized\n");
            }
        }
        if (mFrames.empty()) {
            mBufferedDuration = 0;
        } else {
            const VideoRtpFrame& oldest = *mFrames.front();
            const VideoRtpFrame& newest = *mFrames.back();
            mBufferedDuration = static_cast<int32_t>(DecodingTime(newest) - DecodingTime(oldest));
            // A single frame spans 0 ms, and reordered ones can give a negative span; each frame
            // then counts as 33 ms, so three make 99.
            if (mBufferedDuration <= 0) {
                mBufferedDuration = static_cast<int32_t>(mFrames.size()) * kAssumedFrameMs;
            }
            bufferedMs = mBufferedDuration;
            const int64_t arrivalSpan = newest.GetArrivalTime() - oldest.GetArrivalTime();
            LazyPlayback playback(this);
            if (ShouldPop(oldest, OS_GetTickCount(), arrivalSpan, playback)) {
                // Kept for the pop observer, which reports the position the pop saw.
                mPlaybackPosition = playback.Get();
                if (mDynamic) {
                    if (mEstimator != nullptr) {
                        // Has to precede PopOneFrame, which clears and recycles the frame that
                        // oldest refers to.
                        mEstimator->OnFramePopOut(oldest.GetCompletionTime(),
                                                  oldest.GetRtpTimestamp(),
                                                  oldest.GetBufferedBytes());
                    } else {
                        EngineService::MyPrintf(mContext, EngineService::kLogInfo,
                                                "error, mVideoJitterEstimator not initalized\n");
                    }
                }
                PopOneFrame();
                ++mFramesPopped;
            }
        }
    }
    // Frames already converted may be waiting for their key even when no frame is queued.
    return TakeDecrypted();
}

// Needs mFrameLock held and at least one queued frame. The frame is sent on whether complete or
// not; deciding that it may go is up to the caller.
void VideoJitterBuffer::PopOneFrame() {
    FrameList node;
    node.splice(node.begin(), mFrames, mFrames.begin());
    VideoRtpFrame& frame = *node.front();
    // Remembered in a ring so that WasOutput can recognise packets that arrive after their frame
    // has left.
    mOutputTs[mOutputTsNext] = frame.GetRtpTimestamp();
    mOutputTsNext = (mOutputTsNext + 1) % kOutputTsKept;
    mOutputTsCount = std::min(mOutputTsCount + 1, kOutputTsKept);
    // The index entry goes before the frame is recycled, so mFrameByTs never points at a spare
    // frame.
    FrameIndex::node_type entry = mFrameByTs.extract(frame.GetRtpTimestamp());
    if (!entry.empty() && mSpareIndexNodes.size() < kMaxSpareFrames) {
        mSpareIndexNodes.push_back(std::move(entry));
    }
    OutputFrame(frame);
    // Only after the output is made, as this empties the frame and keeps its packets as spares for
    // TakePacket.
    frame.Clear(mSparePackets, kMaxSparePackets);
    RecycleFront(node, mSpareFrames, kMaxSpareFrames);
}

void VideoJitterBuffer::OutputFrame(VideoRtpFrame& frame) {
    const auto uts = static_cast<int64_t>(frame.GetRtpTimestamp());
    const int64_t pts = mSync != nullptr ? mSync->getVideoPtsWithUts(uts) : uts / 90;
    const int64_t dts = pts - frame.GetCompositionOffset();
    // Read before it is updated, so the tests below compare with the previous frame. 0 means
    // nothing has been output yet.
    const uint64_t lastOutput = mLastOutputMaxSeq.load();
    if (lastOutput == 0) {
        EngineService::MyPrintf(mContext, EngineService::kLogInfo,
                                "VJB: output first h264 uts=%lld pts=%lld\n",
                                static_cast<long long>(uts), static_cast<long long>(pts));
    }
    if (!mBPicturesSeen && pts != dts) {
        mBPicturesSeen = true;
        EngineService::MyPrintf(mContext, EngineService::kLogInfo, "VJB: B picture detected\n");
    }
    // Keeps the output rising in sequence number: a frame that ends at or below the last one is
    // dropped.
    if (lastOutput != 0 && frame.GetCurrentMaxSeq() <= lastOutput) {
        EngineService::MyPrintf(
            mContext, EngineService::kLogDetail, "drop frame seq %lld mLastOutputFrameSeq %lld\n",
            static_cast<long long>(frame.GetCurrentMaxSeq()), static_cast<long long>(lastOutput));
        return;
    }
    std::unique_ptr<StreamFrameVideo> out(frame.ConvertFrame(std::move(mSpareOutput)));
    // Nothing was output, so the output position stays where it was.
    if (out == nullptr) {
        EngineService::MyPrintf(mContext, EngineService::kLogDetail, "Failed to convert frame\n");
        return;
    }
    out->SetPts(pts);
    out->SetDts(dts);
    out->mBufferedDuration = mBufferedDuration;
    // The first output frame has no predecessor, so only its own data has to be complete.
    const bool decodable =
        frame.IsDataComplete() && (lastOutput == 0 || frame.IsSeqNumberComplete());
    // Flag bits combine: an IDR that carries its parameter sets has 5.
    const bool key = (out->GetFlag() & kVideoFlagKey) != 0;
    if (lastOutput == 0 && !key && frame.GetRtpCount() > 0) {
        EngineService::MyPrintf(
            mContext, EngineService::kLogWarning,
            "First vframe is not key frame! mLastOutputFrameSeq %lld frm max seq %lld end seq "
            "%lld key %lld\n",
            static_cast<long long>(lastOutput), static_cast<long long>(frame.GetCurrentMaxSeq()),
            static_cast<long long>(frame.GetLastPacketSeq()), static_cast<long long>(key));
    }
    if (key) {
        CountKeyFrame(frame.GetRtpTimestamp());
    }
    // Raised for broken frames as well, so packets of theirs that still arrive are treated as
    // late.
    mLastOutputMaxSeq.store(frame.GetCurrentMaxSeq());
    int32_t keyIndex = -1;
    if (decodable) {
        if (key) {
            // A key frame that can be decoded settles an outstanding request for one.
            mPliWanted.store(false);
            if (!mFirstKeyFrameReported) {
                mFirstKeyFrameReported = true;
                ReportFirstKeyFrame();
            }
        }
        // Only intact frames get the key index; a broken one keeps -1 and passes by the cipher.
        keyIndex = frame.GetKeyIndex();
    } else {
        out->SetFlag(kVideoFlagIncomplete);
        // The decoder gets the broken frame marked as such, and a new key frame is asked for.
        mPliWanted.store(true);
        LogUndecodableFrame(frame, pts, dts, key);
    }
    NotifyPopObserver(frame, decodable, key, dts);
    out->SetReserved(frame.GetRtpTimestamp());
    // Taken while the callers hold mFrameLock. Code that holds mDecryptLock must therefore not
    // take mFrameLock, or the two could deadlock.
    osal::lock_guard<osal::mutex> lock(mDecryptLock);
    mDecryptQueue.emplace_back(keyIndex, std::move(out));
    // A copy of the size that other threads can test without the lock; it has to follow every
    // change of the queue.
    mDecryptQueueLength.store(mDecryptQueue.size(), std::memory_order_relaxed);
    if (keyIndex >= 0) {
        mCipherDue.store(true, std::memory_order_relaxed);
    }
}

void VideoJitterBuffer::LogUndecodableFrame(const VideoRtpFrame& frame, int64_t pts, int64_t dts,
                                            bool key) {
    int64_t curMediaTime = 0;
    {
        osal::lock_guard<osal::mutex> lock(mMediaTimeLock);
        // Copied out so that the lock is not held while the line is written.
        curMediaTime = mCurMediaTime;
    }
    EngineService::MyPrintf(
        mContext, EngineService::kLogInfo,
        "PopOneFrame invalid frame pts %lld curMediaTime %lld dts %lld flush %d min %lld max "
        "%lld curMax %lld mLastseq %lld  rtpcount %d key %d Framesize %d \n",
        static_cast<long long>(pts), static_cast<long long>(curMediaTime),
        static_cast<long long>(dts), pts < curMediaTime ? 1 : 0,
        static_cast<long long>(frame.GetMinSeqNumber()),
        static_cast<long long>(frame.GetMaxSeqNumber()),
        static_cast<long long>(frame.GetCurrentMaxSeq()),
        static_cast<long long>(mLastOutputMaxSeq.load()), frame.GetRtpCount(), key ? 1 : 0,
        static_cast<int>(mFrames.size()));
}

void VideoJitterBuffer::NotifyPopObserver(const VideoRtpFrame& frame, bool decodable, bool key,
                                          int64_t dts) {
    // Loaded once, so an observer removed between the test and the call does no harm. It runs
    // under mFrameLock and should return quickly.
    const VideoPopObserver observer = gPopObserver.load();
    if (observer == nullptr) {
        return;
    }
    VideoPopRecord record;
    record.buffer = this;
    record.uid = mUid;
    record.rtpTimestamp = frame.GetRtpTimestamp();
    record.arrivalMs = frame.GetArrivalTime();
    record.completionMs = frame.GetCompletionTime();
    record.popMs = OS_GetTickCount();
    record.decodable = decodable;
    record.key = key;
    record.decodingMs = dts;
    // Set by the latest pop in Process; frames forced out by EnforceBounds or RestartStream carry
    // that earlier position.
    record.playbackMs = mPlaybackPosition;
    record.targetDelayMs = mEstimator != nullptr ? mEstimator->GetTargetDelay() : 0;
    observer(record);
}

void VideoJitterBuffer::CountKeyFrame(uint64_t rtpTimestamp) {
    if (mKeyFramesOutput == 0) {
        mOldestKeyTs = rtpTimestamp;
        mNewestKeyTs = rtpTimestamp;
    } else {
        mOldestKeyTs = std::min(mOldestKeyTs, rtpTimestamp);
        mNewestKeyTs = std::max(mNewestKeyTs, rtpTimestamp);
    }
    // The mean distance of key frames in ms. The count is still one short here, which makes it the
    // number of gaps: keys at 0, 180000 and 360000 give 4000 / 2 = 2000.
    const uint64_t gop =
        mKeyFramesOutput > 0 ? ((mNewestKeyTs - mOldestKeyTs) / 90) / mKeyFramesOutput : 0;
    ++mKeyFramesOutput;
    AddCounter(mContext, mUid, "video_keyframe_count", 1);
    StoreHandle(mContext, mUid, StoreHandle::kState).Set("gop", gop);
}

void VideoJitterBuffer::ReportFirstKeyFrame() {
    const int64_t now = OS_GetTickCount();
    const int64_t openTime = StoreHandle(mContext, 0, StoreHandle::kState).GetInt64("open_time");
    const int64_t subscribeTime =
        StoreHandle(mContext, mUid, StoreHandle::kState).GetInt64("subscribe_time");
    // A start time of 0 means it was not recorded, and the cost is then given as 0 instead of the
    // whole clock value.
    const long long cost1 = openTime != 0 ? now - openTime : 0;
    const long long cost2 = subscribeTime != 0 ? now - subscribeTime : 0;
    char text[96];
    std::snprintf(text, sizeof(text), "id:%u,cost1:%lld,cost2:%lld", mUid, cost1, cost2);
    EngineService::PostEngineMessage(mContext, vexqorm::kEngineMsgFirstVideoFrame, "", mUid, text);
    EngineService::MyPrintf(mContext, EngineService::kLogInfo, "First video frame: %s\n", text);
}

StreamFrameVideo* VideoJitterBuffer::TakeDecrypted() {
    // May miss a frame being added at this moment; a later call finds it.
    if (mDecryptQueueLength.load(std::memory_order_relaxed) == 0) {
        return nullptr;
    }
    osal::lock_guard<osal::mutex> lock(mDecryptLock);
    // Only the front is considered, so an encrypted frame holds back the clear ones behind it and
    // the order is kept.
    if (mDecryptQueue.empty() || mDecryptQueue.front().mKeyIndex >= 0) {
        return nullptr;
    }
    // The caller takes the frame over.
    StreamFrameVideo* frame = mDecryptQueue.front().mFrame.release();
    mDecryptQueue.pop_front();
    mDecryptQueueLength.store(mDecryptQueue.size(), std::memory_order_relaxed);
    return frame;
}

bool VideoJitterBuffer::CipherDue() const { return mCipherDue.load(std::memory_order_relaxed); }

// Decrypts the waiting records in order and returns whether any succeeded. It keeps a pointer to a
// record while the lock is released, so one thread at a time may run it, and mDecryptQueue must
// not move its elements when others append or take.
bool VideoJitterBuffer::DecryptQueued() {
    // An empty queue with the flag clear leaves nothing to decrypt and nothing to clear.
    if (mDecryptQueueLength.load(std::memory_order_relaxed) == 0 &&
        !mCipherDue.load(std::memory_order_relaxed)) {
        return false;
    }
    bool decrypted = false;
    // Only the records waiting now: frames keep coming while the cipher runs, and the worker's
    // turn must not wait for the stream to pause. The next call takes the rest.
    size_t waiting = 0;
    {
        osal::lock_guard<osal::mutex> lock(mDecryptLock);
        // Cleared under the lock that OutputFrame holds when setting it, so a frame added after
        // the count below raises it again.
        mCipherDue.store(false, std::memory_order_relaxed);
        for (const DecryptH264Frame& queued : mDecryptQueue) {
            if (queued.mKeyIndex >= 0) {
                ++waiting;
            }
        }
    }
    for (; waiting > 0; --waiting) {
        DecryptH264Frame* record = nullptr;
        int32_t keyIndex = -1;
        {
            osal::lock_guard<osal::mutex> lock(mDecryptLock);
            // The records before it are decrypted or clear and wait to be taken.
            for (DecryptH264Frame& queued : mDecryptQueue) {
                if (queued.mKeyIndex >= 0) {
                    record = &queued;
                    keyIndex = queued.mKeyIndex;
                    break;
                }
            }
        }
        if (record == nullptr) {
            return decrypted;
        }
        // The record stays where it is while the lock is released: only records with nothing
        // left to decrypt leave the queue, except below.
        StreamFrameVideo* frame = record->mFrame.get();
        // The cipher works on a copy without the lock, so OutputFrame and TakeDecrypted are not
        // held up, and a failure leaves the frame's own bytes as they were for another try.
        std::vector<uint8_t> bytes(frame->Bits(), frame->Bits() + frame->mSize);
        const int ret =
            mCipher.Decrypt(mStreamId, bytes, static_cast<uint8_t>(keyIndex), kVideoKind);
        osal::lock_guard<osal::mutex> lock(mDecryptLock);
        if (ret == 0) {
            frame->SetBits(bytes.data(), static_cast<int>(bytes.size()), false);
            // Marks the record clear, after the bytes are in place, so TakeDecrypted can hand it
            // out.
            record->mKeyIndex = -1;
            decrypted = true;
            continue;
        }
        // A failed record normally keeps its place and is tried again in a later call. With more
        // than 300 frames queued the key is given up on and the whole queue dropped, clear frames
        // included.
        if (mDecryptQueue.size() > mDecryptQueueLimit) {
            char text[32];
            std::snprintf(text, sizeof(text), "st:1,ret:%d", ret);
            EngineService::PostEngineMessage(mContext, vexqorm::kEngineMsgDecryptBacklog,
                                             "VideoJitterBuffer", mUid, text);
            mDecryptQueue.clear();
            mDecryptQueueLength.store(0, std::memory_order_relaxed);
        }
        // Later records are not tried after a failure, since they could not be taken before this
        // one.
        return decrypted;
    }
    return decrypted;
}

}  // namespace Plexa
