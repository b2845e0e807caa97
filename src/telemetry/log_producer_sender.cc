#include "telemetry/log_producer_sender.h"

#include <lz4.h>

#include <cstdlib>
#include <cstring>

#include "telemetry/log_producer_manager.h"
#include "telemetry/qzb_log.h"

namespace {

constexpr int kSenderQueueWaitMs = 30;
constexpr int kSleepStepMs = 100;
constexpr int64_t kRebuildAgeSec = 600;
constexpr int32_t kNetworkFirstWaitMs = 1000;
constexpr int32_t kNetworkMaxWaitMs = 3600 * 1000;
constexpr int32_t kQuotaFirstWaitMs = 3000;
constexpr int32_t kQuotaMaxWaitMs = 60 * 1000;

const char kExitMessage[] =
    "producer is being destroyed, producer has no time to send this buffer out";

// A copy of the packed group with every log time set to now; null when the buffer cannot be
// unpacked or packed again, and the stored one is then sent.
lz4_log_buf* rebuild_time(const lz4_log_buf* buf, uint32_t now) {
    qzb_log_debug("rebuild log.");
    if (buf->raw_length == 0 || buf->raw_length > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        qzb_log_fatal("LZ4_decompress_safe error");
        return nullptr;
    }
    int raw_length = static_cast<int>(buf->raw_length);
    char* raw = static_cast<char*>(malloc(buf->raw_length));
    if (raw == nullptr ||
        LZ4_decompress_safe(reinterpret_cast<const char*>(buf->data), raw,
                            static_cast<int>(buf->length), raw_length) != raw_length) {
        qzb_log_fatal("LZ4_decompress_safe error");
        free(raw);
        return nullptr;
    }
    fix_log_group_time(raw, buf->raw_length, now);
    int bound = LZ4_compressBound(raw_length);
    auto* out = static_cast<lz4_log_buf*>(malloc(sizeof(lz4_log_buf) + static_cast<size_t>(bound)));
    int packed = out != nullptr ? LZ4_compress_default(raw, reinterpret_cast<char*>(out->data),
                                                       raw_length, bound)
                                : 0;
    free(raw);
    if (packed <= 0) {
        qzb_log_fatal("LZ4_compress_default error");
        free(out);
        return nullptr;
    }
    out->length = static_cast<size_t>(packed);
    out->raw_length = buf->raw_length;
    return out;
}

void report(log_producer_send_param* param, int code, const post_log_result* result) {
    on_log_producer_send_done_function done = param->producer_manager->send_done_function;
    if (done != nullptr) {
        done(param->producer_config->logstore, code, param->log_buf->raw_length,
             param->log_buf->length, result != nullptr ? result->requestID : nullptr,
             result != nullptr ? result->errorMessage : nullptr, param->log_buf->data);
    }
}

// Sleeps in 100 ms steps; the engine clock ends the wait too, so a test hook can move it on.
void send_loop(log_producer_send_param* param, bool attempt_first);

void back_off(log_producer_manager* manager, int32_t wait_ms) {
    int64_t start = OS_GetTickCount();
    for (int32_t slept = 0; slept < wait_ms; slept += kSleepStepMs) {
        if (manager->shutdown.load() != 0 || manager->networkRecover.load() != 0 ||
            OS_GetTickCount() - start >= wait_ms) {
            break;
        }
        osal_sleep_ms(kSleepStepMs);
    }
    manager->networkRecover.store(0);
}

// The wait before the next attempt. It doubles while the same kind of error repeats, so a
// long outage costs few requests, and stops growing once past the cap; another kind of error
// starts again from its first wait. Server errors count as network errors.
int32_t retry_wait_ms(const log_producer_send_param* param, send_error_info* error_info, int kind,
                      int32_t first_ms, int32_t max_ms, const char* what, int code,
                      const char* message) {
    if (error_info->last_send_error != kind) {
        error_info->last_send_error = kind;
        error_info->last_sleep_ms = first_ms;
    } else if (error_info->last_sleep_ms < max_ms) {
        error_info->last_sleep_ms *= 2;
    }
    const log_producer_config* config = param->producer_config;
    qzb_log_warn(
        "send %s error, project : %s, logstore : %s, buffer len : %d, raw len : %d, code : %d, "
        "error msg : %s",
        what, config->project, config->logstore, static_cast<int>(param->log_buf->length),
        static_cast<int>(param->log_buf->raw_length), code, message);
    return error_info->last_sleep_ms;
}

}  // namespace

