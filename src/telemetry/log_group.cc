#include "telemetry/log_group.h"

#include <lz4.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

// The LogGroup as serialize_in_place leaves it. Each field starts with a key byte, the field
// number times 8 plus the wire type (2 for bytes, 0 for the time varint); a bytes field goes on
// with a varint length and the bytes. Varints hold 7 bits a byte, lowest group first, the top
// bit set on all but the last; a "length (varint)" box stands for one to five bytes. Logs come
// first, then topic and source, then the tags.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |    0x0A Log   |       Log length (varint, 1 to 5 bytes)       :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :                        Log body (below)                       :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :                 ... one Log field per log ...                 :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   0x1A Topic  |length (varint)|          topic bytes          :  when set
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  0x22 Source  |length (varint)|          source bytes         :  when set
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  0x32 LogTag  |length (varint)|          pair (below)         :  per tag
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Log body. The time is always a five-byte varint, so that fix_log_group_time can rewrite it
// in place; there is one Content field per key and value of the log.
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   0x08 Time   |       time in seconds (five-byte varint)      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |        time (continued)       |  0x12 Content |length (varint):
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :               pair (below) ... next Content ...               :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Pair, the body of a Content or a LogTag:
//
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |    0x0A Key   |length (varint)|           key bytes           :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   0x12 Value  |length (varint)|          value bytes          :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

