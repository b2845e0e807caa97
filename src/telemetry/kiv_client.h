#pragma once

// Telemetry client held by every engine service context. All clients share one process-wide
// service, created on first use and never destroyed.

#include <map>
#include <string>

#include "telemetry/kiv_service.h"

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

// Sets where the process-wide service sends telemetry (creating the service if needed); false
// when refused, see KivService::SetSettings. Until both addresses are set nothing is sent.
bool KivSetSettings(const KivSettings& settings);