log_producer_send_param* create_log_producer_send_param(log_producer_config* producer_config,
                                                        log_producer_manager* producer_manager,
                                                        lz4_log_buf* log_buf,
                                                        int32_t builder_time) {
    auto* param = static_cast<log_producer_send_param*>(malloc(sizeof(log_producer_send_param)));
    if (param == nullptr) {
        return nullptr;
    }
    param->producer_config = producer_config;
    param->producer_manager = producer_manager;
    param->log_buf = log_buf;
    param->magic_num = kLogProducerSendMagic;
    param->builder_time = builder_time;
    return param;
}

void* log_producer_send_thread(void* manager_ptr) {
    auto* manager = static_cast<log_producer_manager*>(manager_ptr);
    if (manager->sender_data_queue == nullptr) {
        return nullptr;
    }
    // Started with osal_thread_create, which gives none: the crash report of a stack overflow
    // needs it.
    osal::EnsureSignalStack();
    osal_thread_set_name("KivSenderThr");
    while (manager->shutdown.load() == 0) {
        void* param = log_queue_pop(manager->sender_data_queue, kSenderQueueWaitMs);
        if (param != nullptr) {
            send_loop(static_cast<log_producer_send_param*>(param), true);
        }
    }
    return nullptr;
}

int QzbStatusToResult(const post_log_result* result) {
    if (result == nullptr) {
        return LOG_SEND_NETWORK_ERROR;
    }
    int status = result->statusCode;
    if (status / 100 == 2) {
        return LOG_SEND_OK;
    }
    if (status <= 0) {
        return LOG_SEND_NETWORK_ERROR;
    }
    if (status >= 500) {
        return LOG_SEND_SERVER_ERROR;
    }
    if (status == 403) {
        return LOG_SEND_QUOTA_EXCEED;
    }
    if (status == 401 || status == 404) {
        return LOG_SEND_UNAUTHORIZED;
    }
    return LOG_SEND_DISCARD_ERROR;
}

int32_t log_producer_on_send_done(log_producer_send_param* param, post_log_result* result,
                                  send_error_info* error_info) {
    int kind = QzbStatusToResult(result);
    // The LOG_PRODUCER_SEND_* codes follow the LOG_SEND_* kinds in the same order, 3 higher.
    int code = kind == LOG_SEND_OK ? LOG_PRODUCER_OK : kind + 3;
    report(param, code, result);
    log_producer_config* config = param->producer_config;
    log_producer_manager* manager = param->producer_manager;
    const char* message = result != nullptr ? result->errorMessage : "";
    int buffer_len = static_cast<int>(param->log_buf->length);
    int raw_len = static_cast<int>(param->log_buf->raw_length);
    switch (kind) {
        case LOG_SEND_NETWORK_ERROR:
        case LOG_SEND_SERVER_ERROR:
            return retry_wait_ms(param, error_info, LOG_SEND_NETWORK_ERROR, kNetworkFirstWaitMs,
                                 kNetworkMaxWaitMs, "network", code, message);
        case LOG_SEND_QUOTA_EXCEED:
            return retry_wait_ms(param, error_info, LOG_SEND_QUOTA_EXCEED, kQuotaFirstWaitMs,
                                 kQuotaMaxWaitMs, "quota", code, message);
        default:
            break;
    }
    // Released by the stored buffer's length, which is what the flusher counted in.
    manager->lock.lock();
    manager->totalBufferSize -= static_cast<uint32_t>(param->log_buf->length);
    int total = static_cast<int>(manager->totalBufferSize);
    manager->lock.unlock();
    if (kind == LOG_SEND_OK) {
        qzb_log_debug(
            "send success, project : %s, logstore : %s, buffer len : %d, raw len : %d, total "
            "buffer : %d, code : %d, error msg : %s",
            config->project, config->logstore, buffer_len, raw_len, total, code, message);
    } else {
        qzb_log_warn(
            "send fail, discard data, project : %s, logstore : %s, buffer len : %d, raw len : "
            "%d, total buffer : %d, code : %d, error msg : %s",
            config->project, config->logstore, buffer_len, raw_len, total, code, message);
    }
    return 0;
}

