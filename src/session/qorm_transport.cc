/*
 * Carries a media session over one client. Datagrams are routed by SSRC to the listener whose
 * filter names it, and messages by the uid in their invoke id, with uid 0 meaning the connection
 * itself. Datagrams that arrive before a filter is installed wait in a short cache, and
 * SetSsrcFilter replays the matching ones in order outside the listener lock. Connection changes
 * are queued for another context, which polls them and NeedReconnect. mClientLock guards the
 * client pointer, mListenerLock the listeners, filters, cache and replay state, and
 * mStateQueueMutex the queue of changes.
 */
#include "session/qorm_transport.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/engine_messages.h"
#include "base/store_handle.h"
#include "base/text_utils.h"
#include "session/aes_key_manager.h"

namespace vexqorm {

namespace {

constexpr int64_t kConnectTimeoutMs = 4000;
constexpr uint32_t kConnCodeOk = 200;
constexpr uint32_t kConnCodeResend = 601;
// The answer that carries no code: HandleConnResult notes that a result came and leaves the
// connection state alone.
constexpr uint32_t kConnCodeNone = 0xFFFFFFFF;

// Builds the value from network byte order. The casts come before the shifts because a byte of
// 0x80 or more, promoted to a signed int, would overflow when shifted by 24. Bytes 00 00 04 D2
// give 1234.
uint32_t ReadBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// False for RTCP types that carry no SSRC a participant can be found by.
bool ExtractSsrc(const unsigned char* data, int len, uint32_t& ssrc) {
    // The reads below reach byte 11, so the caller must have checked for at least 12 bytes, as
    // OnRtpRtcpPacket does. An RTP header holds its SSRC in bytes 8 to 11.
    if (!IsRtcp(data, len)) {
        ssrc = ReadBe32(data + 8);
        return true;
    }
    switch (data[1]) {
        // Sender reports (200) and extended reports (207) name their sender right after the 4-byte
        // common header, and that sender is the stream to look up.
        case 200:
        case 207:
            ssrc = ReadBe32(data + 4);
            return true;
        // Feedback packets hold the sender's SSRC at byte 4 and the media source at byte 8. The
        // second is used, since it names the stream the feedback is about.
        case 205:
        case 206:
            ssrc = ReadBe32(data + 8);
            return true;
        default:
            return false;
    }
}

// The hexadecimal uid before the first "-" of an invoke id.
bool ParseInvokeUid(const char* text, uint32_t& uid) {
    // strtoull would skip leading spaces and accept a sign, so "-1" would wrap to a huge number.
    // Requiring a hexadecimal digit first refuses both. The cast keeps a negative char out of
    // isxdigit, which is undefined for it.
    if (text == nullptr || !std::isxdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good id.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 16);
    // The number must fit 32 bits and end at the end of the text or at a "-". "1f-3" gives 31,
    // "1g" is refused for its tail and "100000000" for its size. On refusal uid is left as it was.
    if (errno == ERANGE || value > 0xFFFFFFFFull || (*end != '\0' && *end != '-')) {
        return false;
    }
    uid = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

// Tells RTCP from RTP on a shared port by the version bits and the second byte. In RTP that byte
// is the marker bit and the payload type, so a marked packet of payload type 72 reads as 128 + 72
// = 200 and counts as RTCP. Payload types 64, 67 and 72 to 79 clash in this way.
bool IsRtcp(const unsigned char* data, int len) {
    if (data == nullptr || len < 4 || (data[0] >> 6) != 2) {
        return false;
    }
    const int pt = data[1];
    return pt == 192 || pt == 195 || (pt >= 200 && pt <= 207);
}

// Copies the bytes, so a cached or queued datagram does not depend on the receive buffer after the
// callback returns.
ReceiveCdnData::ReceiveCdnData(const unsigned char* data, int len, uint32_t ssrc)
    : mData(data, data + len), mSsrc(ssrc) {}

// A filter limit of 1 means that datagrams are cached just while no filter is installed, and the
// 500 ms bound how long the cache accepts them.
QormTransport::QormTransport(EngineServiceContext* ctx)
    : mClient(nullptr),
      mCtx(ctx),
      mTotalPacketRx(0),
      mConnState(kConnIdle),
      mConnectTick(0),
      mCacheFilterLimit(1),
      mCacheStartMs(0),
      mCacheDurationMs(500),
      mConnectResultSeen(false),
      mResendPending(false),
      mReplaying(false) {}

QormTransport::~QormTransport() {
    bool running = false;
    {
        // The lock ends with this block. StopTransport destroys the client outside mClientLock,
        // and holding the recursive lock here would keep it held through that.
        osal::lock_guard<osal::recursive_mutex> g(mClientLock);
        running = mClient != nullptr;
    }
    if (running) {
        printf("ASSERT FAIL %s:%d\n", "~QormTransport", 132);
        // The client's threads call back into this object until it is destroyed.
        StopTransport();
    }
    osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
    clearCacheList();
}

// On success the lock stays held, and the same thread must hand the pointer back to Unlock. On
// null the lock has already been released, so there is nothing to undo.
VexQorm* QormTransport::Lock() {
    mClientLock.lock();
    if (mClient == nullptr) {
        mClientLock.unlock();
        return nullptr;
    }
    return mClient;
}

// As Lock(), but also null when the session has moved on. StopTransport raises mSession under this
// lock as it takes the client away, so a caller with an old number cannot reach a client made
// later.
VexQorm* QormTransport::Lock(uint32_t session) {
    mClientLock.lock();
    if (mClient == nullptr || mSession.load() != session) {
        mClientLock.unlock();
        return nullptr;
    }
    return mClient;
}

// Accepts the null of a failed Lock, which left no lock held, so callers can pair the two calls
// without a test.
void QormTransport::Unlock(VexQorm* client) {
    if (client != nullptr) {
        mClientLock.unlock();
    }
}

// Stores the state before queuing it: mConnState is the newest state, the queue the history still
// to be read. A reader woken for the change therefore finds mConnState already updated.
void QormTransport::PushConnStateChangeMsg(uint32_t state) {
    mConnState = state;
    {
        osal::lock_guard<osal::mutex> g(mStateQueueMutex);
        mConnStateChanges.push_back(state);
        // The queue is bounded by dropping the oldest change, so a slow reader loses history but
        // still gets the latest states.
        if (mConnStateChanges.size() > kMaxConnStateChanges) {
            mConnStateChanges.pop_front();
        }
    }
    // Called after the queue mutex is released, so that the woken thread does not run straight
    // into it.
    WakeStateWaiter();
    EngineService::MyPrintf(mCtx, EngineService::kLogError, "Connect state changed to: %d @%lld\n",
                            state, static_cast<long long>(OS_GetTickCount()));
}

void QormTransport::WakeStateWaiter() {
    // Loaded once, so the null test and the call use the same pointer even if the waiter is
    // exchanged in between.
    if (osal::WakeEvent* waiter = mStateWaiter.load()) {
        waiter->Notify();
    }
}

void QormTransport::PostMessage(uint32_t code, const char* desc) {
    EngineService::PostEngineMessage(mCtx, code, "", 0, desc);
}

void QormTransport::MarkConnecting() {
    // A re-send left over from an earlier connect must not be timed out or refused on behalf of
    // the new one.
    mResendPending = false;
    PushConnStateChangeMsg(kConnConnecting);
    mConnectTick = OS_GetTickCount();
}

void QormTransport::StartTransport(const char* url, const char* ip, const char* port) {
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "StartTransport start @%lld\n",
                            static_cast<long long>(OS_GetTickCount()));
    {
        osal::lock_guard<osal::recursive_mutex> g(mClientLock);
        // A client that is still there is reused. The ip and port matter just when one is created;
        // the url also goes out in the connect command.
        if (mClient == nullptr) {
            SfuUrl address;
            address.mUrl = url;
            address.mIp = ip;
            address.mPort = port;
            mClient = VexQorm::Create(mCtx, this, address);
        }
        if (mClient != nullptr) {
            char sfu_ip[24] = {};
            char sfu_port[8] = {};
            mClient->GetProperty("sfu_ip", sfu_ip, sizeof(sfu_ip));
            mClient->GetProperty("sfu_port", sfu_port, sizeof(sfu_port));
            char text[64];
            snprintf(text, sizeof(text), "sfu:%s,port:%s", sfu_ip, sfu_port);
            PostMessage(kEngineMsgSfuAddress, text);

            EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                    "====> send connect .... @%lld\n",
                                    static_cast<long long>(OS_GetTickCount()));
            // The answer can come back on the client's reader before QueueCommand returns: the
            // state is connecting before the command leaves, so that the answer moves it on
            // rather than being overwritten by it.
            MarkConnecting();
            SigCmdConnParam cmd("0");
            cmd.mUrl = url;
            mClient->QueueCommand(&cmd);
            // The copy is what ProcessConnect601 sends again. It is stored after queuing but still
            // under mClientLock, which ProcessConnect601 also takes, so even a 601 that comes back
            // at once finds the copy in place.
            mConnectCmd.reset(static_cast<SigCmdConnParam*>(cmd.Duplicate()));
        } else {
            // Without a client nothing is sent, yet the state still becomes connecting.
            // NeedReconnect then times out after 4000 ms and asks for another attempt.
            MarkConnecting();
        }
    }
    {
        // Datagrams cached before this connect are dropped, so a filter set later does not replay
        // them.
        osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
        clearCacheList();
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "StartTransport done\n");
}

void QormTransport::StopTransport() {
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "StopTransport start\n");
    VexQorm* client = nullptr;
    {
        osal::lock_guard<osal::recursive_mutex> g(mClientLock);
        if (mClient != nullptr) {
            {
                // Changes not yet read are dropped, so the reader goes on from the disconnect and
                // does not act on a stale retry or failure.
                osal::lock_guard<osal::mutex> q(mStateQueueMutex);
                mConnStateChanges.clear();
            }
            PushConnStateChangeMsg(kConnDisconnecting);
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "====> send disconnect ....\n");
            SigCmdDisconnParam cmd("0");
            mClient->QueueCommand(&cmd);
            client = mClient;
            // Pointer and session change together under the lock. From here both forms of Lock
            // return null, although the client itself lives until Destroy below.
            mClient = nullptr;
            ++mSession;
        }
    }
    // Destroyed after the client lock, which the host's calls take to send: it joins the
    // client's threads, whose lines reach the host's log callback.
    if (client != nullptr) {
        VexQorm::Destroy(client);
    }
    {
        // Idle is pushed after Destroy because the client's threads can still report states until
        // they are joined, and one of those would otherwise come last. It is pushed even when
        // there was no client.
        osal::lock_guard<osal::recursive_mutex> g(mClientLock);
        mResendPending = false;
        PushConnStateChangeMsg(kConnIdle);
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "StopTransport done\n");
}

