/*
 * Publishes one local stream from a worker thread. OnMessage and OnRtpRtcpPacket copy what arrives
 * into bounded queues and wake the worker, whose loop in Run steps the publish state machine,
 * handles server replies and RTCP, and sleeps until the next duty. Frames skip the queues: OnFrame
 * hands them to the senders on the caller's thread, under mSenderLock. The senders live as long as
 * one run of the worker, and their numbering and backlog are carried into the next run. Close asks
 * the worker to stop without waiting, and Reap must follow it before the object goes away.
 */
#include "participants/local_participant.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/database.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/spare_list.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "media/frames/stream_frame.h"
#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/transport_feedback.h"
#include "send/audio_sender.h"
#include "send/bwe/congestion_controller.h"
#include "send/transport_sequence_number.h"
#include "send/video_sender.h"
#include "session/qorm_transport.h"
#include "signalling/server_config.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

constexpr const char* kModule = "localparticipant";
constexpr const char* kLargeCameraMsid = "quvane_video_camera_large";
constexpr int64_t kNetworkInfoIntervalMs = 1000;
constexpr int64_t kMaxIdleMs = 1000;
constexpr int64_t kRetryMs = 5;
constexpr int kDlrrBufferSize = 1024;

namespace rtcp = netsdk::webrtc::rtcp;

// The cast cuts toward zero instead of rounding: 0.05 gives 5, while 0.29 gives 28, because 0.29 *
// 100 is 28.999999999999996 in double arithmetic.
int64_t Percent(double fraction) { return static_cast<int64_t>(fraction * 100); }

// The negotiated fields of an audio track, as a publish reply or an update reply carries them.
template <typename Track>
void CopyAudioTrack(const Track& t, AudioPubResult& audio) {
    // A reply can list a track and still have it disabled, so being listed is not enough for
    // OnFrame to send it.
    audio.mHave = t.enable;
    audio.mMsid = t.msid.c_str();
    // An SSRC above 2147483647 turns negative in the int: 3000000000 is held as -1294967296. Cast
    // back to uint32_t before comparing, as ApplyTracks does.
    audio.mSsrc = static_cast<int>(t.ssrc);
    audio.mPayloadType = static_cast<int>(t.pt);
    audio.mCodec = static_cast<int>(t.codec);
    audio.mSampleRate = static_cast<int>(t.sampleRate);
    audio.mChannels = static_cast<int>(t.channels);
}

// The negotiated fields of a video track, as a publish reply or an update reply carries them.
template <typename Track>
void CopyVideoTrack(const Track& t, VideoPubResult& video) {
    video.mHave = t.enable;
    video.mMsid = t.msid.c_str();
    video.mSsrc = static_cast<int>(t.ssrc);
    video.mPayloadType = static_cast<int>(t.pt);
    video.mCodec = static_cast<int>(t.codec);
}

}  // namespace

// The store entry is made before the callbacks are registered and the worker is started, as both
// can lead to code that uses it. Events and datagrams that arrive before the worker runs wait in
// the queues, and mWake keeps their notification. Frames that arrive that early find no sender and
// are dropped.
LocalParticipant::LocalParticipant(EngineServiceContext* ctx, uint32_t uid,
                                   QormTransport* transport, const std::string& url,
                                   FrameSource* source, LocalParticipantConfig& config)
    : mUid(uid),
      mUrl(url),
      mTransport(transport),
      mSource(source),
      mCtx(ctx),
      mConnState(0),
      mConfig(SnapshotLocalConfig(config)),
      mInputBitrate(0),
      mNetworkInfoTime(0) {
    // G.722 samples at 16 kHz, but RFC 3551 fixes its RTP clock at 8000 Hz, so the configured RTP
    // rate is overridden for this codec.
    if (mConfig.mAudioCodec == brix::kRtcpAppAudioCodecG722) {
        mConfig.mRtpRate = 8000;
    }
    // Two draws, audio first; the low two bits stay clear.
    mConfig.mAudioSsrc = static_cast<uint32_t>(osal_rand()) & ~3U;
    // osal_rand gives 0 to 32767, so each SSRC is a multiple of 4 no higher than 32764: a draw of
    // 1234 becomes 1232. Both are drawn once per participant, so they stay the same when the
    // worker restarts.
    mConfig.mVideoSsrc = static_cast<uint32_t>(osal_rand()) & ~3U;
    if (Plexa::DatabaseManager* store = Plexa::StoreOf(mCtx)) {
        db_create(store, mUid);
    }
    mSource->RegisterObserver(this);
    mTransport->RegisterReceiver(mUid, mUrl, this);
    mWorker.Start(&LocalParticipant::ThreadEntry, this);
}

