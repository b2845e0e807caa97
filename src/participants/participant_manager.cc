#include "participants/participant_manager.h"

#include <cstdio>

#include "participants/local_participant.h"
#include "participants/remote_participant.h"

namespace vexqorm {

namespace {

// Constant-initialised, so the counter works whatever order static constructors run in; the
// lock itself is created on first use, thread-safely.
osal_lock_tag* _uid_mutex = nullptr;

}  // namespace

uint32_t getUniqueID() {
    static uint32_t counter = 10;
    osal_create_lock_threadsafe(0, &_uid_mutex);
    osal_lock(_uid_mutex);
    // Uids up to 9 belong to publishers; after a wrap the count starts above them again.
    if (counter < 10) {
        counter = 9;
    }
    const uint32_t uid = ++counter;
    osal_unlock(_uid_mutex);
    return uid;
}

ParticipantManager::ParticipantManager(EngineServiceContext* ctx, QormTransport* transport)
    : mTransport(transport), mCtx(ctx) {
    if (transport == nullptr) {
        std::printf("ASSERT FAIL %s:%d\n", "ParticipantManager", 30);
    }
}

ParticipantManager::~ParticipantManager() {
    if (mTransport == nullptr) {
        std::printf("ASSERT FAIL %s:%d\n", "~ParticipantManager", 35);
    }
    std::shared_ptr<LocalParticipant> local;
    std::map<uint32_t, std::shared_ptr<RemoteParticipant>> remotes;
    {
        osal::lock_guard<osal::recursive_mutex> g(mParticipantsLock);
        osal::lock_guard<osal::mutex> r(mRegistryLock);
        local = std::move(mLocalParticipant);
        remotes.swap(mRemoteParticipants);
    }
    // Closed after both locks are released, then all joined: the connection's threads end here.
    if (local) {
        local->Close();
        mReaper.Adopt(std::move(local));
    }
    for (auto& entry : remotes) {
        entry.second->Close();
        mReaper.Adopt(std::move(entry.second));
    }
    mReaper.ReapAll();
}

void ParticipantManager::ReapClosed() { mReaper.ReapLeft(); }

std::shared_ptr<RemoteParticipant> ParticipantManager::Remote(uint32_t uid) {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    auto it = mRemoteParticipants.find(uid);
    return it == mRemoteParticipants.end() ? nullptr : it->second;
}

std::shared_ptr<LocalParticipant> ParticipantManager::Local() {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    return mLocalParticipant;
}

int32_t ParticipantManager::AddLocalParticipant(const std::string& url, FrameSource* source,
                                                LocalParticipantConfig& config) {
    ReapClosed();
    osal::lock_guard<osal::recursive_mutex> g(mParticipantsLock);
    if (!Local()) {
        auto participant =
            std::make_shared<LocalParticipant>(mCtx, 1, mTransport, url, source, config);
        osal::lock_guard<osal::mutex> r(mRegistryLock);
        mLocalParticipant = std::move(participant);
        mLocalUrl = url;
    }
    return 1;
}

void ParticipantManager::RemoveLocalParticipant() {
    ReapClosed();
    std::shared_ptr<LocalParticipant> local;
    {
        osal::lock_guard<osal::recursive_mutex> g(mParticipantsLock);
        osal::lock_guard<osal::mutex> r(mRegistryLock);
        local = std::move(mLocalParticipant);
        mLocalUrl.clear();
    }
    // Closed after the locks; joined once its worker has left.
    if (local) {
        local->Close();
        mReaper.Adopt(std::move(local));
    }
}

uint32_t ParticipantManager::AddRemoteParticipant(const std::string& url, FrameSink* sink,
                                                  RemoteParticipantConfig& config) {
    ReapClosed();
    osal::lock_guard<osal::recursive_mutex> g(mParticipantsLock);
    {
        osal::lock_guard<osal::mutex> r(mRegistryLock);
        for (const auto& entry : mRemoteParticipants) {
            if (entry.second->GetUrl() == url) {
                return entry.first;
            }
        }
    }
    const uint32_t uid = getUniqueID();
    // Built outside the registry lock: starting its threads must not stall the host's reads.
    auto participant =
        std::make_shared<RemoteParticipant>(mCtx, uid, mTransport, url, sink, config);
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    mRemoteParticipants[uid] = std::move(participant);
    return uid;
}

void ParticipantManager::RemoveRemoteParticipant(uint32_t uid) {
    ReapClosed();
    std::shared_ptr<RemoteParticipant> removed;
    {
        osal::lock_guard<osal::recursive_mutex> g(mParticipantsLock);
        osal::lock_guard<osal::mutex> r(mRegistryLock);
        auto it = mRemoteParticipants.find(uid);
        if (it == mRemoteParticipants.end()) {
            return;
        }
        removed = std::move(it->second);
        mRemoteParticipants.erase(it);
    }
    // Closed after the locks; joined once its worker has left. A host call may still hold a
    // copy, and the last one may go on any thread, so the join is not left to the destructor.
    removed->Close();
    mReaper.Adopt(std::move(removed));
}

uint32_t ParticipantManager::GetUid(const char* url) {
    if (url == nullptr) {
        return 0;
    }
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    for (const auto& entry : mRemoteParticipants) {
        if (entry.second->GetUrl() == url) {
            return entry.first;
        }
    }
    return mLocalParticipant && mLocalUrl == url ? 1 : 0;
}

int32_t ParticipantManager::GetUserCount() {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    return static_cast<int32_t>(mRemoteParticipants.size()) + (mLocalParticipant ? 1 : 0);
}

void ParticipantManager::GetUserList(std::vector<uint32_t>& list) {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    if (mLocalParticipant) {
        list.push_back(1);
    }
    for (const auto& entry : mRemoteParticipants) {
        list.push_back(entry.first);
    }
}

void ParticipantManager::Publish(bool audio, bool video) {
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->Publish(audio, video);
    }
}

