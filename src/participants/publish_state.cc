/*
 * Drives the publishing participant's signalling as a timed state machine: each stateTransfer call
 * takes at most one step, from sending a publish through updates to a stop, a pause and the next
 * publish. The inputs are the wanted tracks, the reply codes and the have flags, which other
 * threads may write under mLock; the state itself is atomic, so it can be read without the lock.
 * Each send clears or has cleared its reply code first, then queues a command on the transport's
 * locked client. NextTransferTime tells the caller when the next step is due, so its cases must
 * stay in line with those of stateTransfer.
 */
#include "participants/publish_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "send/aac_helpers.h"
#include "session/qorm_transport.h"
#include "signalling/commands.h"
#include "signalling/wire/media_params.h"

namespace vexqorm {

namespace {

// Compared by content in sendPublish, where this msid selects another video payload type.
constexpr const char* kLargeCameraMsid = "quvane_video_camera_large";

// Eight upper-case hex digits, zero padded: uid 255 gives "000000FF". A uint32_t never needs more
// than 8, so 16 bytes are enough.
String InvokeId(uint32_t uid) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", uid);
    return String(text);
}

// True on the deadline tick itself: with a deadline of 5000, 4999 is false and 5000 is true.
bool Passed(int64_t now, int64_t deadline) { return now - deadline >= 0; }

// Writes the bits of value, most significant first, at bit position pos.
void PutBits(uint8_t* out, int& pos, uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        if ((value >> i) & 1U) {
            // Bit 0 of the stream is the top bit of byte 0: pos 5 gives mask 0x80 >> 5 = 0x04, pos
            // 9 gives 0x40 in byte 1. Ones are only ORed in and zeros skipped, so the caller must
            // clear the buffer beforehand.
            out[pos / 8] = static_cast<uint8_t>(out[pos / 8] | (0x80U >> (pos % 8)));
        }
        // Moves on for zero bits too; pos is the caller's variable, so successive calls pack their
        // fields without gaps.
        ++pos;
    }
}

// kEngineMsgPublishSent and the first publish times, on every publish attempt (the times only
// once).
void ReportPublishStart(EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                        int64_t now) {
    std::string scheme, domain, app, stream;
    SplitUrl(url, scheme, domain, app, stream);
    // A query may carry an access token, and this message becomes a telemetry record.
    const std::string shown = UrlWithoutQuery(url);
    char text[4096];
    // snprintf cuts the text at 4095 characters; the URL stands last, so an overlong one loses its
    // own tail before the other fields suffer.
    std::snprintf(text, sizeof(text), "id:%u,dn:%s,an:%s,sn:%s,url:%s", uid, domain.c_str(),
                  app.c_str(), stream.c_str(), shown.c_str());
    EngineService::PostEngineMessage(ctx, kEngineMsgPublishSent, "", uid, text);
    {
        Plexa::StoreHandle own(ctx, uid, Plexa::StoreHandle::kState);
        // An empty value counts as not yet written, so a later publish attempt keeps the first
        // time.
        if (own.GetString("publish_time").empty()) {
            own.Set("publish_time", longlongToString(now));
        }
    }
    {
        // Kept under uid 0 rather than the participant's uid, so the first publish through this
        // store sets it for them all.
        Plexa::StoreHandle session(ctx, 0, Plexa::StoreHandle::kState);
        if (session.GetString("first_pub_time").empty()) {
            session.Set("first_pub_time", longlongToString(now));
        }
    }
}

}  // namespace

// AudioSpecificConfig, most significant bit first:
//   object type (5) | frequency index (4) | [sample rate (24) when index is 15] |
//   channel configuration (4) | frame length, depends on core coder, extension (3 zero bits)
int BuildAudioSpecificConfig(int aacProfile, int sampleRate, int channels, uint8_t* out) {
    const int objectType = aac_profile_to_object_type(aacProfile);
    const int index = aac_sample_rate_to_freq_index(sampleRate);
    const int channelConfig = aac_channels_to_config(channels);
    // With index 15 the fields add up to 5 + 4 + 24 + 4 + 3 = 40 bits, otherwise to 5 + 4 + 4 + 3
    // = 16. The caller's buffer must hold 5 bytes, as the rate decides which form is written.
    const int length = index == 15 ? 5 : 2;
    std::memset(out, 0, static_cast<size_t>(length));
    int pos = 0;
    // Object type 2, index 3 and channel configuration 2 give 00010 0011 0010 000, which is the
    // bytes 0x11 0x90.
    PutBits(out, pos, static_cast<uint32_t>(objectType), 5);
    PutBits(out, pos, static_cast<uint32_t>(index), 4);
    if (index == 15) {
        PutBits(out, pos, static_cast<uint32_t>(sampleRate), 24);
    }
    PutBits(out, pos, static_cast<uint32_t>(channelConfig), 4);
    PutBits(out, pos, 0, 3);
    return length;
}