// Works whether or not the owner closed and reaped earlier: each call returns early when its work
// has been done. Otherwise the destructor waits here for the worker to end.
LocalParticipant::~LocalParticipant() {
    Close();
    Reap();
}

// Deregisters first, so that the source and the transport stop feeding a stream that is ending.
// The stop request comes before the notification: a worker woken without it could go back to
// sleep. Nothing is joined here, so the caller does not wait for the worker.
void LocalParticipant::Close() {
    if (!mWorker.MarkClosed()) {
        return;
    }
    mSource->DeregisterObserver(this);
    mTransport->DeregisterReceiver(mUid, this);
    mWorker.RequestStop();
    mWake.Notify();
}

// Runs after Close and needs the worker to have ended before the rest. Run deletes the senders on
// its way out, so finding one here is reported, though the clean-up goes on. The store entry is
// deleted last because Run still touches its state and counters just before it quits.
void LocalParticipant::Reap() {
    if (!mWorker.Reap()) {
        return;
    }
    {
        osal::lock_guard<osal::mutex> g(mSenderLock);
        if (mpAudioSender || mpVideoSender) {
            std::printf("ASSERT FAIL %s:%d\n", "~LocalParticipant", 655);
        }
    }
    ClearQueues();
    if (Plexa::DatabaseManager* store = Plexa::StoreOf(mCtx)) {
        db_delete(store, mUid);
    }
}

// Frees the spare buffers as well as the waiting work; the next OnRtpRtcpPacket then starts again
// with a new buffer.
void LocalParticipant::ClearQueues() {
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    mEventQueue.clear();
    mPacketQueue.clear();
    mSpareDatagrams.clear();
}

size_t LocalParticipant::QueuedDatagrams() {
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    return mPacketQueue.size();
}

// The caller keeps its message, so a duplicate is queued, made before the lock is taken to keep
// the hold short. When kMaxQueuedEvents is reached the oldest event gives way to the new one, and
// its type is logged.
void LocalParticipant::OnMessage(const MsgParam* msg) {
    std::unique_ptr<MsgParam> copy(msg->Duplicate());
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        if (std::unique_ptr<MsgParam> dropped =
                PushDroppingOldest(mEventQueue, std::move(copy), kMaxQueuedEvents)) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "LocalParticipant: event queue full, dropped event %u\n",
                                    dropped->type);
        }
    }
    mWake.Notify();
}

// Copies the datagram into a recycled list node, so a steady flow reuses both nodes and byte
// buffers instead of allocating for each packet. A len of zero or less is queued as an empty
// datagram.
void LocalParticipant::OnRtpRtcpPacket(const unsigned char* data, int len) {
    const size_t size = len > 0 ? static_cast<size_t>(len) : 0;
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        if (mSpareDatagrams.empty()) {
            mSpareDatagrams.emplace_back();
        }
        mSpareDatagrams.front().assign(data, data + size);
        if (mPacketQueue.size() >= kMaxQueuedPackets) {
            // The new datagram already sits at the front of the spares, so the one dropped goes to
            // the back. With a single spare the list becomes new, dropped, and the splice below
            // still picks the new one. Putting the dropped node in front would queue the old
            // datagram again.
            mSpareDatagrams.splice(mSpareDatagrams.end(), mPacketQueue, mPacketQueue.begin());
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "LocalParticipant: packet queue full, dropped a datagram of %d "
                                    "bytes\n",
                                    static_cast<int>(mSpareDatagrams.back().size()));
        }
        mPacketQueue.splice(mPacketQueue.end(), mSpareDatagrams, mSpareDatagrams.begin());
    }
    mWake.Notify();
}

