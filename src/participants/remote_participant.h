#pragma once

// One subscribed remote stream of a connection (uid 11 and up): its worker thread
// "RemoteStateCheckerThr" runs the subscribe state machine, handles the SFU's events and
// sends NACK, PLI, receiver reports and transport-wide feedback back to the SFU. Received
// media goes to the jitter buffers, and video on to the frame sink, on the thread that is
// awake for it: the network thread that read the datagram, the audio thread whose playback
// reached a frame, or the worker when either comes during one of its turns.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "osal/osal.h"
#include "osal/reaper.h"
#include "osal/thread_annotations.h"
#include "participants/participant_plumbing.h"
#include "participants/subscribe_state.h"
#include "receive/playback_waiter.h"
#include "session/frame_sink.h"
#include "session/rtcp_feedback.h"
#include "signalling/events.h"
#include "signalling/settings.h"

class AVSync;

namespace Plexa {
class AudioJitterBuffer;
class PacketStatistcs;
class StreamFrameOpusRtpPacket;
class StreamFrameVideo;
class VideoJitterBuffer;
}  // namespace Plexa

namespace webrtc {
struct NetEqNetworkStatistics;
}  // namespace webrtc

namespace vexqorm {

class AVPacketsStatistcs;
class EngineServiceContext;
class QormTransport;

class RemoteParticipant : public Listener, public osal::Closing, private Plexa::PlaybackWaiter {
public:
    // The queues are fed from the network; past these the oldest entry is dropped.
    static constexpr size_t kMaxQueuedEvents = 1000;
    static constexpr size_t kMaxQueuedPackets = 5000;
    static constexpr int kPacketBufferSize = 1024;
    static constexpr size_t kMaxNackIds = 253;
    static constexpr int64_t kAudioNackGridMs = 20;
    static constexpr int64_t kVideoNackGridMs = 50;
    static constexpr int64_t kPliSpacingMs = 50;
    static constexpr uint8_t kFirSequenceNumber = 45;
    // Bounds one sleep of the worker; every duty it has wakes it earlier.
    static constexpr int64_t kMaxWaitMs = 1000;

    RemoteParticipant(EngineServiceContext* ctx, uint32_t uid, QormTransport* transport,
                      const std::string& url, FrameSink* sink, RemoteParticipantConfig& config);
    virtual ~RemoteParticipant();
    RemoteParticipant(const RemoteParticipant&) = delete;
    RemoteParticipant& operator=(const RemoteParticipant&) = delete;

    // Ends the subscription for the host and the server at once: off the transport, its stop
    // queued, its sink closed, its worker asked to stop. Never waits for a thread, as it may run
    // on one of this participant's threads or inside a host callback they wait for; the owner
    // reaps the rest once the worker has left. Only the first call acts.
    void Close();
    bool ThreadsLeft() const override { return mWorker.Left(); }
    // Joins the worker and drops the queues and this uid's store; after Close, once.
    void Reap() override;

    void OnMessage(const MsgParam* msg) override;
    void OnRtpRtcpPacket(const unsigned char* data, int len) override;

    void SetConnState(uint32_t state);
    void OnSessionStarted();
    void OnSessionBroken();
    void Subscribe(bool audio, bool video);
    bool IsStreamBroken();
    void SetCurMediaTime(int64_t ms);
    int64_t GetVideoCacheDuration() const { return mVideoCacheDuration.load(); }
    // The audio playout engine's network statistics since the previous call (the call
    // restarts its interval counters); false without a playing audio stream.
    bool AudioNetworkStatistics(webrtc::NetEqNetworkStatistics* stats);
    void ProfileData();
    void SendPLI();

    const std::string& GetUrl() const { return mUrl; }
    int32_t GetSubscribeStateForTest() const { return mSubscribeState.GetState(); }
    size_t QueuedPacketsForTest();
    // Records in the video NACK window; 0 outside a worker run.
    size_t VideoNackWindowForTest();
    // Parameter-set decoding into the video description; 0 or -1.
    int DecVideoInfo(int codec, const uint8_t* vps, int vpsLen, const uint8_t* sps, int spsLen,
                     const uint8_t* pps, int ppsLen);

private:
    static void* StateCheckerThr(void* participant);
    void Run();
    // The receiver reports and extended reports of both streams that have fallen due.
    void SendDueReports(uint8_t* buffer) VEX_REQUIRES(mReceiveLock);
    // Handles the datagrams queued when it began, popping the frames they complete.
    void DrainDatagrams() VEX_REQUIRES(mReceiveLock);
    // Pops the frames the playback has reached, on the audio render thread.
    void OnPlaybackReached() override;
    // What a thread that brings media does with it on its own: handle the queued datagrams,
    // or pop the frames that have fallen due. Handing it over would wake a second thread.
    enum class MediaWork { kDatagrams, kDuePops };
    void HandleHere(MediaWork work);
    // Wakes the sleeping worker when its next duty now falls before the tick it sleeps to.
    void WakeWorkerIfSooner() VEX_REQUIRES(mReceiveLock);
    // Wakes the connection's command worker when the stream has just turned broken (a time
    // stamp error or both kinds stalled), as that worker only looks when woken.
    void TellIfTurnedBroken() VEX_REQUIRES(mReceiveLock);
    // Takes the receive lock and then the subscription's lock without waiting, or neither. A
    // thread that brings media never waits for them: a holder may be waiting for the
    // transport, and the transport's stop joins the network thread.
    bool TryLockForMedia() VEX_TRY_ACQUIRE(true, mReceiveLock, mSubscribeState.Lock());
    void UnlockForMedia() VEX_RELEASE(mReceiveLock, mSubscribeState.Lock());
    // The end of a worker run: the stop request (none after a close, which sent it), the
    // receive objects and this uid's store.
    void FinishRun();
    void CreateReceiveObjects();
    void DeleteReceiveObjects();
    void ClearQueues();
    void Send(const uint8_t* data, size_t length);

