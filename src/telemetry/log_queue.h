#pragma once

#include <cstdint>

#include "telemetry/lock_handle.h"

// Bounded first-in-first-out queue of pointers; items go to slot write mod size. Every
// operation runs under the queue's own lock.
struct log_queue {
    LockHandle mutex;
    int64_t head VEX_GUARDED_BY(mutex);  // write counter
    int64_t tail VEX_GUARDED_BY(mutex);  // read counter
    int32_t size;
    void* notempty;
    void* data[] VEX_GUARDED_BY(mutex);
};

log_queue* log_queue_create(int32_t max_size);
// The items still queued are not touched.
void log_queue_destroy(log_queue* queue);
int64_t log_queue_size(log_queue* queue);
int log_queue_isfull(log_queue* queue);
// 0, or -1 when full.
int log_queue_push(log_queue* queue, void* data);
// When empty, waits once for at most wait_ms for a push.
void* log_queue_pop(log_queue* queue, int wait_ms);
void* log_queue_trypop(log_queue* queue);
