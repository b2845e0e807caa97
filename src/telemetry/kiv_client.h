#pragma once

// Telemetry client held by every engine service context. All clients share one process-wide
// service, created on first use and never destroyed.

#include <deque>
#include <map>
#include <mutex>
#include <string>

class KivService {
public:
    enum Cmd {
        kStart = 0,
        kStop = 1,
    };

    KivService();
    virtual ~KivService();
    KivService(const KivService&) = delete;
    KivService& operator=(const KivService&) = delete;

    void PostCommand(Cmd cmd);
    // Copies the record; at most 99 records wait, the oldest is dropped.
    void AddLog(const std::map<std::string, std::string>* record);
    // Moves the oldest waiting record into out; false when none waits.
    bool TakeLog(std::map<std::string, std::string>* out);

private:
    enum State {
        kIdle = 0,
        kRunning = 1,
        kStopAsked = 2,
    };

    std::recursive_mutex mStateLock;
    int mState;
    bool mStop;
    std::deque<std::map<std::string, std::string>> mLogs;
    std::mutex mLogLock;
};

class KivClient {
public:
    KivClient();
    virtual ~KivClient();
    KivClient(const KivClient&) = delete;
    KivClient& operator=(const KivClient&) = delete;

    void Init();
    void DeInit();
    void AddLog(const std::map<std::string, std::string>* record);
    // True when both HTTP hooks (GET and POST) are installed.
    bool CheckKivFunc();

    static KivService* mService;
};