PublishState::PublishState() : mState(kIdle), mDeadline(0), mUpdateRetries(0) {
    // Reset takes the same lock again below, which works because the mutex is recursive. The
    // wanted flags are set here since Reset leaves them alone.
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mWantAudio = false;
    mWantVideo = false;
    mPublishReplyCode = 0;
    mUpdateReplyCode = 0;
    mStopReplyCode = 0;
    Reset();
}

void PublishState::Reset() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mDeadline = 0;
    mPublishReplyCode = 0;
    mUpdateReplyCode = 0;
    mStopReplyCode = 0;
    mAudioResult = AudioPubResult();
    mVideoResult = VideoPubResult();
    mUpdateRetries = 0;
    // Written last: once StartFromIdle can succeed after a reset, the codes, results and deadline
    // are already cleared.
    mState = kIdle;
}

bool PublishState::StartFromIdle() {
    uint32_t idle = kIdle;
    // The exchange lets one of several concurrent callers win and never disturbs a machine already
    // under way. On failure it stores the current state in the local variable, which is dropped.
    return mState.compare_exchange_strong(idle, kPublish);
}

bool PublishState::needPublish() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    return mWantAudio || mWantVideo;
}

bool PublishState::needPublishUpdate() {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // Nothing in this class sets a have flag to true; whoever fills the results under Lock() does.
    // An update reply of 200 that leaves the flags as they were therefore makes kPublished send
    // again after the settle time.
    return mWantAudio != mAudioResult.mHave || mWantVideo != mVideoResult.mHave;
}

int64_t PublishState::NextTransferTime(int64_t now) {
    constexpr int64_t kNever = INT64_MAX;
    switch (mState.load()) {
        case kPublish:
            return needPublish() ? now : kNever;
        case kPublished:
            // The deadline here is the end of the settle time; once it is past, max gives now, so
            // the result never lies behind the caller's clock.
            return needPublishUpdate() ? std::max(now, mDeadline) : kNever;
        case kPublishFailed:
        case kUpdateFailed:
            return now;
        case kWaitUpdateReply:
            // This wait ends only once the deadline has strictly passed.
            return std::max(now, mDeadline + 1);
        case kWaitPublishReply:
        case kWaitStopReply:
        case kPause:
            return std::max(now, mDeadline);
        default:
            return kNever;
    }
}

bool PublishState::IsVideoSsrc(uint32_t ssrc) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    // The SSRC is stored as an int, so one above 0x7FFFFFFF is negative there and the cast
    // restores it. The have test keeps the default 0 from matching before a track is accepted.
    return mVideoResult.mHave && static_cast<uint32_t>(mVideoResult.mSsrc) == ssrc;
}

void PublishState::SetWanted(bool audio, bool video) {
    // One lock for both flags, so no reader sees the new audio wish with the old video one.
    // Nothing is sent here; a later stateTransfer acts on the change.
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mWantAudio = audio;
    mWantVideo = video;
}

void PublishState::GetWanted(bool& audio, bool& video) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    audio = mWantAudio;
    video = mWantVideo;
}

void PublishState::GetHave(bool& audio, bool& video) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    audio = mAudioResult.mHave;
    video = mVideoResult.mHave;
}

void PublishState::SetPublishReplyCode(int code) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mPublishReplyCode = code;
}

void PublishState::SetUpdateReplyCode(int code) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mUpdateReplyCode = code;
}

void PublishState::SetStopReplyCode(int code) {
    osal::lock_guard<osal::recursive_mutex> g(mLock);
    mStopReplyCode = code;
    mAudioResult.mHave = false;
    mVideoResult.mHave = false;
}