// Runs on the source's thread and holds mSenderLock through the whole hand-over, so DeleteSenders
// cannot take a sender away in mid-call. The casts rely on the format tag alone, so a frame must
// be of the class its format implies. A frame whose track has not been granted is dropped.
void LocalParticipant::OnFrame(Plexa::StreamFrameBase* frame) {
    bool haveAudio = false;
    bool haveVideo = false;
    // The publish-state lock is released before the sender lock is taken.
    mPublishState.GetHave(haveAudio, haveVideo);
    osal::lock_guard<osal::mutex> g(mSenderLock);
    const Plexa::StreamFormat format = frame->GetFormat();
    switch (format) {
        case Plexa::kStreamFormatOpus:
        case Plexa::kStreamFormatAac:
        case Plexa::kStreamFormatG722:
            if (mpAudioSender && haveAudio) {
                mpAudioSender->QueueOneAudioFrame(
                    static_cast<Plexa::StreamFrameAudioGeneric*>(frame));
            }
            break;
        case Plexa::kStreamFormatH264:
        case Plexa::kStreamFormatHEVC:
            if (mpVideoSender && haveVideo) {
                mpVideoSender->QueueOneFrame(*static_cast<Plexa::StreamFrameVideo*>(frame));
            } else {
                // Also reached when the sender exists but haveVideo is still false, for example
                // before the publish reply has arrived.
                EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "mpVideoSender is null\n");
            }
            break;
        default:
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                    "LocalParticipant onFrame unknow type %d\n",
                                    static_cast<int>(format));
            break;
    }
}

void LocalParticipant::SetConnState(uint32_t state) { SwitchConnState(*this, mConnState, state); }

// The notification comes last, so the woken worker finds the new connection state and the started
// machine and can take the first publish step at once instead of sleeping out its wait.
void LocalParticipant::OnSessionStarted() {
    mConnState = QormTransport::kConnConnected;
    if (!mPublishState.StartFromIdle()) {
        std::printf("ASSERT FAIL %s:%d\n", "OnSessionStarted", 701);
    }
    mWake.Notify();
}

// The worker is stopped first, so the state machine is reset and the queues are emptied with no
// turn of Run in progress. The old run leaves its numbering and backlog behind, and the new one
// picks them up. A participant closed in the meantime gets no new thread.
void LocalParticipant::OnSessionBroken() {
    mConnState = QormTransport::kConnDisconnecting;
    StopWorker();
    mPublishState.Reset();
    mPublishState.forceBroken();
    ClearQueues();
    mWorker.StartUnlessClosed(&LocalParticipant::ThreadEntry, this);
}

// Records the wish and returns; the negotiation happens in later worker turns. GetPubInfo tells
// what has been granted, which can differ from what was asked for here.
void LocalParticipant::Publish(bool audio, bool video) {
    mPublishState.SetWanted(audio, video);
    mWake.Notify();
}

void LocalParticipant::GetPubInfo(bool& audio, bool& video) { mPublishState.GetHave(audio, video); }

// Stored for CreateSenders, which applies it when a worker run begins. Senders that already exist
// are not touched by this call.
void LocalParticipant::SetInputBitrate(int, int bitrate) { mInputBitrate = bitrate; }

bool LocalParticipant::IsStreamBroken() { return mPublishState.IsStreamBroken(); }

void LocalParticipant::PostMessage(uint32_t code, const char* text) {
    EngineService::PostEngineMessage(mCtx, code, kModule, mUid, text);
}

// The flag goes up before the notification, so a worker roused by it finds the flag set. It comes
// down after Stop, as a flag left up would end the next worker's loop before its first turn.
void LocalParticipant::StopWorker() {
    mStopping = true;
    mWake.Notify();
    mWorker.Stop();
    mStopping = false;
}

void* LocalParticipant::ThreadEntry(void* arg) {
    static_cast<LocalParticipant*>(arg)->Run();
    return nullptr;
}

