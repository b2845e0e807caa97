#include "telemetry/kiv_client.h"

#include "telemetry/http_functions.h"

namespace {

constexpr size_t kMaxWaitingLogs = 99;

std::once_flag g_service_once;

}  // namespace

KivService* KivClient::mService = nullptr;

KivService::KivService() : mState(kIdle), mStop(true) {}

KivService::~KivService() = default;

void KivService::PostCommand(Cmd cmd) {
    std::lock_guard<std::recursive_mutex> guard(mStateLock);
    mStop = cmd == kStop;
    if (mState == kIdle && cmd == kStart) {
        mState = kRunning;
    } else if (mState == kRunning && cmd == kStop) {
        mState = kStopAsked;
    }
}

void KivService::AddLog(const std::map<std::string, std::string>* record) {
    if (record == nullptr) {
        return;
    }
    std::map<std::string, std::string> copy(*record);
    std::lock_guard<std::mutex> guard(mLogLock);
    mLogs.push_back(std::move(copy));
    if (mLogs.size() > kMaxWaitingLogs) {
        mLogs.pop_front();
    }
}

bool KivService::TakeLog(std::map<std::string, std::string>* out) {
    std::lock_guard<std::mutex> guard(mLogLock);
    if (mLogs.empty()) {
        return false;
    }
    if (out != nullptr) {
        *out = std::move(mLogs.front());
    }
    mLogs.pop_front();
    return true;
}

KivClient::KivClient() {
    // The service is shared by every client of the process and never deleted.
    std::call_once(g_service_once, [] { mService = new KivService(); });
}

KivClient::~KivClient() = default;

void KivClient::Init() { mService->PostCommand(KivService::kStart); }

void KivClient::DeInit() { mService->PostCommand(KivService::kStop); }

void KivClient::AddLog(const std::map<std::string, std::string>* record) {
    mService->AddLog(record);
}

bool KivClient::CheckKivFunc() { return check_http_os_func(); }
