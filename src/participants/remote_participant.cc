#include "participants/remote_participant.h"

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
#include "media/bitstream/h2645_nal_unit.h"
#include "media/bitstream/h264_sps.h"
#include "media/bitstream/hevc_ps.h"
#include "media/bitstream/hvcc.h"
#include "media/rtcp/byte_io.h"
#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtp/rtp_packet.h"
#include "receive/audio_jitter_buffer.h"
#include "receive/video_jitter_buffer.h"
#include "session/av_sync.h"
#include "session/frame_sink.h"
#include "session/packet_statistics.h"
#include "session/qorm_transport.h"
#include "signalling/server_config.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

constexpr const char* kModule = "remoteparticipant";

// Spacing of PLIs across every subscribing participant of the process.
std::atomic<int64_t> last_pli_time{0};

using Be32 = netsdk::webrtc::ByteReader<uint32_t>;

// Receive trailer behind the RTP bytes: unwrapped sequence number, then unwrapped
// timestamp, both uint64 in host byte order.
void WriteTrailer(uint8_t* buffer, int rtpLength, uint64_t seq, uint64_t ts) {
    std::memcpy(buffer + rtpLength, &seq, sizeof(seq));
    std::memcpy(buffer + rtpLength + sizeof(seq), &ts, sizeof(ts));
}

const char* AudioCodecName(int codec) {
    if (codec == brix::kRtcpAppAudioCodecAAC) {
        return "aac";
    }
    return codec == brix::kRtcpAppAudioCodecOpus ? "opus" : "g722";
}

}  // namespace

RemoteParticipant::RemoteParticipant(EngineServiceContext* ctx, uint32_t uid,
                                     QormTransport* transport, const std::string& url,
                                     FrameSink* sink, RemoteParticipantConfig& config)
    : mAudioNackDue(-1),
      mVideoNackDue(-1),
      mUid(uid),
      mUrl(url),
      mVideoCacheDuration(0),
      mTransport(transport),
      mSinkGate(sink),
      mSink(sink != nullptr ? &mSinkGate : nullptr),
      mCtx(ctx),
      mConnState(0),
      mConfig(SnapshotRemoteConfig(config)),
      mWorkerVjb(nullptr),
      mWorkerAjb(nullptr),
      mWorkerSync(nullptr),
      mWorkerStats(nullptr) {
    db_create(Plexa::StoreOf(ctx), uid);
    mTransport->RegisterReceiver(uid, url, this);
    mAudioReport.SetSenderSSRC(uid);
    mVideoReport.SetSenderSSRC(uid);
    mWorker.Start(&RemoteParticipant::StateCheckerThr, this);
}

RemoteParticipant::~RemoteParticipant() {
    Close();
    Reap();
}

void RemoteParticipant::Close() {
    if (!mWorker.MarkClosed()) {
        return;
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Deleting remote participant %u...\n",
                            mUid);
    // Off the transport first, so nothing more is queued; the stop goes out now, ahead of any
    // subscribe of the same stream that follows this call; the sink closes before the caller
    // drops the output data, which nothing delivered later brings back. The worker sends no
    // stop of its own, and tears the receive objects down on its way out.
    mTransport->SetSsrcFilter(mUid, nullptr, 0);
    mTransport->DeregisterReceiver(mUid, this);
    mSubscribeState.Close(mTransport, mCtx, mUid, mUrl);
    mSinkGate.Close();
    mWorker.RequestStop();
}

void RemoteParticipant::Reap() {
    if (!mWorker.Reap()) {
        return;
    }
    ClearQueues();
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Deleted remote participant %u\n", mUid);
    db_delete(Plexa::StoreOf(mCtx), mUid);
}

void RemoteParticipant::ClearQueues() {
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    mEventQueue.clear();
    mPacketQueue.clear();
}

void RemoteParticipant::OnMessage(const MsgParam* msg) {
    if (msg == nullptr) {
        return;
    }
    std::unique_ptr<MsgParam> copy(msg->Duplicate());
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    if (PushDroppingOldest(mEventQueue, std::move(copy), kMaxQueuedEvents)) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "event queue of user %u full, oldest dropped\n", mUid);
    }
    mWorker.Wake();
}

void RemoteParticipant::OnRtpRtcpPacket(const unsigned char* data, int len) {
    if (data == nullptr || len <= 0) {
        return;
    }
    const int64_t rxTick = OS_GetTickCount();
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        const bool full = mPacketQueue.size() >= kMaxQueuedPackets;
        if (full) {
            RecycleDatagram(mPacketQueue);
        }
        QueuedDatagram& pkt = Plexa::AppendSpare(mPacketQueue, mSpareDatagrams);
        pkt.bytes.assign(data, data + len);
        pkt.rxTick = rxTick;
        if (full) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "packet queue of user %u full, oldest dropped\n", mUid);
        }
    }
    HandleHere(MediaWork::kDatagrams);
}

// The render thread is awake anyway, and the worker would wake only for this.
void RemoteParticipant::OnPlaybackReached() { HandleHere(MediaWork::kDuePops); }

void RemoteParticipant::HandleHere(MediaWork work) {
    // Left to the worker when another thread holds the locks, usually a turn of the worker,
    // which drains the queue before it sleeps; the wake makes it look again.
    if (!TryLockForMedia()) {
        mWorker.Wake();
        return;
    }
    // Outside a worker run the next run's first turn takes the queue.
    if (mWorkerStats != nullptr) {
        if (work == MediaWork::kDatagrams) {
            DrainDatagrams();
        } else {
            ProcessOutput();
        }
        WakeWorkerIfSooner();
    }
    UnlockForMedia();
}

bool RemoteParticipant::TryLockForMedia() {
    if (!mReceiveLock.try_lock()) {
        return false;
    }
    if (!mSubscribeState.Lock().try_lock()) {
        mReceiveLock.unlock();
        return false;
    }
    return true;
}

void RemoteParticipant::UnlockForMedia() {
    mSubscribeState.Lock().unlock();
    mReceiveLock.unlock();
}

void RemoteParticipant::TellIfTurnedBroken() {
    const bool broken = mWorkerStats->IsTsErrorDetected() || mSubscribeState.IsStreamBroken();
    if (broken && !mBrokenTold) {
        mTransport->WakeStateWaiter();
    }
    mBrokenTold = broken;
}

void RemoteParticipant::WakeWorkerIfSooner() {
    const int64_t due = NextWake();
    if (due < mWorkerDeadline) {
        mWorkerDeadline = due;
        mWorker.Wake();
    }
}

void RemoteParticipant::RecycleDatagram(std::list<QueuedDatagram>& from) {
    Plexa::RecycleFront(from, mSpareDatagrams, kMaxSpareDatagrams);
}

size_t RemoteParticipant::QueuedPacketsForTest() {
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    return mPacketQueue.size();
}

size_t RemoteParticipant::VideoNackWindowForTest() {
    osal::lock_guard<osal::recursive_mutex> g(mReceiveLock);
    return mWorkerStats == nullptr ? 0 : mWorkerStats->mVideoStat.GetWindow().size();
}