// Called at the start of each run. mSenderLock is held throughout, so a frame arriving meanwhile
// finds fully configured senders once it gets the lock, never half-built ones.
void LocalParticipant::CreateSenders() {
    osal::lock_guard<osal::mutex> g(mSenderLock);
    if (mpAudioSender) {
        std::printf("ASSERT FAIL %s:%d\n", "StateCheckerThr", 778);
    }
    if (mpVideoSender) {
        std::printf("ASSERT FAIL %s:%d\n", "StateCheckerThr", 779);
    }
    // Read once, so the video sender and the congestion controller start from the same figure even
    // if SetInputBitrate runs meanwhile. Zero or less leaves both at their own defaults.
    const int bitrate = mInputBitrate.load();
    // One counter serves both senders, because transport-wide sequence numbers run across audio
    // and video together. Both keep its raw address, so it has to outlive them.
    mTsn = std::make_unique<Plexa::TransportSequenceNumber>();
    mpAudioSender = std::make_unique<AudioSender>(mCtx, mTransport, mUid, mTsn.get());
    // Goes on from the numbering the previous run saved. The SSRC is unchanged, so a receiver sees
    // the same RTP stream, and a sequence that started over would look like old or repeated
    // packets.
    mpAudioSender->ContinueFrom(mAudioNumbering);
    mpAudioSender->TakeOver(std::move(mAudioBacklog));
    // 9 is the static RTP payload type that RFC 3551 assigns to G.722; 99 lies in the dynamic
    // range, 96 to 127.
    mpAudioSender->Config(mConfig.mSampleRate, mConfig.mRtpRate, mConfig.mChannels,
                          mConfig.mAudioCodec, mConfig.mAacProfile,
                          mConfig.mAudioCodec == brix::kRtcpAppAudioCodecG722 ? 9 : 99,
                          mConfig.mAudioSsrc);
    mpVideoSender = std::make_unique<VideoSender>(mCtx, mTransport, mUid, mTsn.get());
    mpVideoSender->ContinueFrom(mVideoNumbering);
    mpVideoSender->TakeOver(std::move(mVideoBacklog));
    mpVideoSender->SetParameter("bEnablePadding", intToString(mConfig.mPaddingEnable).c_str());
    if (bitrate > 0) {
        mpVideoSender->SetVideoBitrate(bitrate);
    }
    mpVideoSender->Config(mConfig.mVideoCodec,
                          std::strcmp(mConfig.get_video_msid(), kLargeCameraMsid) == 0,
                          mConfig.mVideoSsrc);
    // Takes plain pointers to both senders, so it has to be built after them and built anew with
    // each new pair.
    mCongestionController =
        std::make_unique<CongestionController>(mCtx, mpAudioSender.get(), mpVideoSender.get());
    if (bitrate > 0) {
        mCongestionController->SetInitBitrate(bitrate);
    }
}

void LocalParticipant::DeleteSenders() {
    std::unique_ptr<AudioSender> audio;
    std::unique_ptr<VideoSender> video;
    {
        osal::lock_guard<osal::mutex> g(mSenderLock);
        audio = std::move(mpAudioSender);
        video = std::move(mpVideoSender);
    }
    // Out of the host's writes' reach now, so no frame is being packetised; finished and
    // destroyed after the sender lock, as each joins its threads.
    if (audio) {
        // What is saved here feeds ContinueFrom and TakeOver when a later run creates its senders.
        mAudioNumbering = audio->Finish();
        mAudioBacklog = audio->TakeBacklog();
    }
    if (video) {
        mVideoNumbering = video->GetRtpContinuation();
        mVideoBacklog = video->TakeBacklog();
    }
    audio.reset();
    video.reset();
    mCongestionController.reset();
    // Released last, as both senders were given its raw address.
    mTsn.reset();
}

void LocalParticipant::Run() {
    // Linux keeps 15 characters, so tools show this thread as LocalStateCheck.
    SetCurrentThreadName("LocalStateCheckerThr");
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "LocalParticipant: Running thread %s\n",
                            "StateCheckerThr");
    CreateSenders();
    while (!StopAsked()) {
        mPublishState.stateTransfer(nullptr, mTransport, mCtx, mUid, mUrl, mConfig);
        // Takes one event a turn. The turn after it runs without a sleep, so a backlog drains
        // quickly while the state machine gets a step between events.
        const bool handledEvent = ProcessMessages();
        SendDlrr();
        // Only the datagrams queued when the turn began, so a stream that never runs dry still
        // leaves the state machine, the events and the DLRR answer their turns. Each later one
        // posted a wake, so the wait below returns at once while any is queued.
        const size_t queued = QueuedDatagrams();
        // ProcessDataPackets runs at least once even when queued is 0, which keeps the network
        // figures on schedule while no datagram comes. With queued at 3 the count reaches 3 after
        // the third datagram and the loop ends.
        for (size_t handled = 0; !StopAsked() && ProcessDataPackets() && ++handled < queued;) {
        }
        // An event may have moved the machine, and more may wait: the next turn runs at once.
        if (!handledEvent) {
            mWake.WaitUntil(NextDueTime(OS_GetTickCount()));
        }
    }
    DeleteSenders();
    {
        Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
        Plexa::StoreHandle counters(mCtx, mUid, Plexa::StoreHandle::kCounters);
        state.Reset();
        counters.Reset();
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "LocalParticipant: Quit thread %s\n",
                            "StateCheckerThr");
    const bool closed = mWorker.Closed();
    // Marked before the wake-up below, so the owner finds the thread finished when it looks. The
    // other way round it could look too early and go back to sleep.
    mWorker.MarkLeft();
    // The owner reaps a closed participant on its next turn; this wakes it for that.
    if (closed) {
        mTransport->WakeStateWaiter();
    }
}

