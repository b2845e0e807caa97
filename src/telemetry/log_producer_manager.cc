#include "telemetry/log_producer_manager.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "telemetry/log_producer_sender.h"
#include "telemetry/md5.h"
#include "telemetry/qzb_log.h"

namespace {

constexpr int32_t kMinQueueSize = 32;
constexpr int32_t kMaxQueueSize = 1024;
constexpr int kFlusherWaitMs = 100;
constexpr int kDestroyPollMs = 10;

void make_pack_prefix(log_producer_manager* manager) {
    sds logstore = manager->producer_config->logstore;
    unsigned char digest[16];
    if (kiv_mbedtls_md5(reinterpret_cast<const unsigned char*>(logstore), sdslen(logstore),
                        digest) == 0) {
        // The first half of the digest gives the 16 characters of the prefix.
        DigestToHex(digest, sizeof(digest) / 2, true, manager->pack_prefix);
    } else {
        for (int i = 0; i < 16; ++i) {
            manager->pack_prefix[i] = static_cast<char>('0' + osal_rand() % 10);
        }
    }
    manager->pack_prefix[16] = '\0';
}

// Queues a detached group; with the manager lock held, so the adder's count and the
// flusher's subtraction cannot cross.
void push_group_locked(log_producer_manager* manager, log_group_builder* builder)
    VEX_REQUIRES(manager->lock) {
    if (log_queue_push(manager->loggroup_queue, builder) != 0) {
        qzb_log_error(
            "try push loggroup to flusher failed, force drop this log group, error code : %d", -1);
        log_group_destroy(builder);
        return;
    }
    manager->totalBufferSize += static_cast<uint32_t>(builder->loggroup_size);
    manager->groups_queued.fetch_add(1);
    osal_cond_signal(manager->triger_cond);
}

void try_flush_loggroup(log_producer_manager* manager) {
    manager->lock.lock();
    int64_t now = log_producer_now_sec();
    log_producer_config* config = manager->producer_config;
    if (manager->builder != nullptr &&
        now - manager->firstLogTime > config->packageTimeoutInMS / 1000) {
        log_group_builder* builder = manager->builder;
        manager->builder = nullptr;
        qzb_log_debug("try push loggroup to flusher, size : %d, status : %d",
                      static_cast<int>(builder->loggroup_size), 0);
        push_group_locked(manager, builder);
    }
    manager->lock.unlock();
}

void pack_group(log_producer_manager* manager, log_group_builder* builder) {
    log_producer_config* config = manager->producer_config;
    // The budget trades the group's estimated size for its packed length, which is what stays
    // held until the upload ends.
    manager->lock.lock();
    manager->totalBufferSize -= static_cast<uint32_t>(builder->loggroup_size);
    manager->lock.unlock();

    int failed = 0;
    for (int32_t i = 0; i < config->tagCount; ++i) {
        const log_producer_config_tag& tag = config->tags[i];
        failed |= add_tag(builder, tag.key, sdslen(tag.key), tag.value, sdslen(tag.value));
    }
    if (config->topic != nullptr) {
        failed |= add_topic(builder, config->topic, sdslen(config->topic));
    }
    failed |= add_source(builder, manager->source, sdslen(manager->source));
    failed |= add_pack_id(builder, manager->pack_prefix, strlen(manager->pack_prefix),
                          manager->pack_index++);
    lz4_log_buf* packed = nullptr;
    if (failed == 0) {
        packed = config->compressType == 1 ? serialize_to_proto_buf_with_malloc_lz4(builder)
                                           : serialize_to_proto_buf_with_malloc_no_lz4(builder);
    }
    log_producer_send_param* param =
        packed != nullptr
            ? create_log_producer_send_param(config, manager, packed,
                                             static_cast<int32_t>(builder->builder_time))
            : nullptr;
    if (param == nullptr) {
        qzb_log_error("serialize loggroup to proto buf with lz4 failed");
        free_lz4_log_buf(packed);
    } else {
        manager->lock.lock();
        manager->totalBufferSize += static_cast<uint32_t>(packed->length);
        qzb_log_debug(
            "push loggroup to sender, config %s, loggroup size %d, lz4 size %d, now buffer size %d",
            config->logstore, static_cast<int>(packed->raw_length),
            static_cast<int>(packed->length), static_cast<int>(manager->totalBufferSize));
        manager->lock.unlock();
        // Only the flusher writes the ring, so the slot is filled before the counter that
        // makes it visible moves.
        uint64_t write = manager->send_param_queue_write.load();
        manager->send_param_queue[write % manager->send_param_queue_size] = param;
        manager->send_param_queue_write.store(write + 1);
    }
    log_group_destroy(builder);
    manager->groups_packed.fetch_add(1);
}

uint64_t ring_count(const log_producer_manager* manager) {
    return manager->send_param_queue_write.load() - manager->send_param_queue_read.load();
}

log_producer_send_param* ring_take(log_producer_manager* manager) {
    uint64_t read = manager->send_param_queue_read.load();
    log_producer_send_param* param =
        manager->send_param_queue[read % manager->send_param_queue_size];
    manager->send_param_queue_read.store(read + 1);
    return param;
}

void* log_producer_flush_thread(void* param) {
    auto* manager = static_cast<log_producer_manager*>(param);
    // Started with osal_thread_create, which gives none: the crash report of a stack overflow
    // needs it.
    osal::EnsureSignalStack();
    osal_thread_set_name("KivFlusherThr");
    qzb_log_info("start run flusher thread, config : %s", manager->producer_config->logstore);
    while (manager->shutdown.load() == 0) {
        // A closed group wakes the flusher at once; the bounded wait still lets it close a group
        // whose time-out passed while no log came.
        manager->lock.lock();
        osal_cond_timedwait_interval(manager->triger_cond, manager->lock.handle, kFlusherWaitMs);
        manager->lock.unlock();

        // Packs only while the ring has a free slot; the rest waits in the flusher queue.
        while (ring_count(manager) < manager->send_param_queue_size) {
            auto* builder =
                static_cast<log_group_builder*>(log_queue_trypop(manager->loggroup_queue));
            if (builder == nullptr) {
                break;
            }
            pack_group(manager, builder);
        }
        try_flush_loggroup(manager);
        // What the sender queue cannot take stays in the ring for the next round. Without sender
        // threads the flusher uploads one buffer a round itself, so packing goes on in between.
        if (manager->sender_data_queue != nullptr) {
            while (ring_count(manager) > 0 && !log_queue_isfull(manager->sender_data_queue)) {
                log_queue_push(manager->sender_data_queue, ring_take(manager));
            }
        } else if (ring_count(manager) > 0) {
            log_producer_send_data(ring_take(manager));
        }
    }
    qzb_log_info("exit flusher thread, config : %s", manager->producer_config->logstore);
    return nullptr;
}

// Undoes a partly built manager; the configuration stays with the caller.
void free_manager(log_producer_manager* manager) {
    log_queue_destroy(manager->loggroup_queue);
    log_queue_destroy(manager->sender_data_queue);
    osal_cond_destroy(manager->triger_cond);
    osal_delete_lock(manager->lock.handle);
    sdsfree(manager->source);
    free(manager->send_param_queue);
    free(manager->send_threads);
    delete manager;
}

// The signal cuts the flusher's wait short. Every thread is joined before the queues are
// drained by the caller, so none of them still touches what is freed.
void stop_threads(log_producer_manager* manager) {
    manager->shutdown.store(1);
    manager->lock.lock();
    osal_cond_signal(manager->triger_cond);
    manager->lock.unlock();
    if (manager->flush_thread != nullptr) {
        qzb_log_info("join flush thread begin");
        osal_thread_join(manager->flush_thread, nullptr);
        manager->flush_thread = nullptr;
        qzb_log_info("join flush thread success");
    }
    qzb_log_info("join sender thread pool begin");
    for (int32_t i = 0; i < manager->send_thread_count; ++i) {
        osal_thread_join(manager->send_threads[i], nullptr);
    }
    manager->send_thread_count = 0;
    qzb_log_info("join sender thread pool success");
}

bool queues_busy(log_producer_manager* manager) {
    return log_queue_size(manager->loggroup_queue) > 0 || ring_count(manager) > 0 ||
           (manager->sender_data_queue != nullptr &&
            log_queue_size(manager->sender_data_queue) > 0);
}

}  // namespace

