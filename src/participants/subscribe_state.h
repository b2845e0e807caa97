#pragma once

// Signalling state machine of one subscribing participant, and the monitor that watches the
// loss and silence of what the subscription receives.

#include <atomic>
#include <cstdint>
#include <string>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "session/sub_result.h"
#include "signalling/commands.h"
#include "signalling/settings.h"

namespace vexqorm {

class AVPacketsStatistcs;
class EngineServiceContext;
class QormTransport;

class TransportMonitor {
public:
    static constexpr int32_t kPeriodMs = 2000;

    TransportMonitor();

    void Start() { mRunning = true; }
    void Stop();
    bool IsRunning() const { return mRunning; }

    // True when a check fell due at `now`; the outputs then hold the last audio and video
    // receive ticks and the smoothed loss in percent. Checks lie on a fixed grid from the
    // first call after Start.
    // The tick of the next check (INT64_MIN for the first call, INT64_MAX when stopped).
    int64_t NextCheckTime() const;
    bool CheckState(int64_t now, int64_t& audioRxTick, int64_t& videoRxTick, float& loss,
                    AVPacketsStatistcs* stats, EngineServiceContext* ctx);

private:
    bool mRunning;
    int64_t mStartTick;
    int64_t mCheckCount;
    int32_t mPeriod;
    float mSmoothedLoss;
};

class SubscribeState {
public:
    enum State : int32_t {
        kIdle = 0,
        kStart = 1,
        kWaitResult = 2,
        kSubscribed = 3,
        kFailed = 4,
        kWaitUpdate = 5,
        kUpdateFailed = 6,
        kStopping = 7,
        kBackoff = 8,
    };

    static constexpr int64_t kSubscribeReplyMs = 6000;
    static constexpr int64_t kSettleMs = 1000;
    static constexpr int64_t kUpdateRetryMs = 300;
    static constexpr int kUpdateRetries = 4;
    static constexpr int64_t kStopAfterFailureMs = 4000;
    static constexpr int64_t kStopAfterUpdateFailureMs = 1000;
    static constexpr int64_t kBackoffMs = 1000;
    static constexpr int64_t kStallMs = 8000;

    SubscribeState();
    SubscribeState(const SubscribeState&) = delete;
    SubscribeState& operator=(const SubscribeState&) = delete;

    // Back to idle with fresh descriptions; the wanted tracks and a close stay.
    void Reset();
    // After a broken session: the next check that does not find both kinds stalled reports
    // the recovery.
    void forceBroken() { mForcedBroken = true; }
    bool IsStreamBroken() const { return mAudioStalled && mVideoStalled; }

    // When stateTransfer has something to do by time alone (an engine tick; INT64_MIN for at
    // once, INT64_MAX for never): a result code, the wanted tracks or a start change it.
    int64_t NextTransferTime(int64_t now);
    void stateTransfer(AVPacketsStatistcs* stats, QormTransport* transport,
                       EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                       const RemoteParticipantConfig& settings);
    bool needSubscribe();
    bool needSubscribeUpdate(AVPacketsStatistcs* stats, EngineServiceContext* ctx, uint32_t uid);
    void sendSubscribe(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
                       const std::string& url, const RemoteParticipantConfig& settings);
    void sendSubscribeUpdate(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
                             const std::string& url, const RemoteParticipantConfig& settings);
    void sendStop(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
                  const std::string& url);
    // Queues the stop of a closed subscription; from then on nothing more is sent for it, so
    // the server never sees this subscription's requests behind a later subscribe of its URL.
    void Close(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
               const std::string& url);

    int32_t GetState() const { return mState.load(); }
    // Idle to Start only; false (nothing changed) when the machine was not idle.
    bool StartFromIdle();

    void SetWanted(bool audio, bool video);

    // The lock the participant holds while it writes results and reads the descriptions.
    osal::recursive_mutex& Lock() VEX_RETURN_CAPABILITY(mLock) { return mLock; }
    AudioSubResult& AudioResult() VEX_REQUIRES(mLock) { return mAudioResult; }
    VideoSubResult& VideoResult() VEX_REQUIRES(mLock) { return mVideoResult; }
    void SetSubscribeCode(int32_t code) VEX_REQUIRES(mLock) { mSubscribeCode = code; }
    void SetUpdateCode(int32_t code) VEX_REQUIRES(mLock) { mUpdateCode = code; }
    void SetStopCode(int32_t code) VEX_REQUIRES(mLock) { mStopCode = code; }
    void SetOffered(bool audio, bool video) VEX_REQUIRES(mLock) {
        mAudioOffered = audio;
        mVideoOffered = video;
    }

private:
    // The result codes and the wish, read together under the lock.
    struct Answers {
        int32_t subscribeCode;
        int32_t updateCode;
        int32_t stopCode;
        bool wanted;
    };
    Answers ReadAnswers();
    // Sends are queued under the lock, so that none slips in behind the stop of a close.
    void QueueUnlessClosed(QormTransport* transport, EngineServiceContext* ctx,
                           const SigCmdParam& cmd, const char* logLine) VEX_REQUIRES(mLock);

    std::atomic<int32_t> mState;
    bool mWantAudio VEX_GUARDED_BY(mLock);
    bool mWantVideo VEX_GUARDED_BY(mLock);
    bool mAudioOffered VEX_GUARDED_BY(mLock);
    bool mVideoOffered VEX_GUARDED_BY(mLock);
    int64_t mDeadline;
    int32_t mSubscribeCode VEX_GUARDED_BY(mLock);
    int32_t mUpdateCode VEX_GUARDED_BY(mLock);
    int32_t mStopCode VEX_GUARDED_BY(mLock);
    AudioSubResult mAudioResult VEX_GUARDED_BY(mLock);
    VideoSubResult mVideoResult VEX_GUARDED_BY(mLock);
    // Read by the control thread's broken-stream test while the worker writes them.
    std::atomic<bool> mAudioStalled;
    std::atomic<bool> mVideoStalled;
    std::atomic<bool> mForcedBroken;
    int32_t mUpdateRetries;
    TransportMonitor mMonitor;
    bool mClosed VEX_GUARDED_BY(mLock) = false;
    osal::recursive_mutex mLock;
};

}  // namespace vexqorm
