#pragma once

// The connection's single contact with the signalling client: owns the client between start
// and stop, keeps the connection state machine and routes events and media to participants.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/engine_service.h"
#include "osal/osal.h"
#include "signalling/commands.h"
#include "signalling/events.h"
#include "signalling/vex_qorm.h"

namespace vexqorm {

struct CdnListener {
    Listener* mListener;
    int32_t mUid;
    std::string mUrl;
};

class ReceiveCdnData {
public:
    ReceiveCdnData(const unsigned char* data, int len, uint32_t ssrc);
    virtual ~ReceiveCdnData();
    ReceiveCdnData(const ReceiveCdnData&) = delete;
    ReceiveCdnData& operator=(const ReceiveCdnData&) = delete;

    unsigned char* mData;
    int32_t mLen;
    uint32_t mSsrc;
};

class QormTransport : public Listener {
public:
    enum ConnState : uint32_t {
        kConnIdle = 0,
        kConnConnecting = 1,
        kConnConnected = 2,
        kConnDisconnecting = 3,
        kConnRetry = 4,
        kConnFailed = 5,
        kConnGot601 = 6,
    };

    explicit QormTransport(EngineServiceContext* ctx);
    virtual ~QormTransport();
    QormTransport(const QormTransport&) = delete;
    QormTransport& operator=(const QormTransport&) = delete;

    void OnMessage(const MsgParam* msg) override;
    void OnRtpRtcpPacket(const unsigned char* data, int len) override;

    // The client with the client lock held, or null (lock released) when none exists.
    VexQorm* Lock();
    // Releases the lock taken by a Lock that returned this client; null does nothing.
    void Unlock(VexQorm* client);

    void StartTransport(const char* url, const char* ip, const char* port);
    void StopTransport();

    void RegisterReceiver(uint32_t uid, std::string url, Listener* listener);
    void DeregisterReceiver(uint32_t uid);
    void SetSsrcFilter(uint32_t uid, const uint32_t* ssrcs, int count);

    bool RetrieveConnStateChangeMsg(uint32_t& state);
    bool NeedReconnect(bool& reconnect);
    void ProcessConnect601();

    uint32_t GetConnState() const;
    uint64_t GetTotalPackeRx() const;

private:
    void PushConnStateChangeMsg(uint32_t state);
    void PostMessage(uint32_t code, const char* desc);
    void HandleConnResult(const MsgConnResult* msg);
    void HandleTransportWide(const MsgParam* msg);
    void ReportFirstPacket(int64_t now);
    // Caller holds mListenerLock. False when no filter holds the SSRC.
    bool Dispatch(uint32_t ssrc, const unsigned char* data, int len);
    // Listeners are used outside the lock during a replay; removing one waits for its end.
    void WaitForReplayLocked(std::unique_lock<osal::recursive_mutex>& lock);
    Listener* FindListener(uint32_t uid);
    void ReplayOutsideLock(std::list<std::pair<uint32_t, ReceiveCdnData*>>& batch);
    void clearCacheList();

    VexQorm* mClient;
    osal::recursive_mutex mClientLock;
    std::list<CdnListener> mListeners;
    std::map<uint32_t, std::list<uint32_t>> mSsrcUserMap;
    osal::recursive_mutex mListenerLock;
    EngineServiceContext* mCtx;
    std::atomic<uint64_t> mTotalPacketRx;
    std::atomic<uint32_t> mConnState;
    std::atomic<int64_t> mConnectTick;
    SigCmdConnParam* mConnectCmd;
    std::list<uint32_t> mConnStateChanges;
    std::list<ReceiveCdnData*> mCacheDataList;
    uint32_t mCacheFilterLimit;
    int64_t mCacheStartMs;
    int64_t mCacheDurationMs;
    osal::mutex mStateQueueMutex;
    std::atomic<bool> mConnectResultSeen;
    // Set by the 601 re-send until its answer arrives.
    std::atomic<bool> mResendPending;
    // While cached datagrams are replayed outside mListenerLock, newly matched ones queue
    // behind them so participants still see arrival order.
    bool mReplaying;
    std::thread::id mReplayThread;
    std::list<std::pair<uint32_t, ReceiveCdnData*>> mReplayBacklog;
    std::condition_variable_any mReplayDone;
};

}  // namespace vexqorm