// Room for the whole byte budget in full groups plus some slack; clamped so that a tiny budget
// still queues a few groups and a huge one does not allocate large rings.
int32_t log_producer_manager_queue_size(const log_producer_config* config) {
    int64_t q = config->maxBufferBytes / (int64_t{config->logBytesPerPackage} + 1) + 10;
    if (q < kMinQueueSize) {
        q = kMinQueueSize;
    }
    if (q > kMaxQueueSize) {
        q = kMaxQueueSize;
    }
    return static_cast<int32_t>(q);
}

log_producer_manager* create_log_producer_manager(
    log_producer_config* producer_config, on_log_producer_send_done_function send_done_function) {
    qzb_log_debug("create log producer manager : %s", producer_config->logstore);
    auto* manager = new (std::nothrow) log_producer_manager();
    if (manager == nullptr) {
        return nullptr;
    }
    manager->producer_config = producer_config;
    manager->send_done_function = send_done_function;
    int32_t q = log_producer_manager_queue_size(producer_config);
    manager->loggroup_queue = log_queue_create(q);
    manager->send_param_queue_size = static_cast<uint64_t>(q) * 2;
    manager->send_param_queue = static_cast<log_producer_send_param**>(
        calloc(manager->send_param_queue_size, sizeof(log_producer_send_param*)));
    bool ok = manager->loggroup_queue != nullptr && manager->send_param_queue != nullptr;
    int32_t senders = producer_config->sendThreadCount;
    if (senders > 0) {
        manager->sender_data_queue = log_queue_create(q * 2);
        manager->send_threads =
            static_cast<void**>(calloc(static_cast<size_t>(senders), sizeof(void*)));
        ok = ok && manager->sender_data_queue != nullptr && manager->send_threads != nullptr;
    }
    manager->triger_cond = osal_cond_create(nullptr);
    manager->lock.handle = osal_create_lock(1);
    manager->source =
        sdsnew(producer_config->source != nullptr ? producer_config->source : "undefined");
    ok = ok && manager->triger_cond != nullptr && manager->lock.handle != nullptr &&
         manager->source != nullptr;
    if (!ok) {
        free_manager(manager);
        return nullptr;
    }
    make_pack_prefix(manager);
    for (int32_t i = 0; ok && i < senders; ++i) {
        ok = osal_thread_create(&manager->send_threads[i], log_producer_send_thread, manager) == 0;
        if (ok) {
            manager->send_thread_count++;
        }
    }
    ok = ok && osal_thread_create(&manager->flush_thread, log_producer_flush_thread, manager) == 0;
    if (!ok) {
        stop_threads(manager);
        free_manager(manager);
        return nullptr;
    }
    return manager;
}