void ParticipantManager::GetLocalParticipantInfo(uint32_t, bool& audio, bool& video) {
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->GetPubInfo(audio, video);
    } else {
        audio = false;
        video = false;
    }
}

void ParticipantManager::SetLocalParticipantInputBitrate(uint32_t, int a, int b) {
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->SetInputBitrate(a, b);
    }
}

void ParticipantManager::Subscribe(uint32_t uid, bool audio, bool video) {
    if (std::shared_ptr<RemoteParticipant> p = Remote(uid)) {
        p->Subscribe(audio, video);
    }
}

void ParticipantManager::SendPLI(uint32_t uid) {
    if (std::shared_ptr<RemoteParticipant> p = Remote(uid)) {
        p->SendPLI();
    }
}

// The host's reads call these two for every frame, so they run under the registry lock, which
// keeps the participant in the registry, instead of on a copy and its two atomic counts: one
// loads an atomic, the other takes only the participant's media lock and its video buffer's
// time lock, which are held briefly and never while waiting, joining, calling the host or
// taking this lock.
void ParticipantManager::SetCurMediaTime(uint32_t uid, int64_t ms) {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    const auto it = mRemoteParticipants.find(uid);
    if (it != mRemoteParticipants.end()) {
        it->second->SetCurMediaTime(ms);
    }
}

int64_t ParticipantManager::GetRemoteCacheDuration(uint32_t uid) {
    osal::lock_guard<osal::mutex> r(mRegistryLock);
    const auto it = mRemoteParticipants.find(uid);
    return it == mRemoteParticipants.end() ? 0 : it->second->GetVideoCacheDuration();
}

void ParticipantManager::ProfileData() {
    ForEachRemote([](RemoteParticipant& p) { p.ProfileData(); });
}

// Runs fn on every subscriber in ascending uid order with no lock held, as fn may join the
// subscriber's worker (a session break), whose host callbacks add and remove subscribers. A
// subscriber removed meanwhile stays alive through its copy, and its Close and a restart
// exclude each other. The next subscriber is looked up after the last uid rather than taken
// from a copy of the uids, as this runs on every worker turn.
template <typename Fn>
void ParticipantManager::ForEachRemote(Fn fn) {
    bool first = true;
    uint32_t last = 0;
    for (;;) {
        std::shared_ptr<RemoteParticipant> p;
        {
            osal::lock_guard<osal::mutex> r(mRegistryLock);
            const auto it =
                first ? mRemoteParticipants.begin() : mRemoteParticipants.upper_bound(last);
            if (it == mRemoteParticipants.end()) {
                return;
            }
            first = false;
            last = it->first;
            p = it->second;
        }
        fn(*p);
    }
}

void ParticipantManager::OnSessionStarted() {
    ForEachRemote([](RemoteParticipant& p) { p.OnSessionStarted(); });
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->OnSessionStarted();
    }
}

void ParticipantManager::OnSessionBroken() {
    ForEachRemote([](RemoteParticipant& p) { p.OnSessionBroken(); });
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->OnSessionBroken();
    }
}

void ParticipantManager::BroadcastConnState(uint32_t state) {
    ForEachRemote([state](RemoteParticipant& p) { p.SetConnState(state); });
    if (std::shared_ptr<LocalParticipant> p = Local()) {
        p->SetConnState(state);
    }
}

bool ParticipantManager::IsStreamBroken() {
    bool anyBroken = false;
    ForEachRemote([&anyBroken](RemoteParticipant& p) {
        if (!anyBroken && p.IsStreamBroken()) {
            anyBroken = true;
        }
    });
    if (!anyBroken) {
        return false;
    }
    std::shared_ptr<LocalParticipant> local = Local();
    return !local || local->IsStreamBroken();
}

}  // namespace vexqorm
