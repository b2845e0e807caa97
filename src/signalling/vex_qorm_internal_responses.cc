/*
 * Turns parsed replies, server notices and transport events into typed event structs and hands
 * them to the listener. A reply handler first calls Match, which ties the reply to a pending
 * command by message id; without one no event goes out. It then copies code, texts and tracks from
 * the message body, cuts lists to the fixed arrays of the event, and ends in Deliver. Connect,
 * publish and subscribe replies also update the shared token before the listener runs. Notices and
 * errors answer no command, so they skip Match and carry fixed invoke ids.
 */
#include "signalling/vex_qorm_internal.h"

// Handlers of responses and server requests: each becomes an event for the listener.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/bitstream/aac_config.h"
#include "signalling/util/os_glue.h"

namespace vexqorm {

namespace {

// The one code that marks a connection as up and lets a heartbeat reply count as a sign of life.
constexpr uint16_t kCodeOk = 200;
constexpr uint8_t kNotifyKeyInfo = 6;
constexpr uint8_t kNotifyUpstreamInfo = 2;

const char* YesNo(bool v) { return v ? "yes" : "no"; }
const char* YN(bool v) { return v ? "y" : "n"; }

// Returns a temporary, so the pointer from Text(x).c_str() must be used up within the same
// statement.
std::string Text(const brix::BrixBuffer& buffer) { return buffer.ToString(); }

// An empty vector may return a null or a non-null data(), so empty input is always turned into
// null here, to go with a size of 0.
const uint8_t* BytesOrNull(const brix::BrixBuffer& buffer) {
    return buffer.empty() ? nullptr : buffer.data();
}

}  // namespace

// The handlers here pass a local event, so the listener may use the pointer only during OnMessage.
// Without a listener the event is dropped, but state the handler changed before this call stays
// changed.
void VexQormInternal::Deliver(const MsgParam& event) {
    if (mListener != nullptr) {
        mListener->OnMessage(&event);
    }
}

// With only_when_set an empty token leaves the stored one in place. Without it an empty token is
// stored too and so clears the old one.
void VexQormInternal::ReplaceToken(const std::string& token, bool only_when_set) {
    if (only_when_set && token.empty()) {
        return;
    }
    // Held just for the assignment and released before the handlers call Deliver, so the listener
    // never runs under this lock.
    osal::lock_guard<osal::mutex> lock(mTokenLock);
    mToken = token;
}

bool VexQormInternal::Match(uint16_t msg_id, const char* what, MsgParam& event) {
    CommandRecord record;
    if (!popCommandRecord(msg_id, record)) {
        EngineService::MyPrintf(mEngineCtx, EngineService::kLogWarning,
                                "Late or repeated response. (%s msgid %u) @%lld\n", what, msg_id,
                                LogTick());
        return false;
    }
    // The invoke id comes from the stored command, not from the reply; a trace id sent by the
    // server goes to event.traceId instead.
    event.invokeId = record.traceId.c_str();
    return true;
}

// Connection state and token are updated before Deliver, so a listener that sends its next command
// from the callback finds both in place. A reply that fails Match changes neither.
void VexQormInternal::OnConnectResult(const brix::RtcpAppMsg& msg) {
    MsgConnResult event;
    if (!Match(msg.msg_id, "connect", event)) {
        return;
    }
    // The cast is unchecked: the dispatcher must call this handler for connect replies only.
    const auto* rsp = static_cast<const brix::RtcpAppRspConnect*>(msg.body);
    std::string token;
    if (rsp != nullptr) {
        event.code = rsp->code;
        event.desc = Text(rsp->desc).c_str();
        event.traceId = Text(rsp->traceid).c_str();
        // Kept in a local because both the event and ReplaceToken need it; it stays empty when the
        // reply has no body.
        token = Text(rsp->session_params.token);
        event.token = token.c_str();
        event.redirectText1 = Text(rsp->session_params.redirect.redirect_text1).c_str();
        event.redirectNumber = rsp->session_params.redirect.redirect_number;
        event.redirectText2 = Text(rsp->session_params.redirect.redirect_text2).c_str();
    }
    if (event.code == kCodeOk) {
        // Set before mConnected, so that the new connection is not judged by a tick from before
        // the connect.
        mLastAliveTick = OS_GetTickCount();
        mConnected = true;
        // The command thread sleeps without a deadline while not connected.
        mCmdWake.Notify();
    } else {
        // Reached for each code but 200 and for a missing body whose default code is not 200, so a
        // refused reconnect also marks an existing connection as down.
        mConnected = false;
    }
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo, "%s: code %d invokeid %s\n",
                            "OnConnectResult", static_cast<int>(event.code),
                            event.invokeId.c_str());
    // Runs for refused connects as well: a reply without a token clears the one from an earlier
    // session.
    ReplaceToken(token, false);
    Deliver(event);
}

