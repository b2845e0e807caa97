#include "telemetry/kiv_client.h"

#include <mutex>

#include "telemetry/http_functions.h"

namespace {

std::once_flag g_service_once;

// The service is shared by every client of the process and never deleted, so its detached
// worker can outlive any client and the process statics.
KivService* Service() {
    std::call_once(g_service_once, [] { KivClient::mService = new KivService(); });
    return KivClient::mService;
}

}  // namespace

KivService* KivClient::mService = nullptr;

KivClient::KivClient() { Service(); }

KivClient::~KivClient() = default;

void KivClient::Init() { mService->PostCommand(KivService::kStart); }

void KivClient::DeInit() { mService->PostCommand(KivService::kStop); }

void KivClient::AddLog(const std::map<std::string, std::string>* record) {
    mService->AddLog(record);
}

bool KivClient::CheckKivFunc() { return check_http_os_func(); }

bool KivSetSettings(const KivSettings& settings) { return Service()->SetSettings(settings); }
