#include "signalling/vex_qorm_internal.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "signalling/dns_resolver.h"
#include "signalling/util/os_glue.h"

namespace vexqorm {

namespace {

constexpr int kDefaultSfuPort = 1106;
constexpr int kFallbackSfuPort = 20003;
constexpr uint16_t kCodeOk = 200;
constexpr uint8_t kNotifyKeyInfo = 6;
constexpr uint8_t kNotifyUpstreamInfo = 2;

std::mutex& FallbackLock() {
    static std::mutex lock;
    return lock;
}

std::string& FallbackAddress() {
    static std::string address;
    return address;
}

long long Tick() { return static_cast<long long>(OS_GetTickCount()); }

bool IsDottedIpv4(const char* text) {
    in_addr address{};
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

// A port from 1 to 65535 written in decimal digits only; 0 otherwise.
int ParsePort(const char* text) {
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 5) {
        return 0;
    }
    int port = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        port = port * 10 + (*p - '0');
    }
    return port <= 65535 ? port : 0;
}

const char* YesNo(bool v) { return v ? "yes" : "no"; }
const char* YN(bool v) { return v ? "y" : "n"; }

std::string Text(const brix::BrixBuffer& buffer) { return buffer.ToString(); }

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

int Clamp(int32_t count, int capacity) {
    if (count < 0) {
        return 0;
    }
    return count < capacity ? count : capacity;
}

const uint8_t* BytesOrNull(const brix::BrixBuffer& buffer) {
    return buffer.empty() ? nullptr : buffer.data();
}

}  // namespace

bool parse_aac_config(const uint8_t* config, int length, uint32_t& profile, uint32_t& sampleRate,
                      uint32_t& channels) {
    static const uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    if (config == nullptr || length < 2) {
        return false;
    }
    const uint32_t object_type = config[0] >> 3;
    // Object type 0 is "null": there is no profile to derive from it.
    if (object_type == 0) {
        return false;
    }
    const uint32_t index = ((config[0] & 7u) << 1) | (config[1] >> 7);
    uint32_t rate = 0;
    uint32_t channel_config = 0;
    if (index != 15) {
        rate = kRates[index];
        channel_config = (config[1] >> 3) & 0x0F;
    } else {
        if (length < 5) {
            return false;
        }
        rate = (static_cast<uint32_t>(config[1] & 0x7F) << 17) |
               (static_cast<uint32_t>(config[2]) << 9) | (static_cast<uint32_t>(config[3]) << 1) |
               (config[4] >> 7);
        channel_config = (config[4] >> 3) & 0x0F;
    }
    // Reserved frequency indexes give no rate; a zero rate would reach the decoder.
    if (rate == 0) {
        return false;
    }
    profile = object_type - 1;
    sampleRate = rate;
    channels = channel_config == 1 ? 1 : 2;
    return true;
}

bool VexQormInternal::SetFallbackAddress(const char* ip) {
    std::lock_guard<std::mutex> lock(FallbackLock());
    if (ip == nullptr || ip[0] == '\0') {
        FallbackAddress().clear();
        return true;
    }
    if (!IsDottedIpv4(ip)) {
        return false;
    }
    FallbackAddress() = ip;
    return true;
}

VexQormInternal::VexQormInternal(EngineServiceContext* ctx, Listener* listener, SfuUrl& url)
    : SignallingRtcpApp(ctx),
      mSessionVersion(kSessionVersion),
      mNextMsgId(100),
      mSeq(0),
      mStop(false),
      mListener(listener),
      mLastAliveTick(0),
      mLastHeartbeatTick(0),
      mConnected(false),
      mEngineCtx(ctx) {
    mCmdThread = osal::thread(&VexQormInternal::CmdQueueWorkerThread, this);
    ChooseAddress(url);
    mRtcpApp.RegisterHandler(this);
    CreateSoket();
}