void RemoteParticipant::SetConnState(uint32_t state) { SwitchConnState(*this, mConnState, state); }

void RemoteParticipant::OnSessionStarted() {
    mConnState = QormTransport::kConnConnected;
    if (!mSubscribeState.StartFromIdle()) {
        std::printf("ASSERT FAIL %s:%d\n", "OnSessionStarted", 828);
    }
    mStateChanged = true;
    mWorker.Wake();
}

void RemoteParticipant::OnSessionBroken() {
    // A close never waits for a restart, nor is undone by it: the subscription state keeps the
    // close across its reset, and no worker starts after it.
    if (mWorker.Closed()) {
        return;
    }
    mConnState = QormTransport::kConnDisconnecting;
    // The worker is joined before the state and the queues are reset, so no turn sees them
    // half reset; the fresh run then begins with new receive objects.
    mWorker.Stop();
    mTransport->SetSsrcFilter(mUid, nullptr, 0);
    mSubscribeState.Reset();
    mSubscribeState.forceBroken();
    ClearQueues();
    mAudioNackDue = -1;
    mVideoNackDue = -1;
    mStateChanged = true;
    mWorker.StartUnlessClosed(&RemoteParticipant::StateCheckerThr, this);
}

void RemoteParticipant::Subscribe(bool audio, bool video) {
    mSubscribeState.SetWanted(audio, video);
    mStateChanged = true;
    mWorker.Wake();
}

bool RemoteParticipant::IsStreamBroken() {
    bool tsError = false;
    {
        osal::lock_guard<osal::mutex> g(mMediaLock);
        tsError = mStats != nullptr && mStats->IsTsErrorDetected();
    }
    if (tsError) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Ts error detected. Treat as stream broken\n");
        return true;
    }
    return mSubscribeState.IsStreamBroken();
}

void RemoteParticipant::SetCurMediaTime(int64_t ms) {
    osal::lock_guard<osal::mutex> g(mMediaLock);
    if (mVideoJitterBuffer != nullptr) {
        mVideoJitterBuffer->SetCurMediaTime(ms);
    }
}

bool RemoteParticipant::AudioNetworkStatistics(webrtc::NetEqNetworkStatistics* stats) {
    // Read after the media lock: the engine's statistics wait for a decode under way, and the
    // host's decoder may be reading this participant's frames.
    Plexa::AudioJitterBuffer::PlayoutStatistics taken;
    {
        osal::lock_guard<osal::mutex> g(mMediaLock);
        if (mAudioJitterBuffer != nullptr) {
            taken = mAudioJitterBuffer->TakeStatistics();
        }
    }
    return taken.Read(stats);
}

void RemoteParticipant::ProfileData() {
    constexpr int kProfileSlot = 2;
    uint64_t received[2] = {};
    uint64_t bytes[2] = {};
    uint32_t lost[2] = {};
    {
        osal::lock_guard<osal::mutex> g(mMediaLock);
        if (mStats == nullptr) {
            return;
        }
        Plexa::PacketStatistcs* stats[2] = {&mStats->mAudioStat, &mStats->mVideoStat};
        for (int i = 0; i < 2; ++i) {
            uint8_t fraction = 0;
            uint32_t highest = 0;
            uint32_t jitter = 0;
            uint64_t expected = 0;
            stats[i]->getReport(kProfileSlot, fraction, lost[i], highest, jitter, expected,
                                received[i], bytes[i]);
        }
    }
    Plexa::StoreHandle counters(mCtx, mUid, Plexa::StoreHandle::kCounters);
    counters.Set("audio_received_pkt_count", static_cast<int64_t>(received[0]));
    counters.Set("audio_receive_byte_count", static_cast<int64_t>(bytes[0]));
    counters.Set("audio_packet_lost_count", static_cast<int64_t>(lost[0]));
    counters.Set("video_received_pkt_count", static_cast<int64_t>(received[1]));
    counters.Set("video_receive_byte_count", static_cast<int64_t>(bytes[1]));
    counters.Set("video_packet_lost_count", static_cast<int64_t>(lost[1]));
}

void RemoteParticipant::Send(const uint8_t* data, size_t length) {
    VexQorm* client = mTransport->Lock();
    if (client != nullptr) {
        client->QueueRtpPacket(data, static_cast<int>(length));
    }
    mTransport->Unlock(client);
}

void RemoteParticipant::SendPLI() {
    uint8_t buffer[kPacketBufferSize];
    const size_t length = ProcessPLI(buffer);
    if (length > 0) {
        Send(buffer, length);
    }
}

void* RemoteParticipant::StateCheckerThr(void* participant) {
    static_cast<RemoteParticipant*>(participant)->Run();
    return nullptr;
}

void RemoteParticipant::CreateReceiveObjects() {
    osal::lock_guard<osal::recursive_mutex> receive(mReceiveLock);
    osal::lock_guard<osal::mutex> g(mMediaLock);
    const void* existing[4] = {mStats.get(), mSync.get(), mVideoJitterBuffer.get(),
                               mAudioJitterBuffer.get()};
    for (int i = 0; i < 4; ++i) {
        if (existing[i] != nullptr) {
            std::printf("ASSERT FAIL %s:%d\n", "StateCheckerThr", 1198 + i);
        }
    }
    mStats = std::make_unique<AVPacketsStatistcs>(mCtx);
    mSync = std::make_unique<AVSync>(mCtx, mStats.get(), true);
    mVideoJitterBuffer = std::make_unique<Plexa::VideoJitterBuffer>(mSync.get(), mCtx, mUid);
    mVideoJitterBuffer->Config(mConfig.mDynamicJitterBuffer, mConfig.mBufferingMs,
                               mConfig.get_video_msid());
    mVideoJitterBuffer->SetReceiveStatistics(&mStats->mVideoStat);
    mAudioJitterBuffer = std::make_unique<Plexa::AudioJitterBuffer>(mSync.get(), mCtx, mSink, mUid);
    mAudioJitterBuffer->Config(mConfig.mDynamicJitterBuffer, mConfig.mBufferingMs,
                               mConfig.get_audio_msid());
    if (mConfig.mDynamicJitterBuffer) {
        mVideoJitterBuffer->SetAudioJitterBuffer(mAudioJitterBuffer.get());
        mVideoJitterBuffer->SetAvStat(mStats.get());
    } else {
        char text[32];
        std::snprintf(text, sizeof(text), "%d", static_cast<int32_t>(mConfig.mBufferingMs));
        Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
        state.Set("vjb_target_delay", text);
    }
    mWorkerStats = mStats.get();
    mBrokenTold = false;
    mWorkerSync = mSync.get();
    mWorkerVjb = mVideoJitterBuffer.get();
    mWorkerAjb = mAudioJitterBuffer.get();
}

