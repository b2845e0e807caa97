/*
 * Resolves the host of a URL to an IPv4 address within a time limit. GetIP extracts the host,
 * starts dns_resolve_thread and polls, while both sides share a DnsCtxt whose lock guards the
 * reference count and the address. The count doubles as the finished signal: once it is below 2
 * the lookup has let go and its result is final.
 */
#include "signalling/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

// Drops one holder's reference; true when the caller must delete the context.
bool Release(DnsCtxt* ctx) {
    // The guard ends with this function, so the caller deletes the context only after its mutex is
    // unlocked.
    osal::lock_guard<osal::mutex> g(ctx->lock);
    const bool last = ctx->refs < 2;
    if (!last) {
        --ctx->refs;
    }
    return last;
}

}  // namespace

bool GetHostFromUrl(const char* url, char* host, int size) {
    if (url == nullptr || host == nullptr || size <= 2) {
        std::printf("ASSERT FAIL %s:%d\n", "GetHostFromUrl", __LINE__);
    }
    if (host == nullptr || size <= 0) {
        return true;
    }
    host[0] = '\0';
    if (url == nullptr) {
        return true;
    }
    const char* start = std::strstr(url, "://");
    start = start != nullptr ? start + 3 : url;
    // The host ends at the first colon or slash: media:80/live gives media. A host too long for
    // the buffer is cut to size - 1 bytes.
    size_t length = std::strcspn(start, ":/");
    if (length < 2) {
        std::printf("ASSERT FAIL %s:%d\n", "GetHostFromUrl", __LINE__);
    }
    if (length > static_cast<size_t>(size - 1)) {
        length = static_cast<size_t>(size - 1);
    }
    std::memcpy(host, start, length);
    host[length] = '\0';
    return true;
}

// The buffer must hold INET_ADDRSTRLEN bytes. The first IPv4 address that converts to text is
// taken.
bool ipFromLocalDns(const char* host, char* ip) {
    if (host == nullptr || ip == nullptr) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    for (const addrinfo* it = result; it != nullptr && !found; it = it->ai_next) {
        if (it->ai_family == AF_INET && it->ai_addr != nullptr) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
            found = inet_ntop(AF_INET, &address->sin_addr, ip, INET_ADDRSTRLEN) != nullptr;
        }
    }
    freeaddrinfo(result);
    return found;
}

void* dns_resolve_thread(void* arg) {
    DnsCtxt* ctx = static_cast<DnsCtxt*>(arg);
    char ip[INET_ADDRSTRLEN] = {};
    // The lookup fills a local buffer without the lock, because getaddrinfo can block for long and
    // the waiter needs that lock to poll.
    const bool found = ipFromLocalDns(ctx->host, ip);
    if (found) {
        osal::lock_guard<osal::mutex> g(ctx->lock);
        std::snprintf(ctx->ip, sizeof(ctx->ip), "%s", ip);
    }
    if (Release(ctx)) {
        delete ctx;
    }
    return nullptr;
}

int DnsResolver::GetIP(const char* url, char* ip, int ip_size, int64_t limit_ms) {
    // At least 16 bytes are required, enough for the longest dotted IPv4 address and its
    // terminator.
    if (url == nullptr || std::strlen(url) <= 2 || ip == nullptr || ip_size <= 15) {
        return -1;
    }
    DnsCtxt* ctx = new DnsCtxt();
    GetHostFromUrl(url, ctx->host, sizeof(ctx->host));
    if (limit_ms <= 0) {
        limit_ms = 20000;
    }
    osal::thread lookup(&dns_resolve_thread, ctx);
    if (!lookup.joinable()) {
        // No thread was started, so there is no second holder to wait for.
        delete ctx;
        return -4;
    }
    // getaddrinfo cannot be cancelled, so the lookup runs detached and the caller stops
    // waiting at the limit; the shared record is freed by whichever side lets go last.
    lookup.detach();

    const int64_t start = OS_GetTickCount();
    // Stays -3 only when the time runs out; a lookup that ends without an address gives -4.
    int result = -3;
    while (true) {
        // Sleeping first makes even a quick answer take about 20 ms; a limit of 50 is noticed in
        // the third round, near 60.
        OS_Sleep(20);
        bool done = false;
        {
            osal::lock_guard<osal::mutex> g(ctx->lock);
            done = ctx->refs < 2;
            if (done) {
                if (ctx->ip[0] != '\0') {
                    std::snprintf(ip, static_cast<size_t>(ip_size), "%s", ctx->ip);
                    result = 0;
                } else {
                    result = -4;
                }
            }
        }
        if (done || OS_GetTickCount() - start > limit_ms) {
            break;
        }
    }
    // After a timeout this normally just gives up the waiter's reference, and the lookup thread
    // deletes the context when it ends.
    if (Release(ctx)) {
        delete ctx;
    }
    return result;
}