int log_producer_manager_add_log(log_producer_manager* manager, int32_t pair_count,
                                 const char* const* keys, const size_t* key_lens,
                                 const char* const* values, const size_t* val_lens) {
    log_producer_config* config = manager->producer_config;
    // Over the budget the new log is dropped, not an older one, so what is already grouped or
    // packed still goes out.
    manager->lock.lock();
    if (manager->totalBufferSize > static_cast<uint32_t>(config->maxBufferBytes)) {
        manager->lock.unlock();
        return LOG_PRODUCER_DROP_ERROR;
    }
    int64_t now = log_producer_now_sec();
    const int64_t logTime = log_producer_wall_sec();
    if (manager->builder == nullptr) {
        if (log_queue_isfull(manager->loggroup_queue)) {
            manager->lock.unlock();
            return LOG_PRODUCER_DROP_ERROR;
        }
        manager->builder = log_group_create();
        if (manager->builder == nullptr) {
            manager->lock.unlock();
            return LOG_PRODUCER_DROP_ERROR;
        }
        manager->builder->builder_time = logTime;
        manager->builder->private_ = manager;
        manager->firstLogTime = static_cast<int32_t>(now);
    }
    log_group_builder* builder = manager->builder;
    if (add_log_full(builder, static_cast<uint32_t>(logTime), pair_count, keys, key_lens, values,
                     val_lens) != 0) {
        manager->lock.unlock();
        return LOG_PRODUCER_DROP_ERROR;
    }
    if (builder->loggroup_size >= static_cast<uint64_t>(config->logBytesPerPackage) ||
        now - manager->firstLogTime >= config->packageTimeoutInMS / 1000 ||
        builder->grp->n_logs >= static_cast<uint64_t>(config->logCountPerPackage)) {
        manager->builder = nullptr;
        qzb_log_debug("try push loggroup to flusher, size : %d, log count %d",
                      static_cast<int>(builder->loggroup_size),
                      static_cast<int>(builder->grp->n_logs));
        push_group_locked(manager, builder);
    }
    manager->lock.unlock();
    return LOG_PRODUCER_OK;
}

