/*
 * Runs one participant's subscription as a polled state machine. Each stateTransfer call compares
 * the clock with a single deadline, reads the reply codes left under mLock and moves at most one
 * state; NextTransferTime tells the caller when the next call is worthwhile. Commands leave
 * through a client borrowed from the transport, and their replies come back as numbers. While
 * subscribed, a monitor samples the packet statistics, which yields the loss, silence and recovery
 * messages. The deadline and the monitor are not guarded by mLock, so the stepping must stay on
 * one thread.
 */
#include "participants/subscribe_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "session/packet_statistics.h"
#include "session/qorm_transport.h"
#include "signalling/commands.h"

namespace vexqorm {

namespace {

constexpr const char* kModule = "remoteparticipant";

void Post(EngineServiceContext* ctx, uint32_t code, uint32_t uid) {
    EngineService::PostEngineMessage(ctx, code, kModule, uid, nullptr);
}

// kEngineMsgSubscribeSent and the first subscribe times, on every subscribe attempt (the times
// only once). The URL is shown without its query, which may carry an access token.
void ReportSubscribeStart(EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                          int64_t now) {
    {
        std::string scheme, domain, app, stream;
        SplitUrl(url, scheme, domain, app, stream);
        char text[4096];
        // snprintf cuts the text at 4095 characters, so an overlong URL shortens the report
        // instead of overrunning the buffer. The url field stands last and is the first to be cut.
        std::snprintf(text, sizeof(text), "id:%u,dn:%s,an:%s,sn:%s,url:%s", uid, domain.c_str(),
                      app.c_str(), stream.c_str(), UrlWithoutQuery(url).c_str());
        EngineService::PostEngineMessage(ctx, kEngineMsgSubscribeSent, "", uid, text);
    }
    {
        Plexa::StoreHandle own(ctx, uid, Plexa::StoreHandle::kState);
        // An empty string counts as not set yet, so a repeated attempt keeps the time of the first
        // one.
        if (own.GetString("subscribe_time").empty()) {
            own.Set("subscribe_time", now);
        }
    }
    {
        // Opened with 0 instead of the uid, so participants of one context test the same entry and
        // later ones leave the time alone.
        Plexa::StoreHandle conn(ctx, 0, Plexa::StoreHandle::kState);
        if (conn.GetString("first_sub_time").empty()) {
            conn.Set("first_sub_time", now);
        }
    }
}

// Eight upper-case hex digits: uid 4660 gives "00001234". Subscribe, update and stop of one uid
// carry the same id, so the id alone does not tell them apart.
std::string InvokeId(uint32_t uid) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", uid);
    return text;
}

// Queues one command through the borrowed client; nothing happens without a client.
bool Queue(QormTransport* transport, EngineServiceContext* ctx, const SigCmdParam& cmd,
           const char* logLine, int64_t now) {
    // QueueUnlessClosed drops the false result. For the sends made by stateTransfer, a command
    // that was not queued simply looks like a missing reply, and the deadline of the waiting state
    // deals with it.
    if (transport == nullptr) {
        return false;
    }
    // A client obtained here must go back through Unlock, so no early return may be placed between
    // the two calls.
    VexQorm* client = transport->Lock();
    if (client == nullptr) {
        return false;
    }
    // logLine is used as the format string and must take exactly one long long.
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, logLine, static_cast<long long>(now));
    client->QueueCommand(&cmd);
    transport->Unlock(client);
    return true;
}

// Interval report of one kind for the monitor's slot.
void MonitorReport(Plexa::PacketStatistcs& stat, EngineServiceContext* ctx, const char* line,
                   int64_t now, uint32_t& lost, uint64_t& expected) {
    constexpr int kMonitorSlot = 0;
    uint8_t fraction = 0;
    uint32_t highest = 0;
    uint32_t jitter = 0;
    uint64_t received = 0;
    uint64_t bytes = 0;
    stat.getReport(kMonitorSlot, fraction, lost, highest, jitter, expected, received, bytes);
    // The fraction counts in steps of 1/256, so 64 is printed as 25.00%. The format in line must
    // take the received count, the percentage and the time, in this order.
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, line,
                            static_cast<unsigned long long>(received), fraction * 100.0 / 256,
                            static_cast<long long>(now));
}

}  // namespace

