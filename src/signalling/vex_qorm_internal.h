#pragma once

// The signalling client core: SFU address choice, the command queue and its thread,
// heartbeat and liveness, request building and the handling of responses and server requests.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "osal/osal.h"
#include "osal/wake_event.h"
#include "signalling/commands.h"
#include "signalling/events.h"
#include "signalling/settings.h"
#include "signalling/signalling_rtcp_app.h"

namespace vexqorm {

// The engine clock as the client's log lines print it.
inline long long LogTick() { return static_cast<long long>(OS_GetTickCount()); }

class VexQormInternal : public SignallingRtcpApp {
public:
    static constexpr size_t kMaxQueuedCommands = 100;
    static constexpr int kIdleSleepMs = 40;
    static constexpr int64_t kHeartbeatIntervalMs = 1000;
    static constexpr int64_t kLivenessTimeoutMs = 4000;
    static constexpr int64_t kCommandRecordLifetimeMs = 4000;
    static constexpr int64_t kDnsLimitMs = 4000;
    static constexpr uint32_t kSessionVersion = 0x01040100;

    struct CommandRecord {
        std::string traceId;
        int64_t sendTick = 0;
    };

    VexQormInternal(EngineServiceContext* ctx, Listener* listener, SfuUrl& url);
    ~VexQormInternal() override;

    bool QueueCommand(const SigCmdParam* cmd);
    bool QueueRtpPacket(const void* data, int length);
    bool GetProperty(const char* name, char* buffer, int size);

    static bool SetFallbackAddress(const char* ip);

    void OnConnectResult(const brix::RtcpAppMsg& msg) override;
    void OnPublishResult(const brix::RtcpAppMsg& msg) override;
    void OnSubscribeResult(const brix::RtcpAppMsg& msg) override;
    void OnPublishUpdateResult(const brix::RtcpAppMsg& msg) override;
    void OnSubscribeUpdateResult(const brix::RtcpAppMsg& msg) override;
    void OnStopRequestResult(const brix::RtcpAppMsg& msg) override;
    void OnDisconnectResult(const brix::RtcpAppMsg& msg) override;
    void OnHeartbeatResult(const brix::RtcpAppMsg& msg) override;
    void OnMediaControlNotify(const brix::RtcpAppRspMediaControl* msg) override;
    void OnNetInfoNotify(const brix::RtcpAppReqNotify* msg) override;
    void OnStreamStop(std::string url, int code) override;
    void OnStreamDisconnect(std::string desc, int code) override;
    void OnRtcpAppError(int code) override;
    void onTraceIDChanged(std::string operation, std::string kind, std::string traceid) override;
    void OnWanIpPortSwitched() override;
    void OnReceiveData(const unsigned char* data, unsigned long length) override;

private:
    static void* CmdQueueWorkerThread(void* self);
    void RunCommandLoop();
    // True when the queue's first command is a disconnect that waits for the end of the idle
    // turn it was queued in, or for the destructor, whichever comes first.
    bool HoldsDisconnect(bool idle_turn) const VEX_REQUIRES(mQueueLock);
    // While connected: the liveness time-out once the server has been silent too long, else a
    // heartbeat once one is due.
    void CheckLiveness();
    // The engine tick of the next heartbeat or liveness check, WakeEvent::kNoDeadline when
    // not connected.
    int64_t NextIdleDue() const;
    void ChooseAddress(const SfuUrl& url);
    // True when the texts are a dotted IPv4 address and a port from 1 to 65535.
    bool TakeAddress(const char* ip, const char* port_text);
    void ReportUnresolved();

    void pushCommandRecord(uint16_t msg_id, CommandRecord& record);
    void scanCommandRecords();
    bool popCommandRecord(uint16_t msg_id, CommandRecord& out);
    // Trace id, command record and message id of one command request.
    uint16_t BeginRequest(const SigCmdParam& cmd, const char* operation);
    void FillSessionParams(brix::RtcpAppReqSessionParams& params);
    void Send(uint32_t sub_type, uint16_t msg_id, void* body);

    void PostConnectRequest(const SigCmdConnParam* cmd);
    void PostDisconnectRequest(const SigCmdDisconnParam* cmd);
    void PostPublishRequest(const SigCmdPublishParam* cmd);
    void PostSubscribeRequest(const SigCmdSubscribeParam* cmd);
    void PostSubscribeUpdateRequest(const SigCmdSubscribeUpdateParam* cmd);
    void PostStopRequest(const SigCmdStopParam* cmd);
    void PostHeartbeatRequest();

    void Deliver(const MsgParam& event);
    // The warning event of the RTCP APP channel with `code`.
    void DeliverRtcpAppWarning(uint32_t code);
    void ReplaceToken(const std::string& token, bool only_when_set);
    // Logs the late-response line when no record exists; else gives `event` the record's trace
    // id as its invoke id.
    bool Match(uint16_t msg_id, const char* what, MsgParam& event);
    // A response that carries only a code: the matched event with the body's code, if any.
    template <typename Event, typename Response>
    void DeliverCodeResult(const brix::RtcpAppMsg& msg, const char* what);

    std::string mToken VEX_GUARDED_BY(mTokenLock);
    osal::mutex mTokenLock;
    uint32_t mSessionVersion;
    uint16_t mNextMsgId;
    osal::mutex mQueueLock;
    std::deque<std::unique_ptr<SigCmdParam>> mQueue VEX_GUARDED_BY(mQueueLock);
    uint32_t mSeq VEX_GUARDED_BY(mQueueLock);
    std::atomic<bool> mStop;
    // Set once the destructor has removed the response handlers: a disconnect queued before
    // then may leave at once, as its response can no longer be handled.
    std::atomic<bool> mHandlersGone;
    // Wakes the command thread for a queued command, a new connection or a stop.
    osal::WakeEvent mCmdWake;
    osal::thread mCmdThread;
    Listener* mListener;
    std::map<uint16_t, CommandRecord> mCommandRecords VEX_GUARDED_BY(mRecordsLock);
    osal::mutex mRecordsLock;
    std::atomic<int64_t> mLastAliveTick;
    int64_t mLastHeartbeatTick;
    std::atomic<bool> mConnected;
    EngineServiceContext* mEngineCtx;
};

}  // namespace vexqorm
