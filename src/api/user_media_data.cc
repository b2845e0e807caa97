/*
 * Holds one remote user's decoded audio and encoded video between the receive side that pushes
 * frames and the player that pulls them. PushPcmFrame lays audio end to end on an output timeline
 * and keeps the resulting shift in mOutputOffset, which PushVideoFrame then adds to the video
 * stamps so both streams share one clock. GetFrame peeks at both queue heads, lets VideoGoesNext
 * choose, and hands over one frame with its pts, updating freeze, jank and latency figures on the
 * way. Each queue has its own lock and a size cap, and a peeked stamp of 0 means nothing is ready.
 */
#include "api/user_media_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/spare_list.h"
#include "base/store_handle.h"
#include "receive/avsync_flag.h"
#include "receive/remote_delay_statistics.h"

using vexqorm::EngineService;

namespace {

// On overflow the push gives up the oldest audio, so the queue keeps the newest 200 frames.
constexpr size_t kAudioQueueCap = 200;
// Enough for the queue's usual swing between the host's reads; beyond it blocks are freed.
constexpr size_t kSpareAudioBlocks = 4;
constexpr size_t kVideoQueueCap = 330;
constexpr size_t kSpareVideoNodes = 32;
constexpr int kMinVideoFrameSize = 7;
// GetFrame spends this wait at most once per object, when the first frames of only one stream are
// there.
constexpr int64_t kOneTimeWaitMs = 200;
// A gap between two outputs of the same stream counts as frozen only for the part above this.
constexpr int64_t kFreezeThresholdMs = 200;
constexpr int64_t kStartupWindowMs = 5000;
// When audio is first placed after video has already been queued, it starts at least this far past
// the last video stamp.
constexpr int64_t kAudioPlacementMarginMs = 10;
// Smallest step given to a video frame whose translated dts would not move forward.
constexpr int64_t kVideoDtsStepMs = 5;
constexpr int64_t kJankGapMs = 200;
// Video later than the last output audio by more than this is left out of the jank count.
constexpr int64_t kJankAudioMarginMs = 200;
constexpr size_t kLatencyWindow = 20;
constexpr int64_t kDiagPeriodMs = 1000;
constexpr int64_t kAudioTakeLogCadence = 200;
constexpr int64_t kVideoTakeLogCadence = 100;

}  // namespace

// Both streams start closed: audio until mAudioStartThreshold frames are queued, video until
// parameter sets and then a complete key frame have come. Several fields use 0 as "not yet", among
// them mAudioBase, mWaitStart and the last output times. The creation time later tells freezes
// during startup from the rest.
UserMediaData::UserMediaData(vexqorm::EngineServiceContext* ctx, uint32_t uid,
                             bool highInterleaveDelay)
    : mAudioGateOpen(false),
      mAudioStartThreshold(3),
      mFirstAudioRxTime(0),
      mFirstVideoRxTime(0),
      mParamSetsSeen(false),
      mWaitKeyFrame(true),
      mAudioTakeCount(0),
      mVideoTakeCount(0),
      mAudioSeen(false),
      mWaitStart(0),
      mFirstAudioOutputPending(true),
      mFirstVideoOutputPending(true),
      mAudioDurationSum(0),
      mOutputOffset(0),
      mLastOutputTimelineAudioPts(0),
      mLastTranslatedVideoDts(0),
      mAudioBase(0),
      mDurationNumSum(0),
      mDurationRate(0),
      mCtx(ctx),
      mUid(uid),
      mLastVideoOutputTime(0),
      mLastAudioOutputTime(0),
      mIncompleteVideoSeen(false),
      mHighInterleaveDelay(highInterleaveDelay),
      mLastOutputAudioPts(0),
      mCreationTime(OS_GetTickCount()),
      mLastDiagTime(0),
      mDiagAudioPushed(0),
      mDiagPushedAudioDts(0),
      mDiagPushedVideoDts(0),
      mDiagOutputAudioPts(0),
      mDiagTranslatedVideoDts(0),
      mLastPushedVideoDts(0),
      mLastPushedAudioDts(0),
      mDelayStats(std::make_unique<vexqorm::RemoteDelayStatistics>(ctx, uid)) {}

// Defined here because destroying the owned RemoteDelayStatistics needs its complete type, which
// this file includes.
UserMediaData::~UserMediaData() = default;