TransportMonitor::TransportMonitor()
    : mRunning(false), mStartTick(0), mCheckCount(0), mPeriod(kPeriodMs), mSmoothedLoss(0) {}

// Clears the grid start as well as the running flag, because Start sets only the flag. The next
// run therefore gets a new grid and begins its loss average at zero.
void TransportMonitor::Stop() {
    mRunning = false;
    mStartTick = 0;
    mCheckCount = 0;
    mSmoothedLoss = 0;
}

int64_t TransportMonitor::NextCheckTime() const {
    if (!mRunning) {
        return INT64_MAX;
    }
    if (mStartTick == 0) {
        return INT64_MIN;
    }
    // With a start tick of 10000 and a count of 3 the next check is due at 16000. CheckState tests
    // against the same product, so a caller that sleeps until this tick is not turned away.
    return mStartTick + static_cast<int64_t>(mPeriod) * mCheckCount;
}

bool TransportMonitor::CheckState(int64_t now, int64_t& audioRxTick, int64_t& videoRxTick,
                                  float& loss, AVPacketsStatistcs* stats,
                                  EngineServiceContext* ctx) {
    if (!mRunning || stats == nullptr) {
        return false;
    }
    // A start tick of 0 means that the grid has no origin yet. This first call only sets it and
    // reports nothing, so the first real check comes one period later.
    if (mStartTick == 0) {
        mStartTick = now;
        mCheckCount = 1;
        return false;
    }
    // With a count of 1, a call 7100 ms after the start passes the test below once and sets the
    // count to 7100 / 2000 + 1 = 4, so the next check is due at 8000 ms.
    const int64_t elapsed = now - mStartTick;
    if (elapsed < static_cast<int64_t>(mPeriod) * mCheckCount) {
        return false;
    }
    // The next grid point after now: a check that fell behind (a stalled thread, a jump of
    // the engine clock) is made once and the missed periods are skipped, not replayed.
    mCheckCount = elapsed / mPeriod + 1;
    uint32_t videoLost = 0;
    uint64_t videoExpected = 0;
    MonitorReport(stats->mVideoStat, ctx, "Video packet recv %llu lost rate %.2f%% @%lld\n", now,
                  videoLost, videoExpected);
    uint32_t audioLost = 0;
    uint64_t audioExpected = 0;
    MonitorReport(stats->mAudioStat, ctx, "Audio packet recv %llu lost rate %.2f%% @%lld\n", now,
                  audioLost, audioExpected);
    const uint64_t expected = videoExpected + audioExpected;
    // An interval in which no packet was expected counts as full loss, so silence drives the
    // average up.
    double current = 100.0;
    if (expected > 0) {
        current = (static_cast<double>(videoLost) + audioLost) * 100.0 / expected;
    }
    current = current < 0 ? 0 : (current > 100 ? 100 : current);
    // A new interval weighs 30 percent. Starting from 0, a first interval with 10% loss gives 3.0
    // and a second gives 0.7 * 3.0 + 3.0 = 5.1, so the high-loss limit of 4 in needSubscribeUpdate
    // is passed only at the second check.
    mSmoothedLoss = static_cast<float>(0.7 * mSmoothedLoss + 0.3 * current);
    loss = mSmoothedLoss;
    audioRxTick = stats->mAudioStat.GetLastRxTime();
    videoRxTick = stats->mVideoStat.GetLastRxTime();
    return true;
}