void LocalParticipant::SendDlrr() {
    if (!mXrBuilder.NeedSendDlrrReport()) {
        return;
    }
    uint8_t buffer[kDlrrBufferSize];
    size_t length = 0;
    if (!mXrBuilder.BuildDlrr(buffer, length, kDlrrBufferSize) || length == 0) {
        return;
    }
    // The client is used only between Lock and Unlock. A null result means there is nothing to
    // unlock, and the report is not sent in this turn.
    VexQorm* client = mTransport->Lock();
    if (client == nullptr) {
        return;
    }
    client->QueueRtpPacket(buffer, static_cast<int>(length));
    mTransport->Unlock(client);
}

// Takes the earliest of the state machine's time, the DLRR time and the network figures' time,
// then fits it to the limits below. With now at 10000, a due time of 10400 is returned as it is,
// 9990 becomes 10005 and 12000 becomes 11000.
int64_t LocalParticipant::NextDueTime(int64_t now) {
    int64_t due = std::min(mPublishState.NextTransferTime(now), mXrBuilder.NextDlrrTime());
    if (mCongestionController) {
        due = std::min(due, mNetworkInfoTime + kNetworkInfoIntervalMs);
    }
    if (due <= now) {
        // Still due after the turn that should have served it (a state change that takes
        // the next turn, a report with no client to send it): retried on the polling period
        // rather than in a spin.
        return now + kRetryMs;
    }
    // A sleep is held to a bounded span, so a duty with no wake-up of its own is still seen.
    return std::min(due, now + kMaxIdleMs);
}

// Handles at most one event and returns whether there was one. The queue lock covers just the
// removal, as the handlers go on to take the publish-state and sender locks.
bool LocalParticipant::ProcessMessages() {
    std::unique_ptr<MsgParam> event;
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        event = TakeOldest(mEventQueue);
    }
    if (!event) {
        return false;
    }
    std::vector<uint32_t> ssrcs;
    bool updateFilter = false;
    switch (event->type) {
        case kMsgPubResult:
            HandlePubResult(static_cast<const MsgPubResult*>(event.get()), ssrcs, updateFilter);
            break;
        case kMsgStopResult: {
            const auto* stop = static_cast<const MsgStopResult*>(event.get());
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Stop code=%d @%" PRId64 "\n",
                                    static_cast<int>(stop->code), OS_GetTickCount());
            mPublishState.SetStopReplyCode(static_cast<int>(stop->code));
            // ssrcs is still empty here, so the filter is set with no SSRC at all. A refused
            // publish or update leaves updateFilter false and the present filter in place.
            updateFilter = true;
            break;
        }
        case kMsgOnStreamStop:
            PostMessage(kEngineMsgStreamStopped, "");
            break;
        case kMsgNotifyUpstreamInfo: {
            const auto* info = static_cast<const MsgNotifyUpstreamInfo*>(event.get());
            // Used without a null check because events are handled on the worker thread between
            // CreateSenders and DeleteSenders, so the controller exists. The same holds for the
            // reply handlers.
            mCongestionController->SetRemoteEstimatedBitrate(info->firstKbps, info->secondKbps);
            break;
        }
        case kMsgSubUpdateResult:
            HandleUpdateResult(static_cast<const MsgSubUpdateResult*>(event.get()), ssrcs,
                               updateFilter);
            break;
        default:
            break;
    }
    // No lock of this participant is held here: the filter update takes the transport's
    // listener lock, which the receive path takes before the queue lock.
    if (updateFilter) {
        mTransport->SetSsrcFilter(mUid, ssrcs.data(), static_cast<int>(ssrcs.size()), this);
    }
    return true;
}

// Copies just four settings out of the parsed server configuration; the rest of mConfig stays as
// it was. It has to run before ApplyTracks, which reads mAudioRedDisabled.
void LocalParticipant::ApplyServerConfig(const char* playConfig) {
    const CdnSettings copy = ProcessConfigFromServer(mCtx, playConfig);
    mConfig.mAudioRedDisabled = copy.mLocal.mAudioRedDisabled;
    mConfig.mGccM75Loss = copy.mLocal.mGccM75Loss;
    mCongestionController->SetTsnParameters(intToString(mConfig.mGccM75Loss).c_str());
    mConfig.mTsnEnable = copy.mLocal.mTsnEnable;
    {
        const std::string tsn = intToString(mConfig.mTsnEnable);
        osal::lock_guard<osal::mutex> g(mSenderLock);
        mpAudioSender->SetParameter("bEnableTsn", tsn.c_str());
        mpVideoSender->SetParameter("bEnableTsn", tsn.c_str());
    }
    mConfig.mRecoveryLossEnable = copy.mLocal.mRecoveryLossEnable;
    mCongestionController->SetLossRecParameters(intToString(mConfig.mRecoveryLossEnable).c_str());
}

