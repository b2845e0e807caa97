#pragma once

// Signalling state machine of the publishing participant and the tracks the SFU accepted.

#include <atomic>
#include <cstdint>
#include <string>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "signalling/settings.h"
#include "signalling/wire/media_params.h"

namespace Plexa {
class PacketStatistcs;
}

namespace vexqorm {

class EngineServiceContext;
class QormTransport;

struct AudioPubResult {
    bool mHave = false;
    std::string mMsid;
    int mSsrc = 0;
    int mPayloadType = 0;
    int mCodec = brix::kRtcpAppAudioCodecOpus;
    int mSampleRate = 48000;
    int mChannels = 1;
    bool mRed = false;
};

struct VideoPubResult {
    VideoPubResult() = default;
    VideoPubResult(const VideoPubResult&) = default;
    VideoPubResult& operator=(const VideoPubResult&) = default;
    virtual ~VideoPubResult() = default;

    bool mHave = false;
    std::string mMsid;
    int mSsrc = 0;
    int mPayloadType = 0;
    int mCodec = 0;
};

class PublishState {
public:
    enum State : uint32_t {
        kIdle = 0,
        kPublish = 1,
        kWaitPublishReply = 2,
        kPublished = 3,
        kPublishFailed = 4,
        kWaitUpdateReply = 5,
        kUpdateFailed = 6,
        kWaitStopReply = 7,
        kPause = 8,
    };

    static constexpr int64_t kPublishReplyMs = 4000;
    static constexpr int64_t kSettleMs = 300;
    static constexpr int64_t kUpdateReplyMs = 1000;
    static constexpr int kUpdateRetries = 4;
    static constexpr int64_t kStopReplyMs = 4000;
    static constexpr int64_t kPauseMs = 2000;

    PublishState();
    PublishState(const PublishState&) = delete;
    PublishState& operator=(const PublishState&) = delete;

    void stateTransfer(Plexa::PacketStatistcs* stats, QormTransport* transport,
                       EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                       const LocalParticipantConfig& settings);
    bool needPublish();
    bool needPublishUpdate();
    // The engine tick from which stateTransfer acts without new input (a reply, a wanted
    // change): `now` when it acts at once, INT64_MAX when only new input moves it.
    int64_t NextTransferTime(int64_t now);
    void sendPublish(Plexa::PacketStatistcs* stats, QormTransport* transport,
                     EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                     const LocalParticipantConfig& settings);
    void sendPublishUpdate(Plexa::PacketStatistcs* stats, QormTransport* transport,
                           EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                           const LocalParticipantConfig& settings);
    void sendStop(Plexa::PacketStatistcs* stats, QormTransport* transport,
                  EngineServiceContext* ctx, uint32_t uid, const std::string& url);

    // Back to idle; the wanted tracks stay.
    void Reset();
    bool IsStreamBroken() const { return false; }
    void forceBroken() {}
    bool IsVideoSsrc(uint32_t ssrc);

    uint32_t GetState() const { return mState.load(); }
    // Idle to publish only; false when the machine was not idle.
    bool StartFromIdle();

    void SetWanted(bool audio, bool video);
    void GetWanted(bool& audio, bool& video);
    void GetHave(bool& audio, bool& video);

    // Written by the participant's event handling.
    void SetPublishReplyCode(int code);
    void SetUpdateReplyCode(int code);
    // Also clears both have flags.
    void SetStopReplyCode(int code);

    // The lock the participant holds while it fills or reads the results.
    osal::recursive_mutex& Lock() VEX_RETURN_CAPABILITY(mLock) { return mLock; }
    AudioPubResult& AudioResult() VEX_REQUIRES(mLock) { return mAudioResult; }
    VideoPubResult& VideoResult() VEX_REQUIRES(mLock) { return mVideoResult; }

private:
    std::atomic<uint32_t> mState;
    bool mWantAudio VEX_GUARDED_BY(mLock);
    bool mWantVideo VEX_GUARDED_BY(mLock);
    int64_t mDeadline;
    int mPublishReplyCode VEX_GUARDED_BY(mLock);
    int mUpdateReplyCode VEX_GUARDED_BY(mLock);
    int mStopReplyCode VEX_GUARDED_BY(mLock);
    AudioPubResult mAudioResult VEX_GUARDED_BY(mLock);
    VideoPubResult mVideoResult VEX_GUARDED_BY(mLock);
    int mUpdateRetries;
    osal::recursive_mutex mLock;
};

// The AudioSpecificConfig of an AAC track: 2 bytes, or 5 with an explicit sample rate.
int BuildAudioSpecificConfig(int aacProfile, int sampleRate, int channels, uint8_t* out);

}  // namespace vexqorm
