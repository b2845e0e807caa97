#pragma once

// Upload of packed groups with retries, and the back-off between attempts.

#include <cstdint>

#include "telemetry/log_group.h"
#include "telemetry/log_post.h"
#include "telemetry/log_producer_config.h"

struct log_producer_manager;

constexpr uint32_t kLogProducerSendMagic = 0x1B35487A;

// One packed group on its way out; owned by a sender from the sender queue on.
struct log_producer_send_param {
    log_producer_config* producer_config;
    log_producer_manager* producer_manager;
    lz4_log_buf* log_buf;
    uint32_t magic_num;
    int32_t builder_time;
};

// Failure kinds of one upload attempt.
enum {
    LOG_SEND_OK = 0,
    LOG_SEND_NETWORK_ERROR = 1,
    LOG_SEND_QUOTA_EXCEED = 2,
    LOG_SEND_UNAUTHORIZED = 3,
    LOG_SEND_SERVER_ERROR = 4,
    LOG_SEND_DISCARD_ERROR = 5,
};

// Back-off state of one buffer.
struct send_error_info {
    int32_t last_send_error;
    int32_t last_sleep_ms;
};

log_producer_send_param* create_log_producer_send_param(log_producer_config* producer_config,
                                                        log_producer_manager* producer_manager,
                                                        lz4_log_buf* log_buf, int32_t builder_time);

// Thread entry, given the manager: sends from the sender queue until shutdown.
void* log_producer_send_thread(void* manager);
// Uploads with retries until sent, discarded or shut down; frees the buffer and the param.
void* log_producer_send_fun(void* send_param);
int log_producer_send_data(log_producer_send_param* send_param);
// Reports the attempt and gives the wait in ms before the next one, 0 when finished.
int32_t log_producer_on_send_done(log_producer_send_param* send_param, post_log_result* result,
                                  send_error_info* error_info);
// A null result counts as no answer.
int QzbStatusToResult(const post_log_result* result);