// Takes the samples by swapping, so the caller's frame comes back holding the spare block's former
// contents, or the oldest queued frame on overflow. The stamps are rewritten to the output
// timeline before the frame is queued. A frame with a zero or negative duration denominator is
// refused before anything is swapped.
void UserMediaData::PushPcmFrame(Plexa::StreamFramePcm& frame) {
    mProf.audioFramesPushed += 1;
    if (mProf.audioFramesPushed == 1) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Jitterbuffer output first audio frame @%lld\n",
                                static_cast<long long>(OS_GetTickCount()));
    }
    int num = 0;
    int den = 0;
    frame.GetDuration(num, den);
    // The rate divides the sample clock below; a frame without one cannot be placed.
    if (den <= 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogError,
                                "error input audio frame duration %d/%d\n", num, den);
        return;
    }

    // The node is built in a local list so that the lock is held only while the shared lists
    // change. A spare node brings its old sample block along; a node without one gets a new block
    // below.
    PcmList node;
    {
        osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
        Plexa::AppendSpare(node, mAudioSpare);
    }
    if (!node.front()) {
        node.front() = std::make_unique<Plexa::StreamFramePcm>();
    }
    Plexa::StreamFramePcm* pcm = node.front().get();
    pcm->SwapFrame(&frame);

    mLastPushedAudioDts = pcm->GetDts();
    const int64_t d = static_cast<int64_t>(pcm->GetDuration());
    const int64_t rate = den;
    const int64_t p = pcm->GetPts();

    // A base of 0 means the audio has not been placed yet. It starts at its own pts, or past the
    // video already queued if that is later. For a first 20 ms frame with pts 1000 and a last
    // video dts of 1500, the base is 1510, the frame is stamped 1530 and the offset becomes 530.
    if (mAudioBase == 0) {
        const int64_t byPts = p + mAudioDurationSum;
        const int64_t byVideo = mLastTranslatedVideoDts + kAudioPlacementMarginMs;
        mAudioBase = (byPts > byVideo ? byPts : byVideo) - mAudioDurationSum;
    }
    // The sum is counted in one rate; on a change, move the whole milliseconds counted so far
    // into the base and carry the remainder over, so the timeline does not jump.
    if (mDurationRate != 0 && rate != mDurationRate) {
        mAudioBase += mDurationNumSum / mDurationRate;
        // Rescaling keeps the fraction of a millisecond. A sum of 100000 at rate 48000 moves 2 ms
        // into the base and leaves 4000, which becomes 3675 at rate 44100, the same twelfth of a
        // millisecond.
        mDurationNumSum = (mDurationNumSum % mDurationRate) * rate / mDurationRate;
    }
    mDurationRate = rate;
    mDurationNumSum += num;
    // The sum already includes this frame, so the stamp marks its end. Dividing the running sum
    // avoids rounding drift: with base 1000 and durations of 1024000/48000 the stamps are 1021,
    // 1042 and 1064, where adding a truncated 21 each time would give 1063.
    mOutputOffset = mAudioBase + mDurationNumSum / rate - p;
    const int64_t out = p + mOutputOffset;
    pcm->SetPts(out);
    pcm->SetDts(out);
    mAudioDurationSum += d;
    mLastOutputTimelineAudioPts = out;

    // Taking the offset off again stores the frame's pts as it was before translation.
    Plexa::StoreHandle(mCtx, mUid, Plexa::StoreHandle::kState)
        .Set("video_jitter_output", out - mOutputOffset);

    osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
    // Splicing relinks the node, so no frame is copied and nothing is allocated under the lock.
    mAudioQueue.splice(mAudioQueue.end(), node);
    // The gate opens once and is not closed again here, so a queue that later runs low still plays
    // whatever it has.
    if (!mAudioGateOpen && mAudioQueue.size() >= static_cast<size_t>(mAudioStartThreshold)) {
        mAudioGateOpen = true;
        const int64_t now = OS_GetTickCount();
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Allow audio output (current size %d >= threshold %d) @%lld\n",
                                static_cast<int>(mAudioQueue.size()), mAudioStartThreshold,
                                static_cast<long long>(now));
        const int64_t openTime =
            Plexa::StoreHandle(mCtx, 0, Plexa::StoreHandle::kState).GetInt64("open_time");
        const int64_t subscribeTime =
            Plexa::StoreHandle(mCtx, mUid, Plexa::StoreHandle::kState).GetInt64("subscribe_time");
        // A start time missing from the store reads as 0 and is reported as a cost of 0, not as
        // the whole clock value.
        const long long cost1 = openTime == 0 ? 0 : static_cast<long long>(now - openTime);
        const long long cost2 =
            subscribeTime == 0 ? 0 : static_cast<long long>(now - subscribeTime);
        char text[512];
        snprintf(text, sizeof(text), "id:%u,cost1:%lld,cost2:%lld", mUid, cost1, cost2);
        EngineService::PostEngineMessage(mCtx, vexqorm::kEngineMsgAudioOutputStarted, "", mUid,
                                         text);
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "First audio frame: %s\n", text);
    }
    // Beyond the cap the oldest frame goes back to the caller's (emptied) frame object.
    if (mAudioQueue.size() > kAudioQueueCap) {
        TakeAudioLocked([&frame](Plexa::StreamFramePcm& oldest) { frame.SwapFrame(&oldest); });
    }
}