VexQormInternal::~VexQormInternal() {
    mRtcpApp.DeRegisterHandler();
    const int64_t start = OS_GetTickCount();
    while (true) {
        mQueueLock.lock();
        const size_t waiting = mQueue.size();
        mQueueLock.unlock();
        if (waiting == 0) {
            break;
        }
        if (OS_GetTickCount() - start > 100) {
            EngineService::MyPrintf(mEngineCtx, 2, "VexQormInternal throw %d msg",
                                    static_cast<int>(waiting));
            break;
        }
        OS_Sleep(10);
    }
    mStop = true;
    mCmdThread.join();
    DestorySocket();
    for (SigCmdParam* cmd : mQueue) {
        delete cmd;
    }
    mQueue.clear();
}

bool VexQormInternal::TakeAddress(const char* ip, const char* port_text) {
    const int port = ParsePort(port_text);
    if (!IsDottedIpv4(ip) || port == 0) {
        return false;
    }
    mServerIp = ip;
    mServerPort = port;
    return true;
}

void VexQormInternal::ReportUnresolved() {
    MsgErrorWarning warning;
    warning.invokeId = "0-na-0-0";
    warning.kind = 4;
    warning.code = kWarnSfuAddressUnresolved;
    Deliver(warning);
}

void VexQormInternal::ChooseAddress(const SfuUrl& url) {
    const char* env_ip = std::getenv("SFUIP");
    const char* env_port = std::getenv("SFUPORT");
    bool chosen = false;
    if (!url.mIp.isEmpty()) {
        chosen = TakeAddress(url.mIp.c_str(), url.mPort.c_str());
        if (chosen) {
            EngineService::MyPrintf(mEngineCtx, 2,
                                    "Force the use of the specified ip %s port %d @%lld\n",
                                    mServerIp.c_str(), mServerPort, Tick());
        } else {
            EngineService::MyPrintf(mEngineCtx, 0, "Refused the explicit sfu ip %s port %s @%lld\n",
                                    url.mIp.c_str(), url.mPort.c_str(), Tick());
            ReportUnresolved();
        }
    }
    if (!chosen && env_ip != nullptr && env_port != nullptr) {
        chosen = TakeAddress(env_ip, env_port);
        if (chosen) {
            EngineService::MyPrintf(mEngineCtx, 1, "SFUIP/SFUPORT override the sfu: %s:%d @%lld\n",
                                    mServerIp.c_str(), mServerPort, Tick());
        } else {
            EngineService::MyPrintf(mEngineCtx, 0, "Refused SFUIP %s SFUPORT %s @%lld\n", env_ip,
                                    env_port, Tick());
            ReportUnresolved();
        }
    }
    if (!chosen) {
        const char* start = trimLeft(url.mUrl.c_str());
        const char* end = skipNonEmptyChars(start);
        const std::string host(start, static_cast<size_t>(end - start));
        EngineService::MyPrintf(mEngineCtx, 2, "Dns request for url %s ... @%lld\n", host.c_str(),
                                Tick());
        char ip[32] = {};
        const int result = DnsResolver::GetIP(host.c_str(), ip, sizeof(ip), kDnsLimitMs);
        EngineService::MyPrintf(mEngineCtx, 2, "Dns return %d @%lld\n", result, Tick());
        if (result == 0) {
            mServerIp = ip;
            mServerPort = kDefaultSfuPort;
            chosen = true;
        } else {
            ReportUnresolved();
            std::string fallback;
            {
                std::lock_guard<std::mutex> lock(FallbackLock());
                fallback = FallbackAddress();
            }
            if (fallback.empty()) {
                EngineService::MyPrintf(mEngineCtx, 0,
                                        "No fallback sfu address is set, nothing is sent @%lld\n",
                                        Tick());
            } else {
                mServerIp = fallback;
                mServerPort = kFallbackSfuPort;
                chosen = true;
            }
        }
    }
    if (chosen) {
        EngineService::MyPrintf(mEngineCtx, 2, "sfu %s:%d\n", mServerIp.c_str(), mServerPort);
        mAddressReady = true;
    }
}

