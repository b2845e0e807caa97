#pragma once

// The one process-wide telemetry worker: fetches upload credentials, runs a log
// producer and turns each waiting telemetry record into one log.

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "osal/wake_event.h"
#include "telemetry/log_producer_client.h"
#include "telemetry/log_producer_config.h"

class ZanClient;

// Where telemetry goes. With either address empty telemetry stays off and
// nothing is sent; records wait (at most 99) until both are set.
struct KivSettings {
    // Token service: "https://" and a host, no path.
    std::string token_url;
    // Log service: "https://" and a host.
    std::string endpoint;
    // The 16-character ASCII constant the token service expects in AuthInfo.
    std::string auth_info;
};

// The producer configuration the telemetry service uploads with (its project and log store,
// packet limits, byte budget, time-outs and compression) for the endpoint and credentials
// given; null when it cannot be made. The caller owns it.
log_producer_config* CreateServiceProducerConfig(const char* endpoint, const char* accessId,
                                                 const char* accessKey, const char* securityToken);

class KivService {
public:
    enum Cmd {
        kStart = 0,
        kStop = 1,
    };

    KivService();
    // Stops the worker and waits until it has ended.
    virtual ~KivService();
    KivService(const KivService&) = delete;
    KivService& operator=(const KivService&) = delete;

    void PostCommand(Cmd cmd) VEX_EXCLUDES(mStateLock);
    // Copies the record; at most 99 records wait, the oldest is dropped.
    void AddLog(const std::map<std::string, std::string>* record) VEX_EXCLUDES(mLogLock);
    // Moves the oldest waiting record into out; false when none waits.
    bool TakeLog(std::map<std::string, std::string>* out) VEX_EXCLUDES(mLogLock);
    // Refuses (false, nothing changed) an address other than "https://" and a
    // host, or "http://" to a loopback host, and an AuthInfo that is not 16
    // printable ASCII characters. A running worker keeps the settings it started
    // with.
    bool SetSettings(const KivSettings& settings) VEX_EXCLUDES(mStateLock);
    // True when no worker runs.
    bool IsIdle() VEX_EXCLUDES(mStateLock);

private:
    enum State {
        kIdle = 0,
        kRunning = 1,
        kStopAsked = 2,
    };

    // Starts a worker when idle, or asks a running one to stop.
    void postCommandLocked(Cmd cmd) VEX_REQUIRES(mStateLock);
    void serviceFuncion() VEX_EXCLUDES(mStateLock);
    bool init() VEX_EXCLUDES(mStateLock);
    void deinit();
    void sendLog(const std::map<std::string, std::string>& record);
    // Sleeps ms or until a stop is posted; false when the stop flag was set meanwhile.
    bool sleepUnlessStopped(int ms);
    static void onSendDone(const char* config_name, int result, size_t log_bytes,
                           size_t compressed_bytes, const char* req_id, const char* error_message,
                           const unsigned char* raw_buffer);

    // Guards the state, the settings and the start and end of workers.
    osal::mutex mStateLock;
    int mState VEX_GUARDED_BY(mStateLock);
    KivSettings mSettings VEX_GUARDED_BY(mStateLock);
    // Used only by the one worker that runs at a time, so they need no lock.
    ZanClient* mZan;
    log_producer_config* mConfig;
    log_producer* mProducer;
    log_producer_client* mClient;
    // Read by the worker between steps without the state lock, so a stop is seen at once.
    std::atomic<bool> mStop;
    // Wakes an idle worker for a record or a stop.
    osal::WakeEvent mWake;
    osal::mutex mLogLock;
    std::deque<std::map<std::string, std::string>> mLogs VEX_GUARDED_BY(mLogLock);
};
