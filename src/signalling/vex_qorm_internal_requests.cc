/*
 * Turns queued commands into messages for the signalling channel. RunCommandLoop calls the builder
 * that fits the command; BeginRequest gives it a message id and a stored trace id, the builder
 * fills a request body on its stack, and Send wraps both and passes them on. Connect, publish and
 * subscribe also carry the token and media parameters from FillSessionParams. The id counter has
 * no lock, so builders must stay on the command thread.
 */
#include "signalling/vex_qorm_internal.h"

// Request builders: each command from the queue becomes one signalling request.

#include <cstring>
#include <mutex>

#include "signalling/util/os_glue.h"

namespace vexqorm {

namespace {

void FillCommonMediaParams(brix::RtcpAppMediaParamCommon& common) {
    common.valid = true;
    common.sdp_version = 1;
    common.rtp_ext.AddExt(brix::kRtcpAppRtpExtGlobalDelay, 14);
    common.rtp_ext.AddExt(brix::kRtcpAppRtpExtTransportSequence, 5);
    common.rtp_ext.AddExt(brix::kRtcpAppRtpExtCompositionTime, 12);
    common.srtp.lib_srtp_ver = "20";
    common.srtp.enc_type = 0;
    common.cc_type.SetCCType(brix::kRtcpAppCCSendSide);
}

// Bounds a count taken from a command before it drives a loop or a copy: with capacity 2, a count
// of 5 gives 2 and -1 gives 0.
int Clamp(int32_t count, int capacity) {
    if (count < 0) {
        return 0;
    }
    return count < capacity ? count : capacity;
}

}  // namespace

uint16_t VexQormInternal::BeginRequest(const SigCmdParam& cmd, const char* operation) {
    const std::string tail = randomString(reinterpret_cast<long>(this), 12, std::string());
    char trace_id[64];
    // Invoke id 7, operation pub and sequence 3 give 7-pub-3- followed by the random tail. The
    // buffer holds 63 characters, so an overlong invoke id costs the tail first.
    std::snprintf(trace_id, sizeof(trace_id), "%s-%s-%s-%s", cmd.mInvokeId.c_str(), operation,
                  cmd.mSeq.c_str(), tail.c_str());
    CommandRecord record;
    record.traceId = trace_id;
    record.sendTick = OS_GetTickCount();
    // Stored before the request is sent, so that even a very quick response finds its record. The
    // call also drops records older than kCommandRecordLifetimeMs.
    pushCommandRecord(mNextMsgId, record);
    // The 16-bit counter starts at 100 and goes from 65535 to 0; heartbeats draw from it too.
    return mNextMsgId++;
}

void VexQormInternal::FillSessionParams(brix::RtcpAppReqSessionParams& params) {
    {
        // The lock covers only the copy of the token. The version is left to the caller, as it
        // differs between requests.
        osal::lock_guard<osal::mutex> lock(mTokenLock);
        params.token = mToken;
    }
    FillCommonMediaParams(params.common_media_params);
}

void VexQormInternal::Send(uint32_t sub_type, uint16_t msg_id, void* body) {
    brix::RtcpAppMsg msg;
    msg.msg_id = msg_id;
    msg.ssrc = 0;
    msg.sub_type = sub_type;
    msg.msg_type = brix::kBrixRtcpAppRequest;
    // The body is borrowed: it points at an object on the builder's stack, which ends when the
    // builder returns. It is null for requests without a body.
    msg.body = body;
    SendMessage(msg);
}

void VexQormInternal::PostConnectRequest(const SigCmdConnParam* cmd) {
    // The dynamic_cast in RunCommandLoop gives null when a command's id and its class disagree;
    // such a command is dropped before it uses up a message id.
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "conn");
    brix::RtcpAppReqConnect req;
    req.url = cmd->mUrl.c_str();
    FillSessionParams(req.session_params);
    req.session_params.version = mSessionVersion;
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command connect msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppConnect, msg_id, &req);
}

void VexQormInternal::PostDisconnectRequest(const SigCmdDisconnParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "disconn");
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command disconnect msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppDisconnect, msg_id, nullptr);
    // Set without waiting for the response. From here CheckLiveness sends no heartbeat and raises
    // no time-out, and QueueRtpPacket drops its data.
    mConnected = false;
}