// Teardown order, which the threads need:
//  0. The views go first, under the receive lock, so the network thread stops feeding the
//     buffers before they are stopped.
//  1. The audio buffer's render thread is stopped (joined) first, outside the media lock: it
//     still reads the sync and calls the host's sink, and a sink that calls back into this
//     participant takes the media lock, so joining under it could deadlock.
//  2. Under the media lock, so the host's calls see either the objects or null, they are
//     taken out; they are destroyed after it, as the buffers' ciphers call the host's free
//     callback and the audio decoder the host's close: the audio buffer, the video buffer,
//     the sync, the stats. Both buffers point to the sync, and the sync and the video buffer
//     to the stats, so each goes before what it uses. The video buffer outlives the audio
//     buffer it points to only while nothing can call it, as only this thread does.
void RemoteParticipant::DeleteReceiveObjects() {
    Plexa::AudioJitterBuffer* audio = nullptr;
    {
        osal::lock_guard<osal::recursive_mutex> g(mReceiveLock);
        audio = mWorkerAjb;
        mWorkerAjb = nullptr;
        mWorkerVjb = nullptr;
        mWorkerSync = nullptr;
        mWorkerStats = nullptr;
    }
    audio->Stop();
    std::unique_ptr<Plexa::AudioJitterBuffer> audioBuffer;
    std::unique_ptr<Plexa::VideoJitterBuffer> videoBuffer;
    std::unique_ptr<AVSync> sync;
    std::unique_ptr<AVPacketsStatistcs> stats;
    {
        osal::lock_guard<osal::mutex> g(mMediaLock);
        audioBuffer = std::move(mAudioJitterBuffer);
        mVideoCacheDuration = 0;
        videoBuffer = std::move(mVideoJitterBuffer);
        sync = std::move(mSync);
        stats = std::move(mStats);
    }
    audioBuffer.reset();
    videoBuffer.reset();
    sync.reset();
    stats.reset();
}

void RemoteParticipant::Run() {
    SetCurrentThreadName("RemoteStateCheckerThr");
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Running thread %s uid %u\n",
                            "StateCheckerThr", mUid);
    CreateReceiveObjects();
    uint8_t buffer[kPacketBufferSize];
    // Each turn does every duty that is due, drains the queues, then sleeps until the earliest
    // next duty. An event wakes it sooner, and so does a datagram or the audio thread's
    // playback that brings a duty before that.
    while (!mWorker.StopRequested()) {
        osal::unique_lock<osal::recursive_mutex> receive(mReceiveLock);
        mWorkerDeadline = INT64_MIN;
        // A missing packet is asked for again only after most of a round trip, as the
        // retransmission may still be on its way. The floor keeps a near-zero RTT from asking
        // on every grid point, the ceiling a large or unmeasured one from asking too late
        // for the jitter buffer.
        int64_t interval = static_cast<int64_t>(mWorkerStats->GetRTT()) * 90 / 100;
        interval = interval > 400 ? 400 : (interval < 20 ? 20 : interval);
        if (AudioNackRuns()) {
            const size_t length = ProcessAudioNack(buffer, interval);
            if (length > 0) {
                Send(buffer, length);
            }
        }
        size_t length = ProcessVideoNack(buffer, interval);
        if (length > 0) {
            Send(buffer, length);
        }
        if (mEstimator.NeedSendFeedBack()) {
            length = 0;
            if (mEstimator.ProcessFeedBack(buffer, &length, kPacketBufferSize) && length > 0) {
                Send(buffer, length);
            }
        }
        SendDueReports(buffer);
        const int64_t now = OS_GetTickCount();
        int64_t last = last_pli_time.load();
        // The exchange makes one participant of several due at once take the slot.
        if (now - last > kPliSpacingMs && mWorkerVjb->NeedSendPLI() &&
            last_pli_time.compare_exchange_strong(last, now)) {
            SendPLI();
        }
        if (mStateChanged.exchange(false) || now >= mTransferDue) {
            mSubscribeState.stateTransfer(mWorkerStats, mTransport, mCtx, mUid, mUrl, mConfig);
            TellIfTurnedBroken();
        }
        ProcessMessages();
        DrainDatagrams();
        mTransferDue = mSubscribeState.NextTransferTime(OS_GetTickCount());
        // An absolute deadline: the time this turn took does not push the grid points back.
        mWorkerDeadline = NextWake();
        const int64_t deadline = mWorkerDeadline;
        Plexa::VideoJitterBuffer* const video = mWorkerVjb;
        Plexa::AudioJitterBuffer* const audio = mWorkerAjb;
        receive.unlock();
        // The host's cipher runs here only, with none of the locks its calls take: not in a
        // turn, nor on the threads that bring media, which hold the transport's and the
        // subscription's locks. What it decrypted goes on in the next turn, at once.
        const bool decryptedVideo = video->DecryptQueued();
        const bool decryptedAudio = audio->DecryptQueued();
        if (!decryptedVideo && !decryptedAudio) {
            mWorker.WaitUntil(deadline);
        }
    }
    FinishRun();
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Quit thread %s uid %u\n",
                            "StateCheckerThr", mUid);
    const bool closed = mWorker.Closed();
    mWorker.MarkLeft();
    // The owner reaps a closed participant on its next turn; this wakes it for that.
    if (closed) {
        mTransport->WakeStateWaiter();
    }
}

void RemoteParticipant::SendDueReports(uint8_t* buffer) {
    ReceiverReportBuilder* builders[2] = {&mAudioReport, &mVideoReport};
    Plexa::PacketStatistcs* stats[2] = {&mWorkerStats->mAudioStat, &mWorkerStats->mVideoStat};
    for (int i = 0; i < 2; ++i) {
        size_t length = 0;
        if (builders[i]->NeedSendReport() &&
            builders[i]->BuildRR(buffer, &length, kPacketBufferSize, *stats[i]) && length > 0) {
            Send(buffer, length);
        }
    }
    for (ReceiverReportBuilder* builder : builders) {
        size_t length = 0;
        if (builder->NeedSendRRTRReport() &&
            builder->BuildRRTR(buffer, &length, kPacketBufferSize) && length > 0) {
            Send(buffer, length);
        }
    }
}

void RemoteParticipant::FinishRun() {
    mSubscribeState.sendStop(mTransport, mCtx, mUid, mUrl);
    DeleteReceiveObjects();
    {
        Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
        state.Reset();
    }
    {
        Plexa::StoreHandle counters(mCtx, mUid, Plexa::StoreHandle::kCounters);
        counters.Reset();
    }
}