namespace {

constexpr uint64_t kInitialGroupSize = 104;
constexpr uint32_t kMinLogTime = 1263563523;
constexpr uint64_t kMaxField = std::numeric_limits<uint32_t>::max();
constexpr int kTimeVarintBytes = 5;

constexpr uint8_t kLogKey = 0x0A;
constexpr uint8_t kTimeKey = 0x08;
constexpr uint8_t kContentKey = 0x12;
constexpr uint8_t kTopicKey = 0x1A;
constexpr uint8_t kSourceKey = 0x22;
constexpr uint8_t kTagKey = 0x32;
constexpr uint8_t kPairKeyKey = 0x0A;
constexpr uint8_t kPairValueKey = 0x12;

uint64_t varint_size(uint64_t v) {
    uint64_t n = 1;
    while (v >= 128) {
        v >>= 7;
        ++n;
    }
    return n;
}

char* write_varint(char* out, uint32_t v) {
    while (v >= 128) {
        *out++ = static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
}

char* write_time(char* out, uint32_t t) {
    for (int i = 0; i < kTimeVarintBytes - 1; ++i) {
        *out++ = static_cast<char>((t & 0x7f) | 0x80);
        t >>= 7;
    }
    *out++ = static_cast<char>(t);
    return out;
}

char* write_bytes(char* out, const char* data, size_t len) {
    if (len > 0) {
        memcpy(out, data, len);
    }
    return out + len;
}

// Key and value field of a Content or LogTag, without its own key and length.
uint64_t pair_size(uint64_t key_len, uint64_t value_len) {
    return 1 + varint_size(key_len) + key_len + 1 + varint_size(value_len) + value_len;
}

char* write_pair(char* out, const char* key, size_t key_len, const char* value, size_t value_len) {
    *out++ = static_cast<char>(kPairKeyKey);
    out = write_varint(out, static_cast<uint32_t>(key_len));
    out = write_bytes(out, key, key_len);
    *out++ = static_cast<char>(kPairValueKey);
    out = write_varint(out, static_cast<uint32_t>(value_len));
    return write_bytes(out, value, value_len);
}

bool reserve(log_buffer* b, uint64_t needed) {
    if (b->buffer != nullptr && b->max_buffer_len - b->now_buffer_len >= needed) {
        return true;
    }
    uint64_t want = uint64_t{b->now_buffer_len} + needed;
    if (want > kMaxField) {
        return false;
    }
    uint64_t capacity;
    if (b->buffer == nullptr) {
        capacity = needed * 4;
    } else {
        capacity = uint64_t{b->max_buffer_len} * 2;
        if (capacity < want) {
            capacity = want;
        }
    }
    if (capacity > kMaxField) {
        capacity = kMaxField;
    }
    char* grown = static_cast<char*>(realloc(b->buffer, capacity));
    if (grown == nullptr) {
        return false;
    }
    b->buffer = grown;
    b->now_buffer = grown + b->now_buffer_len;
    b->max_buffer_len = static_cast<uint32_t>(capacity);
    return true;
}

int keep_text(log_group_builder* bder, sds* field, const char* text, size_t len) {
    if (text == nullptr || len > kMaxField) {
        return -1;
    }
    sds copy = sdsnewlen(text, len);
    if (copy == nullptr) {
        return -1;
    }
    sdsfree(*field);
    *field = copy;
    bder->loggroup_size += len + varint_size(len) + 1;
    return 0;
}

// Serialises into the logs buffer: topic, source and tags go directly behind the logs, so the
// logs are never copied. Returns the length, or 0 when there is nothing to send.
size_t serialize_in_place(log_group_builder* bder) {
    log_group* g = bder->grp;
    if (g->logs.buffer == nullptr) {
        return 0;
    }
    uint64_t extra = g->tags.now_buffer_len;
    if (g->topic != nullptr) {
        extra += 1 + varint_size(sdslen(g->topic)) + sdslen(g->topic);
    }
    if (g->source != nullptr) {
        extra += 1 + varint_size(sdslen(g->source)) + sdslen(g->source);
    }
    uint64_t needed = extra;
    if (bder->loggroup_size > g->logs.now_buffer_len + extra) {
        needed = bder->loggroup_size - g->logs.now_buffer_len;
    }
    if (!reserve(&g->logs, needed)) {
        return 0;
    }
    char* out = g->logs.now_buffer;
    if (g->topic != nullptr) {
        *out++ = static_cast<char>(kTopicKey);
        out = write_varint(out, static_cast<uint32_t>(sdslen(g->topic)));
        out = write_bytes(out, g->topic, sdslen(g->topic));
    }
    if (g->source != nullptr) {
        *out++ = static_cast<char>(kSourceKey);
        out = write_varint(out, static_cast<uint32_t>(sdslen(g->source)));
        out = write_bytes(out, g->source, sdslen(g->source));
    }
    out = write_bytes(out, g->tags.buffer, g->tags.now_buffer_len);
    return static_cast<size_t>(out - g->logs.buffer);
}

// Reads a varint of at most five bytes lying inside [p, end); false when it does not.
bool read_varint(const unsigned char*& p, const unsigned char* end, uint64_t* value, int* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < kTimeVarintBytes; ++i) {
        if (p + i >= end) {
            return false;
        }
        v |= uint64_t{p[i] & 0x7fu} << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *value = v;
            *bytes = i + 1;
            p += i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

log_group_builder* log_group_create() {
    auto* bder = static_cast<log_group_builder*>(calloc(1, sizeof(log_group_builder)));
    if (bder == nullptr) {
        return nullptr;
    }
    bder->grp = &bder->group;
    bder->loggroup_size = kInitialGroupSize;
    bder->builder_time = static_cast<int64_t>(time(nullptr));
    return bder;
}

void log_group_destroy(log_group_builder* bder) {
    if (bder == nullptr) {
        return;
    }
    log_group* g = bder->grp;
    free(g->logs.buffer);
    free(g->tags.buffer);
    sdsfree(g->topic);
    sdsfree(g->source);
    free(bder);
}

int add_log_full(log_group_builder* bder, uint32_t logTime, int32_t pair_count,
                 const char* const* keys, const size_t* key_lens, const char* const* values,
                 const size_t* val_lens) {
    if (bder == nullptr || pair_count < 0) {
        return -1;
    }
    uint64_t log_len = 1 + kTimeVarintBytes;
    for (int32_t i = 0; i < pair_count; ++i) {
        if (key_lens[i] > kMaxField || val_lens[i] > kMaxField) {
            return -1;
        }
        uint64_t c = pair_size(key_lens[i], val_lens[i]);
        log_len += 1 + varint_size(c) + c;
        if (log_len > kMaxField) {
            return -1;
        }
    }
    uint64_t total = 1 + varint_size(log_len) + log_len;
    log_group* g = bder->grp;
    if (!reserve(&g->logs, total)) {
        return -1;
    }
    char* out = g->logs.now_buffer;
    *out++ = static_cast<char>(kLogKey);
    out = write_varint(out, static_cast<uint32_t>(log_len));
    *out++ = static_cast<char>(kTimeKey);
    out = write_time(out, logTime < kMinLogTime ? kMinLogTime : logTime);
    for (int32_t i = 0; i < pair_count; ++i) {
        *out++ = static_cast<char>(kContentKey);
        out = write_varint(out, static_cast<uint32_t>(pair_size(key_lens[i], val_lens[i])));
        out = write_pair(out, keys[i], key_lens[i], values[i], val_lens[i]);
    }
    g->logs.now_buffer = out;
    g->logs.now_buffer_len += static_cast<uint32_t>(total);
    g->n_logs++;
    bder->loggroup_size += total;
    return 0;
}

int add_tag(log_group_builder* bder, const char* key, size_t key_len, const char* value,
            size_t value_len) {
    if (bder == nullptr || key_len > kMaxField || value_len > kMaxField) {
        return -1;
    }
    uint64_t a = pair_size(key_len, value_len);
    uint64_t total = 1 + varint_size(a) + a;
    if (a > kMaxField || !reserve(&bder->grp->tags, total)) {
        return -1;
    }
    log_buffer* tags = &bder->grp->tags;
    char* out = tags->now_buffer;
    *out++ = static_cast<char>(kTagKey);
    out = write_varint(out, static_cast<uint32_t>(a));
    out = write_pair(out, key, key_len, value, value_len);
    tags->now_buffer = out;
    tags->now_buffer_len += static_cast<uint32_t>(total);
    bder->loggroup_size += total;
    return 0;
}

int add_topic(log_group_builder* bder, const char* topic, size_t topic_len) {
    return bder == nullptr ? -1 : keep_text(bder, &bder->grp->topic, topic, topic_len);
}

int add_source(log_group_builder* bder, const char* source, size_t source_len) {
    return bder == nullptr ? -1 : keep_text(bder, &bder->grp->source, source, source_len);
}

int add_pack_id(log_group_builder* bder, const char* pack, size_t pack_len, uint64_t packNum) {
    static const char kPackIdKey[] = "__pack_id__";
    char value[127];
    int n =
        snprintf(value, sizeof(value), "%.*s-%" PRIX64, static_cast<int>(pack_len), pack, packNum);
    if (n < 0) {
        return -1;
    }
    size_t len =
        static_cast<size_t>(n) < sizeof(value) ? static_cast<size_t>(n) : sizeof(value) - 1;
    return add_tag(bder, kPackIdKey, sizeof(kPackIdKey) - 1, value, len);
}

lz4_log_buf* serialize_to_proto_buf_with_malloc_lz4(log_group_builder* bder) {
    size_t raw = serialize_in_place(bder);
    if (raw == 0 || raw > LZ4_MAX_INPUT_SIZE) {
        return nullptr;
    }
    int bound = LZ4_compressBound(static_cast<int>(raw));
    auto* out = static_cast<lz4_log_buf*>(malloc(sizeof(lz4_log_buf) + static_cast<size_t>(bound)));
    if (out == nullptr) {
        return nullptr;
    }
    int packed = LZ4_compress_default(bder->grp->logs.buffer, reinterpret_cast<char*>(out->data),
                                      static_cast<int>(raw), bound);
    if (packed <= 0) {
        free(out);
        return nullptr;
    }
    out->length = static_cast<size_t>(packed);
    out->raw_length = raw;
    return out;
}

lz4_log_buf* serialize_to_proto_buf_with_malloc_no_lz4(log_group_builder* bder) {
    size_t raw = serialize_in_place(bder);
    if (raw == 0) {
        return nullptr;
    }
    auto* out = static_cast<lz4_log_buf*>(malloc(sizeof(lz4_log_buf) + raw));
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out->data, bder->grp->logs.buffer, raw);
    out->length = raw;
    out->raw_length = raw;
    return out;
}

void free_lz4_log_buf(lz4_log_buf* pBuf) { free(pBuf); }

void fix_log_group_time(char* pb_buffer, size_t len, uint32_t new_time) {
    if (len == 0 || pb_buffer == nullptr || new_time < kMinLogTime ||
        static_cast<uint8_t>(pb_buffer[0]) != kLogKey) {
        return;
    }
    auto* p = reinterpret_cast<unsigned char*>(pb_buffer);
    const unsigned char* end = p + len;
    while (p < end && *p == kLogKey) {
        const unsigned char* at = p + 1;
        uint64_t log_len = 0;
        int bytes = 0;
        if (!read_varint(at, end, &log_len, &bytes) || log_len > static_cast<uint64_t>(end - at)) {
            return;
        }
        unsigned char* body = p + 1 + bytes;
        // Only a time varint of the five bytes this writer uses is rewritten: anything shorter
        // would spill into the next field.
        if (log_len >= 1 + kTimeVarintBytes && body[0] == kTimeKey) {
            const unsigned char* t = body + 1;
            uint64_t old_time = 0;
            int time_bytes = 0;
            if (read_varint(t, body + log_len, &old_time, &time_bytes) &&
                time_bytes == kTimeVarintBytes) {
                write_time(reinterpret_cast<char*>(body + 1), new_time);
            }
        }
        p = body + log_len;
    }
}
