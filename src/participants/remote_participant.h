#pragma once

// One subscribed remote stream of a connection (uid 11 and up): its worker thread
// "RemoteStateCheckerThr" runs the subscribe state machine, handles the SFU's events, feeds
// the received media to the jitter buffers, delivers video to the frame sink and sends
// NACK, PLI, receiver reports and transport-wide feedback back to the SFU.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "participants/participant_plumbing.h"
#include "participants/subscribe_state.h"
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
class FrameSink;
class QormTransport;

class RemoteParticipant : public Listener {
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
    // Parameter-set decoding into the video description; 0 or -1.
    int DecVideoInfo(int codec, const uint8_t* vps, int vpsLen, const uint8_t* sps, int spsLen,
                     const uint8_t* pps, int ppsLen);

private:
    static void* StateCheckerThr(void* participant);
    void Run();
    // The receiver reports and extended reports of both streams that have fallen due.
    void SendDueReports(uint8_t* buffer);
    // The end of a worker run: the stop request, the receive objects and this uid's store.
    void FinishRun();
    void CreateReceiveObjects();
    void DeleteReceiveObjects();
    void ClearQueues();
    void Send(const uint8_t* data, size_t length);

    void ProcessMessages();
    // False when the result leaves the descriptions and the SSRC filter alone.
    bool HandleSubResult(const MsgSubResult& msg, std::vector<uint32_t>& ssrcs);
    bool HandleSubUpdateResult(const MsgSubUpdateResult& msg, std::vector<uint32_t>& ssrcs);
    // Fills the audio description from a track; `subscribe` false for an update (its own log
    // line, no guess lines).
    void ApplyAudioTrack(const SubAudioTrackParam& track, bool subscribe)
        VEX_REQUIRES(mSubscribeState.Lock());
    // Fills in what the description leaves out or gets wrong: rates, channels, the forced rate.
    void CompleteAudioFormat(AudioSubResult& audio, bool subscribe) const;
    void ApplyVideoTrack(const SubVideoTrackParam& track, int assertLine)
        VEX_REQUIRES(mSubscribeState.Lock());
    void SendFir(uint32_t mediaSsrc);
    // Tells the host what the subscription found: the stream's format, or that it has none.
    void PostSubscribeOutcome() VEX_REQUIRES(mSubscribeState.Lock());
    void WriteAudioKeys(bool have) VEX_REQUIRES(mSubscribeState.Lock());
    void WriteVideoKeys(bool have) VEX_REQUIRES(mSubscribeState.Lock());
    void SaveParamSets(const uint8_t* data, int32_t len);

    // The SSRCs the subscription negotiated, read under the state lock.
    uint32_t AudioSsrc();
    uint32_t VideoSsrc();
    size_t ProcessAudioNack(uint8_t* buffer, int64_t interval);
    size_t ProcessVideoNack(uint8_t* buffer, int64_t interval);
    size_t ProcessPLI(uint8_t* buffer);
    size_t BuildNack(Plexa::PacketStatistcs& stat, uint32_t mediaSsrc, const char* counterKey,
                     int64_t now, int64_t interval, uint8_t* buffer);

    // The engine tick of the worker's next duty: a NACK grid point while a packet is missing,
    // a report, feedback or PLI falling due, a video frame's pop, the state machine's next
    // step; now when queued work waits.
    int64_t NextWake();
    // Handles one queued datagram; false when the queue is empty.
    bool ProcessDataPackets();
    // Hands the previous datagram's node back and takes the next; false with an empty queue.
    bool TakeNextDatagram();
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
                        const ReceiveFormat& format);
    void HandleVideoRtp(const uint8_t* data, int length, int64_t rxTick, int32_t videoCodec);
    void HandleRtcp(const uint8_t* data, int length, int64_t rxTick, uint32_t audioSsrc,
                    uint32_t videoSsrc);
    void ProcessOutput();
    void CheckParamSets(Plexa::StreamFrameVideo& frame);

    // Set by whatever moves the state machine other than time (a start, the wanted tracks, a
    // result); the worker then runs it on its next turn.
    std::atomic<bool> mStateChanged{true};
    // The worker's: when the state machine next has a timed step.
    int64_t mTransferDue = INT64_MIN;
    std::atomic<int64_t> mAudioNackDue;
    std::atomic<int64_t> mVideoNackDue;
    const uint32_t mUid;
    const std::string mUrl;
    ParticipantWorker mWorker;
    SubscribeState mSubscribeState;
    // Grows to the largest block the server described (three sets of at most 2048 bytes).
    std::vector<uint8_t> mSavedParamSets;
    std::atomic<int64_t> mVideoCacheDuration;
    // The receive objects of one worker run, torn down in DeleteReceiveObjects. Declared so
    // that each one's destructor, if it ever ran here, would also go before what it points to.
    std::unique_ptr<AVPacketsStatistcs> mStats VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<AVSync> mSync VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<Plexa::VideoJitterBuffer> mVideoJitterBuffer VEX_GUARDED_BY(mMediaLock);
    std::unique_ptr<Plexa::AudioJitterBuffer> mAudioJitterBuffer VEX_GUARDED_BY(mMediaLock);
    osal::mutex mMediaLock;
    RemoteEstimator mEstimator;
    ReceiverReportBuilder mAudioReport;
    ReceiverReportBuilder mVideoReport;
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
    // The datagram the worker is processing (worker only, read without the lock); its node
    // goes back under the lock when the worker takes the next one.
    std::list<QueuedDatagram> mInHand;
    osal::recursive_mutex mQueueLock;
    FrameSink* const mSink;
    EngineServiceContext* const mCtx;
    std::atomic<uint32_t> mConnState;
    const RemoteParticipantConfig mConfig;
    // The worker's own non-owning views of the receive objects: it creates and deletes them,
    // and uses them without the media lock in between (other threads take the lock).
    Plexa::VideoJitterBuffer* mWorkerVjb;
    Plexa::AudioJitterBuffer* mWorkerAjb;
    AVSync* mWorkerSync;
    AVPacketsStatistcs* mWorkerStats;
    // The worker's audio packet, refilled for each datagram: the audio buffer copies it only
    // when it has to keep it.
    std::unique_ptr<Plexa::StreamFrameOpusRtpPacket> mAudioPacket;
};

}  // namespace vexqorm