SubscribeState::SubscribeState()
    : mState(kIdle),
      mWantAudio(false),
      mWantVideo(false),
      mAudioOffered(true),
      mVideoOffered(true),
      mDeadline(0),
      mSubscribeCode(0),
      mUpdateCode(0),
      mStopCode(0),
      mAudioStalled(false),
      mVideoStalled(false),
      mForcedBroken(false),
      mUpdateRetries(0) {
    Reset();
}

void SubscribeState::Reset() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // Both kinds count as offered until SetOffered says otherwise. Starting from false would make
    // needSubscribeUpdate ask to give up a track that the subscribe has just obtained.
    mAudioOffered = true;
    mVideoOffered = true;
    mDeadline = 0;
    mSubscribeCode = 0;
    mUpdateCode = 0;
    mStopCode = 0;
    mAudioResult = AudioSubResult();
    mVideoResult = VideoSubResult();
    mAudioStalled = false;
    mVideoStalled = false;
    mForcedBroken = false;
    mUpdateRetries = 0;
    mState = kIdle;
    mMonitor.Stop();
}

// The compare-and-swap lets just one of several callers take the machine out of idle, and a
// machine already under way is not thrown back to kStart.
bool SubscribeState::StartFromIdle() {
    int32_t expected = kIdle;
    return mState.compare_exchange_strong(expected, kStart);
}

// Only records the wish; nothing is sent or woken here. stateTransfer acts on it in kStart with a
// subscribe and in kSubscribed with an update.
void SubscribeState::SetWanted(bool audio, bool video) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mWantAudio = audio;
    mWantVideo = video;
}

bool SubscribeState::needSubscribe() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    return mWantAudio || mWantVideo;
}

SubscribeState::Answers SubscribeState::ReadAnswers() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    return Answers{mSubscribeCode, mUpdateCode, mStopCode, mWantAudio || mWantVideo};
}

// Mirrors the conditions of stateTransfer without changing anything. A state reported as due
// without a branch that then acts would make the caller spin, and one reported late would delay
// the step, so a new state or condition has to be added in both places.
int64_t SubscribeState::NextTransferTime(int64_t now) {
    const auto [subscribeCode, updateCode, stopCode, wanted] = ReadAnswers();
    switch (mState.load()) {
        case kStart:
            return wanted ? INT64_MIN : INT64_MAX;
        case kWaitResult:
            return subscribeCode != 0 ? INT64_MIN : mDeadline;
        case kSubscribed:
            // Once settled, each pass asks the monitor, whose checks lie on their own grid.
            return now - mDeadline < 0 ? mDeadline : mMonitor.NextCheckTime();
        case kFailed:
        case kUpdateFailed:
            return INT64_MIN;
        case kWaitUpdate:
            // One tick past the deadline, because stateTransfer leaves kWaitUpdate only when now
            // is greater than mDeadline. Returning mDeadline itself would wake the caller for a
            // step that does nothing.
            return updateCode != 0 ? INT64_MIN : mDeadline + 1;
        case kStopping:
            return stopCode != 0 ? INT64_MIN : mDeadline;
        case kBackoff:
            return mDeadline;
        // kIdle ends here: time alone does not move it, only StartFromIdle does.
        default:
            return INT64_MAX;
    }
}

