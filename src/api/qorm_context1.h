#pragma once

// The engine context of one connection: owns the session controller, the statistics store and
// the settings record, and runs "QormContext1CommandWorkerThr", which executes start, stop,
// reload and connection-lost commands one at a time, decides reconnects, turns connection-state
// changes into participant actions and drives the statistics report.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "api/qorm_context0.h"
#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "osal/wake_event.h"
#include "signalling/settings.h"

namespace Plexa {
class DatabaseManager;
}  // namespace Plexa

namespace vexqorm {
class SessionController;
}

// Framing of a connection's H.264 input.
enum nalu_prefix_t {
    kNaluPrefixUnknown = -1,
    kNaluPrefixStartCode = 0,
    kNaluPrefixLength = 1,
};

class QormContext1 : public QormContext0 {
public:
    enum Command { kCmdStart = 0, kCmdStop = 1, kCmdReload = 2, kCmdConnLost = 3 };

    // One queued command; the argument is the URL of a start.
    struct kcommand_t {
        int32_t command;
        std::string arg;
        bool hasArg;
    };

    // The worker takes one command per turn and runs the reconnect checks and the state
    // broadcast. While anything is pending the turns come this often, which bounds how late a
    // time-out is noticed; a settled session's worker sleeps until it is woken or a timer of
    // its own falls due.
    static constexpr int kTurnMs = 40;
    // Between two reloads not asked for at once, so a server that fails every attempt at once
    // is not called again on every turn.
    static constexpr int64_t kReconnectSpacingMs = 6000;
    static constexpr int64_t kDefaultReportIntervalMs = 4000;

    explicit QormContext1(const char* name);
    // Must not run on the worker thread.
    ~QormContext1() override;

    // A null URL does nothing. The first start also starts the command worker thread.
    void Start(const char* url);
    void Start(const char* url, const vexqorm::CdnSettings& settings);
    void Stop();
    void ReLoad();

    uint32_t AddLocalParticipant(const char* url);
    uint32_t AddRemoteParticipant(const char* url);
    void Publish(bool audio, bool video);
    // Both false also removes the participant and its output buffers.
    void Subscribe(uint32_t uid, bool audio, bool video);
    uint32_t GetUid(const char* url);
    int32_t GetUserCount();
    void GetLocalParticipantInfo(uint32_t uid, bool& audio, bool& video);
    void SetLocalParticipantInputBitrate(uint32_t uid, int a, int b);
    void RemoteParticipantSendPLI(uint32_t uid);
    uint32_t GetConnState();

    // The caller owns the returned frame. A PCM frame's time is reported to the session
    // engine as that user's player position. *out is always set to 0.
    Plexa::StreamFrameBase* GetFrame(uint32_t uid, int* out);
    // Round-robin over the users in ascending uid order; one reader thread per context.
    Plexa::StreamFrameBase* GetFrameRoundRobin();
    // Consumes the frame.
    void SendFrame(Plexa::StreamFrameBase* frame);

    // A key of this connection's streams. Logs the key id only, never the key.
    int SetAesKey(const std::string& msid, int keyId, const std::string& key);
    // type 1: buffered media of the user in ms, -1 without output buffers; other types 0.
    int64_t GetState(uint32_t uid, int type);
    void SetInfoCallbackInterval(int64_t ms);
    void SetPlayerDelay(uint32_t uid, int64_t a, int64_t b, int64_t c);

    vexqorm::CdnSettings* GetSetting() { return &mSettings; }
    void SetAppPrivData(uint64_t uid) { mDefaultUid.store(uid); }
    uint64_t GetAppPrivData() const { return mDefaultUid.load(); }
    int GetH26XNaluPrefixType() const { return mNaluPrefix; }
    void SetH26XNaluPrefixType(int type) { mNaluPrefix = type; }
    Plexa::DatabaseManager* GetStore() { return mStore.get(); }

    // The periodic statistics report; runs on the worker thread every turn and reports once
    // per report interval.
    void collectAndProcessProfilingData();

    // Commands still waiting for the worker.
    size_t PendingCommands();
    // Turns the worker has begun.
    uint64_t TurnsForTest() const { return mTurns.load(); }

private:
    static void* CommandWorkerThread(void* arg);
    void RunWorker();
    void Queue(int32_t command, const char* arg);
    bool TakeCommand(kcommand_t& out);
    void stateChangeOnCommand(const kcommand_t& cmd);
    void StartInternal();
    void StopInternal();
    void NotifyConnLost();

    std::unique_ptr<Plexa::DatabaseManager> mStore;
    // The command worker sleeps on it between turns: a command, a stop, a new report interval
    // and the session controller's waiter calls wake it. Declared before the controller, which
    // keeps a pointer to it.
    osal::WakeEvent mWorkerWake;
    int32_t mCommandState;  // worker only: 0 idle, 1 running
    std::unique_ptr<vexqorm::SessionController> mController;
    std::string mUrl;  // worker only: the URL of the last start
    osal::thread mWorker;
    std::atomic<bool> mStopFlag;
    osal::mutex mCmdLock;
    std::deque<kcommand_t> mCommands VEX_GUARDED_BY(mCmdLock);
    std::atomic<uint64_t> mDefaultUid;
    // Wraps freely; only its value modulo the user count matters. Reads may come from several
    // host threads at once, a host callback's among them.
    std::atomic<uint32_t> mRoundRobin;
    int mNaluPrefix;
    // Read by the statistics report; the interval is set from host threads.
    std::atomic<int64_t> mReportInterval;
    int64_t mLastReportTime;  // worker only
    std::atomic<uint64_t> mTurns{0};
    vexqorm::CdnSettings mSettings;
};