void QormTransport::RegisterReceiver(uint32_t uid, std::string url, Listener* listener) {
    osal::unique_lock<osal::recursive_mutex> lock(mListenerLock);
    for (CdnListener& entry : mListeners) {
        if (static_cast<uint32_t>(entry.mUid) == uid) {
            printf("Warning: a listener already there for user %u, replace it\n", uid);
            // The old listener may be in use by a replay on another thread.
            WaitForReplayLocked(lock);
            entry.mListener = listener;
            return;
        }
    }
    mListeners.push_back(CdnListener{listener, static_cast<int32_t>(uid), std::move(url)});
}

void QormTransport::DeregisterReceiver(uint32_t uid, const Listener* listener) {
    // A unique_lock, because the wait has to give the lock up. The search starts after the wait,
    // as the list may have changed meanwhile.
    osal::unique_lock<osal::recursive_mutex> lock(mListenerLock);
    // A replay into this listener runs outside the lock; the listener must outlive it.
    WaitForReplayLocked(lock);
    for (auto it = mListeners.begin(); it != mListeners.end(); ++it) {
        if (static_cast<uint32_t>(it->mUid) == uid) {
            // Another listener has taken over this uid. It keeps both its entry and its filter.
            if (it->mListener != listener) {
                return;
            }
            mListeners.erase(it);
            break;
        }
    }
    // Under the same lock, so no successor can register and set its filter in between. An
    // empty filter replays nothing, so no listener is called with the lock held.
    SetSsrcFilter(uid, nullptr, 0);
}