// One step of the publish machine per call, on the publishing participant's thread. Reply
// codes are written by the event thread; 0 means no reply yet. Deadlines: reply 4 s
// (kPublishReplyMs), settle 300 ms, update reply 1 s, stop reply 4 s, pause 2 s. Posted messages
// are named by their kEngineMsg ids without the prefix.
//
//   from               event / condition                   to                 action
//   kIdle              any                                 kIdle              none; StartFromIdle
//                                                                             moves it to kPublish
//   kPublish           no track wanted                     kPublish           none
//   kPublish           a track wanted                      kWaitPublishReply  send publish,
//                                                                             post PublishSent,
//                                                                             publish times
//   kWaitPublishReply  reply 200                           kPublished         settle, retries = 0
//   kWaitPublishReply  other reply, or reply deadline      kPublishFailed     -
//   kPublished         settled and wanted != have          kWaitUpdateReply   send publish update
//   kPublishFailed     next step                           kWaitStopReply     post PublishFailed,
//                                                                             send stop
//   kWaitUpdateReply   reply 200                           kPublished         settle, retries = 0
//   kWaitUpdateReply   other reply or deadline over,       kPublished         ++retries, settle
//                      fewer than 4 retries
//   kWaitUpdateReply   the same after 4 retries            kUpdateFailed      -
//   kUpdateFailed      next step                           kWaitStopReply     send stop
//   kWaitStopReply     stop reply                          kPause             pause deadline
//   kWaitStopReply     stop deadline                       kPause             none (leaves at once)
//   kPause             deadline                            kPublish           -
//
// The reply codes are read once per step under the lock so that one step acts on one set.
void PublishState::stateTransfer(Plexa::PacketStatistcs* stats, QormTransport* transport,
                                 EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                                 const LocalParticipantConfig& settings) {
    const uint32_t state = mState.load();
    if (state == kIdle) {
        return;
    }
    // One tick serves the whole step, so the deadlines count from its start and not from the end
    // of the sending.
    const int64_t now = OS_GetTickCount();
    int publishCode = 0;
    int updateCode = 0;
    int stopCode = 0;
    {
        osal::lock_guard<osal::recursive_mutex> g(mLock);
        publishCode = mPublishReplyCode;
        updateCode = mUpdateReplyCode;
        stopCode = mStopReplyCode;
    }
    switch (state) {
        case kPublish: {
            if (!needPublish()) {
                break;
            }
            // The reply code is cleared inside, before the command is queued. A reply that arrives
            // before the state changes below stays stored and is seen by the next step.
            sendPublish(stats, transport, ctx, uid, url, settings);
            ReportPublishStart(ctx, uid, url, now);
            mDeadline = now + kPublishReplyMs;
            mState = kWaitPublishReply;
            break;
        }
        case kWaitPublishReply:
            if (publishCode == 200) {
                // Until the settle time is over kPublished does not compare wanted and have, so
                // several changes within these 300 ms go out as one update.
                mDeadline = now + kSettleMs;
                mUpdateRetries = 0;
                mState = kPublished;
            } else if (publishCode != 0 || Passed(now, mDeadline)) {
                mState = kPublishFailed;
            }
            break;
        case kPublished:
            if (Passed(now, mDeadline) && needPublishUpdate()) {
                // sendPublishUpdate does not clear this code itself, unlike sendPublish and
                // sendStop. Left in place, the previous update's code would be taken as the answer
                // to this one.
                SetUpdateReplyCode(0);
                mDeadline = now + kUpdateReplyMs;
                sendPublishUpdate(stats, transport, ctx, uid, url, settings);
                mState = kWaitUpdateReply;
            }
            break;
        case kPublishFailed:
            EngineService::PostEngineMessage(ctx, kEngineMsgPublishFailed, "localparticipant", uid,
                                             "");
            sendStop(stats, transport, ctx, uid, url);
            mDeadline = now + kStopReplyMs;
            mState = kWaitStopReply;
            break;
        case kWaitUpdateReply:
            if (updateCode == 200) {
                mUpdateRetries = 0;
                mDeadline = now + kSettleMs;
                mState = kPublished;
            } else if (updateCode > 0 || now - mDeadline > 0) {
                // Failures one to four raise the count from 0 to 4 and go back to kPublished; the
                // fifth in a row finds 4 and gives up. Only a 200 or Reset clears the count, and a
                // negative code is not taken as a reply, so that wait runs to its deadline.
                if (mUpdateRetries >= kUpdateRetries) {
                    mState = kUpdateFailed;
                } else {
                    ++mUpdateRetries;
                    mDeadline = now + kSettleMs;
                    mState = kPublished;
                }
            }
            break;
        case kUpdateFailed:
            sendStop(stats, transport, ctx, uid, url);
            mDeadline = now + kStopReplyMs;
            mState = kWaitStopReply;
            break;
        case kWaitStopReply:
            if (stopCode != 0) {
                mDeadline = now + kPauseMs;
                mState = kPause;
            } else if (Passed(now, mDeadline)) {
                mState = kPause;
            }
            break;
        case kPause:
            if (Passed(now, mDeadline)) {
                // Leads to a full publish, not an update; if no track is wanted by then, kPublish
                // waits until one is.
                mState = kPublish;
            }
            break;
        default:
            break;
    }
}

