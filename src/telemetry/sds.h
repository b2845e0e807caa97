#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Growable byte string handled as a pointer to its NUL-terminated characters; the length
// and the free room sit in a header just before them. Every call that may grow returns the
// new address. A null result means an allocation failed; the string passed in is then
// left as it was and still belongs to the caller.
typedef char* sds;

sds sdsnewlen(const void* init, size_t initlen);
sds sdsnewEmpty(size_t capacity);
sds sdsnew(const char* init);
void sdsfree(sds s);
size_t sdslen(const sds s);
size_t sdsavail(const sds s);
sds sdsMakeRoomFor(sds s, size_t addlen);
sds sdscatlen(sds s, const void* t, size_t len);
sds sdscat(sds s, const char* t);
sds sdscpylen(sds s, const char* t, size_t len);
sds sdscatvprintf(sds s, const char* fmt, va_list ap);
sds sdscatprintf(sds s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