// Returns with the lock held and no replay running on another thread. The replaying thread itself
// passes through, since a listener that registers or deregisters from its own callback would
// otherwise wait for itself. The caller should hold the lock just once: the wait gives up one
// level of a recursive lock, and the replay needs it to finish.
void QormTransport::WaitForReplayLocked(osal::unique_lock<osal::recursive_mutex>& lock) {
    while (mReplaying && mReplayThread != std::this_thread::get_id()) {
        mReplayDone.wait(lock);
    }
}

// The caller holds mListenerLock. Once it is released, the result stays valid just as long as
// deregistration is held off, which mReplaying does for a replay.
Listener* QormTransport::FindListener(uint32_t uid) {
    for (CdnListener& entry : mListeners) {
        if (static_cast<uint32_t>(entry.mUid) == uid) {
            return entry.mListener;
        }
    }
    return nullptr;
}

// True means that a filter claims the SSRC, even if its uid has no listener; the datagram is then
// dropped rather than cached. If two filters name the same SSRC, the first in map order gets it.
// The caller holds mListenerLock.
bool QormTransport::Dispatch(uint32_t ssrc, const unsigned char* data, int len) {
    for (auto& filter : mSsrcUserMap) {
        for (uint32_t candidate : filter.second) {
            if (candidate != ssrc) {
                continue;
            }
            // Older datagrams are still being delivered outside the lock, so a new one queues
            // behind them instead of overtaking. Its listener is looked up when its turn comes.
            if (mReplaying) {
                mReplayBacklog.emplace_back(filter.first,
                                            std::make_unique<ReceiveCdnData>(data, len, ssrc));
                return true;
            }
            Listener* listener = FindListener(filter.first);
            if (listener != nullptr) {
                listener->OnRtpRtcpPacket(data, len);
            }
            return true;
        }
    }
    return false;
}

