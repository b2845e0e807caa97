#pragma once

// Host-name lookup with a time limit: each lookup runs on a detached thread of its own while
// the caller polls, so a slow resolver never holds the caller past the limit.

#include <cstdint>

#include "osal/osal.h"

// Shared by a caller and its lookup thread; the last of the two to let go deletes it. The
// thread entry takes a plain pointer, so the two references are counted here rather than in a
// shared pointer, and the count also tells the caller that the lookup has finished.
struct DnsCtxt {
    // Written before the thread starts, read-only after.
    char host[1024] = {};
    char ip[32] VEX_GUARDED_BY(lock) = {};
    osal::mutex lock;
    int refs VEX_GUARDED_BY(lock) = 2;
};

class DnsResolver {
public:
    // 0 with the dotted IPv4 text in ip; -1 bad arguments; -3 time-out; -4 no address.
    // A limit of 0 or less means 20000 ms.
    static int GetIP(const char* url, char* ip, int ip_size, int64_t limit_ms);
};

// The host part of a URL ("scheme://host:port/path" or "host:port/path"); a null URL gives
// an empty host. Always true.
bool GetHostFromUrl(const char* url, char* host, int size);
// Blocking lookup of the first IPv4 address; ip needs 16 bytes.
bool ipFromLocalDns(const char* host, char* ip);
void* dns_resolve_thread(void* ctx);