void RemoteParticipant::ProcessMessages() {
    std::unique_ptr<MsgParam> msg;
    // Taken out under the queue lock and handled without it: the handlers send and call the
    // sink, and the network thread must not wait for them to queue the next event.
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        msg = TakeOldest(mEventQueue);
    }
    if (!msg) {
        return;
    }
    // Results move the state machine on its next pass.
    mStateChanged = true;
    std::vector<uint32_t> ssrcs;
    bool handled = true;
    switch (msg->type) {
        case kMsgSubResult:
            handled = HandleSubResult(static_cast<const MsgSubResult&>(*msg), ssrcs);
            break;
        case kMsgSubUpdateResult:
            handled = HandleSubUpdateResult(static_cast<const MsgSubUpdateResult&>(*msg), ssrcs);
            break;
        case kMsgStopResult: {
            const auto& stop = static_cast<const MsgStopResult&>(*msg);
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Stop code=%d @%lld\n",
                                    static_cast<int>(stop.code),
                                    static_cast<long long>(OS_GetTickCount()));
            osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
            mSubscribeState.SetStopCode(static_cast<int32_t>(stop.code));
            mSubscribeState.AudioResult().mHaveAudio = false;
            mSubscribeState.VideoResult().mHaveVideo = false;
            break;
        }
        default:
            return;
    }
    if (!handled) {
        return;
    }
    if (mSink != nullptr) {
        // The sink is the host's code; it gets copies so it never runs under the state lock.
        AudioSubResult audio;
        VideoSubResult video;
        {
            osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
            audio = mSubscribeState.AudioResult();
            video = mSubscribeState.VideoResult();
        }
        mSink->onSubResult(mUid, audio, video);
    }
    // As the owner, so a turn that ends after a close leaves no filter behind for this uid.
    mTransport->SetSsrcFilter(mUid, ssrcs.empty() ? nullptr : ssrcs.data(),
                              static_cast<int>(ssrcs.size()), this);
}

void RemoteParticipant::ApplyAudioTrack(const SubAudioTrackParam& track, bool subscribe) {
    AudioSubResult& audio = mSubscribeState.AudioResult();
    audio.mHaveAudio = true;
    audio.mMsid = track.msid.c_str();
    audio.mSsrc = track.ssrc;
    audio.mPayloadType = track.pt;
    audio.mCodec = static_cast<int32_t>(track.codec);
    audio.mProfile = static_cast<int32_t>(track.profile);
    audio.mSampleRate = static_cast<int32_t>(track.sampleRate);
    audio.mChannels = static_cast<int32_t>(track.channels);
    audio.mRtpRate = audio.mSampleRate;
    mAudioReport.Reset();
    mAudioReport.SetMediaSSRC(audio.mSsrc);
    mWorkerAjb->SetCodecType(audio.mCodec, audio.mProfile);
    CompleteAudioFormat(audio, subscribe);
    if (subscribe) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Audio subresult: config msid=%s ssrc=%u pt=%u codec=%d(%s) "
                                "profile=%d samplerate=%d rtprate=%d channels=%d\n",
                                audio.mMsid.c_str(), audio.mSsrc, audio.mPayloadType, audio.mCodec,
                                AudioCodecName(audio.mCodec), audio.mProfile, audio.mSampleRate,
                                audio.mRtpRate, audio.mChannels);
    } else {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "Audio msid=%s ssrc=%u pt=%u codec=%d samplerate=%d "
                                "channels=%d\n",
                                audio.mMsid.c_str(), audio.mSsrc, audio.mPayloadType, audio.mCodec,
                                static_cast<int>(track.sampleRate),
                                static_cast<int>(track.channels));
    }
}

void RemoteParticipant::CompleteAudioFormat(AudioSubResult& audio, bool subscribe) const {
    // G.722 is described with its 8 kHz RTP clock but decodes to 16 kHz.
    if (audio.mCodec == brix::kRtcpAppAudioCodecG722 && audio.mSampleRate == 8000) {
        audio.mSampleRate = 16000;
    }
    // An update re-describing the same HE-AAC track must give the same output rate, or the
    // audio buffer restarts at half the rate.
    if (audio.mCodec == brix::kRtcpAppAudioCodecAAC && audio.mProfile == 4) {
        audio.mSampleRate *= 2;
        if (subscribe) {
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "HE AAC: sample rate doubles\n");
        }
    }
    if (audio.mSampleRate == 0) {
        if (subscribe) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "Invalid sample reate. Guess it!\n");
        }
        audio.mSampleRate = audio.mCodec == brix::kRtcpAppAudioCodecAAC
                                ? 44100
                                : (audio.mCodec == brix::kRtcpAppAudioCodecOpus ? 48000 : 16000);
        audio.mRtpRate = audio.mSampleRate;
    }
    if (audio.mRtpRate == 0) {
        audio.mRtpRate = audio.mSampleRate;
    }
    if (audio.mChannels == 0) {
        if (subscribe) {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "Invalid chanels. Guess it!\n");
        }
        audio.mChannels = (audio.mCodec == brix::kRtcpAppAudioCodecAAC ||
                           audio.mCodec == brix::kRtcpAppAudioCodecOpus)
                              ? 2
                              : 1;
    }
    if (mConfig.mForceSampleRate > 0) {
        audio.mSampleRate = mConfig.mForceSampleRate;
    }
}

void RemoteParticipant::WriteAudioKeys(bool have) {
    const AudioSubResult& audio = mSubscribeState.AudioResult();
    Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
    state.Set("have_audio", have ? "true" : "false");
    state.Set("audio_codec_type", have ? audio.mCodec : 0);
    state.Set("audio_channels", have ? audio.mChannels : 0);
    state.Set("audio_samplerate", have ? audio.mSampleRate : 0);
}

void RemoteParticipant::WriteVideoKeys(bool have) {
    const VideoSubResult& video = mSubscribeState.VideoResult();
    Plexa::StoreHandle state(mCtx, mUid, Plexa::StoreHandle::kState);
    state.Set("have_video", have ? "true" : "false");
    state.Set("video_codec_type", have ? video.mCodec : 0);
    state.Set("video_profile", have ? video.mProfile : 0);
    state.Set("video_level", have ? video.mLevel : 0);
    state.Set("video_width", have ? video.mWidth : 0);
    state.Set("video_height", have ? video.mHeight : 0);
}

void RemoteParticipant::SaveParamSets(const uint8_t* data, int32_t len) {
    if (data == nullptr || len <= 0) {
        mSavedParamSets.clear();
        return;
    }
    mSavedParamSets.assign(data, data + len);
}

void RemoteParticipant::ApplyVideoTrack(const SubVideoTrackParam& track, int assertLine) {
    VideoSubResult& video = mSubscribeState.VideoResult();
    video.mHaveVideo = true;
    video.mMsid = track.msid.c_str();
    video.mSsrc = track.ssrc;
    video.mPayloadType = track.pt;
    video.mCodec = static_cast<int32_t>(track.codec);
    mEstimator.SetMediaSSRC(video.mSsrc, mCtx);
    mVideoReport.Reset();
    mVideoReport.SetMediaSSRC(video.mSsrc);
    const int ret = DecVideoInfo(video.mCodec, track.vps, track.vpsLength, track.sps,
                                 track.spsLength, track.pps, track.ppsLength);
    if (ret != 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "DecVideoInfo failed ,ret %d",
                                ret);
    }
    if (mSavedParamSets.empty()) {
        constexpr int32_t kDescribedBlock = 512;
        if (video.mParamSetsLen >= kDescribedBlock) {
            std::printf("ASSERT FAIL %s:%d\n", "ProcessMessages", assertLine);
        }
        SaveParamSets(video.mParamSets, video.mParamSetsLen);
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                            "Video msid=%s ssrc=%u pt=%u codec=%d input spslen %u ppslen %u\n",
                            video.mMsid.c_str(), video.mSsrc, video.mPayloadType, video.mCodec,
                            static_cast<unsigned>(track.spsLength),
                            static_cast<unsigned>(track.ppsLength));
}

