/*
 * Splits the calls of an engine context between two owned objects: connection calls go to the
 * transport, participant and media calls to the participant manager. The manager works with a
 * plain pointer to the transport, which fixes the order of construction and teardown. Calls that
 * add or remove a participant also wake the transport's state waiter once the manager has
 * returned. No lock is taken here, and results pass through unchanged.
 */
#include "participants/session_controller.h"

#include "base/engine_service.h"
#include "participants/participant_manager.h"
#include "session/qorm_transport.h"

namespace vexqorm {

// Members are initialized in the order the header declares them, transport first, so
// mTransport.get() is valid when the manager takes it. Declaring the manager first would read the
// pointer before it is constructed.
SessionController::SessionController(EngineServiceContext* ctx, bool flag)
    : mTransport(std::make_unique<QormTransport>(ctx)),
      mManager(std::make_unique<ParticipantManager>(ctx, mTransport.get())),
      mCtx(ctx),
      mFlag(flag) {
    EngineService::MyPrintf(mCtx, EngineService::kLogDetail, "SessionController created (%d)\n",
                            mFlag ? 1 : 0);
}

SessionController::~SessionController() {
    // Participants first: they deregister from the transport and borrow its client until their
    // threads end, so the transport must outlive them.
    mManager.reset();
    mTransport.reset();
}

void SessionController::StartSession(const char* url, const char* ip, const char* port) {
    mTransport->StartTransport(url, ip, port);
}

void SessionController::StopSession() { mTransport->StopTransport(); }

uint32_t SessionController::GetConnState() { return mTransport->GetConnState(); }

// The answer has two parts, the return value and the reconnect flag; both come from the transport.
bool SessionController::NeedReconnect(bool& reconnect) {
    return mTransport->NeedReconnect(reconnect);
}

void SessionController::ProcessConnect601() { mTransport->ProcessConnect601(); }

bool SessionController::RetrieveConnStateChangeMsg(uint32_t& state) {
    return mTransport->RetrieveConnStateChangeMsg(state);
}

bool SessionController::HasConnStateChange() { return mTransport->HasConnStateChange(); }

uint64_t SessionController::GetTotalPackeRx() { return mTransport->GetTotalPackeRx(); }

bool SessionController::IsSettled() { return mTransport->IsSettled(); }

// This is the waiter that the add and remove calls below wake. It is handed on as a plain pointer,
// so this class takes no ownership of it.
void SessionController::SetStateWaiter(osal::WakeEvent* waiter) {
    mTransport->SetStateWaiter(waiter);
}

int32_t SessionController::AddLocalParticipant(const char* url, FrameSource* source,
                                               LocalParticipantConfig& config) {
    // A null URL is passed on as an empty string, so the manager never gets null from this call.
    const int32_t uid = mManager->AddLocalParticipant(url != nullptr ? url : "", source, config);
    // Woken only after the add has returned, so the waiting thread can already find the new
    // participant. The wake does not depend on the result in uid.
    mTransport->WakeStateWaiter();
    return uid;
}

uint32_t SessionController::AddRemoteParticipant(const char* url, FrameSink* sink,
                                                 RemoteParticipantConfig& config) {
    const uint32_t uid = mManager->AddRemoteParticipant(url != nullptr ? url : "", sink, config);
    mTransport->WakeStateWaiter();
    return uid;
}

void SessionController::RemoveLocalParticipant() {
    mManager->RemoveLocalParticipant();
    // As with the adds, the wake comes last, so the woken thread sees the set without the removed
    // participant.
    mTransport->WakeStateWaiter();
}

void SessionController::RemoveRemoteParticipant(uint32_t uid) {
    mManager->RemoveRemoteParticipant(uid);
    mTransport->WakeStateWaiter();
}

uint32_t SessionController::GetUid(const char* url) { return mManager->GetUid(url); }

int32_t SessionController::GetUserCount() { return mManager->GetUserCount(); }

void SessionController::GetUserList(std::vector<uint32_t>& list) { mManager->GetUserList(list); }

void SessionController::Publish(bool audio, bool video) { mManager->Publish(audio, video); }

void SessionController::Subscribe(uint32_t uid, bool audio, bool video) {
    mManager->Subscribe(uid, audio, video);
}

void SessionController::GetLocalParticipantInfo(uint32_t uid, bool& audio, bool& video) {
    mManager->GetLocalParticipantInfo(uid, audio, video);
}

void SessionController::SetLocalParticipantInputBitrate(uint32_t uid, int a, int b) {
    mManager->SetLocalParticipantInputBitrate(uid, a, b);
}

int64_t SessionController::GetRemoteCacheDuration(uint32_t uid) {
    return mManager->GetRemoteCacheDuration(uid);
}

void SessionController::SetCurMediaTime(uint32_t uid, int64_t ms) {
    mManager->SetCurMediaTime(uid, ms);
}

void SessionController::ProfileData() { mManager->ProfileData(); }

void SessionController::OnSessionStarted() { mManager->OnSessionStarted(); }

void SessionController::OnSessionBroken() { mManager->OnSessionBroken(); }

void SessionController::BroadcastConnState(uint32_t state) { mManager->BroadcastConnState(state); }

bool SessionController::IsStreamBroken() { return mManager->IsStreamBroken(); }

void SessionController::ReapClosed() { mManager->ReapClosed(); }

void SessionController::RemoteParticipantSendPLI(uint32_t uid) { mManager->SendPLI(uid); }

}  // namespace vexqorm
