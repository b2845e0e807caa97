#pragma once

// The group of logs one upload carries, built field by field in its serialised form, and
// the packed buffer a sender posts.

#include <cstddef>
#include <cstdint>

#include "telemetry/sds.h"

// A growing buffer of encoded fields.
struct log_buffer {
    char* buffer;
    char* now_buffer;
    uint32_t max_buffer_len;
    uint32_t now_buffer_len;
};

// LogGroup in the log service's Protocol Buffers form: logs and tags are encoded as they are
// added, topic and source when the group is serialised.
struct log_group {
    sds source;
    sds topic;
    log_buffer tags;
    log_buffer logs;
    uint64_t n_logs;
};

struct log_group_builder {
    log_group* grp;
    // Bounds the serialised length; the manager counts it against its limits.
    uint64_t loggroup_size;
    void* private_;
    int64_t builder_time;
    log_group group;
};

// Packed group ready for upload: the LZ4 block (or the plain serialised bytes).
struct lz4_log_buf {
    size_t length;
    size_t raw_length;
    unsigned char data[];
};

log_group_builder* log_group_create();
void log_group_destroy(log_group_builder* bder);

// Appends one Log; 0 when added, -1 when it cannot be encoded (no memory, or a size past the
// 32-bit varints of the format).
int add_log_full(log_group_builder* bder, uint32_t logTime, int32_t pair_count,
                 const char* const* keys, const size_t* key_lens, const char* const* values,
                 const size_t* val_lens);
int add_tag(log_group_builder* bder, const char* key, size_t key_len, const char* value,
            size_t value_len);
int add_topic(log_group_builder* bder, const char* topic, size_t topic_len);
int add_source(log_group_builder* bder, const char* source, size_t source_len);
int add_pack_id(log_group_builder* bder, const char* pack, size_t pack_len, uint64_t packNum);

lz4_log_buf* serialize_to_proto_buf_with_malloc_lz4(log_group_builder* bder);
lz4_log_buf* serialize_to_proto_buf_with_malloc_no_lz4(log_group_builder* bder);
void free_lz4_log_buf(lz4_log_buf* pBuf);

// Rewrites every log's time in place; walks only fields that lie wholly inside the buffer.
void fix_log_group_time(char* pb_buffer, size_t len, uint32_t new_time);
