/*
 * Builds, fills, checks and frees the settings a producer works from. Creation gives zeroed
 * memory, a lock and defaults; the setters then overwrite single fields and silently skip input
 * they do not accept, so a refused value leaves the earlier one in force. Texts are copied into
 * strings the configuration owns and destruction frees. The credentials are read and written under
 * one lock because they may change while senders run; the other fields have no lock and belong to
 * the set-up before a manager's threads start. The validity check comes last, before a manager is
 * created.
 */
#include "telemetry/log_producer_config.h"

#include <cstdlib>
#include <cstring>

#include "telemetry/qzb_log.h"

namespace {

constexpr int32_t kInitialTagSlots = 4;
constexpr size_t kMinEndpointLength = 8;

// Reuses the field's string when there is one; on failure the field keeps its old text.
void set_text(sds* field, const char* text, size_t len) {
    // Either call may return a different address than the field holds, so the result has to be
    // stored back. A failed sdscpylen leaves the old string valid, which is why the field can keep
    // it.
    sds copy = *field != nullptr ? sdscpylen(*field, text, len) : sdsnewlen(text, len);
    if (copy != nullptr) {
        *field = copy;
    }
}

// A null text means "leave as is", so the setters built on this cannot clear a field once it is
// set.
void set_text(sds* field, const char* text) {
    if (text != nullptr) {
        set_text(field, text, strlen(text));
    }
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Null comes back for an unset field and also when the allocation fails; a caller cannot tell the
// two apart.
sds copy_or_null(const sds s) { return s != nullptr ? sdsnewlen(s, sdslen(s)) : nullptr; }

}  // namespace

log_producer_config* create_log_producer_config() {
    // Zeroed memory matters: set_text picks between creating and reusing by a null test, add_tag
    // starts from zero slots, and sendThreadCount stays 0, which makes the flusher thread upload
    // by itself.
    auto* config = static_cast<log_producer_config*>(calloc(1, sizeof(log_producer_config)));
    if (config == nullptr) {
        return nullptr;
    }
    // Made here rather than at the first credential reset, so readers never see it appear.
    config->securityTokenLock.handle = osal_create_lock(1);
    if (config->securityTokenLock.handle == nullptr) {
        free(config);
        return nullptr;
    }
    // With these defaults the manager's queue size works out as 64 MiB / (3 MiB + 1) + 10 = 31,
    // raised to its minimum of 32.
    config->packageTimeoutInMS = 3000;
    config->logCountPerPackage = 2048;
    config->logBytesPerPackage = 3 * 1024 * 1024;
    config->maxBufferBytes = 64 * 1024 * 1024;
    config->connectTimeoutSec = 10;
    config->sendTimeoutSec = 15;
    config->destroyFlusherWaitTimeoutSec = 1;
    config->destroySenderWaitTimeoutSec = 1;
    config->compressType = 1;
    return config;
}

// No other thread may still use the configuration. The manager calls this as its last step, after
// joining its threads.
void destroy_log_producer_config(log_producer_config* config) {
    if (config == nullptr) {
        return;
    }
    sdsfree(config->endpoint);
    sdsfree(config->project);
    sdsfree(config->logstore);
    config->securityTokenLock.lock();
    sdsfree(config->accessKeyId);
    sdsfree(config->accessKey);
    sdsfree(config->securityToken);
    config->securityTokenLock.unlock();
    sdsfree(config->topic);
    sdsfree(config->source);
    sdsfree(config->netInterface);
    sdsfree(config->remoteAddress);
    // Comes after the unlock above, since the handle must outlive its last use.
    osal_delete_lock(config->securityTokenLock.handle);
    for (int32_t i = 0; i < config->tagCount; ++i) {
        sdsfree(config->tags[i].key);
        sdsfree(config->tags[i].value);
    }
    free(config->tags);
    free(config);
}

void log_producer_config_set_endpoint(log_producer_config* config, const char* endpoint) {
    if (config == nullptr || endpoint == nullptr || strlen(endpoint) < kMinEndpointLength) {
        return;
    }
    if (starts_with(endpoint, "http://")) {
        endpoint += strlen("http://");
    } else if (starts_with(endpoint, "https://")) {
        endpoint += strlen("https://");
        config->using_http = 1;
    }
    set_text(&config->endpoint, endpoint);
}

void log_producer_config_set_project(log_producer_config* config, const char* project) {
    if (config != nullptr) {
        set_text(&config->project, project);
    }
}

void log_producer_config_set_logstore(log_producer_config* config, const char* logstore) {
    if (config != nullptr) {
        set_text(&config->logstore, logstore);
    }
}

void log_producer_config_set_access_id(log_producer_config* config, const char* access_id) {
    if (config != nullptr) {
        // Setting id and key by separate calls releases the lock in between, so a reader can meet
        // the new id with the old key. Replace a pair in use through
        // log_producer_config_reset_security_token.
        config->securityTokenLock.lock();
        set_text(&config->accessKeyId, access_id);
        config->securityTokenLock.unlock();
    }
}

void log_producer_config_set_access_key(log_producer_config* config, const char* access_key) {
    if (config != nullptr) {
        config->securityTokenLock.lock();
        set_text(&config->accessKey, access_key);
        config->securityTokenLock.unlock();
    }
}

// Read anew for each group the flusher packs, unlike the source, which the manager copies once at
// creation.
void log_producer_config_set_topic(log_producer_config* config, const char* topic) {
    if (config != nullptr) {
        set_text(&config->topic, topic);
    }
}

void log_producer_config_set_source(log_producer_config* config, const char* source) {
    if (config != nullptr) {
        set_text(&config->source, source);
    }
}

void log_producer_config_set_net_interface(log_producer_config* config, const char* net_interface) {
    if (config != nullptr) {
        set_text(&config->netInterface, net_interface);
    }
}

void log_producer_config_set_remote_address(log_producer_config* config,
                                            const char* remote_address) {
    if (config != nullptr) {
        set_text(&config->remoteAddress, remote_address);
    }
}

void log_producer_config_reset_security_token(log_producer_config* config, const char* access_id,
                                              const char* access_secret,
                                              const char* security_token) {
    if (config == nullptr) {
        return;
    }
    // One hold spans all three texts, so log_producer_config_get_security cannot copy a set that
    // is half replaced.
    config->securityTokenLock.lock();
    set_text(&config->accessKeyId, access_id);
    set_text(&config->accessKey, access_secret);
    set_text(&config->securityToken, security_token);
    config->securityTokenLock.unlock();
}

// Hands out copies because set_text may overwrite or move the stored strings as soon as the lock
// is released. The configuration must not be null here.
void log_producer_config_get_security(log_producer_config* config, sds* access_id,
                                      sds* access_secret, sds* security_token) {
    config->securityTokenLock.lock();
    *access_id = copy_or_null(config->accessKeyId);
    *access_secret = copy_or_null(config->accessKey);
    *security_token = copy_or_null(config->securityToken);
    config->securityTokenLock.unlock();
}

// Appends without looking for an equal key, so duplicates are kept in call order. The flusher
// walks the array without a lock, so add tags before the manager exists.
void log_producer_config_add_tag(log_producer_config* config, const char* key, const char* value) {
    if (config == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    if (config->tagCount == config->tagAllocSize) {
        // Capacity goes 0, 4, 8, 16: the fifth tag finds 4 of 4 slots used and grows the array to
        // 8.
        int32_t slots = config->tagAllocSize == 0 ? kInitialTagSlots : config->tagAllocSize * 2;
        auto* grown = static_cast<log_producer_config_tag*>(
            realloc(config->tags, sizeof(log_producer_config_tag) * static_cast<size_t>(slots)));
        // A failed realloc leaves the old array untouched, so the existing tags survive and only
        // the new one is dropped.
        if (grown == nullptr) {
            return;
        }
        config->tags = grown;
        config->tagAllocSize = slots;
    }
    sds k = sdsnew(key);
    sds v = sdsnew(value);
    // Both strings must exist before the count moves, because packing and destruction use every
    // entry below tagCount. The one that did succeed is freed; sdsfree accepts null.
    if (k == nullptr || v == nullptr) {
        sdsfree(k);
        sdsfree(v);
        return;
    }
    config->tags[config->tagCount].key = k;
    config->tags[config->tagCount].value = v;
    config->tagCount++;
}

// The manager divides by 1000 and drops the remainder: 2500 acts as 2 seconds, and anything below
// 1000 as 0, which closes a group with the log that opened it.
void log_producer_config_set_packet_timeout(log_producer_config* config, int32_t time_out_ms) {
    if (config != nullptr && time_out_ms >= 0) {
        config->packageTimeoutInMS = time_out_ms;
    }
}

// At 0 or 1 each log closes its own group.
void log_producer_config_set_packet_log_count(log_producer_config* config, int32_t log_count) {
    if (config != nullptr && log_count >= 0) {
        config->logCountPerPackage = log_count;
    }
}

void log_producer_config_set_packet_log_bytes(log_producer_config* config, int32_t log_bytes) {
    if (config != nullptr && log_bytes >= 0) {
        config->logBytesPerPackage = log_bytes;
    }
}

// Compared before a log is added, so the buffered total can pass this limit by the group that is
// closed next.
void log_producer_config_set_max_buffer_limit(log_producer_config* config,
                                              int32_t max_buffer_bytes) {
    if (config != nullptr && max_buffer_bytes >= 0) {
        config->maxBufferBytes = max_buffer_bytes;
    }
}

// Read once, when the manager is created. At 0 no sender threads or sender queue are made.
void log_producer_config_set_send_thread_count(log_producer_config* config, int32_t thread_count) {
    if (config != nullptr && thread_count >= 0) {
        config->sendThreadCount = thread_count;
    }
}

void log_producer_config_set_using_http(log_producer_config* config, int32_t using_http) {
    if (config != nullptr && using_http >= 0) {
        config->using_http = using_http;
    }
}

void log_producer_config_set_connect_timeout_sec(log_producer_config* config, int32_t seconds) {
    if (config != nullptr && seconds > 0) {
        config->connectTimeoutSec = seconds;
    }
}

void log_producer_config_set_send_timeout_sec(log_producer_config* config, int32_t seconds) {
    if (config != nullptr && seconds > 0) {
        config->sendTimeoutSec = seconds;
    }
}

// Added to the sender wait to form one shared limit at destruction: the default 1 + 1 seconds
// gives 200 polls of 10 ms.
void log_producer_config_set_destroy_flusher_wait_sec(log_producer_config* config,
                                                      int32_t seconds) {
    if (config != nullptr && seconds > 0) {
        config->destroyFlusherWaitTimeoutSec = seconds;
    }
}

void log_producer_config_set_destroy_sender_wait_sec(log_producer_config* config, int32_t seconds) {
    if (config != nullptr && seconds > 0) {
        config->destroySenderWaitTimeoutSec = seconds;
    }
}

void log_producer_config_set_compress_type(log_producer_config* config, int32_t compress_type) {
    if (config != nullptr && (compress_type == 0 || compress_type == 1)) {
        config->compressType = compress_type;
    }
}

int log_producer_config_is_valid(const log_producer_config* config) {
    if (config == nullptr) {
        qzb_log_error("invalid producer config");
        return 0;
    }
    // Creating a manager takes the length of logstore for its prefix, so it relies on this null
    // test having passed. Empty texts are not rejected.
    if (config->endpoint == nullptr || config->project == nullptr || config->logstore == nullptr) {
        qzb_log_error("invalid producer config destination params");
        return 0;
    }
    config->securityTokenLock.lock();
    // The result is kept in a local so the lock is released before logging and returning. A
    // missing security token is accepted.
    bool has_keys = config->accessKey != nullptr && config->accessKeyId != nullptr;
    config->securityTokenLock.unlock();
    if (!has_keys) {
        qzb_log_error("invalid producer config authority params");
        return 0;
    }
    // The setters already refuse negative values; this catches fields written directly in the
    // struct.
    if (config->packageTimeoutInMS < 0 || config->maxBufferBytes < 0 ||
        config->logCountPerPackage < 0 || config->logBytesPerPackage < 0) {
        qzb_log_error("invalid producer config log merge and buffer params");
        return 0;
    }
    return 1;
}
