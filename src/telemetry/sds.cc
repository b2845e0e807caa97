/*
 * Allocates a header and its characters as one block and hands out the address of the characters,
 * from which the header is found again by stepping back. Appending, copying and formatting make
 * room first and then update length, free room and terminator together. Growth may move the block,
 * so the old pointer is dead once a call has returned a new one.
 */
#include "telemetry/sds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// len + free is the capacity. Neither counts the terminator, for which each allocation adds one
// byte.
struct SdsHeader {
    uint32_t len;
    uint32_t free;
};

constexpr size_t kMaxCapacity = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxPrealloc = 1024 * 1024;

SdsHeader* header_of(const sds s) { return reinterpret_cast<SdsHeader*>(s - sizeof(SdsHeader)); }

sds chars_of(SdsHeader* h) { return reinterpret_cast<char*>(h + 1); }

// A null init gives len zero bytes instead of copied ones. Capacities that do not fit the 32-bit
// header fields are refused before anything is allocated.
sds alloc_string(const void* init, size_t len, size_t capacity) {
    if (capacity > kMaxCapacity || len > capacity) {
        return nullptr;
    }
    auto* h = static_cast<SdsHeader*>(malloc(sizeof(SdsHeader) + capacity + 1));
    if (h == nullptr) {
        return nullptr;
    }
    h->len = static_cast<uint32_t>(len);
    h->free = static_cast<uint32_t>(capacity - len);
    sds s = chars_of(h);
    if (init != nullptr) {
        memcpy(s, init, len);
    } else {
        memset(s, 0, len);
    }
    s[len] = '\0';
    return s;
}

}  // namespace

sds sdsnewlen(const void* init, size_t initlen) { return alloc_string(init, initlen, initlen); }

sds sdsnewEmpty(size_t capacity) { return alloc_string(nullptr, 0, capacity); }

sds sdsnew(const char* init) { return sdsnewlen(init, init == nullptr ? 0 : strlen(init)); }

void sdsfree(sds s) {
    if (s != nullptr) {
        free(header_of(s));
    }
}

size_t sdslen(const sds s) { return header_of(s)->len; }

size_t sdsavail(const sds s) { return header_of(s)->free; }

// Changes only the free room, never the length. Growth over-allocates so that repeated appends
// seldom reallocate: with len 10, free 0 and addlen 5, 15 bytes are needed, the capacity becomes
// 30 and free 20. From 1 MiB needed, the surplus is a flat 1 MiB.
sds sdsMakeRoomFor(sds s, size_t addlen) {
    SdsHeader* h = header_of(s);
    if (h->free >= addlen) {
        return s;
    }
    size_t len = h->len;
    // Compared by subtraction so that a huge addlen cannot wrap the sum below.
    if (addlen > kMaxCapacity - len) {
        return nullptr;
    }
    size_t needed = len + addlen;
    size_t capacity = needed < kMaxPrealloc ? needed * 2 : needed + kMaxPrealloc;
    if (capacity > kMaxCapacity) {
        capacity = kMaxCapacity;
    }
    auto* grown = static_cast<SdsHeader*>(realloc(h, sizeof(SdsHeader) + capacity + 1));
    if (grown == nullptr) {
        return nullptr;
    }
    grown->free = static_cast<uint32_t>(capacity - len);
    return chars_of(grown);
}

// t must not point into s: growing may move the block before the bytes are read.
sds sdscatlen(sds s, const void* t, size_t len) {
    s = sdsMakeRoomFor(s, len);
    if (s == nullptr) {
        return nullptr;
    }
    SdsHeader* h = header_of(s);
    memcpy(s + h->len, t, len);
    h->len += static_cast<uint32_t>(len);
    h->free -= static_cast<uint32_t>(len);
    s[h->len] = '\0';
    return s;
}

sds sdscat(sds s, const char* t) {
    if (s == nullptr || t == nullptr) {
        return s;
    }
    return sdscatlen(s, t, strlen(t));
}

sds sdscpylen(sds s, const char* t, size_t len) {
    SdsHeader* h = header_of(s);
    size_t total = size_t{h->len} + h->free;
    if (total < len) {
        // Here len exceeds the whole capacity and so h->len too, which keeps the subtraction from
        // wrapping. With len 3, free 2 and 8 bytes to copy, 5 more are requested and the capacity
        // becomes 16.
        s = sdsMakeRoomFor(s, len - h->len);
        if (s == nullptr) {
            return nullptr;
        }
        h = header_of(s);
        total = size_t{h->len} + h->free;
    }
    memcpy(s, t, len);
    s[len] = '\0';
    h->len = static_cast<uint32_t>(len);
    h->free = static_cast<uint32_t>(total - len);
    return s;
}

// Formats into a stack buffer first and into ever larger heap buffers when the text does not fit,
// then appends the result up to its first NUL.
sds sdscatvprintf(sds s, const char* fmt, va_list ap) {
    char fixed[1024];
    size_t buflen = strlen(fmt) * 2;
    char* buf = fixed;
    if (buflen <= sizeof(fixed)) {
        buflen = sizeof(fixed);
    } else {
        buf = static_cast<char*>(malloc(buflen));
        if (buf == nullptr) {
            return nullptr;
        }
    }
    for (;;) {
        // Marks the last but one byte to detect truncation: a cut text puts a character there.
        // With 1024 bytes, 1022 characters leave it NUL and are accepted, while 1023 lead to a
        // retry with 2048.
        buf[buflen - 2] = '\0';
        // Each attempt consumes its own copy: a va_list cannot be walked twice.
        va_list attempt;
        va_copy(attempt, ap);
        vsnprintf(buf, buflen, fmt, attempt);
        va_end(attempt);
        if (buf[buflen - 2] == '\0') {
            break;
        }
        if (buf != fixed) {
            free(buf);
        }
        if (buflen > kMaxCapacity) {
            return nullptr;
        }
        buflen *= 2;
        buf = static_cast<char*>(malloc(buflen));
        if (buf == nullptr) {
            return nullptr;
        }
    }
    sds t = sdscat(s, buf);
    if (buf != fixed) {
        free(buf);
    }
    return t;
}

sds sdscatprintf(sds s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}
