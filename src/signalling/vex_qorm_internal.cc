#include "signalling/vex_qorm_internal.h"

// Address choice, the command queue and its thread, and the records that match responses to
// the requests that asked for them. Requests are built in vex_qorm_internal_requests.cc; responses
// and server requests are handled in vex_qorm_internal_responses.cc.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text_utils.h"
#include "signalling/dns_resolver.h"
#include "signalling/util/os_glue.h"

namespace vexqorm {

namespace {

constexpr int kDefaultSfuPort = 1106;
constexpr int kFallbackSfuPort = 20003;

// The process-wide fallback SFU address, set by the host and read by every new client.
struct FallbackAddress {
    osal::mutex lock;
    std::string address VEX_GUARDED_BY(lock);
};

FallbackAddress& Fallback() {
    static FallbackAddress fallback;
    return fallback;
}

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

}  // namespace

bool VexQormInternal::SetFallbackAddress(const char* ip) {
    FallbackAddress& fallback = Fallback();
    osal::lock_guard<osal::mutex> g(fallback.lock);
    if (ip == nullptr || ip[0] == '\0') {
        fallback.address.clear();
        return true;
    }
    if (!IsDottedIpv4(ip)) {
        return false;
    }
    fallback.address = ip;
    return true;
}

VexQormInternal::VexQormInternal(EngineServiceContext* ctx, Listener* listener, SfuUrl& url)
    : SignallingRtcpApp(ctx),
      mSessionVersion(kSessionVersion),
      mNextMsgId(100),
      mSeq(0),
      mStop(false),
      mHandlersGone(false),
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
    mHandlersGone = true;
    mCmdWake.Notify();
    const int64_t start = OS_GetTickCount();
    while (true) {
        size_t waiting = 0;
        {
            osal::lock_guard<osal::mutex> g(mQueueLock);
            waiting = mQueue.size();
        }
        if (waiting == 0) {
            break;
        }
        if (OS_GetTickCount() - start > 100) {
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                                    "VexQormInternal throw %d msg", static_cast<int>(waiting));
            break;
        }
        OS_Sleep(10);
    }
    mStop = true;
    mCmdWake.Notify();
    mCmdThread.join();
    DestorySocket();
    osal::lock_guard<osal::mutex> g(mQueueLock);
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
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                                    "Force the use of the specified ip %s port %d @%lld\n",
                                    mServerIp.c_str(), mServerPort, LogTick());
        } else {
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogError,
                                    "Refused the explicit sfu ip %s port %s @%lld\n",
                                    url.mIp.c_str(), url.mPort.c_str(), LogTick());
            ReportUnresolved();
        }
    }
    if (!chosen && env_ip != nullptr && env_port != nullptr) {
        chosen = TakeAddress(env_ip, env_port);
        if (chosen) {
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogWarning,
                                    "SFUIP/SFUPORT override the sfu: %s:%d @%lld\n",
                                    mServerIp.c_str(), mServerPort, LogTick());
        } else {
            EngineService::MyPrintf(mEngineCtx, EngineService::kLogError,
                                    "Refused SFUIP %s SFUPORT %s @%lld\n", env_ip, env_port,
                                    LogTick());
            ReportUnresolved();
        }
    }
    if (!chosen) {
        const char* start = trimLeft(url.mUrl.c_str());
        const char* end = skipNonEmptyChars(start);
        const std::string host(start, static_cast<size_t>(end - start));
        EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo,
                                "Dns request for url %s ... @%lld\n", UrlWithoutQuery(host).c_str(),
                                LogTick());
        char ip[32] = {};
        const int result = DnsResolver::GetIP(host.c_str(), ip, sizeof(ip), kDnsLimitMs);
        EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo, "Dns return %d @%lld\n",
                                result, LogTick());
        if (result == 0) {
            mServerIp = ip;
            mServerPort = kDefaultSfuPort;
            chosen = true;
        } else {
            ReportUnresolved();
            std::string fallback;
            {
                FallbackAddress& shared = Fallback();
                osal::lock_guard<osal::mutex> g(shared.lock);
                fallback = shared.address;
            }
            if (fallback.empty()) {
                EngineService::MyPrintf(mEngineCtx, EngineService::kLogError,
                                        "No fallback sfu address is set, nothing is sent @%lld\n",
                                        LogTick());
            } else {
                mServerIp = fallback;
                mServerPort = kFallbackSfuPort;
                chosen = true;
            }
        }
    }
    if (chosen) {
        EngineService::MyPrintf(mEngineCtx, EngineService::kLogInfo, "sfu %s:%d\n",
                                mServerIp.c_str(), mServerPort);
        PublishServerAddress();
    }
}