bool VexQormInternal::QueueCommand(const SigCmdParam* cmd) {
    if (cmd == nullptr) {
        return false;
    }
    std::lock_guard<osal::mutex> lock(mQueueLock);
    if (mQueue.size() >= kMaxQueuedCommands) {
        return false;
    }
    SigCmdParam* copy = cmd->Duplicate();
    char seq[16];
    std::snprintf(seq, sizeof(seq), "%u", mSeq);
    copy->mSeq = seq;
    ++mSeq;
    mQueue.push_back(copy);
    return true;
}

bool VexQormInternal::QueueRtpPacket(const void* data, int length) {
    if (mConnected && data != nullptr && length > 0) {
        SendData(data, length);
    }
    return false;
}

bool VexQormInternal::GetProperty(const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr || size <= 1) {
        return false;
    }
    if (std::strcmp(name, "sfu_ip") == 0) {
        std::strncpy(buffer, mServerIp.c_str(), static_cast<size_t>(size - 1));
        buffer[size - 1] = '\0';
        return true;
    }
    if (std::strcmp(name, "sfu_port") == 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%u", static_cast<unsigned>(mServerPort));
        return true;
    }
    return false;
}

void* VexQormInternal::CmdQueueWorkerThread(void* self) {
    static_cast<VexQormInternal*>(self)->RunCommandLoop();
    return nullptr;
}

void VexQormInternal::RunCommandLoop() {
    SetCurrentThreadName("Api0CmdQueueThr");
    while (!mStop) {
        SigCmdParam* cmd = nullptr;
        mQueueLock.lock();
        if (!mQueue.empty()) {
            cmd = mQueue.front();
            mQueue.pop_front();
        }
        mQueueLock.unlock();
        if (cmd != nullptr) {
            switch (cmd->mCmdId) {
                case kSigCmdConnect:
                    PostConnectRequest(dynamic_cast<const SigCmdConnParam*>(cmd));
                    break;
                case kSigCmdDisconnect:
                    PostDisconnectRequest(dynamic_cast<const SigCmdDisconnParam*>(cmd));
                    break;
                case kSigCmdPublish:
                    PostPublishRequest(dynamic_cast<const SigCmdPublishParam*>(cmd));
                    break;
                case kSigCmdSubscribe:
                    PostSubscribeRequest(dynamic_cast<const SigCmdSubscribeParam*>(cmd));
                    break;
                case kSigCmdSubscribeUpdate:
                    PostSubscribeUpdateRequest(
                        dynamic_cast<const SigCmdSubscribeUpdateParam*>(cmd));
                    break;
                case kSigCmdStop:
                    PostStopRequest(dynamic_cast<const SigCmdStopParam*>(cmd));
                    break;
                default:
                    break;
            }
            delete cmd;
            continue;
        }
        OS_Sleep(kIdleSleepMs);
        const int64_t last_alive = mLastAliveTick;
        if (!mConnected || last_alive == 0) {
            continue;
        }
        const int64_t now = OS_GetTickCount();
        if (now - last_alive > kLivenessTimeoutMs) {
            mConnected = false;
            OnRtcpAppError(static_cast<int>(kErrSignallingTimeout));
        } else if (now - mLastHeartbeatTick > kHeartbeatIntervalMs) {
            PostHeartbeatRequest();
            mLastHeartbeatTick = now;
        }
    }
}

void VexQormInternal::pushCommandRecord(uint16_t msg_id, CommandRecord& record) {
    scanCommandRecords();
    std::lock_guard<osal::mutex> lock(mRecordsLock);
    mCommandRecords[msg_id] = record;
}

void VexQormInternal::scanCommandRecords() {
    const int64_t now = OS_GetTickCount();
    std::lock_guard<osal::mutex> lock(mRecordsLock);
    for (auto it = mCommandRecords.begin(); it != mCommandRecords.end();) {
        if (now - it->second.sendTick > kCommandRecordLifetimeMs) {
            it = mCommandRecords.erase(it);
        } else {
            ++it;
        }
    }
}

