#pragma once

// The connection's single contact with the signalling client: owns the client between start
// and stop, keeps the connection state machine and routes events and media to participants.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/engine_service.h"
#include "osal/osal.h"
#include "osal/wake_event.h"
#include "signalling/commands.h"
#include "signalling/events.h"
#include "signalling/vex_qorm.h"

namespace vexqorm {

struct CdnListener {
    Listener* mListener;
    int32_t mUid;
    std::string mUrl;
};

// Whether a datagram is RTCP: version 2 and a packet type of 192, 195 or 200 to 207.
bool IsRtcp(const unsigned char* data, int len);

// A datagram kept until a filter claims its SSRC.
class ReceiveCdnData {
public:
    ReceiveCdnData(const unsigned char* data, int len, uint32_t ssrc);

    std::vector<unsigned char> mData;
    uint32_t mSsrc;
};

class QormTransport : public Listener {
public:
    // Transitions: the table above HandleConnResult in qorm_transport.cc.
    enum ConnState : uint32_t {
        kConnIdle = 0,
        kConnConnecting = 1,
        kConnConnected = 2,
        kConnDisconnecting = 3,
        kConnRetry = 4,
        kConnFailed = 5,
        kConnGot601 = 6,
    };
    // State changes kept for the engine context, which takes one per turn; beyond this the
    // oldest is dropped (the newest states are the ones it acts on).
    static constexpr size_t kMaxConnStateChanges = 64;

    explicit QormTransport(EngineServiceContext* ctx);
    virtual ~QormTransport();
    QormTransport(const QormTransport&) = delete;
    QormTransport& operator=(const QormTransport&) = delete;

    void OnMessage(const MsgParam* msg) override;
    void OnRtpRtcpPacket(const unsigned char* data, int len) override;

    // The client with the client lock held, or null (lock released) when none exists. The lock
    // is held only for a non-null result, which the analysis cannot express: not checked.
    VexQorm* Lock() VEX_NO_THREAD_SAFETY_ANALYSIS;
    // The same for the client of one session, numbered as Session() gave it: null also once
    // StopTransport has removed that client, whatever client a later start has made since.
    VexQorm* Lock(uint32_t session) VEX_NO_THREAD_SAFETY_ANALYSIS;
    // Releases the lock taken by a Lock that returned this client; null does nothing.
    void Unlock(VexQorm* client) VEX_NO_THREAD_SAFETY_ANALYSIS;
    // The session a sender made now belongs to: how many clients StopTransport has removed.
    uint32_t Session() const { return mSession.load(); }

    void StartTransport(const char* url, const char* ip, const char* port);
    void StopTransport();

    void RegisterReceiver(uint32_t uid, std::string url, Listener* listener);
    // Removes the uid's registration and its SSRC filter unless another listener holds the uid:
    // a participant replaced under its uid (a new publisher, uid 1, registered before the old
    // one's destructor ran) leaves its successor registered.
    void DeregisterReceiver(uint32_t uid, const Listener* listener);
    // An empty list removes the uid's filter. With an owner, nothing changes unless the owner
    // holds the uid's registration, so a replaced participant cannot touch its successor's.
    void SetSsrcFilter(uint32_t uid, const uint32_t* ssrcs, int count,
                       const Listener* owner = nullptr);

    bool RetrieveConnStateChangeMsg(uint32_t& state);
    // Whether a state change waits to be retrieved.
    bool HasConnStateChange() VEX_EXCLUDES(mStateQueueMutex);
    bool NeedReconnect(bool& reconnect);
    void ProcessConnect601();

    uint32_t GetConnState() const;
    uint64_t GetTotalPackeRx() const;
    // Connected, with no re-sent connect waiting for its answer: no connect time-out can fall
    // due.
    bool IsSettled() const { return mConnState == kConnConnected && !mResendPending; }

