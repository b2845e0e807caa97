#pragma once

// Everything a producer is created from: where it uploads, with which credentials, how
// logs are grouped and buffered, and its time-outs.

#include <cstdint>

#include "telemetry/lock_handle.h"
#include "telemetry/sds.h"

struct log_producer_config_tag {
    sds key;
    sds value;
};

// Texts are dynamic strings, null until set.
struct log_producer_config {
    sds endpoint;
    sds project;
    sds logstore;
    // Guards the three credentials, which may be replaced while senders run.
    LockHandle securityTokenLock;
    sds accessKeyId VEX_GUARDED_BY(securityTokenLock);
    sds accessKey VEX_GUARDED_BY(securityTokenLock);
    sds securityToken VEX_GUARDED_BY(securityTokenLock);
    sds topic;
    sds source;
    log_producer_config_tag* tags;
    int32_t tagAllocSize;
    int32_t tagCount;
    int32_t sendThreadCount;
    int32_t packageTimeoutInMS;
    int32_t logCountPerPackage;
    int32_t logBytesPerPackage;
    int32_t maxBufferBytes;
    sds netInterface;
    sds remoteAddress;
    int32_t connectTimeoutSec;
    int32_t sendTimeoutSec;
    int32_t destroyFlusherWaitTimeoutSec;
    int32_t destroySenderWaitTimeoutSec;
    int32_t compressType;
    // 1 sends over HTTPS.
    int32_t using_http;
};

log_producer_config* create_log_producer_config();
void destroy_log_producer_config(log_producer_config* config);

// Shorter than 8 characters is ignored; "http://" is removed, "https://" is removed and turns
// HTTPS on.
void log_producer_config_set_endpoint(log_producer_config* config, const char* endpoint);
void log_producer_config_set_project(log_producer_config* config, const char* project);
void log_producer_config_set_logstore(log_producer_config* config, const char* logstore);
void log_producer_config_set_access_id(log_producer_config* config, const char* access_id);
void log_producer_config_set_access_key(log_producer_config* config, const char* access_key);
void log_producer_config_set_topic(log_producer_config* config, const char* topic);
void log_producer_config_set_source(log_producer_config* config, const char* source);
void log_producer_config_set_net_interface(log_producer_config* config, const char* net_interface);
void log_producer_config_set_remote_address(log_producer_config* config,
                                            const char* remote_address);
void log_producer_config_reset_security_token(log_producer_config* config, const char* access_id,
                                              const char* access_secret,
                                              const char* security_token);
// Copies the credentials out under the security lock; the caller frees the copies. The token
// copy stays null when no token is set.
void log_producer_config_get_security(log_producer_config* config, sds* access_id,
                                      sds* access_secret, sds* security_token);
void log_producer_config_add_tag(log_producer_config* config, const char* key, const char* value);

// Values below 0 are ignored.
void log_producer_config_set_packet_timeout(log_producer_config* config, int32_t time_out_ms);
void log_producer_config_set_packet_log_count(log_producer_config* config, int32_t log_count);
void log_producer_config_set_packet_log_bytes(log_producer_config* config, int32_t log_bytes);
void log_producer_config_set_max_buffer_limit(log_producer_config* config,
                                              int32_t max_buffer_bytes);
void log_producer_config_set_send_thread_count(log_producer_config* config, int32_t thread_count);
void log_producer_config_set_using_http(log_producer_config* config, int32_t using_http);
// Values of 0 or below are ignored.
void log_producer_config_set_connect_timeout_sec(log_producer_config* config, int32_t seconds);
void log_producer_config_set_send_timeout_sec(log_producer_config* config, int32_t seconds);
void log_producer_config_set_destroy_flusher_wait_sec(log_producer_config* config, int32_t seconds);
void log_producer_config_set_destroy_sender_wait_sec(log_producer_config* config, int32_t seconds);
// Only 0 (none) and 1 (LZ4) are taken.
void log_producer_config_set_compress_type(log_producer_config* config, int32_t compress_type);

// 1 when the configuration can make a producer; otherwise 0 and an ERROR line.
int log_producer_config_is_valid(const log_producer_config* config);