void VexQormInternal::PostPublishRequest(const SigCmdPublishParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "pub");
    brix::RtcpAppReqPublish req;
    req.url = cmd->mUrl.c_str();
    req.mode = static_cast<uint8_t>(cmd->mTrackMode);
    // Tracks beyond the second are left out without an error, and a negative count publishes no
    // audio.
    const int audio_count = Clamp(cmd->mAudioTrackCount, 2);
    for (int i = 0; i < audio_count; ++i) {
        const SigCmdPublishParam::AudioTrackParam& in = cmd->mAudioTracks[i];
        brix::RtcpAppMediaParamAudio track;
        track.enable = true;
        track.pt = static_cast<uint8_t>(in.mPayloadType);
        track.ssrc = in.mSsrc;
        track.msid = in.mMsid.c_str();
        track.audio_config.SetConfig(static_cast<uint8_t>(in.mCodec),
                                     static_cast<uint32_t>(in.mSampleRate),
                                     static_cast<uint8_t>(in.mChannels));
        // The length comes from the command, so it is held to the size of mConfig. With a length
        // of zero or less, aac_config stays as constructed.
        const int config_len = Clamp(in.mConfigLen, static_cast<int>(sizeof(in.mConfig)));
        if (config_len > 0) {
            track.aac_config.set_data(in.mConfig, static_cast<size_t>(config_len));
        }
        track.trans_config.SetTransConfig(brix::kRtcpAppDirectionSendRecv, true, false, false,
                                          in.mRedEnabled);
        // The same flag went into SetTransConfig above, so the transport settings and the red
        // entry agree for each track.
        if (in.mRedEnabled) {
            track.red.SetConfig(brix::kRtcpAppRedAudio, 127);
        }
        req.mini_sdp.audios.push_back(track);
    }
    const int video_count = Clamp(cmd->mVideoTrackCount, 4);
    for (int i = 0; i < video_count; ++i) {
        const SigCmdPublishParam::VideoTrackParam& in = cmd->mVideoTracks[i];
        brix::RtcpAppMediaParamVideo track;
        track.enable = true;
        track.pt = static_cast<uint8_t>(in.mPayloadType);
        track.ssrc = in.mSsrc;
        track.msid = in.mMsid.c_str();
        track.codec = static_cast<uint8_t>(in.mCodec);
        track.trans_config.SetTransConfig(brix::kRtcpAppDirectionSendRecv, true, false, false,
                                          false);
        req.mini_sdp.videos.push_back(track);
    }
    FillSessionParams(req.session_params);
    // Publish sends a fixed 1 here, whereas connect sends mSessionVersion and subscribe does not
    // set the field.
    req.session_params.version = 1;
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command publish msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppPublish, msg_id, &req);
}

void VexQormInternal::PostSubscribeRequest(const SigCmdSubscribeParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "sub");
    brix::RtcpAppReqSubscribe req;
    req.url = cmd->mUrl.c_str();
    req.option = 0;
    req.mode = static_cast<uint8_t>(cmd->mTrackMode);
    const int audio_count = Clamp(cmd->mAudioTrackCount, 2);
    // Audio and video ids share one list, audio first: one audio and two video tracks give three
    // entries. The loops set nothing that marks the kind.
    for (int i = 0; i < audio_count; ++i) {
        req.msids.emplace_back(cmd->mAudioTracks[i].mMsid.c_str());
    }
    const int video_count = Clamp(cmd->mVideoTrackCount, 4);
    for (int i = 0; i < video_count; ++i) {
        req.msids.emplace_back(cmd->mVideoTracks[i].mMsid.c_str());
    }
    FillSessionParams(req.session_params);
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command subscribe msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppSubscribe, msg_id, &req);
}

void VexQormInternal::PostSubscribeUpdateRequest(const SigCmdSubscribeUpdateParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "subup");
    brix::RtcpAppReqSubscribeUpdate req;
    req.url = cmd->mUrl.c_str();
    // Entries past the eighth are not sent. This request, like stop, carries no session parameters
    // and so no token.
    const int count = Clamp(cmd->mMsidCmdCount, 8);
    for (int i = 0; i < count; ++i) {
        brix::RtcpAppMsidCmd entry;
        entry.Set(static_cast<uint8_t>(cmd->mMsidCmds[i].mCmd), cmd->mMsidCmds[i].mMsid.c_str());
        req.msid_cmds.push_back(entry);
    }
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command subscribeupdate msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppSubscribeUpdate, msg_id, &req);
}

void VexQormInternal::PostStopRequest(const SigCmdStopParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "stop");
    brix::RtcpAppReqStop req;
    req.url = cmd->mUrl.c_str();
    req.code = 0;
    EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                            "Send command stop msgid=%u @%lld\n", msg_id, LogTick());
    Send(brix::kBrixRtcpAppStop, msg_id, &req);
}

void VexQormInternal::PostHeartbeatRequest() {
    // Takes a message id but stores no command record, so popCommandRecord finds nothing under
    // this id. CheckLiveness, the caller, notes the send time that spaces the heartbeats.
    Send(brix::kBrixRtcpAppHeartbeat, mNextMsgId++, nullptr);
}

}  // namespace vexqorm