// Asks for a key frame at once, so the picture starts without waiting for a periodic one.
void RemoteParticipant::SendFir(uint32_t mediaSsrc) {
    netsdk::webrtc::rtcp::Fir fir;
    fir.AddRequestTo(mediaSsrc, kFirSequenceNumber);
    uint8_t buffer[kPacketBufferSize];
    size_t length = 0;
    if (fir.Create(buffer, &length, sizeof(buffer), nullptr)) {
        Send(buffer, length);
    }
}

void RemoteParticipant::PostSubscribeOutcome() {
    const AudioSubResult& audio = mSubscribeState.AudioResult();
    const VideoSubResult& video = mSubscribeState.VideoResult();
    if (audio.mHaveAudio || video.mHaveVideo) {
        char text[4096] = {};
        std::snprintf(text, sizeof(text),
                      "vs:%d,vc:%d,w:%d,h:%d,pf:%d,lv:%d,as:%d,ac:%d,sr:%d,ch:%d",
                      video.mHaveVideo ? 1 : 0, video.mCodec, video.mWidth, video.mHeight,
                      video.mProfile, video.mLevel, audio.mHaveAudio ? 1 : 0, audio.mCodec,
                      audio.mSampleRate, audio.mChannels);
        EngineService::PostEngineMessage(mCtx, kEngineMsgSubscribedStream, kModule, mUid, text);
    } else {
        EngineService::PostEngineMessage(mCtx, kEngineMsgNotFound, kModule, mUid, nullptr);
    }
}

bool RemoteParticipant::HandleSubResult(const MsgSubResult& msg, std::vector<uint32_t>& ssrcs) {
    EngineService::MyPrintf(
        mCtx, EngineService::kLogInfo,
        "Subscribe code=%d desc=%s traceid=%s playconfig=%s sub->audioTrackArraySize %d "
        "sub->videoTrackArraySize %d @%lld\n",
        static_cast<int>(msg.code), msg.desc.c_str(), msg.traceId.c_str(), msg.playConfig.c_str(),
        msg.audioTrackArraySize, msg.videoTrackArraySize,
        static_cast<long long>(OS_GetTickCount()));
    if (msg.code == 200 && msg.playConfig.c_str()[0] != '\0') {
        ProcessConfigFromServer(mCtx, msg.playConfig.c_str());
    }
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    mSubscribeState.SetSubscribeCode(static_cast<int32_t>(msg.code));
    if (msg.code == 200) {
        const bool audioOffered = msg.audioTrackArraySize > 0;
        const bool videoOffered = msg.videoTrackArraySize > 0;
        if (videoOffered) {
            SendFir(msg.videoTracks[0].ssrc);
        }
        mWorkerVjb->SetPopMode(audioOffered ? Plexa::kPopFrameModeAudioSync
                                            : Plexa::kPopFrameModeTimeout);
        mSubscribeState.SetOffered(audioOffered, videoOffered);
        if (audioOffered) {
            ApplyAudioTrack(msg.audioTracks[0], true);
            ssrcs.push_back(mSubscribeState.AudioResult().mSsrc);
            WriteAudioKeys(true);
        } else {
            mSubscribeState.AudioResult().mHaveAudio = false;
            WriteAudioKeys(false);
        }
        if (videoOffered) {
            ApplyVideoTrack(msg.videoTracks[0], 1702);
            ssrcs.push_back(mSubscribeState.VideoResult().mSsrc);
            WriteVideoKeys(true);
        } else {
            mSubscribeState.VideoResult().mHaveVideo = false;
            WriteVideoKeys(false);
        }
        PostSubscribeOutcome();
        return true;
    }
    if (msg.code == 611) {
        EngineService::PostEngineMessage(mCtx, kEngineMsgRefused611, kModule, mUid, nullptr);
    } else if (msg.code == 403) {
        EngineService::PostEngineMessage(mCtx, kEngineMsgForbidden, kModule, mUid, nullptr);
    }
    return false;
}

bool RemoteParticipant::HandleSubUpdateResult(const MsgSubUpdateResult& msg,
                                              std::vector<uint32_t>& ssrcs) {
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                            "SubscribeUpdate code=%d desc=%s traceid=%s @%lld\n",
                            static_cast<int>(msg.code), msg.desc.c_str(), msg.traceId.c_str(),
                            static_cast<long long>(OS_GetTickCount()));
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    mSubscribeState.SetUpdateCode(static_cast<int32_t>(msg.code));
    if (msg.code == 200) {
        if (msg.audioTrackArraySize > 0) {
            ApplyAudioTrack(msg.audioTracks[0], false);
            ssrcs.push_back(mSubscribeState.AudioResult().mSsrc);
            WriteAudioKeys(true);
        } else {
            mSubscribeState.AudioResult().mHaveAudio = false;
        }
        if (msg.videoTrackArraySize > 0) {
            ApplyVideoTrack(msg.videoTracks[0], 1907);
            ssrcs.push_back(mSubscribeState.VideoResult().mSsrc);
            WriteVideoKeys(true);
        } else {
            mSubscribeState.VideoResult().mHaveVideo = false;
        }
        return true;
    }
    if (msg.code == 611) {
        EngineService::PostEngineMessage(mCtx, kEngineMsgRefused611, kModule, mUid, nullptr);
    }
    return false;
}

int RemoteParticipant::DecVideoInfo(int codec, const uint8_t* vps, int vpsLen, const uint8_t* sps,
                                    int spsLen, const uint8_t* pps, int ppsLen) {
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    VideoSubResult& video = mSubscribeState.VideoResult();
    const bool haveVps = vps != nullptr && vpsLen > 0;
    if (sps != nullptr && spsLen > 0 && pps != nullptr && ppsLen > 0) {
        video.CopySpsPps(haveVps ? vps : nullptr, haveVps ? static_cast<uint32_t>(vpsLen) : 0, sps,
                         static_cast<uint32_t>(spsLen), pps, static_cast<uint32_t>(ppsLen));
        if (codec == brix::kRtcpAppVideoCodecH264) {
            // Cleared first, so a cropping failure (-14) leaves zeros, not stale values.
            kelvo::SPS record{};
            const int ret = kelvo::sps_dec(&record, sps + 1, spsLen - 1, 0);
            if (ret == 0 || ret == -14) {
                video.mWidth = record.width;
                video.mHeight = record.height;
                video.mProfile = record.profile_idc;
                video.mLevel = record.level_idc;
                EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                        "parser h264 sps width %d height %d profile %d level %d\n",
                                        video.mWidth, video.mHeight, video.mProfile, video.mLevel);
                return 0;
            }
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "parser h264 sps failed, ret %d\n", ret);
        } else if (codec == brix::kRtcpAppVideoCodecH265 && haveVps && vpsLen > 2 && spsLen > 2 &&
                   ppsLen > 2) {
            kelvo::HEVCParamSets sets;
            auto decodedVps = std::make_unique<kelvo::HEVCVPS>();
            auto decodedSps = std::make_unique<kelvo::HEVCSPS>();
            kelvo::hevc_decode_vps(decodedVps.get(), vps + 2, vpsLen - 2, &sets);
            int ret = kelvo::hevc_decode_sps(decodedSps.get(), sps + 2, spsLen - 2, &sets, 1);
            if (ret != 0) {
                EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                        "Dec hevc sps failed, ret %d\n", ret);
            } else {
                kelvo::HEVCDecoderConfigurationRecord hvcc;
                kelvo::hvcc_parse_vps(&hvcc, vps + 2, vpsLen - 2);
                kelvo::hvcc_parse_sps(&hvcc, sps + 2, spsLen - 2);
                ret = kelvo::hvcc_parse_pps(&hvcc, pps + 2, ppsLen - 2);
                if (ret != 0) {
                    EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                            "Parser hevc sps failed, ret %d\n", ret);
                } else {
                    video.mWidth = decodedSps->output_width;
                    video.mHeight = decodedSps->output_height;
                    video.mProfile = hvcc.general_profile_idc;
                    video.mLevel = hvcc.general_level_idc;
                    EngineService::MyPrintf(
                        mCtx, EngineService::kLogInfo,
                        "Parser hevc sps width %d height %d profile %d level %d\n", video.mWidth,
                        video.mHeight, video.mProfile, video.mLevel);
                    return 0;
                }
            }
        }
    }
    video.Realloc(0);
    return -1;
}