// Turns the first audio and the first video track of a reply into the publish results, the stored
// state and the SSRC list; further tracks are not looked at. The caller holds the publish-state
// lock, since the results are changed in place. A kind the reply leaves out is marked as not
// granted, and red is written only when an audio track is listed.
template <typename Reply>
void LocalParticipant::ApplyTracks(const Reply& msg, bool publishReply,
                                   std::vector<uint32_t>& ssrcs, bool& red) {
    Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
    AudioPubResult& audio = mPublishState.AudioResult();
    if (msg.audioTrackArraySize >= 1) {
        const auto& t = msg.audioTracks[0];
        CopyAudioTrack(t, audio);
        audio.mRed = t.redSupport;
        ssrcs.push_back(t.ssrc);
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "LocalParticipant: audio red negotiation result: %s\n",
                                audio.mRed ? "supported" : "not supported");
        if (mConfig.mAudioRedDisabled && audio.mRed) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "LocalParticipant: disable audio red by settings!\n");
            // The settings win over what was negotiated. Both the stored result and the caller's
            // red end up false, so EnableAudioRed later turns the sender's RED off.
            audio.mRed = false;
        }
        red = audio.mRed;
        state.Set("have_audio", boolToString(audio.mHave));
        state.Set("audio_codec_type", audio.mCodec);
        state.Set("audio_channels", audio.mChannels);
        state.Set("audio_samplerate", audio.mSampleRate);
    } else {
        audio.mHave = false;
        state.Set("have_audio", "false");
        state.Set("audio_codec_type", "0");
        state.Set("audio_channels", "0");
        state.Set("audio_samplerate", "0");
    }
    VideoPubResult& video = mPublishState.VideoResult();
    if (msg.videoTrackArraySize >= 1) {
        const auto& t = msg.videoTracks[0];
        // An update that lists the video track it already had keeps its DLRR state.
        if (publishReply || static_cast<uint32_t>(video.mSsrc) != t.ssrc || !video.mHave) {
            // Reached for a publish reply, a changed SSRC or a video track that was not granted
            // before, as timing collected for another stream must not go into this one's reports.
            mXrBuilder.Reset();
            mXrBuilder.SetSenderSSRC(t.ssrc);
        }
        // Overwrites the SSRC and the have flag compared above, so it has to come after that
        // check.
        CopyVideoTrack(t, video);
        ssrcs.push_back(t.ssrc);
        state.Set("have_video", boolToString(video.mHave));
        state.Set("video_codec_type", video.mCodec);
    } else {
        video.mHave = false;
        state.Set("have_video", "false");
        state.Set("video_codec_type", "0");
    }
}

// Called once the publish-state lock has been released, so the sender lock is not taken inside it.
void LocalParticipant::EnableAudioRed(bool red) {
    osal::lock_guard<osal::mutex> g(mSenderLock);
    mpAudioSender->SetParameter("bEnableRed", red ? "true" : "false");
}

