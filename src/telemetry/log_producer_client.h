#pragma once

// The producer a telemetry user holds: create it from a configuration, add logs, destroy
// it. Grouping, packing and sending happen on its own threads.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "telemetry/log_producer_common.h"
#include "telemetry/log_producer_config.h"

struct log_producer_manager;

struct producer_client_private {
    log_producer_manager* producer_manager;
    log_producer_config* producer_config;
};

struct log_producer_client {
    // 1 from creation until destruction begins.
    std::atomic<int32_t> valid_flag;
    producer_client_private* private_data;
};

struct log_producer {
    log_producer_client* root_client;
};

// Takes over the configuration when it returns a producer; an invalid configuration gives
// null and stays with the caller.
log_producer* create_log_producer(log_producer_config* config,
                                  on_log_producer_send_done_function send_done_function);
// Flushes, joins the producer's threads and destroys its configuration.
void destroy_log_producer(log_producer* producer);
log_producer_client* get_log_producer_client(log_producer* producer);

// The arrays are read during the call only.
int log_producer_client_add_log_with_len(log_producer_client* client, int32_t pair_count,
                                         const char* const* keys, const size_t* key_lens,
                                         const char* const* values, const size_t* val_lens);