namespace {

// A sender thread makes its first attempt even when shutdown begins after it took the
// buffer: destruction waits only for the queues to empty, so the buffer just taken would
// otherwise be dropped unsent.
void send_loop(log_producer_send_param* param, bool attempt_first) {
    if (param->magic_num != kLogProducerSendMagic) {
        qzb_log_fatal("invalid send param, magic num not found, num 0x%x", param->magic_num);
        return;
    }
    log_producer_config* config = param->producer_config;
    log_producer_manager* manager = param->producer_manager;
    send_error_info error_info = {};
    for (bool first = true;; first = false) {
        if (manager->shutdown.load() != 0 && !(first && attempt_first)) {
            qzb_log_info("send fail but shutdown signal received, force exit");
            on_log_producer_send_done_function done = manager->send_done_function;
            if (done != nullptr) {
                done(config->logstore, LOG_PRODUCER_SEND_EXIT_BUFFERED, param->log_buf->raw_length,
                     param->log_buf->length, nullptr, kExitMessage, param->log_buf->data);
            }
            break;
        }
        // The log service refuses log times far from its own clock, so a group that waited more
        // than ten minutes, or carries a time from the future after a clock change, is sent
        // with the current time.
        int64_t now = log_producer_wall_sec();
        lz4_log_buf* rebuilt = nullptr;
        if (now - param->builder_time > kRebuildAgeSec || param->builder_time > now) {
            rebuilt = rebuild_time(param->log_buf, static_cast<uint32_t>(now));
            param->builder_time = static_cast<int32_t>(now);
        }
        log_post_option option = {};
        option.net_interface = config->netInterface;
        option.remote_address = config->remoteAddress;
        option.connect_timeout = config->connectTimeoutSec;
        option.operation_timeout = config->sendTimeoutSec;
        option.compress_type = config->compressType;
        option.using_http = config->using_http;
        sds access_id = nullptr;
        sds access_key = nullptr;
        sds token = nullptr;
        // Copies, because the credentials may be replaced while the request runs.
        log_producer_config_get_security(config, &access_id, &access_key, &token);
        post_log_result* result = post_logs_from_lz4buf(
            config->endpoint, access_id, access_key, token, config->project, config->logstore,
            rebuilt != nullptr ? rebuilt : param->log_buf, &option);
        sdsfree(access_id);
        sdsfree(access_key);
        sdsfree(token);
        free_lz4_log_buf(rebuilt);
        int32_t wait_ms = log_producer_on_send_done(param, result, &error_info);
        post_log_result_destroy(result);
        if (wait_ms <= 0) {
            break;
        }
        back_off(manager, wait_ms);
    }
    free_lz4_log_buf(param->log_buf);
    free(param);
}

}  // namespace

void* log_producer_send_fun(void* send_param) {
    send_loop(static_cast<log_producer_send_param*>(send_param), false);
    return nullptr;
}

int log_producer_send_data(log_producer_send_param* send_param) {
    log_producer_send_fun(send_param);
    return LOG_PRODUCER_OK;
}