// One step of the subscribe machine per call, on the subscribing participant's thread. Reply
// codes are written by the event thread; 0 means no reply yet. "Deadline" is the one set by the
// step before (reply 6 s, settle 1 s, update retry 300 ms, stop 4 s or 1 s, back-off 1 s).
// Posted messages are named by their kEngineMsg ids without the prefix.
//
//   from           event / condition                     to             action
//   kIdle          any                                   kIdle          none
//   kStart         no track wanted                       kStart         none
//   kStart         a track wanted                        kWaitResult    send subscribe, post
//                                                                       SubscribeSent, subscribe
//                                                                       times
//   kWaitResult    reply 200                             kSubscribed    start the receive monitor,
//                                                                       settle, retries = 0
//   kWaitResult    other reply, or deadline              kFailed        -
//   kSubscribed    deadline, and the wanted and offered  kWaitUpdate    send subscribe update,
//                  tracks differ from those held (the                   settle
//                  check also posts HighLoss, LowLoss,
//                  StreamSilent and StreamRecovered)
//   kFailed        next step                             kStopping      post SubscribeFailed, stop
//                                                                       (4 s)
//   kWaitUpdate    reply 200                             kSubscribed    settle, retries = 0
//   kWaitUpdate    other reply or deadline over, fewer   kSubscribed    ++retries, retry deadline
//                  than 4 retries
//   kWaitUpdate    the same after 4 retries              kUpdateFailed  -
//   kUpdateFailed  next step                             kStopping      stop the monitor, post
//                                                                       SubscribeFailed, stop (1 s)
//   kStopping      stop reply                            kBackoff       back-off deadline
//   kStopping      deadline                              kBackoff       none (leaves at once)
//   kBackoff       deadline                              kStart         -
void SubscribeState::stateTransfer(AVPacketsStatistcs* stats, QormTransport* transport,
                                   EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                                   const RemoteParticipantConfig& settings) {
    const int64_t now = OS_GetTickCount();
    const bool reached = now - mDeadline >= 0;
    // The codes are copied before the switch, so a reply that arrives during this step is handled
    // by the next call.
    const Answers answers = ReadAnswers();
    const int32_t subscribeCode = answers.subscribeCode;
    const int32_t updateCode = answers.updateCode;
    const int32_t stopCode = answers.stopCode;
    switch (mState.load()) {
        case kIdle:
            break;
        case kStart:
            if (!needSubscribe()) {
                break;
            }
            sendSubscribe(transport, ctx, uid, url, settings);
            ReportSubscribeStart(ctx, uid, url, now);
            mDeadline = now + kSubscribeReplyMs;
            mState = kWaitResult;
            break;
        case kWaitResult:
            // The reply is tested before the deadline, so a 200 still counts when it is read after
            // the deadline has passed.
            if (subscribeCode == 200) {
                mUpdateRetries = 0;
                mMonitor.Start();
                // The monitor is first asked after this settling time, and that call only sets its
                // grid start. The first real loss check thus comes about 1000 + 2000 = 3000 ms
                // after the reply.
                mDeadline = now + kSettleMs;
                mState = kSubscribed;
            } else if (subscribeCode != 0 || reached) {
                mState = kFailed;
            }
            break;
        case kSubscribed:
            // The order of the two tests matters: needSubscribeUpdate posts messages and updates
            // the stall flags, and must not run while the settling or retry time lasts.
            if (reached && needSubscribeUpdate(stats, ctx, uid)) {
                // Here kSettleMs is the time allowed for the reply to the update.
                mDeadline = now + kSettleMs;
                sendSubscribeUpdate(transport, ctx, uid, url, settings);
                mState = kWaitUpdate;
            }
            break;
        case kFailed:
            Post(ctx, kEngineMsgSubscribeFailed, uid);
            // A stop goes out even when no reply came, as the server may still have handled the
            // subscribe.
            sendStop(transport, ctx, uid, url);
            mDeadline = now + kStopAfterFailureMs;
            mState = kStopping;
            break;
        case kWaitUpdate:
            if (updateCode == 200) {
                mUpdateRetries = 0;
                mDeadline = now + kSettleMs;
                mState = kSubscribed;
            } else if (updateCode > 0 || now > mDeadline) {
                // The retry happens through kSubscribed: after 300 ms the tracks are compared
                // again, and an update is sent only if they still differ. Without a 200 in
                // between, five updates can fail in a row: the first four failures raise the
                // counter to 4, and the fifth gives up.
                if (mUpdateRetries < kUpdateRetries) {
                    ++mUpdateRetries;
                    mDeadline = now + kUpdateRetryMs;
                    mState = kSubscribed;
                } else {
                    mState = kUpdateFailed;
                }
            }
            break;
        case kUpdateFailed:
            // Only this failure path has a running monitor, since kFailed is reached before Start.
            // Stopping it also keeps the old loss average out of the next subscription.
            mMonitor.Stop();
            Post(ctx, kEngineMsgSubscribeFailed, uid);
            sendStop(transport, ctx, uid, url);
            mDeadline = now + kStopAfterUpdateFailureMs;
            mState = kStopping;
            break;
        case kStopping:
            // A stop answered after 200 ms leads to a new subscribe about 1200 ms after the stop.
            // An unanswered one leads there after about 4000 ms, or 1000 ms after a failed update,
            // because the passed deadline is not renewed.
            if (stopCode != 0) {
                mDeadline = now + kBackoffMs;
                mState = kBackoff;
            } else if (reached) {
                mState = kBackoff;
            }
            break;
        case kBackoff:
            if (reached) {
                mState = kStart;
            }
            break;
        default:
            break;
    }
}