void destroy_log_producer_manager(log_producer_manager* manager) {
    if (manager == nullptr) {
        return;
    }
    log_producer_config* config = manager->producer_config;
    manager->lock.lock();
    if (manager->builder != nullptr) {
        log_group_builder* builder = manager->builder;
        manager->builder = nullptr;
        qzb_log_debug("try push loggroup to flusher, size : %d, log size %d",
                      static_cast<int>(builder->loggroup_size),
                      static_cast<int>(builder->grp->n_logs));
        push_group_locked(manager, builder);
    }
    manager->lock.unlock();

    qzb_log_info("flush out producer loggroup begin");
    int flusher_wait =
        config->destroyFlusherWaitTimeoutSec > 0 ? config->destroyFlusherWaitTimeoutSec : 1;
    int sender_wait =
        config->destroySenderWaitTimeoutSec > 0 ? config->destroySenderWaitTimeoutSec : 1;
    // Both waits are in seconds and each poll takes 10 ms.
    int polls = (flusher_wait + sender_wait) * 100;
    osal_sleep_ms(kDestroyPollMs);
    while (polls > 0 && queues_busy(manager)) {
        osal_sleep_ms(kDestroyPollMs);
        --polls;
    }
    if (polls == 0) {
        qzb_log_error("try flush out producer loggroup error, force exit, now loggroup %d",
                      static_cast<int>(log_queue_size(manager->loggroup_queue)));
    } else {
        qzb_log_info("flush out producer loggroup success");
    }

    stop_threads(manager);

    // What the wait left behind is released here: open groups are dropped, packed
    // buffers are reported as not sent.
    while (auto* builder =
               static_cast<log_group_builder*>(log_queue_trypop(manager->loggroup_queue))) {
        log_group_destroy(builder);
    }
    if (manager->sender_data_queue != nullptr) {
        qzb_log_info("flush out sender queue begin");
        while (void* param = log_queue_trypop(manager->sender_data_queue)) {
            log_producer_send_fun(param);
        }
        qzb_log_info("flush out sender queue success");
    }
    while (ring_count(manager) > 0) {
        log_producer_send_fun(ring_take(manager));
    }
    qzb_log_info("delete producer manager tail");
    free_manager(manager);
    destroy_log_producer_config(config);
}
