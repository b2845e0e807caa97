#pragma once

// The engine-side owner of the one stream a connection publishes (uid 1): its worker thread
// owns the senders and the congestion controller, drives the publish state machine and
// handles the SFU's events and RTCP feedback.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "media/rtcp/transport_feedback.h"
#include "osal/osal.h"
#include "osal/reaper.h"
#include "osal/thread_annotations.h"
#include "osal/wake_event.h"
#include "participants/participant_plumbing.h"
#include "participants/publish_state.h"
#include "send/audio_sender.h"
#include "send/rtp_continuation.h"
#include "session/frame_source.h"
#include "session/xr_builder.h"
#include "signalling/events.h"
#include "signalling/settings.h"

namespace Plexa {
class TransportSequenceNumber;
}

namespace vexqorm {

class CongestionController;
class EngineServiceContext;
class QormTransport;
class VideoSender;

class LocalParticipant : public Listener, public FrameSource::Observer, public osal::Closing {
public:
    // The queues are fed from the network; past these the oldest entry is dropped.
    static constexpr size_t kMaxQueuedEvents = 1000;
    static constexpr size_t kMaxQueuedPackets = 5000;

    LocalParticipant(EngineServiceContext* ctx, uint32_t uid, QormTransport* transport,
                     const std::string& url, FrameSource* source, LocalParticipantConfig& config);
    virtual ~LocalParticipant();
    LocalParticipant(const LocalParticipant&) = delete;
    LocalParticipant& operator=(const LocalParticipant&) = delete;

    // Leaves the source and the transport and asks the worker to stop. Never waits for a
    // thread, as it may run on one of this participant's threads (a host callback on the worker
    // or a sender's thread) or inside a host callback they wait for; the owner reaps the rest
    // once the worker has left. Only the first call acts.
    void Close();
    bool ThreadsLeft() const override { return mWorker.Left(); }
    // Joins the worker and drops the queues and this uid's store; after Close, once.
    void Reap() override;

    void OnMessage(const MsgParam* msg) override;
    void OnRtpRtcpPacket(const unsigned char* data, int len) override;
    void OnFrame(Plexa::StreamFrameBase* frame) override;

    void SetConnState(uint32_t state);
    void OnSessionStarted();
    void OnSessionBroken();
    void Publish(bool audio, bool video);
    void GetPubInfo(bool& audio, bool& video);
    void SetInputBitrate(int unused, int bitrate);
    bool IsStreamBroken();

    uint32_t GetPublishStateForTest() const { return mPublishState.GetState(); }

private:
    static void* ThreadEntry(void* arg);
    void Run();
    void CreateSenders();
    void DeleteSenders();
    // Asks the worker to stop, wakes it and waits for it.
    void StopWorker();
    bool StopAsked() const { return mStopping.load() || mWorker.StopRequested(); }
    // False when the event queue was empty.
    bool ProcessMessages();
    // The engine tick of the worker's next timed duty.
    int64_t NextDueTime(int64_t now);
    void HandlePubResult(const MsgPubResult* msg, std::vector<uint32_t>& ssrcs, bool& updateFilter);
    void HandleUpdateResult(const MsgSubUpdateResult* msg, std::vector<uint32_t>& ssrcs,
                            bool& updateFilter);
    // The tracks of a publish reply or of an update reply, negotiated and recorded the same
    // way whichever reply brought them. `red`: whether audio redundancy is to be on.
    template <typename Reply>
    void ApplyTracks(const Reply& msg, bool publishReply, std::vector<uint32_t>& ssrcs, bool& red)
        VEX_REQUIRES(mPublishState.Lock());
    void EnableAudioRed(bool red);
    void ApplyServerConfig(const char* playConfig);
    // False when the packet queue was empty.
    bool ProcessDataPackets();
    size_t QueuedDatagrams();
    void HandleRtcp(const unsigned char* data, int len);
    void WriteNetworkKeys(int64_t now);
    void SendDlrr();
    void ClearQueues();
    void PostMessage(uint32_t code, const char* text);

    const uint32_t mUid;
    const std::string mUrl;
    ParticipantWorker mWorker;
    PublishState mPublishState;
    QormTransport* const mTransport;
    std::list<std::unique_ptr<MsgParam>> mEventQueue VEX_GUARDED_BY(mQueueLock);
    // Received datagrams move as list nodes between the queue and the spares, so a steady
    // stream reuses their buffers; a burst's surplus beyond kMaxSpareDatagrams is freed.
    using DatagramList = std::list<std::vector<unsigned char>>;
    static constexpr size_t kMaxSpareDatagrams = 64;
    DatagramList mPacketQueue VEX_GUARDED_BY(mQueueLock);
    DatagramList mSpareDatagrams VEX_GUARDED_BY(mQueueLock);
    osal::recursive_mutex mQueueLock;
    std::unique_ptr<AudioSender> mpAudioSender VEX_GUARDED_BY(mSenderLock);
    std::unique_ptr<VideoSender> mpVideoSender VEX_GUARDED_BY(mSenderLock);
    osal::mutex mSenderLock;
    FrameSource* const mSource;
    EngineServiceContext* const mCtx;
    std::atomic<uint32_t> mConnState;
    // Written by the constructor before the worker starts, then by the worker only.
    LocalParticipantConfig mConfig;
    // Created and released under the sender lock; used by the worker only.
    std::unique_ptr<Plexa::TransportSequenceNumber> mTsn;
    std::atomic<int> mInputBitrate;
    int64_t mNetworkInfoTime;
    // Created and deleted under the sender lock; used by the worker only.
    std::unique_ptr<CongestionController> mCongestionController;
    XRBuilder mXrBuilder;
    // Parsed into again for every feedback report, so that its vectors keep their storage.
    netsdk::webrtc::rtcp::TransportFeedback mTransportFeedback;
    // Posted with every queued event and datagram, every publish wish and at stop: the worker
    // sleeps until then or until its next timed duty.
    osal::WakeEvent mWake;
    std::atomic<bool> mStopping{false};
    // The SSRCs last as long as the participant, and so does the numbering of each: every
    // session's new senders continue it, with the packets that may not have left. Used by the
    // worker only.
    RtpContinuation mAudioNumbering;
    RtpContinuation mVideoNumbering;
    AudioSender::Backlog mAudioBacklog;
    VideoBacklog mVideoBacklog;
};

}  // namespace vexqorm