// Filters out what cannot be decoded, moves the rest onto the audio's timeline and queues it. The
// checks depend on their order: parameter sets are noted before the drop that needs them, and an
// incomplete frame is turned away before its key flag could end the wait for a key frame.
void UserMediaData::PushVideoFrame(Plexa::StreamFrameVideo& frame) {
    mProf.videoFramesPushed += 1;
    if (mProf.videoFramesPushed == 1) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "VJB => UserMediaData first video frame pts=%lld dts %lld @%lld\n",
                                static_cast<long long>(frame.GetPts()),
                                static_cast<long long>(frame.GetDts()),
                                static_cast<long long>(OS_GetTickCount()));
    }
    if (frame.mSize < kMinVideoFrameSize) {
        EngineService::MyPrintf(mCtx, EngineService::kLogError, "error input video frame size %d\n",
                                frame.mSize);
        return;
    }
    const uint32_t flags = frame.GetFlag();
    // Seeing parameter sets once is enough; the flag stays set for the life of the object.
    if ((flags & Plexa::kVideoFlagParamSets) != 0) {
        mParamSetsSeen = true;
    }
    if ((flags & Plexa::kVideoFlagKey) != 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "UserMediaData: got key frame pts=%lld dts %lld flag=%u\n",
                                static_cast<long long>(frame.GetPts()),
                                static_cast<long long>(frame.GetDts()), flags);
    }
    if (!mParamSetsSeen) {
        mProf.videoFramesDropped += 1;
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "UserMediaData: sps not found yet, drop frame pts=%lld dts %lld\n",
                                static_cast<long long>(frame.GetPts()),
                                static_cast<long long>(frame.GetDts()));
        return;
    }
    if ((flags & Plexa::kVideoFlagIncomplete) != 0) {
        // Later frames may refer to the damaged one, so everything up to the next complete key
        // frame is skipped. The second flag marks the next freeze report as following incomplete
        // video.
        mWaitKeyFrame = true;
        mIncompleteVideoSeen = true;
        return;
    }
    if ((flags & Plexa::kVideoFlagKey) != 0) {
        mWaitKeyFrame = false;
    }
    if (mWaitKeyFrame) {
        return;
    }
    // Null means a format other than H264 or HEVC; the caller's frame is then left as it was.
    std::unique_ptr<Plexa::StreamFrameVideo> video = TakeOverVideo(frame);
    if (!video) {
        return;
    }

    osal::lock_guard<osal::recursive_mutex> g(mVideoLock);
    mLastPushedVideoDts = video->GetDts();
    int64_t tdts = video->GetDts() + mOutputOffset;
    int64_t tpts = video->GetPts() + mOutputOffset;
    // Queued dts values must rise strictly and stay above 0, since GetFrame reads 0 as an empty
    // queue. The pts moves by the same amount, keeping its distance from the dts: with a last dts
    // of 1000, a frame at dts 990 and pts 1030 becomes 1005 and 1045.
    if (tdts <= mLastTranslatedVideoDts) {
        EngineService::MyPrintf(
            mCtx, EngineService::kLogInfo,
            "VPTS: bad translated pts, trans=%lld originpts=%lld translatedpts=%lld "
            "lasttranslated=%lld (often caused by audio frame lost)\n",
            static_cast<long long>(mOutputOffset), static_cast<long long>(video->GetPts()),
            static_cast<long long>(tpts), static_cast<long long>(mLastTranslatedVideoDts));
        tpts += (mLastTranslatedVideoDts + kVideoDtsStepMs) - tdts;
        tdts = mLastTranslatedVideoDts + kVideoDtsStepMs;
    }
    mLastTranslatedVideoDts = tdts;
    video->SetPts(tpts);
    video->SetDts(tdts);
    Plexa::AppendSpare(mVideoQueue, mVideoSpareNodes) = std::move(video);
    // Each push adds one frame, so the queue is at most one over the cap and a single removal is
    // enough.
    while (mVideoQueue.size() > kVideoQueueCap) {
        mProf.videoFramesDropped += 1;
        if (DropOneVideoFrameLocked()) {
            continue;
        }
        // No key frame to cut back to: memory must stay bounded, so the oldest goes and what
        // follows is undecodable until the next key frame.
        mVideoQueue.pop_front();
        mWaitKeyFrame = true;
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "Video fb drop oldest, wait for key frame\n");
    }
}