void LocalParticipant::HandlePubResult(const MsgPubResult* msg, std::vector<uint32_t>& ssrcs,
                                       bool& updateFilter) {
    const int code = static_cast<int>(msg->code);
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                            "Publish code=%d desc=%s traceid=%s playconfig=%s @%" PRId64 "\n", code,
                            msg->desc.c_str(), msg->traceId.c_str(), msg->playConfig.c_str(),
                            OS_GetTickCount());
    if (code == 200) {
        ApplyServerConfig(msg->playConfig.c_str());
    }
    bool red = false;
    {
        // One hold covers the reply code and the tracks, so no one who takes this lock sees code
        // 200 beside the previous results.
        osal::lock_guard<osal::recursive_mutex> g(mPublishState.Lock());
        mPublishState.SetPublishReplyCode(code);
        if (code == 200) {
            ApplyTracks(*msg, true, ssrcs, red);
            const AudioPubResult& audio = mPublishState.AudioResult();
            const VideoPubResult& video = mPublishState.VideoResult();
            if (audio.mHave || video.mHave) {
                char text[256];
                // For example, video with codec value 1 and stereo 48 kHz audio with codec value 2
                // give vp:1,vc:1,ap:1,ac:2,sr:48000,ch:2. A kind that was not granted can still
                // show values from an earlier reply, so read vc only with vp:1 and ac, sr and ch
                // only with ap:1.
                std::snprintf(text, sizeof(text), "vp:%d,vc:%d,ap:%d,ac:%d,sr:%d,ch:%d",
                              video.mHave ? 1 : 0, video.mCodec, audio.mHave ? 1 : 0, audio.mCodec,
                              audio.mSampleRate, audio.mChannels);
                PostMessage(kEngineMsgPublishAccepted, text);
            } else {
                PostMessage(kEngineMsgPublishNoTrack, "");
            }
            updateFilter = true;
        } else if (code == 611) {
            PostMessage(kEngineMsgRefused611, "");
        } else if (code == 403) {
            PostMessage(kEngineMsgForbidden, "");
        }
    }
    if (code != 200) {
        return;
    }
    if (msg->audioTrackArraySize >= 1) {
        EnableAudioRed(red);
    }
    // With no video track, loss recovery is switched off. This overrides the value
    // ApplyServerConfig has just set, so it must come later.
    if (msg->videoTrackArraySize < 1) {
        mCongestionController->SetLossRecParameters("0");
    }
}

// The reply to a track update: its tracks are the set the SFU now holds, so a change of tracks
// completes in one round trip instead of ending in a stop and a new publish. A track it adds
// is taken like one of a publish reply.
void LocalParticipant::HandleUpdateResult(const MsgSubUpdateResult* msg,
                                          std::vector<uint32_t>& ssrcs, bool& updateFilter) {
    const int code = static_cast<int>(msg->code);
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Publish update code=%d @%" PRId64 "\n",
                            code, OS_GetTickCount());
    bool red = false;
    {
        osal::lock_guard<osal::recursive_mutex> g(mPublishState.Lock());
        // A refused update stores just its code: the tracks, the SSRC filter and the DLRR state
        // stay as they were.
        if (code == 200) {
            ApplyTracks(*msg, false, ssrcs, red);
            updateFilter = true;
        }
        // Stored after the results, so the machine's next track check sees the new set.
        mPublishState.SetUpdateReplyCode(code);
    }
    if (code == 200 && msg->audioTrackArraySize >= 1) {
        EnableAudioRed(red);
    }
}

// Handles one datagram and returns false when none was queued. It is parsed with the queue lock
// released, so the receive path can go on queueing. Datagrams that are not RTCP are discarded.
bool LocalParticipant::ProcessDataPackets() {
    DatagramList packet;
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        if (!mPacketQueue.empty()) {
            packet.splice(packet.end(), mPacketQueue, mPacketQueue.begin());
        }
    }
    const int64_t now = OS_GetTickCount();
    // Zero means never written, so the first pass writes at once. After a write at 5000 the next
    // comes at 6000 or later.
    if (mNetworkInfoTime == 0 || now - mNetworkInfoTime >= kNetworkInfoIntervalMs) {
        WriteNetworkKeys(now);
    }
    if (packet.empty()) {
        return false;
    }
    const std::vector<unsigned char>& bytes = packet.front();
    const int length = static_cast<int>(bytes.size());
    if (IsRtcp(bytes.data(), length)) {
        HandleRtcp(bytes.data(), length);
    }
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    // Gives the node and its buffer back for OnRtpRtcpPacket to refill, with kMaxSpareDatagrams as
    // the limit on spares.
    Plexa::RecycleFront(packet, mSpareDatagrams, kMaxSpareDatagrams);
    return true;
}

void LocalParticipant::WriteNetworkKeys(int64_t now) {
    if (!mCongestionController) {
        return;
    }
    const NetworkInfo& info = mCongestionController->GetNetworkInfo();
    Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
    state.Set("stable_target_rate_bps", info.stable_target_rate_bps);
    state.Set("round_trip_time", info.round_trip_time_ms);
    state.Set("recovery_loss_rate", Percent(info.recovery_loss_rate));
    state.Set("loss_rate", Percent(info.loss_rate));
    state.Set("audio_loss_rate", Percent(info.audio_loss_rate));
    state.Set("video_loss_rate", Percent(info.video_loss_rate));
    state.Set("loss_bwe_rate_bps", info.loss_bwe_rate_bps);
    state.Set("delay_bwe_rate_bps", info.delay_bwe_rate_bps);
    state.Set("link_capacity_rate_bps", info.link_capacity_rate_bps);
    state.Set("ack_rate_bps", info.ack_rate_bps);
    state.Set("remote_video_bps", info.remote_video_bps);
    state.Set("audio_send_rate_bps", info.audio_send_rate_bps);
    state.Set("video_send_rate_bps", info.video_send_rate_bps);
    state.Set("lost_twcc_rtp_count", info.lost_twcc_rtp_count);
    // Moved on only after a real write; NextDueTime adds the interval to it to plan the next
    // wake-up.
    mNetworkInfoTime = now;
}