void QormTransport::SetSsrcFilter(uint32_t uid, const uint32_t* ssrcs, int count,
                                  const Listener* owner) {
    std::list<uint32_t> list;
    for (int i = 0; ssrcs != nullptr && i < count; ++i) {
        list.push_back(ssrcs[i]);
    }
    ReplayBatch replay;
    {
        osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
        // Checked under the same lock as the change, so a caller whose listener was replaced or
        // removed cannot overwrite the filter of its successor.
        if (owner != nullptr && FindListener(uid) != owner) {
            return;
        }
        if (!list.empty()) {
            mSsrcUserMap[uid] = list;
        } else {
            // An empty list removes the filter and empties the whole cache, not just the entries
            // of this uid, so the matching below finds nothing to replay.
            mSsrcUserMap.erase(uid);
            clearCacheList();
        }
        const size_t before = mCacheDataList.size();
        // Moves the cached datagrams that a filter now claims into the replay, in arrival order.
        // After a match the pointer in the list is null, so both inner loops stop at once and the
        // entry is erased.
        for (auto it = mCacheDataList.begin(); it != mCacheDataList.end();) {
            bool matched = false;
            for (auto& filter : mSsrcUserMap) {
                for (uint32_t candidate : filter.second) {
                    if (candidate == (*it)->mSsrc) {
                        replay.emplace_back(filter.first, std::move(*it));
                        matched = true;
                        break;
                    }
                }
                if (matched) {
                    break;
                }
            }
            it = matched ? mCacheDataList.erase(it) : std::next(it);
        }
        // With enough filters installed, what matched none of them is dropped. At a limit of 1,
        // five cached datagrams of which three match give three replayed and two discarded.
        if (mSsrcUserMap.size() >= mCacheFilterLimit) {
            clearCacheList();
        }
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                "SetSsrcFilter ssrclist %d cacheDataList size %d leave size %d\n",
                                count, static_cast<int>(before),
                                static_cast<int>(mCacheDataList.size()));
        if (replay.empty()) {
            return;
        }
        // A replay is already running, perhaps further up this same call stack. Its loop drains
        // the backlog, so appending there keeps the order and leaves a single replaying thread.
        if (mReplaying) {
            mReplayBacklog.splice(mReplayBacklog.end(), replay);
            return;
        }
        // Set before the lock is released, so a datagram arriving from now on goes to the backlog
        // and not ahead of the batch.
        mReplaying = true;
        mReplayThread = std::this_thread::get_id();
    }
    ReplayOutsideLock(replay);
}

