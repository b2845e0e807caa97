/*
 * Routes arriving frames, subscription results and packet times to the output buffers of the user
 * they belong to, and hands them out again to readers. Deliveries create a user on first sight,
 * while fetching frames, stream information or packet figures leaves an unknown uid alone. Both
 * sides work between LockUser and UnlockUser, which hold one lock over the whole map, so work on
 * one user holds up the others. Each successful LockUser needs one UnlockUser on the same thread.
 */
#include "api/qorm_context0.h"

#include <iterator>

#include "api/user_media_data.h"

QormContext0::QormContext0(const char* name)
    : vexqorm::EngineServiceContext(name), mHighInterleaveDelay(false) {}

// The map is emptied here because mUserLock, declared after it, is destroyed before it; the
// buffers thus go while the lock still exists.
QormContext0::~QormContext0() { RemoveAllUserMediaData(); }

void QormContext0::RemoveAllUserMediaData() {
    osal::lock_guard<osal::recursive_mutex> g(mUserLock);
    mUsers.clear();
}

UserMediaData* QormContext0::LockUser(uint32_t uid, bool create) {
    // The user goes back with the lock held, until UnlockUser, so that it cannot be removed
    // while the caller works on it; a miss leaves the lock free.
    mUserLock.lock();
    auto it = mUsers.find(uid);
    if (it != mUsers.end()) {
        return it->second.get();
    }
    if (!create) {
        mUserLock.unlock();
        return nullptr;
    }
    // The entry is briefly null until the next line fills it, which other threads cannot see
    // because the lock is held.
    auto& user = mUsers[uid];
    // The delay flag is read only at this point, so changing it later does not reach users that
    // already exist.
    user = std::make_unique<UserMediaData>(this, uid, mHighInterleaveDelay);
    return user.get();
}

void QormContext0::UnlockUser(UserMediaData* user) {
    // Null stands for a miss in LockUser, which has already released the lock; unlocking again
    // would be one time too many.
    if (user != nullptr) {
        mUserLock.unlock();
    }
}

void QormContext0::RemoveUserMediaData(uint32_t uid) {
    // The buffers are destroyed after the lock is released.
    std::unique_ptr<UserMediaData> user;
    // Being declared after user, the guard is destroyed first on return, and only then the
    // buffers.
    osal::lock_guard<osal::recursive_mutex> g(mUserLock);
    auto it = mUsers.find(uid);
    if (it != mUsers.end()) {
        user = std::move(it->second);
        mUsers.erase(it);
    }
}

uint32_t QormContext0::GetUidOfNthUser(uint64_t n) {
    osal::lock_guard<osal::recursive_mutex> g(mUserLock);
    if (mUsers.empty()) {
        return 0;
    }
    auto it = mUsers.begin();
    // With uids 3, 8 and 11, n = 7 gives 7 mod 3 = 1 and so uid 8. Positions shift when users come
    // or go between calls.
    std::advance(it, static_cast<long>(n % mUsers.size()));
    return it->first;
}

size_t QormContext0::UserCount() {
    osal::lock_guard<osal::recursive_mutex> g(mUserLock);
    return mUsers.size();
}

void QormContext0::GetStreamInfo(uint32_t uid, lur_worker_demux_info* info) {
    info->has_audio = 0;
    info->audio_channels = 0;
    info->audio_sample_rate = 0;
    info->has_video = 0;
    info->video_codec = 0;
    info->video_width = 0;
    info->video_height = 0;
    info->video_profile = 0;
    info->video_level = 0;
    info->extradata_len = 0;
    UserMediaData* user = LockUser(uid, false);
    if (user != nullptr) {
        user->GetStreamInfo(info);
        UnlockUser(user);
    }
}

void QormContext0::PushVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) {
    // With create set the result is never null, so the delivery methods use it unchecked.
    UserMediaData* user = LockUser(uid, true);
    user->PushVideoFrame(frame);
    UnlockUser(user);
}

void QormContext0::PushPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) {
    UserMediaData* user = LockUser(uid, true);
    user->PushPcmFrame(frame);
    UnlockUser(user);
}

void QormContext0::onVideoFrame(uint32_t uid, Plexa::StreamFrameVideo& frame) {
    PushVideoFrame(uid, frame);
}

void QormContext0::onPcmFrame(uint32_t uid, Plexa::StreamFramePcm& frame) {
    PushPcmFrame(uid, frame);
}

void QormContext0::onSubResult(uint32_t uid, vexqorm::AudioSubResult& audio,
                               vexqorm::VideoSubResult& video) {
    UserMediaData* user = LockUser(uid, true);
    user->SetSubResult(audio, video);
    UnlockUser(user);
}

void QormContext0::onFirstPacketReceived(uint32_t uid, int32_t kind, int64_t rxMs) {
    UserMediaData* user = LockUser(uid, true);
    user->SetFirstPacketRxTime(kind, rxMs);
    UnlockUser(user);
}

int32_t QormContext0::getPcmFrameCount(uint32_t uid) {
    // Unlike the other readers this one creates the user, so asking for an unknown uid adds an
    // entry to the map and returns the count of its new buffers.
    UserMediaData* user = LockUser(uid, true);
    const int32_t count = user->GetPcmFrameCount();
    UnlockUser(user);
    return count;
}

Plexa::StreamFrameBase* QormContext0::GetFrame(uint32_t uid, int64_t& ts) {
    UserMediaData* user = LockUser(uid, false);
    if (user == nullptr) {
        // ts is not written on this path, so the caller should set it beforehand.
        return nullptr;
    }
    Plexa::StreamFrameBase* frame = user->GetFrame(ts);
    UnlockUser(user);
    return frame;
}

void QormContext0::GetPacketRecvInfo(uint32_t uid, int64_t& audio, int64_t& video) {
    audio = 0;
    video = 0;
    UserMediaData* user = LockUser(uid, false);
    if (user == nullptr) {
        return;
    }
    user->GetPacketRecvInfo(audio, video);
    UnlockUser(user);
}

void QormContext0::GetPacketRecvCount(uint32_t uid, int64_t& audio, int64_t& video) {
    UserMediaData* user = LockUser(uid, false);
    if (user == nullptr) {
        return;
    }
    user->GetPacketRecvCount(audio, video);
    UnlockUser(user);
}