size_t RemoteParticipant::BuildNack(Plexa::PacketStatistcs& stat, uint32_t mediaSsrc,
                                    const char* counterKey, int64_t now, int64_t interval,
                                    uint8_t* buffer) {
    std::vector<uint16_t> ids;
    // Candidates past one packet's worth are left untouched for the next pass.
    for (uint16_t seq : stat.GetNackList()) {
        if (ids.size() >= kMaxNackIds) {
            break;
        }
        if (stat.update_nack_time(seq, now, interval, mConfig.mBufferingMs)) {
            ids.push_back(seq);
        }
    }
    if (ids.empty()) {
        return 0;
    }
    Plexa::AddCounter(mCtx, mUid, counterKey, static_cast<int64_t>(ids.size()));
    netsdk::webrtc::rtcp::Nack nack;
    nack.SetSenderSsrc(mUid);
    nack.SetMediaSsrc(mediaSsrc);
    nack.SetPacketIds(ids.data(), ids.size());
    size_t length = 0;
    if (!nack.Create(buffer, &length, kPacketBufferSize, nullptr)) {
        return 0;
    }
    return length;
}

namespace {

// The first grid point after now; the grid is anchored at the first pass.
int64_t NextDue(int64_t due, int64_t now, int64_t step) {
    if (due == -1) {
        return now + step;
    }
    return due + step + ((now - due) / step) * step;
}

// Moves a grid whose pass fell due while nothing was missing on to its next point, as that
// pass would have: it sends nothing, so the worker does not wake for it. True when it moved;
// the caller then trims the window as the pass does.
bool SkipIdlePass(std::atomic<int64_t>& due, Plexa::PacketStatistcs& stat, int64_t now,
                  int64_t step) {
    const int64_t at = due.load();
    if (at != -1 && at <= now && !stat.HasMissingPackets()) {
        due = NextDue(at, now, step);
        return true;
    }
    return false;
}

}  // namespace

int64_t RemoteParticipant::NextWake() {
    const int64_t now = OS_GetTickCount();
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        if (!mEventQueue.empty() || !mPacketQueue.empty()) {
            return now;
        }
    }
    if (mWorkerVjb->CipherDue() || mWorkerAjb->CipherDue()) {
        return now;
    }
    int64_t next = mTransferDue;
    // A NACK pass over a window without holes sends nothing, so its grid point is only kept
    // while a packet is missing; the pass still runs on the next turn to keep the grid.
    if (AudioNackRuns() && mWorkerStats->mAudioStat.HasMissingPackets()) {
        next = std::min(next, mAudioNackDue.load());
    }
    if (mWorkerStats->mVideoStat.HasMissingPackets()) {
        next = std::min(next, mVideoNackDue.load());
    }
    next = std::min(next, mEstimator.NextFeedBackTime());
    for (const ReceiverReportBuilder* builder : {&mAudioReport, &mVideoReport}) {
        next = std::min({next, builder->NextReportTime(), builder->NextRRTRReportTime()});
    }
    if (mWorkerVjb->NeedSendPLI()) {
        next = std::min(next, last_pli_time.load() + kPliSpacingMs + 1);
    }
    int64_t playbackNeeded = INT64_MAX;
    next = std::min(next, mWorkerVjb->NextProcessTime(now, &playbackNeeded));
    // The audio thread pops the oldest frame when its playback reaches it; read again after
    // asking, as a block delivered in between would not tell.
    mWorkerAjb->NotifyAtPlayback(this, playbackNeeded);
    if (playbackNeeded != INT64_MAX) {
        const int64_t playback = mWorkerVjb->PlaybackPosition();
        if (playback != 0 && playback >= playbackNeeded) {
            return now;
        }
    }
    return std::clamp(next, now, now + kMaxWaitMs);
}

uint32_t RemoteParticipant::AudioSsrc() {
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    return mSubscribeState.AudioResult().mSsrc;
}

uint32_t RemoteParticipant::VideoSsrc() {
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    return mSubscribeState.VideoResult().mSsrc;
}

// Audio is asked for again only with a sink to play it and NACK not turned off for it.
bool RemoteParticipant::AudioNackRuns() { return mSink != nullptr && !mWorkerAjb->DisableNack(); }

// A NACK pass first drops the records of what the jitter buffers have played out, so the
// window holds only what can still be asked for.
void RemoteParticipant::TrimAudioWindow() {
    const uint64_t lastUts = mWorkerAjb->GetLastOutputUts();
    if (lastUts != 0) {
        mWorkerStats->mAudioStat.SetWindowMinUts(static_cast<int64_t>(lastUts));
    }
}

void RemoteParticipant::TrimVideoWindow() {
    mWorkerStats->mVideoStat.SetWindowMinSeq(mWorkerVjb->GetLastOutputMaxSeq());
}

size_t RemoteParticipant::ProcessAudioNack(uint8_t* buffer, int64_t interval) {
    const int64_t now = OS_GetTickCount();
    const int64_t due = mAudioNackDue.load();
    if (due > now) {
        return 0;
    }
    TrimAudioWindow();
    const uint32_t ssrc = AudioSsrc();
    const size_t length =
        BuildNack(mWorkerStats->mAudioStat, ssrc, "audio_nack_count", now, interval, buffer);
    mAudioNackDue = NextDue(due, now, kAudioNackGridMs);
    return length;
}