// Moves the contents into a new object of the class that matches the format, so the queue owns the
// frame while the caller keeps its own object.
std::unique_ptr<Plexa::StreamFrameVideo> UserMediaData::TakeOverVideo(
    Plexa::StreamFrameVideo& frame) {
    std::unique_ptr<Plexa::StreamFrameVideo> video;
    switch (frame.GetFormat()) {
        case Plexa::kStreamFormatH264:
            video = std::make_unique<Plexa::StreamFrameH264>();
            break;
        case Plexa::kStreamFormatHEVC:
            video = std::make_unique<Plexa::StreamFrameHEVC>();
            break;
        default:
            return nullptr;
    }
    video->SwapFrame(&frame);
    return video;
}

// Removes the last frame before the next key frame, so the frames kept ahead of it still have all
// their predecessors. In a queue of key, P, P, key the second P goes. The search starts at the
// second entry, because a key frame at the head gives nothing to cut back to. The caller must hold
// mVideoLock.
bool UserMediaData::DropOneVideoFrameLocked() {
    if (mVideoQueue.empty()) {
        return false;
    }
    auto it = std::next(mVideoQueue.begin());
    while (it != mVideoQueue.end() && ((*it)->GetFlag() & Plexa::kVideoFlagKey) == 0) {
        ++it;
    }
    if (it == mVideoQueue.end()) {
        return false;
    }
    mVideoQueue.erase(std::prev(it));
    EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "Video fb drop one\n");
    return true;
}

// Shared by normal reads and the overflow path; the caller must hold mAudioLock. `take` may copy
// from the oldest frame or swap it away, as the block is cleared and its node kept as a spare or
// freed afterwards. Returns false, without calling `take`, while the gate is closed or the queue
// is empty.
template <typename Take>
bool UserMediaData::TakeAudioLocked(Take take) {
    if (!mAudioGateOpen || mAudioQueue.empty()) {
        return false;
    }
    Plexa::StreamFramePcm& oldest = *mAudioQueue.front();
    take(oldest);
    // Whatever `take` left in the block goes, so a reuse never carries its samples or stamps.
    oldest.Recycle();
    Plexa::RecycleFront(mAudioQueue, mAudioSpare, kSpareAudioBlocks);
    mAudioTakeCount += 1;
    if (mAudioTakeCount >= kAudioTakeLogCadence) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Audio fb size %d frames\n",
                                static_cast<int>(mAudioQueue.size()));
        mAudioTakeCount = 0;
    }
    return true;
}

// Copies rather than swaps, so the sample block stays with the queue for reuse by a later push.
bool UserMediaData::GetAudioPcm(Plexa::StreamFramePcm& out) {
    osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
    return TakeAudioLocked([&out](const Plexa::StreamFramePcm& oldest) { out.CopyFrame(&oldest); });
}