    void ProcessMessages() VEX_REQUIRES(mReceiveLock);
    // False when the result leaves the descriptions and the SSRC filter alone.
    bool HandleSubResult(const MsgSubResult& msg, std::vector<uint32_t>& ssrcs)
        VEX_REQUIRES(mReceiveLock);
    bool HandleSubUpdateResult(const MsgSubUpdateResult& msg, std::vector<uint32_t>& ssrcs)
        VEX_REQUIRES(mReceiveLock);
    // Fills the audio description from a track; `subscribe` false for an update (its own log
    // line, no guess lines).
    void ApplyAudioTrack(const SubAudioTrackParam& track, bool subscribe)
        VEX_REQUIRES(mSubscribeState.Lock(), mReceiveLock);
    // Fills in what the description leaves out or gets wrong: rates, channels, the forced rate.
    void CompleteAudioFormat(AudioSubResult& audio, bool subscribe) const;
    void ApplyVideoTrack(const SubVideoTrackParam& track, int assertLine)
        VEX_REQUIRES(mSubscribeState.Lock(), mReceiveLock);
    void SendFir(uint32_t mediaSsrc);
    // Tells the host what the subscription found: the stream's format, or that it has none.
    void PostSubscribeOutcome() VEX_REQUIRES(mSubscribeState.Lock());
    void WriteAudioKeys(bool have) VEX_REQUIRES(mSubscribeState.Lock());
    void WriteVideoKeys(bool have) VEX_REQUIRES(mSubscribeState.Lock());
    void SaveParamSets(const uint8_t* data, int32_t len) VEX_REQUIRES(mReceiveLock);

    // The SSRCs the subscription negotiated, read under the state lock.
    uint32_t AudioSsrc();
    uint32_t VideoSsrc();
    bool AudioNackRuns() VEX_REQUIRES(mReceiveLock);
    void TrimAudioWindow() VEX_REQUIRES(mReceiveLock);
    void TrimVideoWindow() VEX_REQUIRES(mReceiveLock);
    size_t ProcessAudioNack(uint8_t* buffer, int64_t interval) VEX_REQUIRES(mReceiveLock);
    size_t ProcessVideoNack(uint8_t* buffer, int64_t interval) VEX_REQUIRES(mReceiveLock);
    size_t ProcessPLI(uint8_t* buffer);
    size_t BuildNack(Plexa::PacketStatistcs& stat, uint32_t mediaSsrc, const char* counterKey,
                     int64_t now, int64_t interval, uint8_t* buffer);

    // The engine tick of the worker's next duty: a NACK grid point while a packet is missing,
    // a report, feedback or PLI falling due, a video frame's pop, the state machine's next
    // step; now when queued work waits.
    int64_t NextWake() VEX_REQUIRES(mReceiveLock);
    // Handles one queued datagram; false when the queue is empty.
    bool ProcessDataPackets() VEX_REQUIRES(mReceiveLock);
    // Hands the previous datagram's node back and takes the next; false with an empty queue.
    bool TakeNextDatagram() VEX_REQUIRES(mReceiveLock);
    // What the subscription says about the incoming streams, as one datagram needs it.
    struct ReceiveFormat {
        uint32_t audioSsrc = 0;
        int32_t sampleRate = 8000;
        int32_t channels = 1;
        int32_t rtpRate = 8000;
        uint32_t videoSsrc = 0;
        int32_t videoCodec = 0;
    };
    ReceiveFormat ReadReceiveFormat();
    void HandleAudioRtp(const uint8_t* data, int length, int64_t rxTick,
                        const ReceiveFormat& format) VEX_REQUIRES(mReceiveLock);
    void HandleVideoRtp(const uint8_t* data, int length, int64_t rxTick, int32_t videoCodec)
        VEX_REQUIRES(mReceiveLock);
    void HandleRtcp(const uint8_t* data, int length, int64_t rxTick, uint32_t audioSsrc,
                    uint32_t videoSsrc) VEX_REQUIRES(mReceiveLock);
    void ProcessOutput() VEX_REQUIRES(mReceiveLock);
    void CheckParamSets(Plexa::StreamFrameVideo& frame) VEX_REQUIRES(mReceiveLock);