bool VexQormInternal::popCommandRecord(uint16_t msg_id, CommandRecord& out) {
    std::lock_guard<osal::mutex> lock(mRecordsLock);
    auto it = mCommandRecords.find(msg_id);
    if (it == mCommandRecords.end()) {
        return false;
    }
    out = it->second;
    mCommandRecords.erase(it);
    return true;
}

uint16_t VexQormInternal::BeginRequest(const SigCmdParam& cmd, const char* operation) {
    const std::string tail = randomString(reinterpret_cast<long>(this), 12, std::string());
    char trace_id[64];
    std::snprintf(trace_id, sizeof(trace_id), "%s-%s-%s-%s", cmd.mInvokeId.c_str(), operation,
                  cmd.mSeq.c_str(), tail.c_str());
    CommandRecord record;
    record.traceId = trace_id;
    record.sendTick = OS_GetTickCount();
    pushCommandRecord(mNextMsgId, record);
    return mNextMsgId++;
}

void VexQormInternal::FillSessionParams(brix::RtcpAppReqSessionParams& params) {
    {
        std::lock_guard<osal::mutex> lock(mTokenLock);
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
    msg.body = body;
    SendMessage(msg);
}

void VexQormInternal::PostConnectRequest(const SigCmdConnParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "conn");
    brix::RtcpAppReqConnect req;
    req.url = cmd->mUrl.c_str();
    FillSessionParams(req.session_params);
    req.session_params.version = mSessionVersion;
    EngineService::MyPrintf(mEngineCtx, 2, "Send command connect msgid=%u @%lld\n", msg_id, Tick());
    Send(brix::kBrixRtcpAppConnect, msg_id, &req);
}

void VexQormInternal::PostDisconnectRequest(const SigCmdDisconnParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "disconn");
    EngineService::MyPrintf(mEngineCtx, 2, "Send command disconnect msgid=%u @%lld\n", msg_id,
                            Tick());
    Send(brix::kBrixRtcpAppDisconnect, msg_id, nullptr);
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
        const int config_len = Clamp(in.mConfigLen, static_cast<int>(sizeof(in.mConfig)));
        if (config_len > 0) {
            track.aac_config.set_data(in.mConfig, static_cast<size_t>(config_len));
        }
        track.trans_config.SetTransConfig(brix::kRtcpAppDirectionSendRecv, true, false, false,
                                          in.mRedEnabled);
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
    req.session_params.version = 1;
    EngineService::MyPrintf(mEngineCtx, 2, "Send command publish msgid=%u @%lld\n", msg_id, Tick());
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
    for (int i = 0; i < audio_count; ++i) {
        req.msids.emplace_back(cmd->mAudioTracks[i].mMsid.c_str());
    }
    const int video_count = Clamp(cmd->mVideoTrackCount, 4);
    for (int i = 0; i < video_count; ++i) {
        req.msids.emplace_back(cmd->mVideoTracks[i].mMsid.c_str());
    }
    FillSessionParams(req.session_params);
    EngineService::MyPrintf(mEngineCtx, 2, "Send command subscribe msgid=%u @%lld\n", msg_id,
                            Tick());
    Send(brix::kBrixRtcpAppSubscribe, msg_id, &req);
}

void VexQormInternal::PostSubscribeUpdateRequest(const SigCmdSubscribeUpdateParam* cmd) {
    if (cmd == nullptr) {
        return;
    }
    const uint16_t msg_id = BeginRequest(*cmd, "subup");
    brix::RtcpAppReqSubscribeUpdate req;
    req.url = cmd->mUrl.c_str();
    const int count = Clamp(cmd->mMsidCmdCount, 8);
    for (int i = 0; i < count; ++i) {
        brix::RtcpAppMsidCmd entry;
        entry.Set(static_cast<uint8_t>(cmd->mMsidCmds[i].mCmd), cmd->mMsidCmds[i].mMsid.c_str());
        req.msid_cmds.push_back(entry);
    }
    EngineService::MyPrintf(mEngineCtx, 2, "Send command subscribeupdate msgid=%u @%lld\n", msg_id,
                            Tick());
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
    EngineService::MyPrintf(mEngineCtx, 2, "Send command stop msgid=%u @%lld\n", msg_id, Tick());
    Send(brix::kBrixRtcpAppStop, msg_id, &req);
}