    // The connection's command worker sleeps on it while the session is settled. A state
    // change wakes it, and so does whatever else can make it act: a participant added or
    // removed, a subscribed stream turning broken (WakeStateWaiter).
    void SetStateWaiter(osal::WakeEvent* waiter) { mStateWaiter = waiter; }
    void WakeStateWaiter();

private:
    void PushConnStateChangeMsg(uint32_t state) VEX_EXCLUDES(mStateQueueMutex);
    // State 1 with its start time, a re-send no longer pending.
    void MarkConnecting() VEX_EXCLUDES(mStateQueueMutex);
    void PostMessage(uint32_t code, const char* desc);
    void HandleConnResult(const MsgConnResult* msg);
    void HandleTransportWide(const MsgParam* msg);
    void HandleErrorWarning(const MsgErrorWarning* event);
    void HandleKeyInfo(const MsgNotifyKeyInfo* event);
    void HandleTraceIdChanged(const MsgTraceIDChanged* event);
    // Hands the stop to the first listener registered for the stopped URL.
    void HandleStreamStop(const MsgOnStreamStop* event);
    void ReportFirstPacket(int64_t now);
    typedef std::list<std::pair<uint32_t, std::unique_ptr<ReceiveCdnData>>> ReplayBatch;

    // False when no filter holds the SSRC.
    bool Dispatch(uint32_t ssrc, const unsigned char* data, int len) VEX_REQUIRES(mListenerLock);
    // Listeners are used outside the lock during a replay; removing one waits for its end.
    void WaitForReplayLocked(osal::unique_lock<osal::recursive_mutex>& lock)
        VEX_REQUIRES(mListenerLock);
    Listener* FindListener(uint32_t uid) VEX_REQUIRES(mListenerLock);
    void ReplayOutsideLock(ReplayBatch& batch) VEX_EXCLUDES(mListenerLock);
    void clearCacheList() VEX_REQUIRES(mListenerLock);

    VexQorm* mClient VEX_GUARDED_BY(mClientLock);
    // Changed with mClient under the client lock; read without it, so that a sender can learn
    // its session under locks of its own that a host callback below the client lock may take.
    std::atomic<uint32_t> mSession{0};
    osal::recursive_mutex mClientLock;
    std::list<CdnListener> mListeners VEX_GUARDED_BY(mListenerLock);
    std::map<uint32_t, std::list<uint32_t>> mSsrcUserMap VEX_GUARDED_BY(mListenerLock);
    osal::recursive_mutex mListenerLock;
    EngineServiceContext* mCtx;
    std::atomic<uint64_t> mTotalPacketRx;
    std::atomic<uint32_t> mConnState;
    std::atomic<int64_t> mConnectTick;
    std::unique_ptr<SigCmdConnParam> mConnectCmd VEX_GUARDED_BY(mClientLock);
    std::list<uint32_t> mConnStateChanges VEX_GUARDED_BY(mStateQueueMutex);
    std::list<std::unique_ptr<ReceiveCdnData>> mCacheDataList VEX_GUARDED_BY(mListenerLock);
    uint32_t mCacheFilterLimit;
    int64_t mCacheStartMs VEX_GUARDED_BY(mListenerLock);
    int64_t mCacheDurationMs;
    osal::mutex mStateQueueMutex;
    std::atomic<bool> mConnectResultSeen;
    // Set by the 601 re-send until its answer arrives.
    std::atomic<bool> mResendPending;
    std::atomic<osal::WakeEvent*> mStateWaiter{nullptr};
    // While cached datagrams are replayed outside mListenerLock, newly matched ones queue
    // behind them so participants still see arrival order.
    bool mReplaying VEX_GUARDED_BY(mListenerLock);
    std::thread::id mReplayThread VEX_GUARDED_BY(mListenerLock);
    ReplayBatch mReplayBacklog VEX_GUARDED_BY(mListenerLock);
    std::condition_variable_any mReplayDone;
};

}  // namespace vexqorm