bool VexQormInternal::QueueCommand(const SigCmdParam* cmd) {
    if (cmd == nullptr) {
        return false;
    }
    osal::lock_guard<osal::mutex> lock(mQueueLock);
    if (mQueue.size() >= kMaxQueuedCommands) {
        return false;
    }
    std::unique_ptr<SigCmdParam> copy(cmd->Duplicate());
    char seq[16];
    std::snprintf(seq, sizeof(seq), "%u", mSeq);
    copy->mSeq = seq;
    ++mSeq;
    mQueue.push_back(std::move(copy));
    mCmdWake.Notify();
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
    // An idle turn begins when the queue is found empty and runs its checks no sooner than
    // kIdleSleepMs later, as a turn always did, but not before one of them falls due.
    bool idle_turn = false;
    int64_t idle_start = 0;
    while (!mStop) {
        std::unique_ptr<SigCmdParam> owned;
        bool holding = false;
        {
            osal::lock_guard<osal::mutex> g(mQueueLock);
            holding = HoldsDisconnect(idle_turn);
            if (!mQueue.empty() && !holding) {
                owned = std::move(mQueue.front());
                mQueue.pop_front();
            }
        }
        if (owned) {
            // A queue that never runs dry must not hold off the heartbeat or the time-out: a
            // host that queues a command on each line the send logs would keep it busy.
            if (OS_GetTickCount() >= NextIdleDue()) {
                CheckLiveness();
            }
            const SigCmdParam* cmd = owned.get();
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
            continue;
        }
        if (!idle_turn) {
            idle_turn = true;
            idle_start = OS_GetTickCount();
        }
        int64_t check_at = std::max(idle_start + kIdleSleepMs, NextIdleDue());
        if (holding) {
            // The turn ends when a polling turn would have, and the disconnect goes after its
            // checks, as it did when the thread slept a whole turn.
            check_at = idle_start + kIdleSleepMs;
        }
        // A command, a new connection or a stop wakes the thread sooner; the checks of a turn
        // that has come due still go before the command that woke it.
        if (mCmdWake.WaitUntil(check_at) && OS_GetTickCount() < check_at) {
            continue;
        }
        idle_turn = false;
        CheckLiveness();
    }
}

void VexQormInternal::CheckLiveness() {
    const int64_t last_alive = mLastAliveTick;
    if (!mConnected || last_alive == 0) {
        return;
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

bool VexQormInternal::HoldsDisconnect(bool idle_turn) const {
    // The client's destroy follows a disconnect at once and removes the response handlers
    // first. Sent at once instead, the response could come back before that and be handled:
    // its state change and key clearing would then reach a connection being reloaded.
    return idle_turn && !mHandlersGone && !mQueue.empty() &&
           mQueue.front()->mCmdId == kSigCmdDisconnect;
}

int64_t VexQormInternal::NextIdleDue() const {
    const int64_t last_alive = mLastAliveTick;
    if (!mConnected || last_alive == 0) {
        return osal::WakeEvent::kNoDeadline;
    }
    // The checks fire once more than the limit has passed, on the millisecond clock.
    return std::min(last_alive + kLivenessTimeoutMs, mLastHeartbeatTick + kHeartbeatIntervalMs) + 1;
}

void VexQormInternal::pushCommandRecord(uint16_t msg_id, CommandRecord& record) {
    scanCommandRecords();
    osal::lock_guard<osal::mutex> lock(mRecordsLock);
    mCommandRecords[msg_id] = record;
}

void VexQormInternal::scanCommandRecords() {
    const int64_t now = OS_GetTickCount();
    osal::lock_guard<osal::mutex> lock(mRecordsLock);
    for (auto it = mCommandRecords.begin(); it != mCommandRecords.end();) {
        if (now - it->second.sendTick > kCommandRecordLifetimeMs) {
            it = mCommandRecords.erase(it);
        } else {
            ++it;
        }
    }
}

bool VexQormInternal::popCommandRecord(uint16_t msg_id, CommandRecord& out) {
    osal::lock_guard<osal::mutex> lock(mRecordsLock);
    auto it = mCommandRecords.find(msg_id);
    if (it == mCommandRecords.end()) {
        return false;
    }
    out = it->second;
    mCommandRecords.erase(it);
    return true;
}

}  // namespace vexqorm
