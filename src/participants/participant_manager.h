#pragma once

// Owner of one connection's participants: at most one publisher (uid 1) and any number of
// subscribers keyed by uids from one process-wide counter.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "osal/osal.h"
#include "osal/reaper.h"
#include "osal/thread_annotations.h"
#include "signalling/settings.h"

namespace vexqorm {

class EngineServiceContext;
class FrameSink;
class FrameSource;
class LocalParticipant;
class QormTransport;
class RemoteParticipant;

// The next subscriber uid of the process: 11, 12, ... across all connections, never reused.
uint32_t getUniqueID();

class ParticipantManager {
public:
    ParticipantManager(EngineServiceContext* ctx, QormTransport* transport);
    virtual ~ParticipantManager();
    ParticipantManager(const ParticipantManager&) = delete;
    ParticipantManager& operator=(const ParticipantManager&) = delete;

    int32_t AddLocalParticipant(const std::string& url, FrameSource* source,
                                LocalParticipantConfig& config);
    void RemoveLocalParticipant();
    uint32_t AddRemoteParticipant(const std::string& url, FrameSink* sink,
                                  RemoteParticipantConfig& config);
    void RemoveRemoteParticipant(uint32_t uid);

    uint32_t GetUid(const char* url);
    int32_t GetUserCount();
    void GetUserList(std::vector<uint32_t>& list);

    void Publish(bool audio, bool video);
    void GetLocalParticipantInfo(uint32_t uid, bool& audio, bool& video);
    void SetLocalParticipantInputBitrate(uint32_t uid, int a, int b);

    void Subscribe(uint32_t uid, bool audio, bool video);
    void SendPLI(uint32_t uid);
    void SetCurMediaTime(uint32_t uid, int64_t ms);
    int64_t GetRemoteCacheDuration(uint32_t uid);
    void ProfileData();

    void OnSessionStarted();
    void OnSessionBroken();
    void BroadcastConnState(uint32_t state);
    bool IsStreamBroken();
    // Joins the closed participants whose workers have left; never waits for a host callback.
    void ReapClosed();

private:
    // A participant is called with no registry lock held: it logs and waits for its own
    // locks, and the host's callbacks call back into this registry. The per-frame calls of
    // the host's reads are the exception (SetCurMediaTime, GetRemoteCacheDuration).
    std::shared_ptr<RemoteParticipant> Remote(uint32_t uid) VEX_EXCLUDES(mRegistryLock);
    std::shared_ptr<LocalParticipant> Local() VEX_EXCLUDES(mRegistryLock);
    template <typename Fn>
    void ForEachRemote(Fn fn);

    // The participants are changed only with both locks held (mParticipantsLock first), so
    // that adding and removing are one step each. Neither lock is held while a participant is
    // called: the session's start and break and the per-participant calls work on a copy, as a
    // break joins workers whose host callbacks call the getters, add and remove.
    std::shared_ptr<LocalParticipant> mLocalParticipant VEX_GUARDED_BY(mRegistryLock);
    std::map<uint32_t, std::shared_ptr<RemoteParticipant>> mRemoteParticipants
        VEX_GUARDED_BY(mRegistryLock);
    osal::recursive_mutex mParticipantsLock;
    osal::mutex mRegistryLock;
    // The closed participants until their workers are joined: a close may come from a host
    // callback, on any thread, so it never joins; the connection's command worker and every add
    // and remove reap those whose workers have left, and the destructor waits for the rest.
    osal::Reaper mReaper;
    // The publisher's stream URL, for GetUid.
    std::string mLocalUrl VEX_GUARDED_BY(mRegistryLock);
    QormTransport* const mTransport;
    EngineServiceContext* const mCtx;
};

}  // namespace vexqorm
