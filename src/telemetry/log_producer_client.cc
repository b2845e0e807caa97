/*
 * Ties a manager to three small heap objects that are created and freed together. Creation checks
 * the configuration, allocates, builds the manager and raises the valid flag last; adding a log
 * tests that flag, then forwards to the manager. Destruction lowers the flag first and ends by
 * freeing the client, so a client pointer must not be used after its producer is destroyed.
 */
#include "telemetry/log_producer_client.h"

#include <new>

#include "telemetry/log_producer_manager.h"
#include "telemetry/qzb_log.h"

log_producer* create_log_producer(log_producer_config* config,
                                  on_log_producer_send_done_function send_done_function) {
    if (!log_producer_config_is_valid(config)) {
        return nullptr;
    }
    auto* producer = new (std::nothrow) log_producer();
    auto* client = new (std::nothrow) log_producer_client();
    auto* priv = new (std::nothrow) producer_client_private();
    log_producer_manager* manager = nullptr;
    // The manager is built only when all three allocations succeed, so a null manager below covers
    // either kind of failure.
    if (producer != nullptr && client != nullptr && priv != nullptr) {
        manager = create_log_producer_manager(config, send_done_function);
    }
    if (manager == nullptr) {
        delete priv;
        delete client;
        delete producer;
        return nullptr;
    }
    priv->producer_manager = manager;
    priv->producer_config = config;
    client->private_data = priv;
    producer->root_client = client;
    qzb_log_debug("create producer client success, config : %s", config->logstore);
    // The flag starts at zero through value-initialisation and is raised only once the pointers
    // that adding a log follows are set.
    client->valid_flag.store(1);
    return producer;
}

void destroy_log_producer(log_producer* producer) {
    if (producer == nullptr) {
        return;
    }
    // Cleared first, so that a log added while the manager is torn down is refused instead of
    // reaching it.
    log_producer_client* client = producer->root_client;
    client->valid_flag.store(0);
    producer_client_private* priv = client->private_data;
    destroy_log_producer_manager(priv->producer_manager);
    delete priv;
    delete client;
    delete producer;
}

log_producer_client* get_log_producer_client(log_producer* producer) {
    return producer != nullptr ? producer->root_client : nullptr;
}

int log_producer_client_add_log_with_len(log_producer_client* client, int32_t pair_count,
                                         const char* const* keys, const size_t* key_lens,
                                         const char* const* values, const size_t* val_lens) {
    // A null client, which a null producer yields, gets the same result as a closed one.
    if (client == nullptr || client->valid_flag.load() == 0) {
        return LOG_PRODUCER_INVALID;
    }
    producer_client_private* priv = client->private_data;
    return log_producer_manager_add_log(priv->producer_manager, pair_count, keys, key_lens, values,
                                        val_lens);
}
