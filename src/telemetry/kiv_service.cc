#include "telemetry/kiv_service.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "telemetry/log_producer_common.h"
#include "telemetry/zan_client.h"

namespace {

const char DEFAULT_PROJECT[] = "tessel";
const char DEFAULT_LOGSTORE[] = "lursdk";
constexpr size_t kMaxWaitingLogs = 99;
constexpr size_t kAuthInfoLength = 16;
constexpr int kIdleSleepMs = 50;
constexpr int kRetrySleepMs = 1000;

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Scheme and host (with an optional port) only. Plain HTTP would carry the
// credentials in clear, so it is taken only for a loopback host.
bool allowed_url(const std::string& url) {
    bool tls = starts_with(url, "https://");
    if (!tls && !starts_with(url, "http://")) {
        return false;
    }
    std::string rest = url.substr(tls ? strlen("https://") : strlen("http://"));
    if (rest.empty()) {
        return false;
    }
    for (unsigned char c : rest) {
        if (c <= 0x20 || c >= 0x7f || strchr("/?#@\\", c) != nullptr) {
            return false;
        }
    }
    if (tls) {
        return true;
    }
    std::string host =
        rest[0] == '[' ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool allowed_auth_info(const std::string& s) {
    if (s.size() != kAuthInfoLength) {
        return false;
    }
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

log_producer_config* CreateServiceProducerConfig(const char* endpoint, const char* accessId,
                                                 const char* accessKey, const char* securityToken) {
    log_producer_config* config = create_log_producer_config();
    if (config == nullptr) {
        return nullptr;
    }
    log_producer_config_set_endpoint(config, endpoint);
    log_producer_config_set_project(config, DEFAULT_PROJECT);
    log_producer_config_set_logstore(config, DEFAULT_LOGSTORE);
    log_producer_config_set_access_id(config, accessId);
    log_producer_config_set_access_key(config, accessKey);
    log_producer_config_reset_security_token(config, accessId, accessKey, securityToken);
    log_producer_config_set_packet_log_bytes(config, 10240);
    log_producer_config_set_packet_log_count(config, 10);
    log_producer_config_set_packet_timeout(config, 2000);
    log_producer_config_set_max_buffer_limit(config, 0x10000);
    log_producer_config_set_send_thread_count(config, 1);
    log_producer_config_set_compress_type(config, 1);
    log_producer_config_set_connect_timeout_sec(config, 4);
    log_producer_config_set_send_timeout_sec(config, 4);
    log_producer_config_set_destroy_flusher_wait_sec(config, 1);
    log_producer_config_set_destroy_sender_wait_sec(config, 1);
    return config;
}

KivService::KivService()
    : mState(kIdle),
      mZan(new ZanClient()),
      mConfig(nullptr),
      mProducer(nullptr),
      mClient(nullptr),
      mStop(true) {}

// The worker is detached, so the wait is for its idle state: only after it the worker no longer
// uses the members deleted here.
KivService::~KivService() {
    PostCommand(kStop);
    while (!IsIdle()) {
        osal_sleep_ms(kIdleSleepMs);
    }
    delete mZan;
}

bool KivService::IsIdle() {
    osal::lock_guard<osal::mutex> guard(mStateLock);
    return mState == kIdle;
}

bool KivService::SetSettings(const KivSettings& settings) {
    if ((!settings.token_url.empty() && !allowed_url(settings.token_url)) ||
        (!settings.endpoint.empty() && !allowed_url(settings.endpoint)) ||
        ((!settings.token_url.empty() || !settings.auth_info.empty()) &&
         !allowed_auth_info(settings.auth_info))) {
        return false;
    }
    osal::lock_guard<osal::mutex> guard(mStateLock);
    mSettings = settings;
    return true;
}

void KivService::PostCommand(Cmd cmd) {
    osal::lock_guard<osal::mutex> guard(mStateLock);
    postCommandLocked(cmd);
}

void KivService::postCommandLocked(Cmd cmd) {
    mStop.store(cmd == kStop);
    mWake.Notify();
    if (mState == kIdle && cmd == kStart) {
        try {
            // Detached, because a worker that ends starts its own successor and cannot join
            // itself; the destructor waits for the idle state instead.
            std::thread(&KivService::serviceFuncion, this).detach();
            mState = kRunning;
        } catch (const std::system_error&) {
            printf("telemetry worker could not start\n");
        }
    } else if (mState == kRunning && cmd == kStop) {
        mState = kStopAsked;
    }
}

void KivService::AddLog(const std::map<std::string, std::string>* record) {
    if (record == nullptr) {
        return;
    }
    std::map<std::string, std::string> copy(*record);
    osal::lock_guard<osal::mutex> guard(mLogLock);
    mLogs.push_back(std::move(copy));
    if (mLogs.size() > kMaxWaitingLogs) {
        mLogs.pop_front();
    }
    mWake.Notify();
}

bool KivService::TakeLog(std::map<std::string, std::string>* out) {
    osal::lock_guard<osal::mutex> guard(mLogLock);
    if (mLogs.empty()) {
        return false;
    }
    if (out != nullptr) {
        *out = std::move(mLogs.front());
    }
    mLogs.pop_front();
    return true;
}

bool KivService::sleepUnlessStopped(int ms) {
    // Records posted meanwhile wake the worker too; only a stop cuts the pause short.
    const int64_t until = OS_GetTickCount() + ms;
    while (!mStop.load() && mWake.WaitUntil(until)) {
    }
    return !mStop.load();
}

void KivService::serviceFuncion() {
    // A plain thread, so it takes the alternate signal stack the OS layer gives its own: the
    // crash report of a stack overflow needs it.
    osal::EnsureSignalStack();
    SetCurrentThreadName("KivServiceThr");
    if (init()) {
        // Records are few: an idle worker sleeps until one is added or a stop is posted.
        std::map<std::string, std::string> record;
        while (!mStop.load()) {
            if (TakeLog(&record)) {
                sendLog(record);
            } else {
                mWake.WaitUntil(osal::WakeEvent::kNoDeadline);
            }
        }
        deinit();
    } else {
        // A successor starts as soon as this worker ends; the pause keeps a failing
        // set-up from restarting in a tight loop.
        sleepUnlessStopped(kRetrySleepMs);
    }
    // Idle and the restart in one hold of the lock, so a stop posted meanwhile either
    // comes before (no restart) or finds the successor running.
    osal::lock_guard<osal::mutex> guard(mStateLock);
    mState = kIdle;
    if (!mStop.load()) {
        postCommandLocked(kStart);
    }
}

bool KivService::init() {
    // Settings may arrive after the start; the worker waits for both addresses rather than
    // failing, and takes a copy so that a later change does not touch this run.
    KivSettings settings;
    while (true) {
        {
            osal::lock_guard<osal::mutex> guard(mStateLock);
            settings = mSettings;
        }
        if (!settings.token_url.empty() && !settings.endpoint.empty()) {
            break;
        }
        if (!sleepUnlessStopped(kRetrySleepMs)) {
            return false;
        }
    }
    // Nothing can be uploaded without credentials, so the request is repeated each second until
    // it succeeds or the worker is stopped.
    mZan->SetService(settings.token_url, settings.auth_info);
    while (mZan->RenewZan(true, 2000) < 0) {
        if (!sleepUnlessStopped(kRetrySleepMs)) {
            break;
        }
    }
    if (mStop.load()) {
        return false;
    }
    ZanClient::ZanInfo zan;
    mZan->GetCurrentZan(&zan);
    log_producer_config* config =
        CreateServiceProducerConfig(settings.endpoint.c_str(), zan.accessKeyId.c_str(),
                                    zan.accessKeySecret.c_str(), zan.securityToken.c_str());
    if (config == nullptr) {
        return false;
    }
    log_producer* producer = create_log_producer(config, onSendDone);
    if (producer == nullptr) {
        destroy_log_producer_config(config);
        return false;
    }
    mConfig = config;
    mProducer = producer;
    mClient = get_log_producer_client(producer);
    return mClient != nullptr;
}

void KivService::deinit() {
    if (mProducer != nullptr) {
        destroy_log_producer(mProducer);
        mProducer = nullptr;
        mClient = nullptr;
        mConfig = nullptr;
    }
}

// A record becomes one Log of the group: its time, then one Content pair per entry in key
// order, which is the map's order.
void KivService::sendLog(const std::map<std::string, std::string>& record) {
    if (record.empty()) {
        return;
    }
    std::vector<const char*> keys;
    std::vector<const char*> values;
    std::vector<size_t> key_lens;
    std::vector<size_t> value_lens;
    for (const auto& pair : record) {
        keys.push_back(pair.first.c_str());
        key_lens.push_back(strlen(pair.first.c_str()));
        values.push_back(pair.second.c_str());
        value_lens.push_back(strlen(pair.second.c_str()));
    }
    int result = log_producer_client_add_log_with_len(mClient, static_cast<int32_t>(keys.size()),
                                                      keys.data(), key_lens.data(), values.data(),
                                                      value_lens.data());
    if (result != LOG_PRODUCER_OK) {
        printf("add log error %d \n", result);
    }
}

void KivService::onSendDone(const char* config_name, int result, size_t log_bytes,
                            size_t compressed_bytes, const char* req_id, const char* error_message,
                            const unsigned char*) {
    if (result == LOG_PRODUCER_OK) {
        return;
    }
    printf(
        "send fail, config : %s, result : %d, log bytes : %d, compressed "
        "bytes : %d, request id "
        ": %s, error message : %s\n",
        config_name, result, static_cast<int>(log_bytes), static_cast<int>(compressed_bytes),
        req_id != nullptr ? req_id : "", error_message != nullptr ? error_message : "");
}