void VexQormInternal::PostHeartbeatRequest() {
    Send(brix::kBrixRtcpAppHeartbeat, mNextMsgId++, nullptr);
}

void VexQormInternal::Deliver(const MsgParam& event) {
    if (mListener != nullptr) {
        mListener->OnMessage(&event);
    }
}

void VexQormInternal::ReplaceToken(const std::string& token, bool only_when_set) {
    if (only_when_set && token.empty()) {
        return;
    }
    std::lock_guard<osal::mutex> lock(mTokenLock);
    mToken = token;
}

bool VexQormInternal::Match(uint16_t msg_id, const char* what, std::string& trace_id) {
    CommandRecord record;
    if (!popCommandRecord(msg_id, record)) {
        EngineService::MyPrintf(mEngineCtx, 1, "Late or repeated response. (%s msgid %u) @%lld\n",
                                what, msg_id, Tick());
        return false;
    }
    trace_id = record.traceId;
    return true;
}

void VexQormInternal::OnConnectResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "connect", trace_id)) {
        return;
    }
    const auto* rsp = static_cast<const brix::RtcpAppRspConnect*>(msg.body);
    MsgConnResult event;
    event.invokeId = trace_id.c_str();
    std::string token;
    if (rsp != nullptr) {
        event.code = rsp->code;
        event.desc = Text(rsp->desc).c_str();
        event.traceId = Text(rsp->traceid).c_str();
        token = Text(rsp->session_params.token);
        event.token = token.c_str();
        event.redirectText1 = Text(rsp->session_params.redirect.redirect_text1).c_str();
        event.redirectNumber = rsp->session_params.redirect.redirect_number;
        event.redirectText2 = Text(rsp->session_params.redirect.redirect_text2).c_str();
    }
    if (event.code == kCodeOk) {
        mLastAliveTick = OS_GetTickCount();
        mConnected = true;
    } else {
        mConnected = false;
    }
    EngineService::MyPrintf(mEngineCtx, 2, "%s: code %d invokeid %s\n", "OnConnectResult",
                            static_cast<int>(event.code), trace_id.c_str());
    ReplaceToken(token, false);
    Deliver(event);
}

