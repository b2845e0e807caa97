#pragma once

// Per-connection engine context base and the output buffers it keeps for each remote user.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "api/user_media_data.h"
#include "base/engine_service.h"
#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "session/frame_sink.h"
#include "session/frame_source.h"
#include "session/sub_result.h"
#include "vexnet/media_records.h"

// Base of the per-connection engine context: the connection's service context, the sink of
// what its subscriptions deliver and the source of what the host publishes. Keeps one set of
// output buffers per remote user under one recursive lock.
class QormContext0 : public vexqorm::EngineServiceContext,
                     public vexqorm::FrameSink,
                     public vexqorm::FrameSource {
public:
    explicit QormContext0(const char* name);
    ~QormContext0() override;
    QormContext0(const QormContext0&) = delete;
    QormContext0& operator=(const QormContext0&) = delete;

    // Frames are taken over by exchange: the caller's frame object is left empty (or, for PCM
    // pushed into a full queue, holding the oldest queued frame).
    void onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) override;
    void onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) override;
    void onSubResult(uint32_t uid, vexqorm::AudioSubResult& audio,
                     vexqorm::VideoSubResult& video) override;
    void onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t rxMs) override;
    int32_t getPcmFrameCount(uint32_t uid) override;

    // Returns the user's buffers with the user lock held, making them when `create` is set;
    // null (lock released) for an unknown uid without `create`. The lock is held only when the
    // result is not null, which the analysis cannot express, so the pair is not checked.
    UserMediaData* LockUser(uint32_t uid, bool create) VEX_NO_THREAD_SAFETY_ANALYSIS;
    // Null does nothing.
    void UnlockUser(UserMediaData* user) VEX_NO_THREAD_SAFETY_ANALYSIS;
    void RemoveUserMediaData(uint32_t uid);
    // Deletes every user's buffers (the engine context's stop path).
    void RemoveAllUserMediaData();
    // 0 without users; otherwise the uid at position n mod count, smallest uid first.
    uint32_t GetUidOfNthUser(uint64_t n);
    size_t UserCount();
    // Clears the record's flags, parameters and length (not the parameter-set bytes), then
    // fills it from the user's descriptions; an unknown uid leaves it cleared.
    void GetStreamInfo(uint32_t uid, lur_worker_demux_info* info);

    void PushVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame);
    void PushPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame);

    // Never creates a user. The returned frame belongs to the caller.
    Plexa::StreamFrameBase* GetFrame(uint32_t uid, int64_t& ts);
    // 0 and 0 for an unknown uid.
    void GetPacketRecvInfo(uint32_t uid, int64_t& audio, int64_t& video);
    // An unknown uid leaves both untouched.
    void GetPacketRecvCount(uint32_t uid, int64_t& audio, int64_t& video);

protected:
    // Set before any user exists; every new user's buffers receive it.
    bool mHighInterleaveDelay;

private:
    std::map<uint32_t, std::unique_ptr<UserMediaData>> mUsers VEX_GUARDED_BY(mUserLock);
    osal::recursive_mutex mUserLock;
};