// Delivers the batch, then whatever gathered in the backlog meanwhile, until none is left.
// Listeners are called without the lock, so they may take their own locks or block without holding
// up reception.
void QormTransport::ReplayOutsideLock(ReplayBatch& batch) {
    for (;;) {
        for (auto& entry : batch) {
            Listener* listener;
            {
                // Looked up again for each datagram, because a listener may deregister from its
                // own callback on this thread.
                osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
                listener = FindListener(entry.first);
            }
            if (listener != nullptr) {
                listener->OnRtpRtcpPacket(entry.second->mData.data(),
                                          static_cast<int>(entry.second->mData.size()));
            }
        }
        batch.clear();
        // The empty test and the clearing of mReplaying share one hold of the lock. With a gap
        // between them, Dispatch could add a datagram to a backlog that nobody would drain.
        osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
        if (mReplayBacklog.empty()) {
            mReplaying = false;
            mReplayDone.notify_all();
            return;
        }
        batch.swap(mReplayBacklog);
    }
}

void QormTransport::clearCacheList() { mCacheDataList.clear(); }

// Hands out one change, oldest first. On false, state is left untouched.
bool QormTransport::RetrieveConnStateChangeMsg(uint32_t& state) {
    osal::lock_guard<osal::mutex> g(mStateQueueMutex);
    if (mConnStateChanges.empty()) {
        return false;
    }
    state = mConnStateChanges.front();
    mConnStateChanges.pop_front();
    return true;
}

bool QormTransport::HasConnStateChange() {
    osal::lock_guard<osal::mutex> g(mStateQueueMutex);
    return !mConnStateChanges.empty();
}

// True means there is something to act on, and reconnect then says whether to try again or give
// up. On false, reconnect is not written.
bool QormTransport::NeedReconnect(bool& reconnect) {
    const uint32_t state = mConnState;
    if (state == kConnRetry) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, " CONN_RETRY\n");
        reconnect = true;
        return true;
    }
    if (state == kConnFailed) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, " CONN_FAIL\n");
        reconnect = false;
        return true;
    }
    // Strictly more than the timeout: a connect marked at 10000 is not late at 14000 but is at
    // 14001.
    const bool late = OS_GetTickCount() - mConnectTick > kConnectTimeoutMs;
    // The state is left as connecting, so further calls keep asking until StartTransport restarts
    // the clock.
    if (state == kConnConnecting && late) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, " connect time out\n");
        reconnect = true;
        return true;
    }
    // The 601 re-send counts as connected before its answer; without a 200 in time it failed.
    if (state == kConnConnected && late && mResendPending.exchange(false)) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, " connect time out\n");
        // The exchange has used up the pending flag, so the retry state now carries the request
        // and later calls answer from the first branch.
        PushConnStateChangeMsg(kConnRetry);
        reconnect = true;
        return true;
    }
    return false;
}

void QormTransport::ProcessConnect601() {
    if (mConnState != kConnGot601) {
        return;
    }
    osal::lock_guard<osal::recursive_mutex> g(mClientLock);
    if (mClient != nullptr && mConnectCmd != nullptr) {
        EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "601 -> reconnect @%lld\n",
                                static_cast<long long>(OS_GetTickCount()));
        // State and pending flag first, so an answer racing the queue finds them.
        mConnectTick = OS_GetTickCount();
        mResendPending = true;
        PushConnStateChangeMsg(kConnConnected);
        PostMessage(kEngineMsgConnectResent, nullptr);
        mClient->QueueCommand(mConnectCmd.get());
    }
}

uint32_t QormTransport::GetConnState() const { return mConnState; }

uint64_t QormTransport::GetTotalPackeRx() const { return mTotalPacketRx; }

