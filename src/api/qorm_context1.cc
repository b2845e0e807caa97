#include "api/qorm_context1.h"

#include <algorithm>

#include "api/user_media_data.h"
#include "base/database.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "participants/session_controller.h"
#include "session/aes_key_manager.h"
#include "signalling/server_config.h"

using vexqorm::EngineService;

namespace {

// The settings record that server-pushed configuration of a connection changes; components
// pass their context pointer, which is the connection's engine context.
vexqorm::CdnSettings* SettingsOfContext(void* ctx) {
    auto* context = dynamic_cast<QormContext1*>(static_cast<vexqorm::EngineServiceContext*>(ctx));
    return context != nullptr ? context->GetSetting() : nullptr;
}

// When the statistics report after the one at `last` falls due, as the worker's wake-up. A sum
// past the clock's range is never reached: no deadline, which the wait itself also makes of any
// deadline further than it can express.
int64_t NextReportAt(int64_t last, int64_t interval) {
    if (last > osal::WakeEvent::kNoDeadline - interval) {
        return osal::WakeEvent::kNoDeadline;
    }
    return last + interval;
}

}  // namespace

QormContext1::QormContext1(const char* name)
    : QormContext0(name),
      mStore(std::make_unique<Plexa::DatabaseManager>()),
      mCommandState(0),
      mStopFlag(false),
      mDefaultUid(0),
      mRoundRobin(0),
      mNaluPrefix(kNaluPrefixUnknown),
      mReportInterval(kDefaultReportIntervalMs),
      mLastReportTime(0) {
    SetUserData(mStore.get());
    mStore->CreateTablesFor(0);
    vexqorm::SetServerConfigSettingsLookup(&SettingsOfContext);
    mController = std::make_unique<vexqorm::SessionController>(this, true);
    mController->SetStateWaiter(&mWorkerWake);
}

QormContext1::~QormContext1() {
    if (mWorker.joinable()) {
        Stop();
        // The worker itself tears the session down when it runs the stop command; the loop may
        // end only once it has taken every queued command. Commands signal nothing when taken.
        while (PendingCommands() > 0) {
            OS_Sleep(10);
        }
        mStopFlag.store(true);
        mWorkerWake.Notify();
        mWorker.join();
    }
    mController.reset();
    // After the transport is gone, so no key of this connection can arrive behind the clear.
    Plexa::AesKeyManager::GetInstance()->ClearKey(this);
    mUrl.clear();
    RemoveAllUserMediaData();
    // The message hook reads the store for every telemetry record: stop it first.
    StopMessageOutput();
    SetUserData(nullptr);
    mStore.reset();
}

void QormContext1::Start(const char* url) {
    if (url == nullptr) {
        return;
    }
    mHighInterleaveDelay = mSettings.mHighInterleaveDelay;
    Queue(kCmdStart, url);
    // The worker starts with the first start command, once the opener has installed the log
    // callback, the message hook and the settings: it reads all three from its first turn.
    if (!mWorker.joinable()) {
        mWorker = osal::thread(&QormContext1::CommandWorkerThread, this);
    }
}

void QormContext1::Start(const char* url, const vexqorm::CdnSettings& settings) {
    if (url == nullptr) {
        return;
    }
    mSettings = settings;
    Start(url);
}

void QormContext1::Stop() { Queue(kCmdStop, nullptr); }

void QormContext1::ReLoad() {
    EngineService::MyPrintf(this, EngineService::kLogInfo,
                            "QormContext1 interface call reload %lld\n",
                            static_cast<long long>(OS_GetTickCount()));
    Queue(kCmdReload, nullptr);
}

void QormContext1::Queue(int32_t command, const char* arg) {
    kcommand_t cmd;
    cmd.command = command;
    cmd.hasArg = arg != nullptr;
    if (arg != nullptr) {
        cmd.arg = arg;
    }
    {
        osal::lock_guard<osal::mutex> g(mCmdLock);
        mCommands.push_back(std::move(cmd));
    }
    mWorkerWake.Notify();
}

bool QormContext1::TakeCommand(kcommand_t& out) {
    osal::lock_guard<osal::mutex> g(mCmdLock);
    if (mCommands.empty()) {
        return false;
    }
    out = std::move(mCommands.front());
    mCommands.pop_front();
    return true;
}

size_t QormContext1::PendingCommands() {
    osal::lock_guard<osal::mutex> g(mCmdLock);
    return mCommands.size();
}

uint32_t QormContext1::AddLocalParticipant(const char* url) {
    return static_cast<uint32_t>(mController->AddLocalParticipant(url, this, mSettings.mLocal));
}