Plexa::StreamFrameVideo* UserMediaData::GetVideoFrame() {
    osal::lock_guard<osal::recursive_mutex> g(mVideoLock);
    if (mVideoQueue.empty()) {
        return nullptr;
    }
    // The caller takes the frame over.
    Plexa::StreamFrameVideo* frame = mVideoQueue.front().release();
    Plexa::RecycleFront(mVideoQueue, mVideoSpareNodes, kSpareVideoNodes);
    mVideoTakeCount += 1;
    if (mVideoTakeCount >= kVideoTakeLogCadence) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Video fb size %d frames\n",
                                static_cast<int>(mVideoQueue.size()));
        mVideoTakeCount = 0;
    }
    return frame;
}

// Audio held behind the closed gate also reads as 0, so GetFrame treats it as not there yet.
int64_t UserMediaData::PeekAudioFrameTs() {
    osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
    return mAudioGateOpen && !mAudioQueue.empty() ? mAudioQueue.front()->GetDts() : 0;
}

int64_t UserMediaData::PeekVideoFrameTs() {
    osal::lock_guard<osal::recursive_mutex> g(mVideoLock);
    return mVideoQueue.empty() ? 0 : mVideoQueue.front()->GetDts();
}

bool UserMediaData::VideoQueueFull() {
    osal::lock_guard<osal::recursive_mutex> g(mVideoLock);
    return mVideoQueue.size() >= kVideoQueueCap;
}

int UserMediaData::GetPcmFrameCount() {
    osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
    return static_cast<int>(mAudioQueue.size());
}

// An estimate that takes every queued frame to be as long as the oldest: 10 frames with 20 ms at
// the head give 200.
int32_t UserMediaData::GetAudioQueueLengthMs() {
    int64_t ms = 0;
    {
        osal::lock_guard<osal::recursive_mutex> g(mAudioLock);
        if (!mAudioQueue.empty()) {
            ms = static_cast<int64_t>(mAudioQueue.size()) *
                 static_cast<int64_t>(mAudioQueue.front()->GetDuration());
        }
    }
    // The report field is 32 bits: an absurd frame duration saturates rather than wraps.
    return static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(ms, std::numeric_limits<int32_t>::min()),
                          std::numeric_limits<int32_t>::max()));
}

// The span from the oldest to the newest dts, so a single queued frame counts as 0 ms.
int64_t UserMediaData::GetVideoQueueLengthMs() {
    osal::lock_guard<osal::recursive_mutex> g(mVideoLock);
    return mVideoQueue.empty() ? 0 : mVideoQueue.back()->GetDts() - mVideoQueue.front()->GetDts();
}

// Follows the video when the subscription has it, else the audio. The description lock is released
// before a queue lock is taken, so the two are never held together here.
int64_t UserMediaData::GetCacheFrameDuration() {
    bool haveVideo = false;
    {
        osal::lock_guard<osal::recursive_mutex> g(mDescLock);
        haveVideo = mVideoDesc.mHaveVideo;
    }
    return haveVideo ? GetVideoQueueLengthMs() : GetAudioQueueLengthMs();
}

// Reading and clearing under one lock means that jank added by AccountOutput falls into one report
// or the next, and is not lost between them.
int64_t UserMediaData::GetJankTime(bool reset) {
    osal::lock_guard<osal::mutex> g(mProf.lock);
    const int64_t jank = mProf.jankTotal;
    if (reset) {
        mProf.jankTotal = 0;
    }
    return jank;
}

void UserMediaData::SetSubResult(const vexqorm::AudioSubResult& audio,
                                 const vexqorm::VideoSubResult& video) {
    osal::lock_guard<osal::recursive_mutex> g(mDescLock);
    mAudioDesc = audio;
    mVideoDesc = video;
    // Kept as an atomic copy so that VideoGoesNext can read it for each frame without taking
    // mDescLock.
    mAudioOff.store(!audio.mHaveAudio, std::memory_order_relaxed);
}