namespace {

// Only logs; the caller's loop does the cut and must use the same capacity. With 7 entries and a
// capacity of 4 it reports 3 dropped, with 4 it is silent. The test also keeps the unsigned
// subtraction from wrapping.
void LogSurplus(EngineServiceContext* ctx, const char* handler, const char* what, size_t got,
                int capacity) {
    if (got > static_cast<size_t>(capacity)) {
        EngineService::MyPrintf(ctx, EngineService::kLogWarning,
                                "%s: %zu %s dropped beyond %d @%lld\n", handler,
                                got - static_cast<size_t>(capacity), what, capacity, LogTick());
    }
}

// Warns but shortens nothing: callers go on to pass the full size to SetSpsppsData. A set of
// exactly kParamSetCapacity bytes gives no warning.
void LogCutParamSet(EngineServiceContext* ctx, const char* handler, const char* name,
                    const brix::BrixBuffer& set) {
    if (set.size() > static_cast<size_t>(kParamSetCapacity)) {
        EngineService::MyPrintf(ctx, EngineService::kLogWarning,
                                "%s: %s of %zu bytes cut to %d @%lld\n", handler, name, set.size(),
                                kParamSetCapacity, LogTick());
    }
}

// The fields every audio track event copies from the wire.
template <typename Track>
void CopyAudioParams(const brix::RtcpAppMediaParamAudio& in, Track& out) {
    out.enable = in.enable;
    out.msid = Text(in.msid).c_str();
    out.ssrc = in.ssrc;
    out.pt = in.pt;
    // These three are read from audio_config. For AAC, FillSubAudio may overwrite rate and
    // channels afterwards, so it has to call this function first.
    out.codec = in.audio_config.Codec();
    out.sampleRate = in.audio_config.SampleRate();
    out.channels = in.audio_config.Channels();
}

// The fields every video track event copies from the wire.
template <typename Track>
void CopyVideoParams(const brix::RtcpAppMediaParamVideo& in, Track& out) {
    // Parameter sets are left to the caller, because SetSpsppsData takes a VPS for subscribed
    // tracks but not for published ones.
    out.enable = in.enable;
    out.msid = Text(in.msid).c_str();
    out.ssrc = in.ssrc;
    out.pt = in.pt;
    out.codec = in.codec;
}

// Whether the server offers audio redundancy for the track.
bool AudioRedSupport(const brix::RtcpAppMediaParamAudio& in, uint8_t& red_pt) {
    // An entry of another redundancy type counts as no support. Callers preset red_pt to 0 and
    // should rely on it only when the result is true.
    uint8_t red_type = 0;
    return in.red.GetConfig(red_type, red_pt) && red_type == brix::kRtcpAppRedAudio;
}

// The caller supplies log_format so that each reply logs under its own name. Its placeholders must
// match the seven arguments below in order and type, since the format is not a literal at the
// call.
template <typename Track>
void FillSubAudio(EngineServiceContext* ctx, const char* log_format,
                  const brix::RtcpAppMediaParamAudio& in, Track& out) {
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, log_format, YN(in.enable), in.pt,
                            Text(in.msid).c_str(), in.ssrc, in.audio_config.Codec(),
                            in.audio_config.SampleRate(), in.audio_config.Channels());
    CopyAudioParams(in, out);
    uint8_t red_pt = 0;
    out.redSupport = AudioRedSupport(in, red_pt);
    // Parsed into locals, so a failed parse leaves the values from CopyAudioParams untouched.
    uint32_t profile = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    // An AAC config that parses wins over audio_config: if that said 44100 Hz and 2 channels and
    // the config yields 48000 and 1, the event reports 48000 and 1, while the log line above still
    // shows the first pair. Other codecs never reach the parser.
    if (out.codec == brix::kRtcpAppAudioCodecAAC &&
        kelvo::parse_aac_config(BytesOrNull(in.aac_config), static_cast<int>(in.aac_config.size()),
                                profile, rate, channels)) {
        out.profile = profile;
        out.sampleRate = rate;
        out.channels = channels;
    }
}

