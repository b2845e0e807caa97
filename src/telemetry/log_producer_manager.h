#pragma once

// The inside of a producer: groups logs, packs full or timed-out groups on the flusher
// thread and hands them to the senders, within a byte budget.

#include <atomic>
#include <cstdint>

#include "osal/osal.h"
#include "telemetry/lock_handle.h"
#include "telemetry/log_group.h"
#include "telemetry/log_producer_common.h"
#include "telemetry/log_producer_config.h"
#include "telemetry/log_queue.h"
#include "telemetry/sds.h"

struct log_producer_send_param;

// The working core of a producer: the open group, the flusher thread, the ring of packed
// groups and the sender threads with their queue.
struct log_producer_manager {
    log_producer_config* producer_config;  // owned
    std::atomic<int32_t> shutdown;
    // Cuts a sender's back-off short.
    std::atomic<int32_t> networkRecover;
    // Recursive; taken before a queue's lock, never after.
    LockHandle lock;
    // Closed groups waiting for the flusher plus packed buffers not yet sent or discarded.
    uint32_t totalBufferSize VEX_GUARDED_BY(lock);
    // Groups handed to the flusher and groups it has finished packing. Equal when no closed
    // group waits or is being packed: then the budget counts packed sizes only.
    std::atomic<uint64_t> groups_queued{0};
    std::atomic<uint64_t> groups_packed{0};
    log_queue* loggroup_queue;
    log_queue* sender_data_queue;  // only with sender threads
    void** send_threads;
    int32_t send_thread_count;
    void* flush_thread;
    void* triger_cond;
    // The open group, and when its first log came.
    log_group_builder* builder VEX_GUARDED_BY(lock);
    int32_t firstLogTime VEX_GUARDED_BY(lock);
    sds source;
    char pack_prefix[17];
    uint32_t pack_index;
    on_log_producer_send_done_function send_done_function;
    // Ring of packed groups between the flusher and the sender queue. Only the flusher
    // moves the counters; destruction reads them while it waits.
    log_producer_send_param** send_param_queue;
    uint64_t send_param_queue_size;
    std::atomic<uint64_t> send_param_queue_read;
    std::atomic<uint64_t> send_param_queue_write;
};

// Slots of the flusher queue; the ring and the sender queue get twice as many.
int32_t log_producer_manager_queue_size(const log_producer_config* config);

// Takes over the configuration on success; null when a queue, lock or thread cannot be made
// (the configuration then still belongs to the caller).
log_producer_manager* create_log_producer_manager(
    log_producer_config* producer_config, on_log_producer_send_done_function send_done_function);
void destroy_log_producer_manager(log_producer_manager* manager);

// LOG_PRODUCER_OK or LOG_PRODUCER_DROP_ERROR.
int log_producer_manager_add_log(log_producer_manager* manager, int32_t pair_count,
                                 const char* const* keys, const size_t* key_lens,
                                 const char* const* values, const size_t* val_lens);