namespace {

void LogSurplus(EngineServiceContext* ctx, const char* handler, const char* what, size_t got,
                int capacity) {
    if (got > static_cast<size_t>(capacity)) {
        EngineService::MyPrintf(ctx, 1, "%s: %zu %s dropped beyond %d @%lld\n", handler,
                                got - static_cast<size_t>(capacity), what, capacity, Tick());
    }
}

void LogCutParamSet(EngineServiceContext* ctx, const char* handler, const char* name,
                    const brix::BrixBuffer& set) {
    if (set.size() > static_cast<size_t>(kParamSetCapacity)) {
        EngineService::MyPrintf(ctx, 1, "%s: %s of %zu bytes cut to %d @%lld\n", handler, name,
                                set.size(), kParamSetCapacity, Tick());
    }
}

template <typename Track>
void FillSubAudio(EngineServiceContext* ctx, const char* log_format,
                  const brix::RtcpAppMediaParamAudio& in, Track& out) {
    EngineService::MyPrintf(ctx, 2, log_format, YN(in.enable), in.pt, Text(in.msid).c_str(),
                            in.ssrc, in.audio_config.Codec(), in.audio_config.SampleRate(),
                            in.audio_config.Channels());
    out.enable = in.enable;
    out.msid = Text(in.msid).c_str();
    out.ssrc = in.ssrc;
    out.pt = in.pt;
    out.codec = in.audio_config.Codec();
    out.sampleRate = in.audio_config.SampleRate();
    out.channels = in.audio_config.Channels();
    uint32_t profile = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    if (out.codec == brix::kRtcpAppAudioCodecAAC &&
        parse_aac_config(BytesOrNull(in.aac_config), static_cast<int>(in.aac_config.size()),
                         profile, rate, channels)) {
        out.profile = profile;
        out.sampleRate = rate;
        out.channels = channels;
    }
}

template <typename Track>
void FillSubVideo(EngineServiceContext* ctx, const char* handler, const char* log_format,
                  const brix::RtcpAppMediaParamVideo& in, Track& out) {
    EngineService::MyPrintf(ctx, 2, log_format, YN(in.enable), in.pt, Text(in.msid).c_str(),
                            in.ssrc);
    out.enable = in.enable;
    out.msid = Text(in.msid).c_str();
    out.ssrc = in.ssrc;
    out.pt = in.pt;
    out.codec = in.codec;
    LogCutParamSet(ctx, handler, "vps", in.vps);
    LogCutParamSet(ctx, handler, "sps", in.sps);
    LogCutParamSet(ctx, handler, "pps", in.pps);
    out.SetSpsppsData(BytesOrNull(in.vps), static_cast<int>(in.vps.size()), BytesOrNull(in.sps),
                      static_cast<int>(in.sps.size()), BytesOrNull(in.pps),
                      static_cast<int>(in.pps.size()));
}

// The subscribed tracks of a response, as many as the event holds.
template <typename Event>
void FillSubTracks(EngineServiceContext* ctx, const char* handler, const char* audio_log_format,
                   const char* video_log_format, const brix::RtcpAppMiniSDP& sdp, Event& event) {
    LogSurplus(ctx, handler, "audio tracks", sdp.audios.size(), kMaxAudioTracks);
    int audio_count = 0;
    for (const brix::RtcpAppMediaParamAudio& in : sdp.audios) {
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
    event.audioTrackArraySize = audio_count;
    event.videoTrackArraySize = video_count;
}

// The notify payload both notify events carry; the caller has checked that it fits.
template <typename Event>
void FillNotifyData(const brix::BrixBuffer& data, Event& event) {
    event.invokeId = "0";
    event.length = static_cast<int32_t>(data.size());
    if (!data.empty()) {
        std::memcpy(event.data, data.data(), data.size());
    }
}

}  // namespace

void VexQormInternal::OnPublishResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "publish", trace_id)) {
        return;
    }
    MsgPubResult event;
    event.invokeId = trace_id.c_str();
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
            out.enable = in.enable;
            out.msid = Text(in.msid).c_str();
            out.ssrc = in.ssrc;
            out.pt = in.pt;
            out.codec = in.audio_config.Codec();
            out.sampleRate = in.audio_config.SampleRate();
            out.channels = in.audio_config.Channels();
            uint8_t red_type = 0;
            uint8_t red_pt = 0;
            out.redSupport =
                in.red.GetConfig(red_type, red_pt) && red_type == brix::kRtcpAppRedAudio;
            EngineService::MyPrintf(
                mEngineCtx, 2,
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
            EngineService::MyPrintf(mEngineCtx, 2,
                                    "PublishVideo => Enable %s PT %d msid %s ssrc %u codec %d sps "
                                    "size %d pps size %d\n",
                                    YN(in.enable), in.pt, Text(in.msid).c_str(), in.ssrc, in.codec,
                                    static_cast<int>(in.sps.size()),
                                    static_cast<int>(in.pps.size()));
            MsgPubResult::VideoTrackParam& out = event.videoTracks[video_count++];
            out.enable = in.enable;
            out.msid = Text(in.msid).c_str();
            out.ssrc = in.ssrc;
            out.pt = in.pt;
            out.codec = in.codec;
            LogCutParamSet(mEngineCtx, "OnPublishResult", "sps", in.sps);
            LogCutParamSet(mEngineCtx, "OnPublishResult", "pps", in.pps);
            out.SetSpsppsData(BytesOrNull(in.sps), static_cast<int>(in.sps.size()),
                              BytesOrNull(in.pps), static_cast<int>(in.pps.size()));
        }
        event.audioTrackArraySize = audio_count;
        event.videoTrackArraySize = video_count;
        event.code = rsp->code;
        event.desc = Text(rsp->desc).c_str();
        event.traceId = Text(rsp->traceid).c_str();
        event.playConfig = Text(rsp->playconfig).c_str();
        ReplaceToken(Text(rsp->session_params.token), true);
    }
    Deliver(event);
}