size_t RemoteParticipant::ProcessVideoNack(uint8_t* buffer, int64_t interval) {
    const int64_t now = OS_GetTickCount();
    const int64_t due = mVideoNackDue.load();
    if (due > now) {
        return 0;
    }
    TrimVideoWindow();
    const uint32_t ssrc = VideoSsrc();
    const size_t length =
        BuildNack(mWorkerStats->mVideoStat, ssrc, "video_nack_count", now, interval, buffer);
    mVideoNackDue = NextDue(due, now, kVideoNackGridMs);
    return length;
}

size_t RemoteParticipant::ProcessPLI(uint8_t* buffer) {
    const uint32_t ssrc = VideoSsrc();
    netsdk::webrtc::rtcp::Pli pli;
    pli.SetSenderSsrc(mUid);
    pli.SetMediaSsrc(ssrc);
    size_t length = 0;
    if (!pli.Create(buffer, &length, kPacketBufferSize, nullptr)) {
        return 0;
    }
    return length;
}

void RemoteParticipant::HandleRtcp(const uint8_t* data, int length, int64_t rxTick,
                                   uint32_t audioSsrc, uint32_t videoSsrc) {
    using netsdk::webrtc::rtcp::CommonHeader;
    const uint8_t* p = data;
    int64_t remaining = length;
    while (remaining > 0) {
        CommonHeader header;
        if (!header.Parse(p, static_cast<size_t>(remaining))) {
            break;
        }
        if (header.type() == 207) {
            netsdk::webrtc::rtcp::ExtendedReports xr;
            if (xr.Parse(header)) {
                const uint32_t nowNtp = ReceiverReportBuilder::msToCompactNtp(OS_GetTickCount());
                for (const auto& block : xr.dlrr().sub_blocks()) {
                    int64_t rtt = 0;
                    if (RttFromDlrr(nowNtp, block, &rtt)) {
                        mWorkerStats->OnRttUpdate(static_cast<int>(rtt), 0);
                    }
                }
            }
        } else if (header.type() == 200) {
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "received SR rtcp, @%lld\n",
                                    static_cast<long long>(OS_GetTickCount()));
            // Sender SSRC, NTP seconds and fraction, RTP timestamp: 16 payload bytes.
            //  0                   1                   2                   3
            // +-------------------------------------------------------------+
            // |V=2|P|  RC   |   PT=200      |            length             |
            // |                      SSRC of sender                         |
            // |                 NTP timestamp, seconds                      |
            // |                 NTP timestamp, fraction                     |
            // |                      RTP timestamp                          |
            if (header.payload_size_bytes() >= 16) {
                const uint8_t* sr = header.payload();
                const uint32_t ssrc = Be32::ReadBigEndian(sr);
                const uint32_t seconds = Be32::ReadBigEndian(sr + 4);
                const uint32_t fraction = Be32::ReadBigEndian(sr + 8);
                const uint32_t rtpTs = Be32::ReadBigEndian(sr + 12);
                const int64_t ntpMs = static_cast<int64_t>(seconds) * 1000 +
                                      static_cast<int64_t>((uint64_t{fraction} * 1000) >> 32);
                if (ssrc == audioSsrc) {
                    const uint64_t uts = mWorkerStats->mAudioStat.unwrap_ts(rtpTs);
                    mWorkerSync->set_audio_sr(ntpMs, rtpTs, static_cast<int64_t>(uts), rxTick);
                    mAudioReport.IncomingSRPacket(seconds, fraction);
                }
                if (ssrc == videoSsrc) {
                    const uint64_t uts = mWorkerStats->mVideoStat.unwrap_ts(rtpTs);
                    mWorkerSync->set_video_sr(ntpMs, rtpTs, static_cast<int64_t>(uts), rxTick);
                    mVideoReport.IncomingSRPacket(seconds, fraction);
                }
            }
        }
        const uint8_t* next = header.NextPacket();
        remaining -= next - p;
        p = next;
    }
}

void RemoteParticipant::DrainDatagrams() {
    mWorkerAjb->InsertDecrypted();
    // Only the datagrams queued when it began, so a stream that never runs dry still leaves
    // the worker's timed duties their turns; NextWake sends it on at once while any is queued.
    size_t queued = 0;
    {
        osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
        queued = mPacketQueue.size();
    }
    // Frames are popped between datagrams, so a frame one datagram completes goes out without
    // waiting for the rest of a burst.
    for (size_t handled = 0;; ++handled) {
        ProcessOutput();
        if (handled == queued || mWorker.StopRequested() || !ProcessDataPackets()) {
            break;
        }
    }
    TellIfTurnedBroken();
}

bool RemoteParticipant::TakeNextDatagram() {
    // Only the node moves under the queue lock, so the network thread's pushes never wait for
    // the handling of a datagram.
    osal::lock_guard<osal::recursive_mutex> g(mQueueLock);
    if (!mInHand.empty()) {
        RecycleDatagram(mInHand);
    }
    if (mPacketQueue.empty()) {
        return false;
    }
    mInHand.splice(mInHand.begin(), mPacketQueue, mPacketQueue.begin());
    return true;
}

RemoteParticipant::ReceiveFormat RemoteParticipant::ReadReceiveFormat() {
    ReceiveFormat format;
    osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
    const AudioSubResult& audio = mSubscribeState.AudioResult();
    if (audio.mHaveAudio) {
        format.audioSsrc = audio.mSsrc;
        format.sampleRate = audio.mSampleRate;
        format.channels = audio.mChannels;
        format.rtpRate = audio.mRtpRate;
    }
    const VideoSubResult& video = mSubscribeState.VideoResult();
    if (video.mHaveVideo) {
        format.videoSsrc = video.mSsrc;
    }
    format.videoCodec = video.mCodec;
    return format;
}

bool RemoteParticipant::ProcessDataPackets() {
    if (!TakeNextDatagram()) {
        return false;
    }
    const QueuedDatagram& pkt = mInHand.front();
    // Before the datagram can open a hole, so that the hole waits for the next grid point as
    // it would have had every pass run.
    const int64_t now = OS_GetTickCount();
    if (SkipIdlePass(mAudioNackDue, mWorkerStats->mAudioStat, now, kAudioNackGridMs) &&
        AudioNackRuns()) {
        TrimAudioWindow();
    }
    if (SkipIdlePass(mVideoNackDue, mWorkerStats->mVideoStat, now, kVideoNackGridMs)) {
        TrimVideoWindow();
    }
    // A copy, so the worker does not hold the state lock while the buffers and the sink run.
    const ReceiveFormat format = ReadReceiveFormat();
    const uint8_t* data = pkt.bytes.data();
    const int length = static_cast<int>(pkt.bytes.size());
    const int64_t rxTick = pkt.rxTick;
    if (IsRtcp(data, length)) {
        HandleRtcp(data, length, rxTick, format.audioSsrc, format.videoSsrc);
        return true;
    }
    if (length < 12) {
        std::printf("wrong rtp packet\n");
        return true;
    }
    const uint32_t ssrc = Be32::ReadBigEndian(data + 8);
    if (ssrc != 0 && ssrc == format.audioSsrc) {
        HandleAudioRtp(data, length, rxTick, format);
    } else if (ssrc != 0 && ssrc == format.videoSsrc) {
        HandleVideoRtp(data, length, rxTick, format.videoCodec);
    } else {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "unknown rtp ssrc = %u vssrc %u assrc %u\n", ssrc, format.videoSsrc,
                                format.audioSsrc);
    }
    return true;
}