// Fields of a stream that is absent are left as the caller set them, so has_audio and has_video
// must be checked first.
void UserMediaData::GetStreamInfo(lur_worker_demux_info* info) {
    osal::lock_guard<osal::recursive_mutex> g(mDescLock);
    info->has_audio = mAudioDesc.mHaveAudio ? 1 : 0;
    if (mAudioDesc.mHaveAudio) {
        info->audio_channels = mAudioDesc.mChannels;
        info->audio_sample_rate = mAudioDesc.mSampleRate;
    }
    info->has_video = mVideoDesc.mHaveVideo ? 1 : 0;
    if (mVideoDesc.mHaveVideo) {
        info->video_codec = mVideoDesc.mCodec;
        // Parameter sets longer than the fixed extradata array are cut to its size. Without any,
        // extradata and its length stay untouched.
        const int32_t length = std::min<int32_t>(mVideoDesc.mParamSetsLen, LUR_EXTRADATA_SIZE);
        if (length > 0 && mVideoDesc.mParamSets != nullptr) {
            memcpy(info->extradata, mVideoDesc.mParamSets, static_cast<size_t>(length));
            info->extradata_len = length;
        }
        info->video_width = mVideoDesc.mWidth;
        info->video_height = mVideoDesc.mHeight;
        info->video_profile = mVideoDesc.mProfile;
        info->video_level = mVideoDesc.mLevel;
    }
}

// Kind 0 is audio and 1 is video; other kinds are ignored.
void UserMediaData::SetFirstPacketRxTime(int32_t kind, int64_t ms) {
    osal::lock_guard<osal::recursive_mutex> g(mDescLock);
    if (kind == 0) {
        mFirstAudioRxTime = ms;
    } else if (kind == 1) {
        mFirstVideoRxTime = ms;
    }
}

void UserMediaData::GetPacketRecvInfo(int64_t& audio, int64_t& video) {
    osal::lock_guard<osal::recursive_mutex> g(mDescLock);
    audio = mFirstAudioRxTime;
    video = mFirstVideoRxTime;
}

void UserMediaData::GetPacketRecvCount(int64_t& audio, int64_t& video) {
    audio = mProf.audioFramesPushed;
    // Only frames dropped before the parameter sets or at the queue cap are subtracted.
    video = mProf.videoFramesPushed - mProf.videoFramesDropped;
}

void UserMediaData::SetPlayerDelay(int64_t pts, int64_t t1, int64_t t2) {
    mDelayStats->AddPlayerDelayInfo(static_cast<uint64_t>(pts), static_cast<uint64_t>(t1),
                                    static_cast<uint64_t>(t2));
}

// Must run before the new output time is stored and before mIncompleteVideoSeen is cleared, since
// it reports on the gap that just ended. With the last output at 1000 and now at 1350, the gap of
// 350 is posted as a freeze of 150. The first output has no earlier time and reports nothing.
void UserMediaData::checkWaitTime(bool video) {
    int64_t& last = video ? mLastVideoOutputTime : mLastAudioOutputTime;
    const int64_t now = OS_GetTickCount();
    if (last != 0 && now - last > kFreezeThresholdMs) {
        const long long freeze = static_cast<long long>(now - last - kFreezeThresholdMs);
        char text[128];
        snprintf(text, sizeof(text), "ft:%lld,inv:%d,st:%d", freeze, mIncompleteVideoSeen ? 1 : 0,
                 now - mCreationTime < kStartupWindowMs ? 1 : 0);
        EngineService::PostEngineMessage(
            mCtx, video ? vexqorm::kEngineMsgVideoFrozen : vexqorm::kEngineMsgAudioFrozen,
            "UserMediaData", mUid, text);
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Freeze, type %d time %d params %s\n", video ? 1 : 0,
                                static_cast<int>(freeze), text);
    }
    last = 0;
}