    // Set by whatever moves the state machine other than time (a start, the wanted tracks, a
    // result); the worker then runs it on its next turn.
    std::atomic<bool> mStateChanged{true};
    // Taken by whichever thread works on the received media and the objects below it: the
    // worker for its whole turn, or the network thread for the datagrams it brings when no
    // turn runs. Recursive, as a replay of cached datagrams comes back into this object from
    // inside the worker's turn.
    osal::recursive_mutex mReceiveLock;
    // When the state machine next has a timed step.
    int64_t mTransferDue VEX_GUARDED_BY(mReceiveLock) = INT64_MIN;
    // The tick the sleeping worker wakes at; INT64_MIN while it runs a turn. The network
    // thread wakes it sooner when a datagram brings a duty due before.
    int64_t mWorkerDeadline VEX_GUARDED_BY(mReceiveLock) = INT64_MIN;
    // Whether the stream was broken when last looked at, so only the turn to broken wakes.
    bool mBrokenTold VEX_GUARDED_BY(mReceiveLock) = false;
    std::atomic<int64_t> mAudioNackDue;
    std::atomic<int64_t> mVideoNackDue;
    const uint32_t mUid;
    const std::string mUrl;
    ParticipantWorker mWorker;
    SubscribeState mSubscribeState;
    // Grows to the largest block the server described (three sets of at most 2048 bytes).
    std::vector<uint8_t> mSavedParamSets VEX_GUARDED_BY(mReceiveLock);
    std::atomic<int64_t> mVideoCacheDuration;
    // The receive objects of one worker run, torn down in DeleteReceiveObjects. Declared so
    // that each one's destructor, if it ever ran here, would also go before what it points to.
    std::unique_ptr<AVPacketsStatistcs> mStats VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<AVSync> mSync VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<Plexa::VideoJitterBuffer> mVideoJitterBuffer VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<Plexa::AudioJitterBuffer> mAudioJitterBuffer VEX_GUARDED_BY(mMediaLock);
    osal::mutex mMediaLock;
    RemoteEstimator mEstimator VEX_GUARDED_BY(mReceiveLock);
    ReceiverReportBuilder mAudioReport VEX_GUARDED_BY(mReceiveLock);
    ReceiverReportBuilder mVideoReport VEX_GUARDED_BY(mReceiveLock);
    QormTransport* const mTransport;
    std::list<std::unique_ptr<MsgParam>> mEventQueue VEX_GUARDED_BY(mQueueLock);
    // A received datagram and its arrival tick. Nodes move between the queue, the worker's
    // hand and a bounded spare list, so steady reception allocates nothing.
    struct QueuedDatagram {
        std::vector<uint8_t> bytes;
        int64_t rxTick = 0;
    };
    static constexpr size_t kMaxSpareDatagrams = 16;
    // Takes the node back into the spare list, or frees it when that is full.
    void RecycleDatagram(std::list<QueuedDatagram>& from) VEX_REQUIRES(mQueueLock);
    std::list<QueuedDatagram> mPacketQueue VEX_GUARDED_BY(mQueueLock);
    std::list<QueuedDatagram> mSpareDatagrams VEX_GUARDED_BY(mQueueLock);
    // The datagram being handled; its node goes back under the queue lock with the next.
    std::list<QueuedDatagram> mInHand VEX_GUARDED_BY(mReceiveLock);
    osal::recursive_mutex mQueueLock;
    FrameSinkGate mSinkGate;
    // The gate, or null without a sink.
    FrameSink* const mSink;
    EngineServiceContext* const mCtx;
    std::atomic<uint32_t> mConnState;
    const RemoteParticipantConfig mConfig;
    // Non-owning views of the receive objects for the threads that hold the receive lock: the
    // worker creates and deletes them, and between the two they are used without the media
    // lock (the host's threads take that one). Null outside a worker run.
    Plexa::VideoJitterBuffer* mWorkerVjb VEX_GUARDED_BY(mReceiveLock);
    Plexa::AudioJitterBuffer* mWorkerAjb VEX_GUARDED_BY(mReceiveLock);
    AVSync* mWorkerSync VEX_GUARDED_BY(mReceiveLock);
    AVPacketsStatistcs* mWorkerStats VEX_GUARDED_BY(mReceiveLock);
    // The audio packet, refilled for each datagram: the audio buffer copies it only when it
    // has to keep it.
    std::unique_ptr<Plexa::StreamFrameOpusRtpPacket> mAudioPacket VEX_GUARDED_BY(mReceiveLock);
};

}  // namespace vexqorm