void RemoteParticipant::HandleAudioRtp(const uint8_t* data, int length, int64_t rxTick,
                                       const ReceiveFormat& format) {
    const int padded = length + Plexa::kRtpPacketTrailerSize;
    uint64_t seq = 0;
    uint64_t ts = 0;
    mWorkerStats->onOneRtpPacket(data, static_cast<size_t>(length), true, &seq, &ts, rxTick);
    if (mAudioPacket == nullptr) {
        mAudioPacket = std::make_unique<Plexa::StreamFrameOpusRtpPacket>();
    }
    Plexa::StreamFrameOpusRtpPacket* packet = mAudioPacket.get();
    const int64_t pts = format.rtpRate > 0 ? static_cast<int64_t>(ts * 1000 / format.rtpRate) : 0;
    packet->CopyFrame(mUid, data, padded, length, static_cast<int32_t>(pts), false);
    if (packet->GetBuffer() == nullptr) {
        return;
    }
    WriteTrailer(packet->GetBuffer(), length, seq, ts);
    if (mWorkerSync->GetFirstAudioPacketRxTime() == 0) {
        mWorkerSync->SetAudioRtpClockRate(format.rtpRate);
        if (mSink != nullptr) {
            mSink->onFirstPacketReceived(mUid, 0, rxTick);
        }
    }
    mWorkerSync->onPacketReceived(mUid, AVSync::kAudioKind, static_cast<int64_t>(ts), rxTick);
    if (packet->ParseHeader() != 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "failed parser header\n");
        return;
    }
    if (packet->GetHeader().mHaveTransportSequence) {
        mEstimator.IncomingPacket(OS_GetTickCount(), packet->GetHeader().mTransportSequenceNumber);
    }
    mWorkerAjb->onOpusRtpFrame(mUid, *packet, format.sampleRate, format.channels, rxTick,
                               format.rtpRate);
}

void RemoteParticipant::HandleVideoRtp(const uint8_t* data, int length, int64_t rxTick,
                                       int32_t videoCodec) {
    const int padded = length + Plexa::kRtpPacketTrailerSize;
    uint64_t seq = 0;
    uint64_t ts = 0;
    mWorkerStats->onOneRtpPacket(data, static_cast<size_t>(length), false, &seq, &ts, rxTick);
    if (mWorkerSync->GetFirstVideoPacketRxTime() == 0 && mSink != nullptr) {
        mSink->onFirstPacketReceived(mUid, 1, rxTick);
    }
    mWorkerSync->onPacketReceived(mUid, AVSync::kVideoKind, static_cast<int64_t>(ts), rxTick);
    std::unique_ptr<Plexa::StreamFrameVideoRtpPacket> packet = mWorkerVjb->TakePacket(
        videoCodec == brix::kRtcpAppVideoCodecH264 ? Plexa::kStreamFormatH264RtpPacket
                                                   : Plexa::kStreamFormatHEVCRtpPacket);
    packet->CopyFrame(mUid, data, padded, length, false);
    if (packet->GetBuffer() == nullptr) {
        return;
    }
    WriteTrailer(packet->GetBuffer(), length, seq, ts);
    packet->SetUnwrappedSeqnr(seq);
    packet->SetUnwrappedTs(ts);
    if (packet->ParseHeader() != 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "failed parser header\n");
        return;
    }
    if (packet->GetHeader().mHaveTransportSequence) {
        mEstimator.IncomingPacket(OS_GetTickCount(), packet->GetHeader().mTransportSequenceNumber);
    }
    mWorkerVjb->QueueOneRtpPacket(std::move(packet), rxTick);
}

void RemoteParticipant::CheckParamSets(Plexa::StreamFrameVideo& frame) {
    const uint32_t flag = frame.GetFlag();
    if ((flag & Plexa::kVideoFlagParamSets) == 0 || (flag & Plexa::kVideoFlagIncomplete) != 0 ||
        frame.Bits() == nullptr || frame.mSize <= 0) {
        return;
    }
    const size_t frameSize = static_cast<size_t>(frame.mSize);
    const size_t n = mSavedParamSets.size() < frameSize ? mSavedParamSets.size() : frameSize;
    if (!mSavedParamSets.empty() && std::memcmp(frame.Bits(), mSavedParamSets.data(), n) == 0) {
        return;
    }
    frame.SetFlag(flag | Plexa::kVideoFlagParamSetsChanged);
    const bool hevc = frame.GetFormat() == Plexa::kStreamFormatHEVC;
    kelvo::NALPacket nal;
    if (nal.Parse(frame.Bits(), frame.mSize, hevc ? kelvo::kVideoCodecH265 : kelvo::kVideoCodecH264,
                  kelvo::kStreamAnnexB, false) < 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "Failed to find pps pos\n");
        return;
    }
    const kelvo::NalUnit* vps = nullptr;
    const kelvo::NalUnit* sps = nullptr;
    const kelvo::NalUnit* pps = nullptr;
    for (const kelvo::NalUnit& unit : nal.get()) {
        if (unit.nal_type == 32) {
            vps = &unit;
        } else if (unit.nal_type == 33 || unit.nal_type == 7) {
            sps = &unit;
        } else if (unit.nal_type == 34 || unit.nal_type == 8) {
            pps = &unit;
        }
    }
    const int codec = hevc ? brix::kRtcpAppVideoCodecH265 : brix::kRtcpAppVideoCodecH264;
    const int ret = DecVideoInfo(codec, vps ? vps->data : nullptr, vps ? vps->size : 0,
                                 sps ? sps->data : nullptr, sps ? sps->size : 0,
                                 pps ? pps->data : nullptr, pps ? pps->size : 0);
    if (ret != 0) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning, "DecVideoInfo failed ,ret %d",
                                ret);
        return;
    }
    AudioSubResult audio;
    VideoSubResult video;
    {
        osal::lock_guard<osal::recursive_mutex> g(mSubscribeState.Lock());
        audio = mSubscribeState.AudioResult();
        video = mSubscribeState.VideoResult();
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "Notify sps change width %d height %d",
                            video.mWidth, video.mHeight);
    SaveParamSets(video.mParamSets, video.mParamSetsLen);
    if (mSink != nullptr) {
        mSink->onSubResult(mUid, audio, video);
    }
}

void RemoteParticipant::ProcessOutput() {
    for (;;) {
        int64_t buffered = 0;
        std::unique_ptr<Plexa::StreamFrameVideo> frame(mWorkerVjb->Process(buffered));
        mVideoCacheDuration = buffered;
        if (!frame) {
            return;
        }
        CheckParamSets(*frame);
        if (mSink != nullptr) {
            frame->SetUid(mUid);
            mSink->onVideoFrame(mUid, *frame);
        }
        mWorkerVjb->GiveBack(std::move(frame));
    }
}

}  // namespace vexqorm