template <typename Track>
void FillSubVideo(EngineServiceContext* ctx, const char* handler, const char* log_format,
                  const brix::RtcpAppMediaParamVideo& in, Track& out) {
    EngineService::MyPrintf(ctx, EngineService::kLogInfo, log_format, YN(in.enable), in.pt,
                            Text(in.msid).c_str(), in.ssrc);
    CopyVideoParams(in, out);
    LogCutParamSet(ctx, handler, "vps", in.vps);
    LogCutParamSet(ctx, handler, "sps", in.sps);
    LogCutParamSet(ctx, handler, "pps", in.pps);
    // A missing set arrives as null with size 0, as the VPS does for H.264, which has none.
    out.SetSpsppsData(BytesOrNull(in.vps), static_cast<int>(in.vps.size()), BytesOrNull(in.sps),
                      static_cast<int>(in.sps.size()), BytesOrNull(in.pps),
                      static_cast<int>(in.pps.size()));
}

// The subscribed tracks of a response, as many as the event holds.
template <typename Event>
void FillSubTracks(EngineServiceContext* ctx, const char* handler, const char* audio_log_format,
                   const char* video_log_format, const brix::RtcpAppMiniSDP& sdp, Event& event) {
    // Checked against the full list, because the loop below stops at the capacity and cannot tell
    // how many entries were left.
    LogSurplus(ctx, handler, "audio tracks", sdp.audios.size(), kMaxAudioTracks);
    int audio_count = 0;
    for (const brix::RtcpAppMediaParamAudio& in : sdp.audios) {
        // Tested before the index is used, so the first kMaxAudioTracks tracks are kept in wire
        // order and the rest are skipped.
        if (audio_count == kMaxAudioTracks) {
            break;
        }
        FillSubAudio(ctx, audio_log_format, in, event.audioTracks[audio_count++]);
    }
    LogSurplus(ctx, handler, "video tracks", sdp.videos.size(), kMaxVideoTracks);
    int video_count = 0;
    for (const brix::RtcpAppMediaParamVideo& in : sdp.videos) {
        if (video_count == kMaxVideoTracks) {
            break;
        }
        FillSubVideo(ctx, handler, video_log_format, in, event.videoTracks[video_count++]);
    }
    // These count the tracks filled in, not the ones received, so a listener looping up to them
    // stays inside the arrays.
    event.audioTrackArraySize = audio_count;
    event.videoTrackArraySize = video_count;
}

// The code and texts a publish or subscribe result carries besides its tracks.
template <typename Response, typename Event>
void FillReplyTexts(const Response& rsp, Event& event) {
    // Serves publish and subscribe replies, which share these four member names. The subscribe
    // update handler copies its code and text itself.
    event.code = rsp.code;
    event.desc = Text(rsp.desc).c_str();
    event.traceId = Text(rsp.traceid).c_str();
    event.playConfig = Text(rsp.playconfig).c_str();
}

// The notify payload both notify events carry; the caller has checked that it fits.
template <typename Event>
void FillNotifyData(const brix::BrixBuffer& data, Event& event) {
    event.invokeId = "0";
    event.length = static_cast<int32_t>(data.size());
    // memcpy must not get a null pointer even for zero bytes, and an empty buffer may have one.
    if (!data.empty()) {
        std::memcpy(event.data, data.data(), data.size());
    }
}

}  // namespace

