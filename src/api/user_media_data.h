#pragma once

// Per-user output buffers between a subscription and the host's read calls.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "session/sub_result.h"
#include "vexnet/media_records.h"

namespace vexqorm {
class EngineServiceContext;
class RemoteDelayStatistics;
}  // namespace vexqorm

// What one remote user's subscription produced until the host reads it: PCM and video frames
// on one output timeline driven by the audio sample clock. Always reached with the engine
// context's user lock held.
class UserMediaData {
public:
    struct ModuleProfData {
        int64_t videoFramesPushed = 0;
        int64_t videoFramesDropped = 0;
        int64_t audioFramesPushed = 0;
        int64_t lastOutputAudioDts = 0;
        int64_t lastOutputVideoDts = 0;
        int64_t lastJankDts = 0;
        // Read and reset by GetJankTime on another thread.
        int64_t jankTotal VEX_GUARDED_BY(lock) = 0;
        std::vector<int64_t> latencySamples;
        osal::mutex lock;
    };

    UserMediaData(vexqorm::EngineServiceContext* ctx, uint32_t uid, bool highInterleaveDelay);
    ~UserMediaData();
    UserMediaData(const UserMediaData&) = delete;
    UserMediaData& operator=(const UserMediaData&) = delete;

    // Both take the frame's contents over; the caller keeps its (then empty) frame object,
    // which for PCM may come back holding a spare buffer for its next block.
    void PushPcmFrame(Plexa::StreamFramePcm& frame);
    void PushVideoFrame(Plexa::StreamFrameVideo& frame);

    // The next frame for the host, owned by the caller, or null. ts gets its pts.
    Plexa::StreamFrameBase* GetFrame(int64_t& ts);

    // Copies the oldest block into out; its buffer stays here for a later block.
    bool GetAudioPcm(Plexa::StreamFramePcm& out);
    Plexa::StreamFrameVideo* GetVideoFrame();
    int64_t PeekAudioFrameTs();
    int64_t PeekVideoFrameTs();
    int GetPcmFrameCount();
    int32_t GetAudioQueueLengthMs();
    int64_t GetVideoQueueLengthMs();
    int64_t GetCacheFrameDuration();
    int64_t GetJankTime(bool reset);

    void SetSubResult(const vexqorm::AudioSubResult& audio, const vexqorm::VideoSubResult& video);
    // Fills what the descriptions know; the caller has cleared the record.
    void GetStreamInfo(lur_worker_demux_info* info);
    // kind 0 audio, 1 video.
    void SetFirstPacketRxTime(int32_t kind, int64_t ms);
    void GetPacketRecvInfo(int64_t& audio, int64_t& video);
    void GetPacketRecvCount(int64_t& audio, int64_t& video);
    void SetPlayerDelay(int64_t pts, int64_t t1, int64_t t2);

    bool GetHighInterleaveDelay() const { return mHighInterleaveDelay; }

private:
    void checkWaitTime(bool video);
    void LogDiagnostics(int64_t now, int64_t ats, int64_t vts, int64_t vq);
    void AccountOutput(const Plexa::StreamFrameBase* frame, bool video);
    // Whether the next frame out is the video one, given the two queue heads' stamps and
    // whether the video queue is at its cap.
    bool VideoGoesNext(int64_t ats, int64_t vts, bool videoFull) const;
    bool VideoQueueFull();
    // What handing out a frame changes: freeze and delay accounting, the last output times.
    void NoteVideoOutput(const Plexa::StreamFrameVideo& video, int64_t now, int64_t vq);
    void NoteAudioOutput(const Plexa::StreamFramePcm& pcm, int64_t now);
    // Moves the frame's bytes into a frame of its codec's type; null for any other format.
    std::unique_ptr<Plexa::StreamFrameVideo> TakeOverVideo(Plexa::StreamFrameVideo& frame);
    bool DropOneVideoFrameLocked() VEX_REQUIRES(mVideoLock);
    using PcmList = std::list<std::unique_ptr<Plexa::StreamFramePcm>>;
    // Once output is allowed, hands the oldest block to `take` (which empties or copies it)
    // and keeps its node and buffer for reuse; false when there is none.
    template <typename Take>
    bool TakeAudioLocked(Take take) VEX_REQUIRES(mAudioLock);

    osal::recursive_mutex mAudioLock;
    PcmList mAudioQueue VEX_GUARDED_BY(mAudioLock);
    // Emptied blocks with their list nodes and buffers, moved in and out by splicing, so a
    // steady stream allocates nothing; at most kSpareAudioBlocks of them.
    PcmList mAudioSpare VEX_GUARDED_BY(mAudioLock);
    osal::recursive_mutex mVideoLock;
    std::list<std::unique_ptr<Plexa::StreamFrameVideo>> mVideoQueue VEX_GUARDED_BY(mVideoLock);
    // Emptied nodes of frames the host took, spliced back in for the next frames; at most
    // kSpareVideoNodes.
    std::list<std::unique_ptr<Plexa::StreamFrameVideo>> mVideoSpareNodes VEX_GUARDED_BY(mVideoLock);
    bool mAudioGateOpen VEX_GUARDED_BY(mAudioLock);
    int mAudioStartThreshold;
    vexqorm::AudioSubResult mAudioDesc VEX_GUARDED_BY(mDescLock);
    vexqorm::VideoSubResult mVideoDesc VEX_GUARDED_BY(mDescLock);
    osal::recursive_mutex mDescLock;
    // The subscription's description says it carries no audio (the host turned it off, the
    // stream has none, an update removed it); none until a description comes. The reads take
    // it without the description's lock.
    std::atomic<bool> mAudioOff{false};
    int64_t mFirstAudioRxTime VEX_GUARDED_BY(mDescLock);
    int64_t mFirstVideoRxTime VEX_GUARDED_BY(mDescLock);
    bool mParamSetsSeen;
    bool mWaitKeyFrame;
    int64_t mAudioTakeCount VEX_GUARDED_BY(mAudioLock);
    int64_t mVideoTakeCount VEX_GUARDED_BY(mVideoLock);
    bool mAudioSeen;
    int64_t mWaitStart;
    bool mFirstAudioOutputPending;
    bool mFirstVideoOutputPending;
    ModuleProfData mProf;
    int64_t mAudioDurationSum;
    int64_t mOutputOffset;
    int64_t mLastOutputTimelineAudioPts;
    int64_t mLastTranslatedVideoDts;
    int64_t mAudioBase;
    int64_t mDurationNumSum;
    // Sample rate the duration numerator sum is counted in; 0 before the first PCM frame.
    int64_t mDurationRate;
    vexqorm::EngineServiceContext* mCtx;
    uint32_t mUid;
    int64_t mLastVideoOutputTime;
    int64_t mLastAudioOutputTime;
    bool mIncompleteVideoSeen;
    bool mHighInterleaveDelay;
    int64_t mLastOutputAudioPts;
    int64_t mCreationTime;
    int64_t mLastDiagTime;
    int64_t mDiagAudioPushed;
    int64_t mDiagPushedAudioDts;
    int64_t mDiagPushedVideoDts;
    int64_t mDiagOutputAudioPts;
    int64_t mDiagTranslatedVideoDts;
    int64_t mLastPushedVideoDts;
    int64_t mLastPushedAudioDts;
    std::unique_ptr<vexqorm::RemoteDelayStatistics> mDelayStats;
};