void QormTransport::OnMessage(const MsgParam* msg) {
    if (msg == nullptr) {
        return;
    }
    uint32_t uid = 0;
    if (!ParseInvokeUid(msg->invokeId.c_str(), uid)) {
        EngineService::MyPrintf(mCtx, EngineService::kLogError, "Bad message %u invodke id %s\n",
                                msg->type, msg->invokeId.c_str());
        return;
    }
    if (uid != 0) {
        osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
        Listener* listener = FindListener(uid);
        if (listener != nullptr) {
            // Called with the lock held, so another thread cannot deregister the listener during
            // the call. The lock is recursive, which lets the listener call back into this object.
            listener->OnMessage(msg);
        }
        return;
    }
    HandleTransportWide(msg);
}

// The connection state machine. Every change is queued for the engine context, which reads one
// per turn and acts on it (reconnect, give up, report); the functions below are its transitions.
// "Late" is kConnectTimeoutMs after the last connect was queued. Posted messages are named by
// their kEngineMsg ids without the prefix.
//
//   from            event (function)                       to                  action
//   any             StartTransport                         kConnConnecting     make the client,
//                                                                              post SfuAddress,
//                                                                              queue connect, keep
//                                                                              a copy
//   any             StopTransport with a client            kConnDisconnecting  drop queued changes,
//                                                          then kConnIdle      disconnect, destroy
//   any             StopTransport without a client         kConnIdle           -
//   not connected   connect 200 (HandleConnResult)         kConnConnected      post Connected
//   kConnConnected  connect 200                            kConnConnected      re-send answered
//   kConnConnecting connect 601                            kConnGot601         -
//   kConnGot601     ProcessConnect601, client and copy     kConnConnected      re-send pending,
//                                                                              post ConnectResent,
//                                                                              queue the copy
//   kConnConnecting other refusal (302, 403, 404, 405...)  kConnFailed         per-code note,
//                                                                              post ConnectFailed
//   kConnConnected  other refusal while re-send pending    kConnFailed         per-code note,
//                                                                              post ConnectFailed
//   kConnConnecting late (NeedReconnect)                   kConnConnecting     ask to reconnect
//   kConnConnected  late, re-send pending (NeedReconnect)  kConnRetry          ask to reconnect
//   kConnRetry      NeedReconnect                          kConnRetry          ask to reconnect
//   kConnFailed     NeedReconnect                          kConnFailed         ask to give up
//   any             signalling time-out (error, kind 2)    kConnRetry          -
//   any             disconnect result                      kConnIdle           clear the keys
//
// A 601 in any other state, and the no-code answer, change nothing.
void QormTransport::HandleConnResult(const MsgConnResult* msg) {
    const uint32_t code = msg->code;
    if (code == kConnCodeOk) {
        mResendPending = false;
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogError, "Connect result: %d @%lld\n",
                            static_cast<int>(code), static_cast<long long>(OS_GetTickCount()));
    mConnectResultSeen = true;
    if (code == kConnCodeOk) {
        if (mConnState != kConnConnected) {
            // Set before the message is posted, so whoever reacts to it already reads connected.
            // After a 601 re-send the state is connected beforehand, so its 200 just clears the
            // pending flag and posts nothing.
            mConnState = kConnConnected;
            PostMessage(kEngineMsgConnected, nullptr);
            PushConnStateChangeMsg(kConnConnected);
        }
        return;
    }
    if (code == kConnCodeNone) {
        return;
    }
    // A 601 outside connecting changes nothing; an answer to the re-send that is not 200
    // leaves it pending, so its time-out still asks for a retry.
    if (code == kConnCodeResend) {
        if (mConnState == kConnConnecting) {
            PushConnStateChangeMsg(kConnGot601);
        }
        return;
    }
    // These cases add a message or log line for the particular code. Whether the connect failed is
    // decided after the switch, so a 403 while connecting posts both Forbidden and ConnectFailed.
    switch (code) {
        case 302:
            EngineService::MyPrintf(mCtx, EngineService::kLogError,
                                    "302 redirection not supported\n");
            break;
        case 403:
            PostMessage(kEngineMsgForbidden, nullptr);
            break;
        case 404:
            PostMessage(kEngineMsgNotFound, nullptr);
            break;
        case 405:
            PostMessage(kEngineMsgStreamStopped, nullptr);
            break;
        default:
            break;
    }
    // A refused 601 re-send is a failed connect too, not a silent dead connection.
    const bool resend_refused = mResendPending.exchange(false) && mConnState == kConnConnected;
    if (mConnState == kConnConnecting || resend_refused) {
        PushConnStateChangeMsg(kConnFailed);
        PostMessage(kEngineMsgConnectFailed, nullptr);
    }
}

