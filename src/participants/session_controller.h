#pragma once

// The one object through which a connection's engine context drives the session engine: it
// owns the transport and the participant manager and forwards to them.

#include <cstdint>
#include <memory>
#include <vector>

#include "signalling/settings.h"

namespace osal {
class WakeEvent;
}  // namespace osal

namespace vexqorm {

class EngineServiceContext;
class FrameSink;
class FrameSource;
class ParticipantManager;
class QormTransport;

class SessionController {
public:
    // The flag is kept with the controller and changes nothing.
    SessionController(EngineServiceContext* ctx, bool flag);
    virtual ~SessionController();
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // ip and port are null unless the settings name an explicit SFU address.
    void StartSession(const char* url, const char* ip, const char* port);
    void StopSession();
    uint32_t GetConnState();
    // See QormTransport::IsSettled and SetStateWaiter; adding or removing a participant wakes
    // the waiter too.
    bool IsSettled();
    void SetStateWaiter(osal::WakeEvent* waiter);
    bool NeedReconnect(bool& reconnect);
    void ProcessConnect601();
    bool RetrieveConnStateChangeMsg(uint32_t& state);
    bool HasConnStateChange();
    uint64_t GetTotalPackeRx();

    int32_t AddLocalParticipant(const char* url, FrameSource* source,
                                LocalParticipantConfig& config);
    uint32_t AddRemoteParticipant(const char* url, FrameSink* sink,
                                  RemoteParticipantConfig& config);
    void RemoveLocalParticipant();
    void RemoveRemoteParticipant(uint32_t uid);
    uint32_t GetUid(const char* url);
    int32_t GetUserCount();
    void GetUserList(std::vector<uint32_t>& list);
    void Publish(bool audio, bool video);
    void Subscribe(uint32_t uid, bool audio, bool video);
    void GetLocalParticipantInfo(uint32_t uid, bool& audio, bool& video);
    void SetLocalParticipantInputBitrate(uint32_t uid, int a, int b);
    int64_t GetRemoteCacheDuration(uint32_t uid);
    void SetCurMediaTime(uint32_t uid, int64_t ms);
    void ProfileData();
    void OnSessionStarted();
    void OnSessionBroken();
    void BroadcastConnState(uint32_t state);
    bool IsStreamBroken();
    // Joins the closed participants whose workers have left.
    void ReapClosed();
    void RemoteParticipantSendPLI(uint32_t uid);

private:
    // Declared in destruction order: the manager (and every participant) goes before the
    // transport they are registered with.
    std::unique_ptr<QormTransport> mTransport;
    std::unique_ptr<ParticipantManager> mManager;
    EngineServiceContext* const mCtx;
    const bool mFlag;
};

}  // namespace vexqorm
