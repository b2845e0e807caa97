#pragma once

// Thread identity behind the critical section's owner check.

#include <pthread.h>
#include <stdint.h>

namespace rtc {

using PlatformThreadRef = pthread_t;
using PlatformThreadId = int64_t;

PlatformThreadRef CurrentThreadRef();
bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);
// Kernel thread id of the caller.
PlatformThreadId CurrentThreadId();

}  // namespace rtc