// Does two jobs. When a monitor check is due, it reports loss and silence and records the stalls;
// on every call, due or not, it then compares the tracks that should be held with those that are.
bool SubscribeState::needSubscribeUpdate(AVPacketsStatistcs* stats, EngineServiceContext* ctx,
                                         uint32_t uid) {
    const int64_t now = OS_GetTickCount();
    int64_t audioRx = 0;
    int64_t videoRx = 0;
    float loss = 0;
    if (mMonitor.CheckState(now, audioRx, videoRx, loss, stats, ctx)) {
        // Between 2 and 4 percent neither message is posted, so a value wavering around one limit
        // does not alternate between them. Outside that band the message is repeated at each
        // check.
        if (loss >= 4.0f) {
            Post(ctx, kEngineMsgHighLoss, uid);
        }
        if (loss <= 2.0f) {
            Post(ctx, kEngineMsgLowLoss, uid);
        }
        bool audioNow;
        bool videoNow;
        {
            osal::lock_guard<osal::recursive_mutex> g(mLock);
            // A kind that is not wanted or not offered never counts as stalled. An audio-only
            // subscription therefore never satisfies IsStreamBroken, which needs both kinds. With
            // the last packet at tick 20000, a wanted and offered kind is stalled from 28000 on.
            audioNow = mWantAudio && mAudioOffered && now - audioRx >= kStallMs;
            videoNow = mWantVideo && mVideoOffered && now - videoRx >= kStallMs;
        }
        // The stall is recorded before it is reported, so that whoever hears of it finds the
        // stream broken.
        const bool wasAudio = mAudioStalled.exchange(audioNow);
        const bool wasVideo = mVideoStalled.exchange(videoNow);
        const bool wasBoth = wasAudio && wasVideo;
        const bool isBoth = audioNow && videoNow;
        // Posts on the change, not on the condition, so a silence that spans ten checks is
        // reported once. One kind coming back is enough for the recovery.
        if (isBoth && !wasBoth) {
            Post(ctx, kEngineMsgStreamSilent, uid);
        } else if (!isBoth && (wasBoth || mForcedBroken)) {
            Post(ctx, kEngineMsgStreamRecovered, uid);
            mForcedBroken = false;
        }
        if (audioNow && !wasAudio) {
            EngineService::MyPrintf(ctx, EngineService::kLogError,
                                    "No audio packets received for user %u @%lld\n", uid,
                                    static_cast<long long>(now));
        }
        if (videoNow && !wasVideo) {
            EngineService::MyPrintf(ctx, EngineService::kLogError,
                                    "No video packets received for user %u @%lld\n", uid,
                                    static_cast<long long>(now));
        }
    }
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // A wanted track that is not offered compares as false with a track not held, so it does not
    // cause update after update. Video that is wanted and offered but not held does ask for one.
    return (mWantAudio && mAudioOffered) != mAudioResult.mHaveAudio ||
           (mWantVideo && mVideoOffered) != mVideoResult.mHaveVideo;
}