// Prints at most about once a second. The "div" values are the change since the previous print, so
// a stream that has stalled shows up as 0.
void UserMediaData::LogDiagnostics(int64_t now, int64_t ats, int64_t vts, int64_t vq) {
    if (now - mLastDiagTime <= kDiagPeriodMs) {
        return;
    }
    EngineService::MyPrintf(
        mCtx, EngineService::kLogInfo,
        "GetFrame info: vts %lld ats %lld lastPushVideo %lld lastPushAudio %lld transl %lld "
        "cacheDuration %lld audiocounter %lld counter div %lld audiopush div %lld videopush div "
        "%lld audioout div %lld videoout div %lld cachesize %d\n",
        static_cast<long long>(vts), static_cast<long long>(ats),
        static_cast<long long>(mLastPushedVideoDts), static_cast<long long>(mLastPushedAudioDts),
        static_cast<long long>(mOutputOffset), static_cast<long long>(vq),
        static_cast<long long>(mProf.audioFramesPushed),
        static_cast<long long>(mProf.audioFramesPushed - mDiagAudioPushed),
        static_cast<long long>(mLastPushedAudioDts - mDiagPushedAudioDts),
        static_cast<long long>(mLastPushedVideoDts - mDiagPushedVideoDts),
        static_cast<long long>(mLastOutputTimelineAudioPts - mDiagOutputAudioPts),
        static_cast<long long>(mLastTranslatedVideoDts - mDiagTranslatedVideoDts),
        GetPcmFrameCount());
    mDiagAudioPushed = mProf.audioFramesPushed;
    mDiagPushedAudioDts = mLastPushedAudioDts;
    mDiagPushedVideoDts = mLastPushedVideoDts;
    mDiagOutputAudioPts = mLastOutputTimelineAudioPts;
    mDiagTranslatedVideoDts = mLastTranslatedVideoDts;
    mLastDiagTime = now;
}

void UserMediaData::AccountOutput(const Plexa::StreamFrameBase* frame, bool video) {
    const int64_t d = frame->GetDts();
    if (!video) {
        mProf.lastOutputAudioDts = d;
        return;
    }
    const int64_t a = mProf.lastOutputAudioDts;
    // A video frame far behind the audio neither adds jank nor moves the mark. The first frame
    // back in range is then charged the whole gap: with the mark at 1000 and late frames until one
    // at 1600 qualifies, 600 is added.
    if (d >= a - kJankAudioMarginMs) {
        if (mProf.lastJankDts != 0 && d - mProf.lastJankDts > kJankGapMs) {
            osal::lock_guard<osal::mutex> g(mProf.lock);
            mProf.jankTotal += d - mProf.lastJankDts;
        }
        mProf.lastJankDts = d;
    }
    mProf.lastOutputVideoDts = d;
    // Until audio has gone out there is nothing to measure the video against.
    if (a == 0) {
        return;
    }
    // Positive when the video is ahead of the last output audio, negative when it is behind.
    mProf.latencySamples.push_back(d - a);
    if (mProf.latencySamples.size() < kLatencyWindow) {
        return;
    }
    int64_t maxV = mProf.latencySamples.front();
    int64_t minV = maxV;
    int64_t absSum = 0;
    for (int64_t s : mProf.latencySamples) {
        maxV = std::max(maxV, s);
        minV = std::min(minV, s);
        absSum += s < 0 ? -s : s;
    }
    // The average is of absolute values, so +30 and -30 average 30 instead of cancelling out,
    // while the maximum and minimum keep their sign.
    const int64_t avg = absSum / static_cast<int64_t>(kLatencyWindow);
    {
        Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
        state.Set("va_latency_max", maxV);
        state.Set("va_latency_min", minV);
        state.Set("va_latency_avg", avg);
    }
    mProf.latencySamples.clear();
}

// Decides whether the head video frame goes out before the head audio frame; equal stamps go to
// the audio. When the audio queue has run dry, video is still let out up to the last output audio
// pts: after audio at 1040 a frame at 1030 goes, while one at 1060 waits.
bool UserMediaData::VideoGoesNext(int64_t ats, int64_t vts, bool videoFull) const {
    if (vts == 0) {
        return false;
    }
    // Without sync the video is never held back for the audio; compared unsigned, as the
    // stamps are.
    const bool videoFirst = gAvsyncEnable.load(std::memory_order_relaxed) == 0;
    const uint64_t uvts = static_cast<uint64_t>(vts);
    const uint64_t uats = static_cast<uint64_t>(ats);
    // A full queue leads the audio by more than it can hold. Held on, it would only be thinned
    // from its oldest end, its head moving on as fast as frames come in, so the audio would
    // never reach it: the oldest frame goes out instead. Audio the subscription does not carry
    // holds nothing: what still comes of it is the playout's concealment, whose pace is no
    // clock for the video.
    return videoFirst || uvts < static_cast<uint64_t>(mLastOutputAudioPts) || uvts < uats ||
           !mAudioSeen || videoFull || mAudioOff.load(std::memory_order_relaxed);
}