uint32_t QormContext1::AddRemoteParticipant(const char* url) {
    return mController->AddRemoteParticipant(url, this, mSettings.mRemote);
}

void QormContext1::Publish(bool audio, bool video) { mController->Publish(audio, video); }

void QormContext1::Subscribe(uint32_t uid, bool audio, bool video) {
    mController->Subscribe(uid, audio, video);
    if (!audio && !video) {
        mController->RemoveRemoteParticipant(uid);
        RemoveUserMediaData(uid);
    }
}

uint32_t QormContext1::GetUid(const char* url) { return mController->GetUid(url); }

int32_t QormContext1::GetUserCount() { return mController->GetUserCount(); }

void QormContext1::GetLocalParticipantInfo(uint32_t uid, bool& audio, bool& video) {
    mController->GetLocalParticipantInfo(uid, audio, video);
}

void QormContext1::SetLocalParticipantInputBitrate(uint32_t uid, int a, int b) {
    mController->SetLocalParticipantInputBitrate(uid, a, b);
}

void QormContext1::RemoteParticipantSendPLI(uint32_t uid) {
    mController->RemoteParticipantSendPLI(uid);
}

uint32_t QormContext1::GetConnState() { return mController->GetConnState(); }

Plexa::StreamFrameBase* QormContext1::GetFrame(uint32_t uid, int* out) {
    int64_t ts = 0;
    Plexa::StreamFrameBase* frame = QormContext0::GetFrame(uid, ts);
    if (frame != nullptr && frame->GetFormat() == Plexa::kStreamFormatPcm) {
        mController->SetCurMediaTime(uid, ts);
    }
    if (out != nullptr) {
        *out = 0;
    }
    return frame;
}

Plexa::StreamFrameBase* QormContext1::GetFrameRoundRobin() {
    // Each user is asked once, from the one whose turn it is, so a user with nothing ready
    // never answers "nothing waiting" for the others.
    const size_t users = std::max<size_t>(UserCount(), 1);
    for (size_t i = 0; i < users; ++i) {
        const uint32_t n = mRoundRobin.fetch_add(1, std::memory_order_relaxed);
        if (Plexa::StreamFrameBase* frame = GetFrame(GetUidOfNthUser(n), nullptr)) {
            return frame;
        }
    }
    return nullptr;
}

void QormContext1::SendFrame(Plexa::StreamFrameBase* frame) { FrameSource::SendFrame(frame); }

int QormContext1::SetAesKey(const std::string& msid, int keyId, const std::string& key) {
    EngineService::MyPrintf(this, EngineService::kLogInfo, "SetAesKey key id %d @%lld\n", keyId,
                            static_cast<long long>(OS_GetTickCount()));
    return Plexa::AesKeyManager::GetInstance()->SetKey(this, msid, keyId, key);
}

int64_t QormContext1::GetState(uint32_t uid, int type) {
    if (type != 1) {
        return 0;
    }
    UserMediaData* user = LockUser(uid, false);
    if (user == nullptr) {
        return -1;
    }
    const int64_t userPart = user->GetCacheFrameDuration();
    UnlockUser(user);
    // The session engine is asked only after the user lock is released: its jitter buffers
    // deliver into the user map under their own locks.
    const int64_t jitterPart = mController->GetRemoteCacheDuration(uid);
    const int64_t total = jitterPart + userPart;
    if (total > 2000 || total < 1) {
        EngineService::MyPrintf(
            this, EngineService::kLogInfo, "jitterbufferDuration %lld userDataDuration %lld\n",
            static_cast<long long>(jitterPart), static_cast<long long>(userPart));
    }
    return total;
}

void QormContext1::SetInfoCallbackInterval(int64_t ms) {
    mReportInterval.store(ms);
    mWorkerWake.Notify();
}

void QormContext1::SetPlayerDelay(uint32_t uid, int64_t a, int64_t b, int64_t c) {
    UserMediaData* user = LockUser(uid, false);
    if (user == nullptr) {
        return;
    }
    user->SetPlayerDelay(a, b, c);
    UnlockUser(user);
}

void QormContext1::StartInternal() {
    const bool override = mSettings.mSfuOverride;
    mController->StartSession(mUrl.c_str(), override ? mSettings.mSfuIp : nullptr,
                              override ? mSettings.mSfuPort : nullptr);
}

void QormContext1::StopInternal() {
    mController->StopSession();
    RemoveAllUserMediaData();
}

void QormContext1::NotifyConnLost() {
    EngineService::MyPrintf(this, EngineService::kLogDetail, "NotifyConnLost\n");
    EngineService::PostEngineMessage(this, vexqorm::kEngineMsgConnectionLost, "", 0, "");
}