// A compound datagram is a run of packets, each behind a common header:
//   V=2 | P | count/format (5) | packet type (8) | length in 32-bit words minus one (16)
void LocalParticipant::HandleRtcp(const unsigned char* data, int len) {
    const uint8_t* p = data;
    size_t remaining = static_cast<size_t>(len);
    while (remaining > 0) {
        rtcp::CommonHeader header;
        // A header that does not parse leaves no reliable length to step by, so the rest of the
        // datagram is given up. Packets before it have already been acted on.
        if (!header.Parse(p, remaining)) {
            break;
        }
        if (header.type() == 205 && header.fmt() == 1) {
            rtcp::Nack nack;
            if (nack.Parse(header)) {
                // An SSRC that is not the video track's counts as audio. The counter grows by the
                // number of packets asked for: a NACK listing three ids adds 3.
                const bool video = mPublishState.IsVideoSsrc(nack.media_ssrc());
                const std::vector<uint16_t>& ids = nack.packet_ids();
                Plexa::AddCounter(mCtx, mUid, video ? "video_nack_count" : "audio_nack_count",
                                  static_cast<int64_t>(ids.size()));
                osal::lock_guard<osal::mutex> g(mSenderLock);
                if (video && mpVideoSender) {
                    mpVideoSender->OnNackRequest(ids);
                } else if (!video && mpAudioSender) {
                    mpAudioSender->OnNackRequest(ids);
                }
            }
        } else if (header.type() == 205 && header.fmt() == 15) {
            // Parsed into a member that the next feedback packet overwrites, so the controller
            // must be done with the pointer when the call returns.
            if (mTransportFeedback.Parse(header) && mCongestionController) {
                mCongestionController->OnTransportFeedback(&mTransportFeedback);
            }
        } else if (header.type() == 206 && header.fmt() == 1) {
            rtcp::Pli pli;
            if (pli.Parse(header)) {
                char text[512];
                std::snprintf(text, sizeof(text), "ssrc:%d", static_cast<int>(pli.media_ssrc()));
                // Nothing here encodes video, so the request for a key frame goes out as an engine
                // message that names the media SSRC.
                EngineService::PostEngineMessage(mCtx, kEngineMsgKeyFrameRequest, "", 0, text);
                EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                        "Receive pli packet request: %s\n", text);
            }
        } else if (header.type() == 206 && header.fmt() == 4) {
            rtcp::Fir fir;
            if (fir.Parse(header)) {
                char text[512];
                std::snprintf(text, sizeof(text), "ssrc:%d", static_cast<int>(fir.media_ssrc()));
                EngineService::PostEngineMessage(mCtx, kEngineMsgFullIntraRequest, "", 0, text);
                EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                        "Receive fir packet request: %s\n", text);
            }
        } else if (header.type() == 207) {
            rtcp::ExtendedReports xr;
            if (xr.Parse(header) && xr.rrtr()) {
                const netsdk::webrtc::NtpTime ntp = xr.rrtr()->ntp();
                // Keeps the middle 32 bits of the 64-bit NTP time, the form a DLRR block echoes.
                // Seconds 0x12345678 and fractions 0x9ABCDEF0 give 0x56789ABC.
                const uint32_t middle = (ntp.seconds() << 16) | (ntp.fractions() >> 16);
                mXrBuilder.IncomingRRTRPacket(xr.sender_ssrc(), middle);
            }
        }
        // A length field of 7 means (7 + 1) * 4 = 32 bytes, so in a 60-byte datagram 28 remain.
        // The check matters because remaining is unsigned: taking away too much would wrap to a
        // huge value and the walk would run past the buffer.
        const size_t used = static_cast<size_t>(header.NextPacket() - p);
        if (used > remaining) {
            break;
        }
        remaining -= used;
        p = header.NextPacket();
    }
}

}  // namespace vexqorm