void PublishState::sendPublish(Plexa::PacketStatistcs*, QormTransport* transport,
                               EngineServiceContext* ctx, uint32_t uid, const std::string& url,
                               const LocalParticipantConfig& settings) {
    SetPublishReplyCode(0);
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "Publish ........\n");
    VexQorm* client = transport->Lock();
    if (client == nullptr) {
        // Without a client nothing is sent, but stateTransfer still enters its waiting state, so
        // the reply deadline leads on to the failure path.
        return;
    }
    SigCmdPublishParam cmd(InvokeId(uid));
    cmd.mUrl = url.c_str();
    cmd.mTrackMode = settings.mTrackMode;
    bool audio = false;
    bool video = false;
    GetWanted(audio, video);
    // The entry below is filled whether or not audio is wanted; only the count differs. Video is
    // handled the same way.
    cmd.mAudioTrackCount = audio ? 1 : 0;
    SigCmdPublishParam::AudioTrackParam& a = cmd.mAudioTracks[0];
    a.mMsid = settings.get_audio_msid();
    a.mSsrc = settings.mAudioSsrc;
    a.mCodec = settings.mAudioCodec;
    // The track carries the RTP clock rate, while the AudioSpecificConfig below is built from
    // mSampleRate; the two settings are not interchangeable.
    a.mSampleRate = settings.mRtpRate;
    a.mChannels = settings.mChannels;
    // 9 is the static RTP payload type of G.722; the other codecs use 99, from the dynamic range.
    a.mPayloadType = settings.mAudioCodec == brix::kRtcpAppAudioCodecG722 ? 9 : 99;
    a.mRedEnabled = settings.mAudioCodec != brix::kRtcpAppAudioCodecAAC;
    a.mConfigLen = 0;
    if (settings.mAudioCodec == brix::kRtcpAppAudioCodecAAC) {
        a.mConfigLen = BuildAudioSpecificConfig(settings.mAacProfile, settings.mSampleRate,
                                                settings.mChannels, a.mConfig);
    }
    cmd.mVideoTrackCount = video ? 1 : 0;
    SigCmdPublishParam::VideoTrackParam& v = cmd.mVideoTracks[0];
    const char* videoMsid = settings.get_video_msid();
    v.mMsid = videoMsid;
    v.mSsrc = settings.mVideoSsrc;
    v.mCodec = settings.mVideoCodec;
    v.mPayloadType = std::strcmp(videoMsid, kLargeCameraMsid) == 0 ? 127 : 100;
    client->QueueCommand(&cmd);
    transport->Unlock(client);
}

void PublishState::sendPublishUpdate(Plexa::PacketStatistcs*, QormTransport* transport,
                                     EngineServiceContext* ctx, uint32_t uid,
                                     const std::string& url,
                                     const LocalParticipantConfig& settings) {
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "Publish update ........ @%" PRId64 "\n",
                            OS_GetTickCount());
    VexQorm* client = transport->Lock();
    if (client == nullptr) {
        return;
    }
    SigCmdSubscribeUpdateParam cmd(InvokeId(uid));
    cmd.mUrl = url.c_str();
    int count = 0;
    {
        // Held over all four tests, so the list comes from one set of flags. It is taken while the
        // transport's client is locked; taking the two in the opposite order elsewhere could
        // deadlock.
        osal::lock_guard<osal::recursive_mutex> g(mLock);
        // Op 0 goes with a track that is wanted but not had, op 1 with one that is had but no
        // longer wanted. The two tests of a track exclude each other, so at most two entries are
        // written.
        auto add = [&](int op, const char* msid) {
            cmd.mMsidCmds[count].mCmd = op;
            cmd.mMsidCmds[count].mMsid = msid;
            ++count;
        };
        if (mWantAudio && !mAudioResult.mHave) {
            add(0, settings.get_audio_msid());
        }
        if (!mWantAudio && mAudioResult.mHave) {
            add(1, settings.get_audio_msid());
        }
        if (mWantVideo && !mVideoResult.mHave) {
            add(0, settings.get_video_msid());
        }
        if (!mWantVideo && mVideoResult.mHave) {
            add(1, settings.get_video_msid());
        }
    }
    cmd.mMsidCmdCount = count;
    client->QueueCommand(&cmd);
    transport->Unlock(client);
}

void PublishState::sendStop(Plexa::PacketStatistcs*, QormTransport* transport,
                            EngineServiceContext* ctx, uint32_t uid, const std::string& url) {
    {
        osal::lock_guard<osal::recursive_mutex> g(mLock);
        // Written directly because SetStopReplyCode would also clear the have flags, which must
        // wait for the actual reply.
        mStopReplyCode = 0;
    }
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, "Stop publish ........ @%" PRId64 "\n",
                            OS_GetTickCount());
    VexQorm* client = transport->Lock();
    if (client == nullptr) {
        return;
    }
    SigCmdStopParam cmd(InvokeId(uid));
    cmd.mUrl = url.c_str();
    client->QueueCommand(&cmd);
    transport->Unlock(client);
}

}  // namespace vexqorm