void QormTransport::HandleTransportWide(const MsgParam* msg) {
    switch (msg->type) {
        case kMsgErrorWarning:
            HandleErrorWarning(static_cast<const MsgErrorWarning*>(msg));
            break;
        case kMsgConnResult:
            HandleConnResult(static_cast<const MsgConnResult*>(msg));
            break;
        case kMsgDisconnResult: {
            const auto* event = static_cast<const MsgDisconnResult*>(msg);
            EngineService::MyPrintf(mCtx, EngineService::kLogError, "Disconnect result: %08x\n",
                                    event->code);
            PushConnStateChangeMsg(kConnIdle);
            Plexa::AesKeyManager::GetInstance()->ClearKey(mCtx);
            break;
        }
        case kMsgNotifyUpstreamInfo: {
            osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
            // Upstream information arrives under uid 0 but concerns the listener registered as uid
            // 1, so it is passed on here.
            Listener* publisher = FindListener(1);
            if (publisher != nullptr) {
                publisher->OnMessage(msg);
            }
            break;
        }
        case kMsgNotifyKeyInfo:
            HandleKeyInfo(static_cast<const MsgNotifyKeyInfo*>(msg));
            break;
        case kMsgTraceIDChanged:
            HandleTraceIdChanged(static_cast<const MsgTraceIDChanged*>(msg));
            break;
        case kMsgOnStreamStop:
            HandleStreamStop(static_cast<const MsgOnStreamStop*>(msg));
            break;
        case kMsgOnStreamDisconnect: {
            const auto* event = static_cast<const MsgOnStreamDisconnect*>(msg);
            EngineService::MyPrintf(mCtx, EngineService::kLogInfo,
                                    "disconnected description: %s code: %d\n", event->desc.c_str(),
                                    event->code);
            break;
        }
        default:
            EngineService::MyPrintf(mCtx, EngineService::kLogError,
                                    "Unhandled transport-wide message %u\n", msg->type);
            break;
    }
}

void QormTransport::HandleErrorWarning(const MsgErrorWarning* event) {
    EngineService::MyPrintf(mCtx, EngineService::kLogError, "Transport-wide error subcode %08x\n",
                            event->code);
    // The codes are compared together with their kind. The retry is not carried out here: the
    // state is queued, and NeedReconnect reports it.
    if (event->kind == 2 && event->code == kErrSignallingTimeout) {
        PushConnStateChangeMsg(kConnRetry);
    } else if (event->kind == 4 && event->code == kWarnSfuAddressUnresolved) {
        PostMessage(kEngineMsgSfuAddressRefused, nullptr);
    } else if (event->kind == 2 && event->code == kErrWanAddressSwitched && mConnectResultSeen) {
        // One notice per connect answer: the flag is set again by the next connect result.
        PostMessage(kEngineMsgAddressChanged, nullptr);
        mConnectResultSeen = false;
        EngineService::MyPrintf(mCtx, EngineService::kLogDetail, "ip switch msg");
    }
}

void QormTransport::HandleKeyInfo(const MsgNotifyKeyInfo* event) {
    // The length comes from the network; a value outside the buffer is treated as empty.
    int length = event->length;
    if (length < 0 || length > kNotifyDataCapacity) {
        length = 0;
    }
    // Called with length 0 as well. The log below prints the length as received, so a length of -1
    // shows there while the key manager gets 0.
    Plexa::AesKeyManager::GetInstance()->AddKeyInfo(mCtx, event->data, length);
    EngineService::MyPrintf(mCtx, EngineService::kLogError, "receive keyinfo: length %d \n",
                            event->length);
}