void SubscribeState::sendSubscribe(QormTransport* transport, EngineServiceContext* ctx,
                                   uint32_t uid, const std::string& url,
                                   const RemoteParticipantConfig& settings) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // The code of an earlier attempt would otherwise be taken for the reply to this one as soon as
    // kWaitResult is entered.
    mSubscribeCode = 0;
    // What is offered plays no part here: the subscribe asks for the wanted tracks, and a later
    // update adjusts them to the offer.
    const bool audio = mWantAudio;
    const bool video = mWantVideo;
    SigCmdSubscribeParam cmd(InvokeId(uid).c_str());
    cmd.mUrl = url.c_str();
    cmd.mTrackMode = settings.mTrackMode;
    cmd.mAudioTracks[0].mMsid = settings.get_audio_msid();
    cmd.mVideoTracks[0].mMsid = settings.get_video_msid();
    cmd.mAudioTrackCount = audio ? 1 : 0;
    cmd.mVideoTrackCount = video ? 1 : 0;
    QueueUnlessClosed(transport, ctx, cmd, "Subscribe ........ @%lld\n");
}

void SubscribeState::sendSubscribeUpdate(QormTransport* transport, EngineServiceContext* ctx,
                                         uint32_t uid, const std::string& url,
                                         const RemoteParticipantConfig& settings) {
    SigCmdSubscribeUpdateParam cmd(InvokeId(uid).c_str());
    cmd.mUrl = url.c_str();
    cmd.mMsidCmdCount = 0;
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mUpdateCode = 0;
    // Computed again under the lock, so if the wish has changed since needSubscribeUpdate compared
    // it, the commands follow the newer one.
    const bool audio = mWantAudio && mAudioOffered;
    const bool video = mWantVideo && mVideoOffered;
    // Operation 0 asks for a track not yet held, 1 gives up a held one. Each kind adds at most one
    // entry: holding audio while only video is wanted gives 1 for audio, then 0 for video.
    auto add = [&cmd](int32_t op, const char* msid) {
        cmd.mMsidCmds[cmd.mMsidCmdCount].mCmd = op;
        cmd.mMsidCmds[cmd.mMsidCmdCount].mMsid = msid;
        ++cmd.mMsidCmdCount;
    };
    if (audio && !mAudioResult.mHaveAudio) {
        add(0, settings.get_audio_msid());
    }
    if (!audio && mAudioResult.mHaveAudio) {
        add(1, settings.get_audio_msid());
    }
    if (video && !mVideoResult.mHaveVideo) {
        add(0, settings.get_video_msid());
    }
    if (!video && mVideoResult.mHaveVideo) {
        add(1, settings.get_video_msid());
    }
    QueueUnlessClosed(transport, ctx, cmd, "Subscribe update ........ @%lld\n");
}

void SubscribeState::sendStop(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
                              const std::string& url) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // Cleared so that kStopping waits for the reply to this stop and does not leave on the code of
    // an earlier one.
    mStopCode = 0;
    SigCmdStopParam cmd(InvokeId(uid).c_str());
    cmd.mUrl = url.c_str();
    QueueUnlessClosed(transport, ctx, cmd, "Stop subscribe ........ @%lld\n");
}

void SubscribeState::Close(QormTransport* transport, EngineServiceContext* ctx, uint32_t uid,
                           const std::string& url) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // A repeated close sends no second stop.
    if (mClosed) {
        return;
    }
    // sendStop takes mLock again, which works only because the mutex is recursive.
    sendStop(transport, ctx, uid, url);
    // Set after the stop is queued; set earlier, it would make QueueUnlessClosed drop that very
    // stop.
    mClosed = true;
}

void SubscribeState::QueueUnlessClosed(QormTransport* transport, EngineServiceContext* ctx,
                                       const SigCmdParam& cmd, const char* logLine) {
    // After a close the command is dropped silently. The state machine can still be stepped, and
    // its deadlines then stand in for the replies.
    if (!mClosed) {
        Queue(transport, ctx, cmd, logLine, OS_GetTickCount());
    }
}

}  // namespace vexqorm