// A reply without a body still produces an event, holding the invoke id and defaults, so the
// command does not stay unanswered. The token is then left alone.
void VexQormInternal::OnPublishResult(const brix::RtcpAppMsg& msg) {
    MsgPubResult event;
    if (!Match(msg.msg_id, "publish", event)) {
        return;
    }
    const auto* rsp = static_cast<const brix::RtcpAppRspPublish*>(msg.body);
    if (rsp != nullptr) {
        const auto& audios = rsp->mini_sdp.audios;
        LogSurplus(mEngineCtx, "OnPublishResult", "audio tracks", audios.size(), kMaxAudioTracks);
        int audio_count = 0;
        for (const brix::RtcpAppMediaParamAudio& in : audios) {
            if (audio_count == kMaxAudioTracks) {
                break;
            }
            MsgPubResult::AudioTrackParam& out = event.audioTracks[audio_count++];
            CopyAudioParams(in, out);
            uint8_t red_pt = 0;
            out.redSupport = AudioRedSupport(in, red_pt);
            // Logged after the copy because it prints fields of the event. red_pt goes to the log
            // only; the event carries just the yes or no.
            EngineService::MyPrintf(
                mEngineCtx, EngineService::kLogInfo,
                "PublishAudio => Enable %s PT %d msid %s ssrc %u codec %d sample rate %d channels "
                "%d redsupport %s redpt %d\n",
                YN(in.enable), in.pt, out.msid.c_str(), in.ssrc, static_cast<int>(out.codec),
                static_cast<int>(out.sampleRate), static_cast<int>(out.channels),
                YesNo(out.redSupport), red_pt);
        }
        const auto& videos = rsp->mini_sdp.videos;
        LogSurplus(mEngineCtx, "OnPublishResult", "video tracks", videos.size(), kMaxVideoTracks);
        int video_count = 0;
        for (const brix::RtcpAppMediaParamVideo& in : videos) {
            if (video_count == kMaxVideoTracks) {
                break;
            }
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                                    "PublishVideo => Enable %s PT %d msid %s ssrc %u codec %d sps "
                                    "size %d pps size %d\n",
                                    YN(in.enable), in.pt, Text(in.msid).c_str(), in.ssrc, in.codec,
                                    static_cast<int>(in.sps.size()),
                                    static_cast<int>(in.pps.size()));
            MsgPubResult::VideoTrackParam& out = event.videoTracks[video_count++];
            CopyVideoParams(in, out);
            // Only SPS and PPS go into the publish event, so a VPS in the reply is neither checked
            // nor passed on.
            LogCutParamSet(mEngineCtx, "OnPublishResult", "sps", in.sps);
            LogCutParamSet(mEngineCtx, "OnPublishResult", "pps", in.pps);
            out.SetSpsppsData(BytesOrNull(in.sps), static_cast<int>(in.sps.size()),
                              BytesOrNull(in.pps), static_cast<int>(in.pps.size()));
        }
        event.audioTrackArraySize = audio_count;
        event.videoTrackArraySize = video_count;
        FillReplyTexts(*rsp, event);
        // Done whatever the reply code is, and before Deliver, so a command sent from the listener
        // can already use the new token.
        ReplaceToken(Text(rsp->session_params.token), true);
    }
    Deliver(event);
}

// Runs like the publish handler, but fills its tracks through FillSubTracks, which adds the VPS
// and the AAC profile.
void VexQormInternal::OnSubscribeResult(const brix::RtcpAppMsg& msg) {
    MsgSubResult event;
    if (!Match(msg.msg_id, "subscribe", event)) {
        return;
    }
    const auto* rsp = static_cast<const brix::RtcpAppRspSubscribe*>(msg.body);
    if (rsp != nullptr) {
        FillSubTracks(mEngineCtx, "OnSubscribeResult",
                      "SubscribeAudio => Enable %s PT %d msid %s ssrc %u codec %d sample rate %d "
                      "channels %d\n",
                      "SubscribeVideo => Enable %s PT %d msid %s ssrc %u\n", rsp->mini_sdp, event);
        FillReplyTexts(*rsp, event);
        ReplaceToken(Text(rsp->session_params.token), true);
    }
    Deliver(event);
}

void VexQormInternal::OnPublishUpdateResult(const brix::RtcpAppMsg&) {}

// Copies no token, trace id or play config, so the stored token is unaffected. The list of msids
// is cut to kMaxMsids in the same way as the tracks.
void VexQormInternal::OnSubscribeUpdateResult(const brix::RtcpAppMsg& msg) {
    MsgSubUpdateResult event;
    if (!Match(msg.msg_id, "subupdate", event)) {
        return;
    }
    const auto* rsp = static_cast<const brix::RtcpAppRspSubscribeUpdate*>(msg.body);
    if (rsp != nullptr) {
        LogSurplus(mEngineCtx, "OnSubscribeUpdateResult", "msids", rsp->msids.size(), kMaxMsids);
        int msid_count = 0;
        for (const brix::BrixBuffer& msid : rsp->msids) {
            if (msid_count == kMaxMsids) {
                break;
            }
            event.msids[msid_count++] = Text(msid).c_str();
        }
        event.msidCount = msid_count;
        FillSubTracks(mEngineCtx, "OnSubscribeUpdateResult",
                      "SubUpdateAudio => Enable %s PT %d msid %s ssrc %u codec %d sample rate %d "
                      "channels %d\n",
                      "SubUpdateVideo => Enable %s PT %d msid %s ssrc %u\n", rsp->mini_sdp, event);
        event.code = rsp->code;
        event.desc = Text(rsp->desc).c_str();
    }
    Deliver(event);
}

// Neither type can be deduced from the arguments, so callers name both. Response must be the real
// type behind msg.body, as nothing checks the cast.
template <typename Event, typename Response>
void VexQormInternal::DeliverCodeResult(const brix::RtcpAppMsg& msg, const char* what) {
    Event event;
    if (!Match(msg.msg_id, what, event)) {
        return;
    }
    if (msg.body != nullptr) {
        event.code = static_cast<const Response*>(msg.body)->code;
    }
    Deliver(event);
}