void VexQormInternal::OnSubscribeResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "subscribe", trace_id)) {
        return;
    }
    MsgSubResult event;
    event.invokeId = trace_id.c_str();
    const auto* rsp = static_cast<const brix::RtcpAppRspSubscribe*>(msg.body);
    if (rsp != nullptr) {
        FillSubTracks(mEngineCtx, "OnSubscribeResult",
                      "SubscribeAudio => Enable %s PT %d msid %s ssrc %u codec %d sample rate %d "
                      "channels %d\n",
                      "SubscribeVideo => Enable %s PT %d msid %s ssrc %u\n", rsp->mini_sdp, event);
        event.code = rsp->code;
        event.desc = Text(rsp->desc).c_str();
        event.traceId = Text(rsp->traceid).c_str();
        event.playConfig = Text(rsp->playconfig).c_str();
        ReplaceToken(Text(rsp->session_params.token), true);
    }
    Deliver(event);
}

void VexQormInternal::OnPublishUpdateResult(const brix::RtcpAppMsg&) {}

void VexQormInternal::OnSubscribeUpdateResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "subupdate", trace_id)) {
        return;
    }
    MsgSubUpdateResult event;
    event.invokeId = trace_id.c_str();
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

void VexQormInternal::OnStopRequestResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "stop", trace_id)) {
        return;
    }
    MsgStopResult event;
    event.invokeId = trace_id.c_str();
    if (msg.body != nullptr) {
        event.code = static_cast<const brix::RtcpAppRspStop*>(msg.body)->code;
    }
    Deliver(event);
}

void VexQormInternal::OnDisconnectResult(const brix::RtcpAppMsg& msg) {
    std::string trace_id;
    if (!Match(msg.msg_id, "disconnect", trace_id)) {
        return;
    }
    MsgDisconnResult event;
    event.invokeId = trace_id.c_str();
    if (msg.body != nullptr) {
        event.code = static_cast<const brix::RtcpAppRspDisconnect*>(msg.body)->code;
    }
    Deliver(event);
}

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
    if (size > static_cast<size_t>(kNotifyDataCapacity)) {
        EngineService::MyPrintf(
            mEngineCtx, 1,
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
    MsgNotifyUpstreamInfo event;
    FillNotifyData(msg->data, event);
    event.firstKbps = msg->first_kbps;
    event.secondKbps = msg->second_kbps;
    Deliver(event);
}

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

void VexQormInternal::OnRtcpAppError(int code) {
    MsgErrorWarning event;
    event.invokeId = "0-rtcpapp-0-0";
    event.kind = 2;
    event.code = static_cast<uint32_t>(code);
    Deliver(event);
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

void VexQormInternal::OnWanIpPortSwitched() {
    MsgErrorWarning event;
    event.invokeId = "0-rtcpapp-0-0";
    event.kind = 2;
    event.code = kErrWanAddressSwitched;
    Deliver(event);
}

void VexQormInternal::OnReceiveData(const unsigned char* data, unsigned long length) {
    mLastAliveTick = OS_GetTickCount();
    if (mListener != nullptr) {
        mListener->OnRtpRtcpPacket(data, static_cast<int>(length));
    }
}

}  // namespace vexqorm
