/*
 * Passes pointers between threads through a ring whose write and read counters only grow; the slot
 * is the counter modulo the size. Equal counters mean empty, and a difference equal to the size
 * means full, so no slot is wasted. Push refuses rather than overwrites, while the two pops share
 * one helper that runs with the lock already held.
 */
#include "telemetry/log_queue.h"

#include <cstdlib>

namespace {

void* take(log_queue* queue) VEX_REQUIRES(queue->mutex) {
    if (queue->head == queue->tail) {
        return nullptr;
    }
    // With size 4, head 6 and tail 2 the queue is full, and the oldest item is in slot 2.
    void* item = queue->data[queue->tail % queue->size];
    queue->tail++;
    return item;
}

}  // namespace

log_queue* log_queue_create(int32_t max_size) {
    if (max_size <= 0) {
        return nullptr;
    }
    auto* queue = static_cast<log_queue*>(
        calloc(1, sizeof(log_queue) + sizeof(void*) * static_cast<size_t>(max_size)));
    // calloc leaves both counters at zero, so the queue starts empty.
    if (queue == nullptr) {
        return nullptr;
    }
    queue->size = max_size;
    queue->mutex.handle = osal_create_lock(1);
    queue->notempty = osal_cond_create(nullptr);
    if (queue->mutex.handle == nullptr || queue->notempty == nullptr) {
        log_queue_destroy(queue);
        return nullptr;
    }
    return queue;
}

void log_queue_destroy(log_queue* queue) {
    if (queue == nullptr) {
        return;
    }
    osal_delete_lock(queue->mutex.handle);
    osal_cond_destroy(queue->notempty);
    free(queue);
}

int64_t log_queue_size(log_queue* queue) {
    queue->mutex.lock();
    int64_t n = queue->head - queue->tail;
    queue->mutex.unlock();
    return n;
}

// The answer can be stale once the lock is released, so callers must still check the result of a
// push.
int log_queue_isfull(log_queue* queue) {
    queue->mutex.lock();
    int full = queue->head - queue->tail == queue->size;
    queue->mutex.unlock();
    return full;
}

int log_queue_push(log_queue* queue, void* data) {
    queue->mutex.lock();
    if (queue->head - queue->tail == queue->size) {
        queue->mutex.unlock();
        return -1;
    }
    queue->data[queue->head % queue->size] = data;
    queue->head++;
    osal_cond_signal(queue->notempty);
    queue->mutex.unlock();
    return 0;
}

void* log_queue_pop(log_queue* queue, int wait_ms) {
    queue->mutex.lock();
    if (queue->head == queue->tail) {
        osal_cond_timedwait_interval(queue->notempty, queue->mutex.handle, wait_ms);
    }
    // Checked again after the wait, which may have timed out or lost the item to another reader;
    // the result is then null.
    void* item = take(queue);
    queue->mutex.unlock();
    return item;
}

void* log_queue_trypop(log_queue* queue) {
    queue->mutex.lock();
    void* item = take(queue);
    queue->mutex.unlock();
    return item;
}