void QormContext1::stateChangeOnCommand(const kcommand_t& cmd) {
    EngineService::MyPrintf(this, EngineService::kLogInfo, "Process command %d\n", cmd.command);
    switch (cmd.command) {
        case kCmdStart:
            if (mCommandState == 1) {
                StopInternal();
            }
            mUrl = cmd.arg;
            StartInternal();
            mCommandState = 1;
            break;
        case kCmdStop:
            if (mCommandState == 1) {
                StopInternal();
                mCommandState = 0;
            }
            break;
        case kCmdReload:
            if (mCommandState == 1) {
                StopInternal();
                StartInternal();
            }
            break;
        case kCmdConnLost:
            if (mCommandState == 1) {
                NotifyConnLost();
            }
            break;
        default:
            Plexa::PrintAssertFail("stateChangeOnCommand", __LINE__);
            break;
    }
}

void* QormContext1::CommandWorkerThread(void* arg) {
    static_cast<QormContext1*>(arg)->RunWorker();
    return nullptr;
}

void QormContext1::RunWorker() {
    SetCurrentThreadName("QormContext1CommandWorkerThr");
    EngineService::MyPrintf(this, EngineService::kLogInfo, "Command queue thread running\n");
    int64_t lastReload = OS_GetTickCount();
    uint32_t lastState = 0;
    bool notified = false;
    while (!mStopFlag.load()) {
        mTurns.fetch_add(1);
        kcommand_t cmd;
        if (TakeCommand(cmd)) {
            stateChangeOnCommand(cmd);
            // A start or reload begins a new episode, even when its connect is refused before
            // this turn asks and no turn without a reconnect comes in between.
            if (cmd.command == kCmdStart || cmd.command == kCmdReload) {
                notified = false;
            }
        }
        // Off every host callback here, so the closed streams' threads are joined on this one.
        mController->ReapClosed();
        mController->ProcessConnect601();

        const int64_t now = OS_GetTickCount();
        bool immediate = false;
        const bool need = mController->NeedReconnect(immediate);
        bool reconnect = false;
        if (need && immediate) {
            EngineService::MyPrintf(this, EngineService::kLogWarning,
                                    "Reconnecting: need immediate reconnect. @%lld\n",
                                    static_cast<long long>(now));
            reconnect = true;
        } else if (now - lastReload < kReconnectSpacingMs) {
            reconnect = false;
        } else if (need) {
            EngineService::MyPrintf(this, EngineService::kLogWarning,
                                    "Reconnecting: connection error or stuck. @%lld\n",
                                    static_cast<long long>(now));
            reconnect = true;
        } else if (mController->IsStreamBroken()) {
            EngineService::MyPrintf(this, EngineService::kLogWarning,
                                    "Reconnecting: stream stuck detected. @%lld\n",
                                    static_cast<long long>(now));
            reconnect = true;
        }
        if (reconnect) {
            if (mSettings.mAutoReconnect) {
                Queue(kCmdReload, nullptr);
                lastReload = now;
            } else if (!notified) {
                notified = true;
                Queue(kCmdConnLost, nullptr);
            }
        } else {
            // Without automatic reconnect the host hears of a lost connection once per outage.
            notified = false;
        }

        uint32_t state = 0;
        if (mController->RetrieveConnStateChangeMsg(state)) {
            if (state == 2) {
                mController->OnSessionStarted();
            } else if (state == 3) {
                mController->OnSessionBroken();
            }
            lastState = state;
        }
        mController->BroadcastConnState(lastState);
        collectAndProcessProfilingData();
        // A turn with anything pending (a command or a state change still queued, a reconnect
        // wanted, a connect not yet settled) comes back after kTurnMs: a turn takes one of
        // each, and the checks above change by time alone. A restart queues several state
        // changes, and the connected one that starts the participants comes last, often after
        // the connect is already answered. A settled session with nothing queued has nothing
        // due by time but the statistics report and the end of the spacing, after which a
        // broken stream is looked at again: the worker sleeps until the earlier, or until
        // something it acts on changes and wakes it.
        const int64_t end = OS_GetTickCount();
        int64_t wakeAt = end + kTurnMs;
        const int64_t interval = mReportInterval.load();
        if (!need && !reconnect && mController->IsSettled() && PendingCommands() == 0 &&
            !mController->HasConnStateChange() && interval > 0) {
            wakeAt = std::max(NextReportAt(mLastReportTime, interval), end + 1);
            if (end - lastReload < kReconnectSpacingMs) {
                wakeAt = std::min(wakeAt, lastReload + kReconnectSpacingMs);
            }
        }
        mWorkerWake.WaitUntil(wakeAt);
    }
    EngineService::MyPrintf(this, EngineService::kLogInfo, "Command queue thread stopped\n");
}