void UserMediaData::NoteVideoOutput(const Plexa::StreamFrameVideo& video, int64_t now, int64_t vq) {
    checkWaitTime(true);
    mIncompleteVideoSeen = false;
    mLastVideoOutputTime = now;
    // Only frames that carry a transmission delay are recorded, under the translated pts that
    // GetFrame also returns in `ts`.
    if (video.GetTransmissionDelay() > 0) {
        mDelayStats->AddNetDelayInfo(static_cast<uint64_t>(video.GetPts()),
                                     video.GetTransmissionDelay(), video.mBufferedDuration,
                                     static_cast<int32_t>(vq));
    }
}

void UserMediaData::NoteAudioOutput(const Plexa::StreamFramePcm& pcm, int64_t now) {
    checkWaitTime(false);
    mLastAudioOutputTime = now;
    mLastOutputAudioPts = pcm.GetPts();
    mAudioSeen = true;
}

// Returns one frame that the caller then owns, or null when nothing is due, leaving `ts` unchanged
// in that case. The queue locks are taken separately for each peek and take, not across the whole
// choice.
Plexa::StreamFrameBase* UserMediaData::GetFrame(int64_t& ts) {
    const int64_t ats = PeekAudioFrameTs();
    const int64_t vts = PeekVideoFrameTs();
    if (ats != 0) {
        mAudioSeen = true;
    }
    const int64_t now = OS_GetTickCount();
    // Measured before the take, so the length still includes the frame about to leave.
    const int64_t vq = GetVideoQueueLengthMs();
    LogDiagnostics(now, ats, vts, vq);

    if (ats == 0 && vts == 0) {
        return nullptr;
    }
    // mWaitStart has three states: 0 before any wait, 1 once waiting is over, else the time the
    // wait began. If only video is there at time 5000, calls return null until 5200; after that a
    // missing stream no longer causes this wait.
    if (ats == 0 || vts == 0) {
        if (mWaitStart == 0) {
            mWaitStart = now;
            printf("[%s():%d],", __func__, __LINE__);
            printf(ats == 0 ? "Wait audio frame timeout (200 ms)\n"
                            : "Wait video frame timeout (200 ms)\n");
            printf("\n");
            return nullptr;
        }
        if (mWaitStart != 1 && now - mWaitStart < kOneTimeWaitMs) {
            return nullptr;
        }
    }
    // Also reached when both streams are present at once, which uses up the wait without any
    // delay.
    mWaitStart = 1;

    Plexa::StreamFrameBase* result = nullptr;
    bool isVideo = false;
    if (VideoGoesNext(ats, vts, VideoQueueFull())) {
        Plexa::StreamFrameVideo* video = GetVideoFrame();
        if (video == nullptr) {
            return nullptr;
        }
        NoteVideoOutput(*video, now, vq);
        if (mFirstVideoOutputPending) {
            mFirstVideoOutputPending = false;
            EngineService::MyPrintf(
                mCtx, EngineService::kLogInfo,
                "UserMediaData => renderer: return first video frame dts=%llu pts'=%llu dts'= "
                "%lld (ats=%llu vts=%llu) @%lld\n",
                static_cast<unsigned long long>(ts),
                static_cast<unsigned long long>(video->GetPts()),
                static_cast<long long>(video->GetDts()), static_cast<unsigned long long>(ats),
                static_cast<unsigned long long>(vts), static_cast<long long>(now));
        }
        result = video;
        isVideo = true;
    } else if (ats != 0) {
        auto pcm = std::make_unique<Plexa::StreamFramePcm>();
        if (!GetAudioPcm(*pcm)) {
            return nullptr;
        }
        NoteAudioOutput(*pcm, now);
        if (mFirstAudioOutputPending) {
            mFirstAudioOutputPending = false;
            EngineService::MyPrintf(
                mCtx, EngineService::kLogInfo,
                "GetFrame: return first audio frame pts=%llu (ats=%llu vts=%llu) @%lld\n",
                static_cast<unsigned long long>(pcm->GetPts()),
                static_cast<unsigned long long>(ats), static_cast<unsigned long long>(vts),
                static_cast<long long>(now));
        }
        result = pcm.release();
    } else {
        return nullptr;
    }
    AccountOutput(result, isVideo);
    // The choice between the streams was made on dts, but the caller is given the pts.
    ts = result->GetPts();
    return result;
}