void QormTransport::HandleTraceIdChanged(const MsgTraceIDChanged* event) {
    const std::string operation = event->operation.c_str();
    const std::string kind = event->responseKind.c_str();
    uint32_t code = 0;
    const char* word = nullptr;
    if (operation == "connect" && kind == "temp") {
        code = kEngineMsgConnectTraceId;
        word = "-con-";
    } else if (operation == "publish" && kind == "final") {
        code = kEngineMsgPublishTraceId;
        word = "-pub-";
    } else if (operation == "subscribe" && kind == "final") {
        code = kEngineMsgSubscribeTraceId;
        word = "-sub-";
    }
    // Set for the three pairs above; other operations and kinds post nothing. With a support id of
    // "abc" and a trace id of "42", a connect gives "trace:abc-con-42".
    if (word != nullptr) {
        const std::string text =
            "trace:" +
            Plexa::StoreHandle(mCtx, 0, Plexa::StoreHandle::kState).GetString("help_support_id") +
            word + event->traceId.c_str();
        PostMessage(code, text.c_str());
    }
}

void QormTransport::HandleStreamStop(const MsgOnStreamStop* event) {
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "stream stop url: %s code: %d\n",
                            UrlWithoutQuery(event->url.c_str()).c_str(), event->code);
    osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
    for (CdnListener& entry : mListeners) {
        // The message carries uid 0, so its listener is found by the url it registered with. The
        // whole url must match, query included, although the log line leaves the query out.
        if (entry.mUrl == event->url.c_str()) {
            entry.mListener->OnMessage(event);
            break;
        }
    }
}

void QormTransport::ReportFirstPacket(int64_t now) {
    long long open_time = 0;
    long long first_sub_time = 0;
    {
        Plexa::StoreHandle state(mCtx, 0, Plexa::StoreHandle::kState);
        open_time = state.GetInt64("open_time");
        first_sub_time = state.GetInt64("first_sub_time");
    }
    // A stored 0 means the time was not recorded and gives a cost of 0 rather than the whole tick
    // count. With open_time 1000 and now 1350, cost1 is 350. The stored times must come from the
    // same clock as now.
    const long long cost1 = open_time == 0 ? 0 : now - open_time;
    const long long cost2 = first_sub_time == 0 ? 0 : now - first_sub_time;
    char text[64];
    snprintf(text, sizeof(text), "cost1:%lld,cost2:%lld", cost1, cost2);
    PostMessage(kEngineMsgFirstDatagram, text);
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "First rtp/rtcp packet received @%lld\n",
                            static_cast<long long>(now));
    EngineService::MyPrintf(mCtx, EngineService::kLogInfo, "First packet: %s\n", text);
}

void QormTransport::OnRtpRtcpPacket(const unsigned char* data, int len) {
    const int64_t now = OS_GetTickCount();
    // fetch_add returns the earlier count, so one call alone sees 0 and makes the report, even
    // with several receiving threads. Datagrams refused below are counted too.
    if (mTotalPacketRx.fetch_add(1) == 0) {
        ReportFirstPacket(now);
    }
    if (data == nullptr || len < 12) {
        return;
    }
    uint32_t ssrc = 0;
    if (!ExtractSsrc(data, len, ssrc)) {
        return;
    }
    // Held across both dispatch and caching. A filter set at the same moment is either seen by
    // Dispatch or finds this datagram in the cache, so it cannot fall between the two.
    osal::lock_guard<osal::recursive_mutex> g(mListenerLock);
    if (Dispatch(ssrc, data, len)) {
        return;
    }
    if (mSsrcUserMap.size() < mCacheFilterLimit) {
        // The window starts with the first cached datagram and moves again just once the cache has
        // been emptied. With a start of 2000, arrivals up to 2499 are kept and those from 2500 on
        // are skipped.
        if (mCacheDataList.empty()) {
            mCacheStartMs = now;
        }
        if (now < mCacheStartMs + mCacheDurationMs) {
            mCacheDataList.push_back(std::make_unique<ReceiveCdnData>(data, len, ssrc));
        } else {
            EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                    "skip cdn data len %d ssrc %u", len, ssrc);
        }
        return;
    }
    EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                            "skip cdn data len %d ssrc %u mSsrcUserMap size %d", len, ssrc,
                            static_cast<int>(mSsrcUserMap.size()));
}

}  // namespace vexqorm
