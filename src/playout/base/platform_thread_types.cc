/*
 * Answers which thread is running, as a pthread handle or as a kernel id, and compares handles
 * with pthread_equal because pthread_t is opaque.
 */
#include "playout/base/platform_thread_types.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace rtc {

PlatformThreadRef CurrentThreadRef() { return pthread_self(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) {
    return pthread_equal(a, b) != 0;
}

PlatformThreadId CurrentThreadId() { return static_cast<PlatformThreadId>(syscall(SYS_gettid)); }

}  // namespace rtc