void VexQormInternal::OnStopRequestResult(const brix::RtcpAppMsg& msg) {
    DeliverCodeResult<MsgStopResult, brix::RtcpAppRspStop>(msg, "stop");
}

void VexQormInternal::OnDisconnectResult(const brix::RtcpAppMsg& msg) {
    DeliverCodeResult<MsgDisconnResult, brix::RtcpAppRspDisconnect>(msg, "disconnect");
}

// Needs no Match and raises no event. A code other than 200 leaves the tick as it is, so the
// silence seen so far keeps growing unless OnReceiveData moves it.
void VexQormInternal::OnHeartbeatResult(const brix::RtcpAppMsg& msg) {
    if (msg.body != nullptr &&
        static_cast<const brix::RtcpAppRspHearBeat*>(msg.body)->code == kCodeOk) {
        mLastAliveTick = OS_GetTickCount();
    }
}

void VexQormInternal::OnMediaControlNotify(const brix::RtcpAppRspMediaControl*) {}

void VexQormInternal::OnNetInfoNotify(const brix::RtcpAppReqNotify* msg) {
    if (msg == nullptr ||
        (msg->notify_type != kNotifyKeyInfo && msg->notify_type != kNotifyUpstreamInfo)) {
        return;
    }
    const size_t size = msg->data.size();
    // An oversized payload is dropped whole, unlike track lists, which are cut. This test is what
    // lets FillNotifyData copy without a check; exactly kNotifyDataCapacity bytes still pass.
    if (size > static_cast<size_t>(kNotifyDataCapacity)) {
        EngineService::MyPrintf(
            mEngineCtx, EngineService::kLogWarning,
            "RtcpAppCallBack %s : The message was discarded because the data was too large(%d)\n",
            "OnNetInfoNotify", static_cast<int>(size));
        return;
    }
    if (msg->notify_type == kNotifyKeyInfo) {
        MsgNotifyKeyInfo event;
        FillNotifyData(msg->data, event);
        Deliver(event);
        return;
    }
    // Only kNotifyUpstreamInfo gets this far: the first test let two types through and the other
    // has returned.
    MsgNotifyUpstreamInfo event;
    FillNotifyData(msg->data, event);
    event.firstKbps = msg->first_kbps;
    event.secondKbps = msg->second_kbps;
    Deliver(event);
}

// The string is taken by value and lives until the handler returns, so its pointer holds
// throughout Deliver.
void VexQormInternal::OnStreamStop(std::string url, int code) {
    MsgOnStreamStop event;
    event.invokeId = "0";
    event.url = url.c_str();
    event.code = code;
    Deliver(event);
}

void VexQormInternal::OnStreamDisconnect(std::string desc, int code) {
    MsgOnStreamDisconnect event;
    event.invokeId = "0";
    event.desc = desc.c_str();
    event.code = code;
    Deliver(event);
}

// A negative code wraps in the cast: -1 reaches the listener as 4294967295.
void VexQormInternal::OnRtcpAppError(int code) {
    DeliverRtcpAppWarning(static_cast<uint32_t>(code));
}

void VexQormInternal::onTraceIDChanged(std::string operation, std::string kind,
                                       std::string traceid) {
    MsgTraceIDChanged event;
    event.invokeId = "0";
    event.operation = operation.c_str();
    event.responseKind = kind.c_str();
    event.traceId = traceid.c_str();
    Deliver(event);
}

// Reported as a warning only; the connected flag and the last alive tick stay as they are.
void VexQormInternal::OnWanIpPortSwitched() { DeliverRtcpAppWarning(kErrWanAddressSwitched); }

// Kind and invoke id are the same for every warning sent here, so the listener can tell them apart
// by code alone.
void VexQormInternal::DeliverRtcpAppWarning(uint32_t code) {
    MsgErrorWarning event;
    event.invokeId = "0-rtcpapp-0-0";
    event.kind = 2;
    event.code = code;
    Deliver(event);
}

// Any received data counts as a sign of life, with or without a listener. The bytes are passed on
// without a copy here, and length must fit in an int.
void VexQormInternal::OnReceiveData(const unsigned char* data, unsigned long length) {
    mLastAliveTick = OS_GetTickCount();
    if (mListener != nullptr) {
        mListener->OnRtpRtcpPacket(data, static_cast<int>(length));
    }
}

}  // namespace vexqorm
